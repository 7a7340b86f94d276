# forecast::tsclean as the peer of the cleaned series of the robust results.
#
#   Rscript bench/tsclean.R IN.csv OUT.csv
#
# IN.csv holds one series per column (no header); OUT.csv gets the cleaned series in the same
# layout, in full precision.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(forecast))
series <- as.matrix(read.csv(args[1], header = FALSE))
cleaned <- apply(series, 2, function(x) as.numeric(tsclean(ts(x))))
write.table(cleaned, args[2], sep = ",", row.names = FALSE, col.names = FALSE,
            quote = FALSE)
