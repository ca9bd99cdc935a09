# The data pass with covariates against the pass without, side by side in
# one run, one thread: vorn_stats() on a .bed of 10^4 samples x `markers`
# (5 * 10^4 by default, 125 MB; 4 * 10^5 gives the 1 GB .bed the targets
# were set on), with q = 10 and q = 20 covariates, 2% of the genotypes
# missing (and 5% in a second set, unless `missing` says otherwise),
# interleaved runs, min and median. Targets: at most 2x the pass without
# with q = 10, at most 3x with q = 20. Also the memory of the extra sums,
# as their sizes in the result.
#
#   Rscript bench/covariates.R [markers] [runs] [missing, e.g. 0.02,0.05]

source(file.path(dirname(sub("^--file=", "", grep("^--file=",
  commandArgs(FALSE), value = TRUE)[1L])), "common.R"))

args <- as.numeric(unlist(strsplit(commandArgs(TRUE), ",")))
p <- if (length(args) >= 1L) args[1L] else 5e4
runs <- if (length(args) >= 2L) args[2L] else 5
rates <- c(0.02, 0.05)
if (length(args) >= 3L) rates <- args[-(1:2)]
n <- 1e4

# A .bed of random genotypes (codes 00, 10, 11 and `miss` of code 01),
# written as bytes.
write_bed <- function(stem, n, p, miss, seed = 1) {
  set.seed(seed)
  nb <- (n + 3) %/% 4
  con <- file(paste0(stem, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  for (s in seq(1, p, by = 1000)) {
    m <- min(1000, p - s + 1)
    codes <- matrix(sample(c(0L, 2L, 3L, 1L), 4 * nb * m, TRUE,
                           prob = c(c(0.45, 0.4, 0.15) * (1 - miss), miss)),
                    nrow = 4)
    writeBin(as.raw(codes[1, ] + 4L * codes[2, ] + 16L * codes[3, ] +
                      64L * codes[4, ]), con)
  }
  close(con)
  writeLines(sprintf("1 rs%d 0 %d A G", seq_len(p), seq_len(p)),
             paste0(stem, ".bim"))
  writeLines(sprintf("F S%d 0 0 1 -9", seq_len(n)), paste0(stem, ".fam"))
  paste0(stem, ".bed")
}

dir <- tempfile("bench-cov")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
set.seed(2)
y <- rnorm(n)
Z <- matrix(rnorm(n * 20), n, 20)
rows <- list()
for (miss in rates) {
  # one file at a time
  unlink(list.files(dir, full.names = TRUE))
  bed <- write_bed(file.path(dir, sprintf("g%02d", 100 * miss)), n, p, miss)
  # once each, untimed: the file in the page cache
  invisible(vorn_stats(bed, y, threads = 1))
  secs <- matrix(NA_real_, runs, 3, dimnames = list(NULL, c("none", "q10",
                                                            "q20")))
  for (r in seq_len(runs)) {
    secs[r, "none"] <- elapsed(s0 <- vorn_stats(bed, y, threads = 1))
    secs[r, "q10"] <- elapsed(s10 <- vorn_stats(bed, y, threads = 1,
                                                covariates = Z[, 1:10]))
    secs[r, "q20"] <- elapsed(s20 <- vorn_stats(bed, y, threads = 1,
                                                covariates = Z))
  }
  for (q in c("q10", "q20")) {
    rows[[length(rows) + 1L]] <- data.frame(
      missing = miss, covariates = q,
      none.min = min(secs[, "none"]), none.median = median(secs[, "none"]),
      with.min = min(secs[, q]), with.median = median(secs[, q]),
      ratio.min = min(secs[, q]) / min(secs[, "none"]),
      ratio.median = median(secs[, q]) / median(secs[, "none"]))
  }
}
res <- do.call(rbind, rows)
cat(sprintf("vorn_stats() on a .bed of %d x %d, one thread, %d runs\n", n,
            p, runs))
print(res, digits = 3, row.names = FALSE)

# Threads: the same sums
s4 <- vorn_stats(bed, y, threads = 4, covariates = Z[, 1:10])
cat("threads 1 and 4 give identical sums:",
    identical(s4, s10), "\n")

# The extra sums: per fold the training sums (p x 6); per marker the
# covariates' coefficients of x and y (p x 2q), the intercepts (p x 2) and
# the rank (p)
extra <- function(p, q, K) {
  c(per.fold = p * 6 * K, per.marker = p * (2 * q + 3))
}
cat("extra doubles at 10^6 markers, 10 folds, q = 10:",
    format(extra(1e6, 10, 10)), "; budget p (q + 2) K =",
    format(1e6 * 12 * 10), "\n")
# With 10 folds (the fold of each sample drawn at random): the pass with
# q = 10 against the pass without, interleaved as above
fold <- sample(rep(1:10, length.out = n))
fsecs <- matrix(NA_real_, runs, 2, dimnames = list(NULL, c("none", "q10")))
for (r in seq_len(runs)) {
  fsecs[r, "none"] <- elapsed(s0f <- vorn_stats(bed, y, fold = fold,
                                                threads = 1))
  fsecs[r, "q10"] <- elapsed(s10f <- vorn_stats(bed, y, fold = fold,
                                                threads = 1,
                                                covariates = Z[, 1:10]))
}
cat(sprintf(paste0("10 folds, missing %g: without %.3f / %.3f s, q = 10 ",
                   "%.3f / %.3f s (min / median), ratio %.2f / %.2f\n"),
            miss, min(fsecs[, "none"]), median(fsecs[, "none"]),
            min(fsecs[, "q10"]), median(fsecs[, "q10"]),
            min(fsecs[, "q10"]) / min(fsecs[, "none"]),
            median(fsecs[, "q10"]) / median(fsecs[, "none"])))
cat(sprintf("object sizes with 10 folds at %d markers: %.1f MB with q = 10, %.1f MB without\n",
            p, object.size(s10f) / 1e6, object.size(s0f) / 1e6))
unlink(dir, recursive = TRUE)
