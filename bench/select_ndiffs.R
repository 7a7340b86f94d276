# forecast::ndiffs (KPSS, 5%) as the peer of vornake.ndiffs.
#
#   Rscript bench/select_ndiffs.R IN.csv OUT.csv
#
# IN.csv holds one series per column (no header); OUT.csv gets the number of differences of
# each, one per line.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(forecast))
series <- as.matrix(read.csv(args[1], header = FALSE))
out <- apply(series, 2, function(x) ndiffs(x, test = "kpss"))
write.table(out, args[2], sep = ",", row.names = FALSE, col.names = FALSE, quote = FALSE)
