# R's arima as a peer of the library's estimators, timed inside R so that the start-up of R is
# not counted.
#
#   Rscript bench/peers.R SERIES_FILE P Q METHOD REPEAT
#
# SERIES_FILE holds one value per line; METHOD is "ML" or "CSS". Prints one line:
#   median_seconds coef_1 ... coef_k
# with the coefficients in R's order (ar1..arp, ma1..maq, intercept).
args <- commandArgs(trailingOnly = TRUE)
y <- scan(args[1], quiet = TRUE)
p <- as.integer(args[2])
q <- as.integer(args[3])
method <- args[4]
repeats <- as.integer(args[5])
fit <- NULL
times <- numeric(repeats)
for (i in seq_len(repeats)) {
    start <- proc.time()[["elapsed"]]
    fit <- arima(y, order = c(p, 0L, q), method = method)
    times[i] <- proc.time()[["elapsed"]] - start
}
cat(format(median(times), digits = 6), format(coef(fit), digits = 10), "\n")
