# One vorn() path on 10^5 markers x 22,000 samples of genotypes stored one
# byte each in a file-backed big.matrix of type "char": 2.2 x 10^9
# observations, past the 32-bit range, in a 2.2 GB file.
#
#   Rscript bench/scale.R [--markers=1e5] [--samples=22000]
#                         [--nlambda1=100] [--lambda2=0.1]
#                         [--workers=8] [--dir=<scratch>] [--keep=0]
#
# Takes about five minutes at full size on one core (most of it the pass
# over the data); --markers=1e4 runs the same at a tenth of the size.
# Generating the genotypes uses up to --workers processes, each writing its
# own columns of the shared file. The pass over the data (vorn_stats()) and
# the fits from the sums are timed separately, in a fresh Rscript process
# whose memory is followed as in bench/memory.R.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
suppressPackageStartupMessages(library(bigmemory))
options(bigmemory.typecast.warning = FALSE)

opt <- bench_options(list(markers = 1e5, samples = 22000, nlambda1 = 100,
                          lambda2 = "0.1", workers = 8, missing = 0.01,
                          dir = file.path(tempdir(), "vorn-scale"),
                          keep = 0, child = ""))
lambda2 <- as.numeric(strsplit(opt$lambda2, ",")[[1L]])

# ---- the measured job, in its own process -------------------------------
if (nzchar(opt$child)) {
  job <- readRDS(opt$child)
  ready <- child_setup(job)
  X <- ready$X
  y <- ready$y
  base <- ready$base
  t0 <- proc.time()[["elapsed"]]
  s <- vorn_stats(X, y)
  t_stats <- proc.time()[["elapsed"]] - t0
  mid <- proc_memory()
  t0 <- proc.time()[["elapsed"]]
  fit <- vorn(s, nlambda1 = job$nlambda1, lambda2 = job$lambda2)
  t_fit <- proc.time()[["elapsed"]] - t0
  after <- proc_memory()
  causal <- job$causal
  found <- rowSums(fit$beta[, ceiling(job$nlambda1 / 2), , drop = FALSE] != 0)
  saveRDS(list(base = base, mid = mid, after = after, t_stats = t_stats,
               t_fit = t_fit, heap_peak = heap_peak(),
               sweeps = sum(fit$iter), converged = all(fit$converged),
               nonzero_mid = sum(found > 0),
               causal_found = sum(found[causal] > 0),
               nobs = sum(s$n)), job$out)
  quit(save = "no")
}

# ---- setup: the genotype file ------------------------------------------
n <- opt$samples
p <- opt$markers
bytes <- n * p
dir.create(opt$dir, showWarnings = FALSE, recursive = TRUE)
free <- free_disk(opt$dir)
say(sprintf("genotypes %g samples x %g markers = %.3g observations, %.2f GB in %s (%.1f GB free)",
            n, p, n * p, bytes / 1e9, opt$dir, free / 1e9))
if (free < bytes * 1.2) stop("not enough free disk in ", opt$dir, call. = FALSE)
if (opt$keep == 0) on.exit(unlink(opt$dir, recursive = TRUE), add = TRUE)

# Causal markers: five runs of 20 neighbours.
causal <- unlist(lapply(round(seq(0.1, 0.9, length.out = 5) * p),
                        function(c) c + 0:19))
desc_file <- file.path(opt$dir, "G.desc")
if (!file.exists(desc_file)) {
  t_gen <- elapsed(write_genotypes(opt$dir, n, p, opt$missing, opt$workers))
  say("wrote the genotypes in ", format(t_gen, digits = 3), " s")
}
yfile <- file.path(opt$dir, "y.rds")
G <- attach.big.matrix(desc_file)
set.seed(2)
gc_ <- G[, causal]
gc_[is.na(gc_)] <- 0
effect <- rep(c(0.3, -0.25, 0.2, 0.3, -0.2), each = 20) *
  sin(seq(0.1, pi - 0.1, length.out = 20))
y <- drop(gc_ %*% effect) + stats::rnorm(n)
rm(G, gc_)
saveRDS(y, yfile)

# ---- the measurement -----------------------------------------------------
job <- list(desc = desc_file, yfile = yfile, nlambda1 = opt$nlambda1,
            lambda2 = lambda2, causal = causal,
            pidfile = file.path(opt$dir, "pid"),
            gofile = file.path(opt$dir, "go"),
            out = file.path(opt$dir, "result.rds"))
say("vorn_stats() then vorn(nlambda1 = ", opt$nlambda1, ", lambda2 = ",
    opt$lambda2, ") in a fresh process")
m <- run_measured(this_script(), job, file.path(opt$dir, "job.rds"))
res <- m$result
samples <- m$samples
hwm <- res$after[["VmHWM"]] - res$base[["VmHWM"]]
anon <- max(samples[, "RssAnon"]) - res$base[["RssAnon"]]
filepk <- max(samples[, "RssFile"]) - res$base[["RssFile"]]
say(sprintf(paste0("stats pass %.1f s, fits %.1f s (%d sweeps); VmHWM %.0f ",
                   "MB (+%.0f); private peak +%.0f MB, file pages +%.0f MB; ",
                   "R heap peak %.0f MB; %d non-zero markers at mid-grid, ",
                   "%d of %d causal"),
            res$t_stats, res$t_fit, res$sweeps, res$after[["VmHWM"]], hwm,
            anon, filepk, res$heap_peak, res$nonzero_mid, res$causal_found,
            length(causal)))

label <- sprintf("%g markers x %g samples", p, n)
rows <- rbind(
  result_row("scale", paste("vorn_stats() seconds,", label), res$t_stats,
             direction = "info", unit = "s"),
  result_row("scale", sprintf("fits from the sums seconds (%g x %d grid)",
                              opt$nlambda1, length(lambda2)), res$t_fit,
             direction = "info", unit = "s"),
  result_row("scale", "observations read", res$nobs, direction = "info"),
  result_row("scale", "VmHWM of the job", res$after[["VmHWM"]],
             direction = "info", unit = "MB"),
  result_row("scale", "VmHWM - baseline (with the mapped file pages)", hwm,
             direction = "info", unit = "MB"),
  result_row("scale", "private memory added (sampled RssAnon peak)", anon,
             direction = "info", unit = "MB"),
  result_row("scale", "R heap peak (gc max used)", res$heap_peak,
             direction = "info", unit = "MB"))
save_results("scale", rows, extra = list(result = res, samples = samples,
                                         options = opt))
