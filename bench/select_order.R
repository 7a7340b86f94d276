# forecast::auto.arima as the peer of vornake.select_order.
#
#   Rscript bench/select_order.R IN.csv OUT.csv MAX_ORDER CLEAN
#
# IN.csv holds one series per column (no header). Each is given to auto.arima with d = 0, no
# seasonal part, orders up to MAX_ORDER, BIC, the full grid (stepwise = FALSE) and exact
# likelihoods (approximation = FALSE); with CLEAN = 1 the series is first cleaned by tsclean.
# OUT.csv gets one line per series: p, q and the CPU seconds auto.arima (and tsclean) took.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(forecast))
series <- as.matrix(read.csv(args[1], header = FALSE))
max_order <- as.integer(args[3])
clean <- as.integer(args[4]) == 1
out <- t(apply(series, 2, function(x) {
  seconds <- system.time({
    y <- ts(x)
    if (clean) y <- tsclean(y)
    fit <- auto.arima(y, d = 0, max.p = max_order, max.q = max_order, max.order = 2 * max_order,
                      seasonal = FALSE, ic = "bic", stepwise = FALSE, approximation = FALSE)
  })
  # CPU seconds: the machine is shared, and wall-clock time counts the waits for a core.
  seconds <- seconds[["user.self"]] + seconds[["sys.self"]]
  order <- arimaorder(fit)
  c(order[["p"]], order[["q"]], seconds)
}))
write.table(out, args[2], sep = ",", row.names = FALSE, col.names = FALSE, quote = FALSE)
