# Peak memory of vorn_stats() reading a 2 GB file-backed big.matrix in
# column chunks of 64 MB.
#
#   Rscript bench/memory.R [--n=10000] [--p=25000] [--chunk.mb=64]
#                          [--neighbour.cor=0] [--dir=<scratch directory>]
#                          [--keep=0]
#
# vorn_stats() is called as vorn() calls it by default, without the
# neighbour correlations; --neighbour.cor=1 measures the pass that also
# computes them (what smooth.weights = "cor" needs).
#
# The matrix (doubles, n x p, 8 n p bytes) is written to a scratch
# directory column chunk by column chunk and deleted afterwards. The
# measurement runs in a fresh Rscript process that loads the packages,
# attaches the matrix and reads /proc/self/status (the baseline) before it
# calls vorn_stats(); meanwhile this process samples the child's
# /proc/<pid>/status, which splits the resident size into anonymous
# (private) memory and pages of the mapped file.
#
# A big.matrix is a memory-mapped file: every page read through the map
# stays mapped into the process and counts in VmRSS/VmHWM as a file page
# until the kernel drops it; those pages are page cache, shared and
# reclaimable, not memory the process owns. (vorn_stats() now reads a
# file-backed big.matrix from its backing file instead, so the file pages
# should stay near zero; the split shows whether they do.) The target
# (under 500 MB) is checked on the private memory the job adds; VmHWM is
# reported too.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
suppressPackageStartupMessages(library(bigmemory))

opt <- bench_options(list(n = 1e4, p = 25000, chunk.mb = 64,
                          neighbour.cor = 0,
                          dir = file.path(tempdir(), "vorn-memory"),
                          keep = 0, child = ""))

# ---- the measured job, in its own process -------------------------------
if (nzchar(opt$child)) {
  job <- readRDS(opt$child)
  ready <- child_setup(job)
  X <- ready$X
  y <- ready$y
  base <- ready$base
  t0 <- proc.time()[["elapsed"]]
  s <- vorn_stats(X, y, chunk.size = job$chunk.size,
                  neighbour.cor = job$neighbour.cor)
  secs <- proc.time()[["elapsed"]] - t0
  after <- proc_memory()
  saveRDS(list(base = base, after = after, secs = secs,
               heap_peak = heap_peak(), nobs = sum(s$n)), job$out)
  quit(save = "no")
}

# ---- setup: the 2 GB file ------------------------------------------------
n <- opt$n
p <- opt$p
bytes <- 8 * n * p
chunk.size <- max(1, floor(opt$chunk.mb * 1e6 / (8 * n)))
dir.create(opt$dir, showWarnings = FALSE, recursive = TRUE)
free <- free_disk(opt$dir)
say(sprintf("matrix %g x %g doubles = %.2f GB in %s (%.1f GB free)",
            n, p, bytes / 1e9, opt$dir, free / 1e9))
if (free < bytes * 1.2) stop("not enough free disk in ", opt$dir, call. = FALSE)
if (opt$keep == 0) on.exit(unlink(opt$dir, recursive = TRUE), add = TRUE)

desc_file <- file.path(opt$dir, "X.desc")
if (!file.exists(desc_file)) {
  t_gen <- elapsed({
    X <- filebacked.big.matrix(n, p, type = "double",
                               backingfile = "X.bin", backingpath = opt$dir,
                               descriptorfile = "X.desc")
    set.seed(11)
    w <- 2000L
    for (start in seq(1, p, by = w)) {
      j <- start:min(p, start + w - 1)
      block <- matrix(stats::rnorm(n * length(j)), n)
      block[sample.int(length(block), length(block) %/% 100)] <- NA
      X[, j] <- block
    }
    flush(X)
    rm(X, block)
  })
  say("wrote the matrix in ", format(t_gen, digits = 3), " s")
}
yfile <- file.path(opt$dir, "y.rds")
set.seed(12)
saveRDS(stats::rnorm(n), yfile)

# ---- the measurement -----------------------------------------------------
job <- list(desc = desc_file, yfile = yfile, chunk.size = chunk.size,
            neighbour.cor = opt$neighbour.cor != 0,
            pidfile = file.path(opt$dir, "pid"),
            gofile = file.path(opt$dir, "go"),
            out = file.path(opt$dir, "result.rds"))
say("vorn_stats() with chunk.size = ", chunk.size, " columns (",
    format(8 * n * chunk.size / 1e6, digits = 3), " MB per chunk)",
    if (job$neighbour.cor) ", with neighbour correlations")
m <- run_measured(this_script(), job, file.path(opt$dir, "job.rds"))
res <- m$result
samples <- m$samples
hwm <- res$after[["VmHWM"]] - res$base[["VmHWM"]]
anon <- max(samples[, "RssAnon"]) - res$base[["RssAnon"]]
filepk <- max(samples[, "RssFile"]) - res$base[["RssFile"]]
say(sprintf(paste0("%.1f s; baseline VmHWM %.0f MB (RssAnon %.0f MB); ",
                   "VmHWM rose by %.0f MB; sampled peak RssAnon +%.0f MB, ",
                   "RssFile +%.0f MB (%d samples); R heap peak %.0f MB"),
            res$secs, res$base[["VmHWM"]], res$base[["RssAnon"]], hwm, anon,
            filepk, nrow(samples), res$heap_peak))

rows <- rbind(
  result_row("memory", sprintf(paste0("private memory added, %.1f GB matrix,",
                                      " %g MB chunks%s"), bytes / 1e9,
                               opt$chunk.mb,
                               if (job$neighbour.cor) ", neighbour.cor"
                               else ""), anon, 500, "max", "MB"),
  result_row("memory", "VmHWM - baseline (with the mapped file pages)", hwm,
             500, "max", "MB"),
  result_row("memory", "  of which file pages (sampled RssFile peak)", filepk,
             direction = "info", unit = "MB"),
  result_row("memory", "R heap peak (gc max used)", res$heap_peak,
             direction = "info", unit = "MB"),
  result_row("memory", "vorn_stats() seconds", res$secs,
             direction = "info", unit = "s"))
save_results("memory", rows, extra = list(samples = samples, result = res))
