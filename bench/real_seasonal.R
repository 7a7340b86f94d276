# The peers of bench/real_seasonal.py: the airline model by R's Arima, on each training series
# as it is and after forecast::tsclean, forecast over the hold-out.
#
#   Rscript bench/real_seasonal.R IN.csv OUT.csv
#
# IN.csv: one line per series, "frequency,h,value,value,..." (the training values); OUT.csv:
# one line per series, the h forecasts of Arima, then the h forecasts of tsclean + Arima.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(forecast))
lines <- readLines(args[1])
out <- character(length(lines))
for (i in seq_along(lines)) {
    v <- as.numeric(strsplit(lines[i], ",")[[1]])
    s <- v[1]
    h <- v[2]
    y <- ts(v[-(1:2)], frequency = s)
    airline <- function(x) {
        fit <- tryCatch(Arima(x, order = c(0, 1, 1), seasonal = c(0, 1, 1), method = "ML"),
                        error = function(e) Arima(x, order = c(0, 1, 1), seasonal = c(0, 1, 1),
                                                  method = "CSS-ML"))
        as.numeric(forecast(fit, h = h)$mean)
    }
    plain <- airline(y)
    cleaned <- airline(tsclean(y))
    out[i] <- paste(format(c(plain, cleaned), digits = 17), collapse = ",")
}
writeLines(out, args[2])
