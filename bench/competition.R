# The R peers of bench/competition.py: forecast::auto.arima with its defaults, on each training
# series as it is and after forecast::tsclean, with 95% intervals.
#
#   Rscript bench/competition.R IN.csv OUT.csv [LIMIT]
#
# IN.csv: one line per series, "frequency,h,value,value,..." (the training values). OUT.csv: one
# line per series, "cpu,cpu_clean,ok,ok_clean," then the h forecasts, lower and upper 95% bounds
# of auto.arima, then the h forecasts of tsclean + auto.arima. cpu is the CPU seconds (user +
# system) of the selection and the forecast; a failure gives ok = 0 and NA forecasts, and so
# does a selection that runs past LIMIT CPU seconds (default 120; ok = -1): the search of
# auto.arima on some hourly series (season 24) goes on for many minutes.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(forecast))
lines <- readLines(args[1])
limit <- if (length(args) >= 3) as.numeric(args[3]) else 120
ok <- 1
bounded <- function(expression) {
    ok <<- 1
    setTimeLimit(cpu = limit, transient = TRUE)
    value <- tryCatch(expression, error = function(e) {
        ok <<- if (grepl("time limit", conditionMessage(e))) -1 else 0
        NULL
    })
    setTimeLimit(cpu = Inf)
    value
}
out <- character(length(lines))
cpu <- function(seconds) seconds[["user.self"]] + seconds[["sys.self"]]
for (i in seq_along(lines)) {
    v <- as.numeric(strsplit(lines[i], ",")[[1]])
    s <- v[1]
    h <- v[2]
    y <- ts(v[-(1:2)], frequency = s)
    seconds <- system.time(plain <- bounded(forecast(auto.arima(y), h = h, level = 95)))
    ok_plain <- ok
    seconds_clean <- system.time(
        cleaned <- bounded(forecast(auto.arima(tsclean(y)), h = h, level = 95)))
    ok_clean <- ok
    nas <- rep(NA_real_, h)
    first <- if (is.null(plain)) c(nas, nas, nas) else
        c(as.numeric(plain$mean), as.numeric(plain$lower[, 1]), as.numeric(plain$upper[, 1]))
    second <- if (is.null(cleaned)) nas else as.numeric(cleaned$mean)
    out[i] <- paste(format(c(cpu(seconds), cpu(seconds_clean), ok_plain, ok_clean, first, second),
                           digits = 17, trim = TRUE), collapse = ",")
}
writeLines(out, args[2])
