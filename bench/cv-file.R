# Ten-fold cross-validation end to end from a file: the pass over the data
# and the fits together, on 1 and on several threads.
#
#   Rscript bench/cv-file.R [--n=10000] [--p=1e5] [--nfolds=10]
#                           [--threads=1,4] [--times=2,3]
#                           [--compare.min=0.001] [--compare.times=2]
#                           [--compare.steps=3]
#                           [--workers=4] [--dir=<scratch>] [--keep=0]
#                           [--profile=0]
#
# The data: n samples x p markers of genotypes 0/1/2 in a file-backed
# big.matrix of type "char" (1 GB at full size), each marker with its own
# allele frequency (uniform on 0.05-0.5, genotypes in Hardy-Weinberg
# proportions), 1% of the cells missing, and 300 markers of effect in 20
# runs of 15 neighbours; y is their effects plus noise of variance 1
# (heritability about 0.3). Generating them uses --workers processes.
#
# Every run is a fresh Rscript process that attaches the matrix and then
# times, one after the other: the pass alone (vorn_stats() with the folds,
# as cv.vorn() makes it), and the whole job, cv.vorn(X, y, fold = ...)
# with the default grid (100 lambda1 x 7 lambda2). The fits' time is the
# job's minus the pass's. The runs alternate between the thread counts
# (--threads, with --times runs of each) and, as the baseline, the job on
# the most threads with the grid of earlier versions, whose lambda1 path
# ran to 0.001 lambda1.max (--compare.min, --compare.times runs; empty:
# none), and the job on the most threads with the fits' pattern steps off
# (sweeps alone, as before them; --compare.steps runs, 0: none), so that
# every figure is measured beside the others; min and median over the runs
# are reported. Memory:
# while the job runs this process samples the proportional set size (Pss,
# /proc/<pid>/smaps_rollup: shared pages split among the processes that
# map them) of the job's process and its forked workers every 20 ms, and
# reports the peak of their sum above the baseline taken before the pass;
# also R's heap peak in the job's process. With --profile=1 one more run
# on one thread is profiled with Rprof() and its top functions printed.
#
# Targets: the job at most 40 s on 4 threads (349 s before the data
# engine and the parallel fits); the pass under 10% of the job.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
suppressPackageStartupMessages(library(bigmemory))
options(bigmemory.typecast.warning = FALSE)

opt <- bench_options(list(n = 1e4, p = 1e5, nfolds = 10, threads = "1,4",
                          times = "2,3", compare.min = "0.001",
                          compare.times = 2, compare.steps = 3, workers = 4,
                          dir = file.path(tempdir(), "vorn-cv-file"),
                          keep = 0, profile = 0, child = ""))

# ---- one measured run, in its own process --------------------------------
if (nzchar(opt$child)) {
  job <- readRDS(opt$child)
  child_start(job)
  if (job$no_steps) utils::assignInNamespace("pattern_min", Inf, "VORN")
  X <- attach.big.matrix(job$desc)
  y <- readRDS(job$yfile)
  fold <- readRDS(job$foldfile)
  invisible(X[1L, 1L])
  gc(reset = TRUE)
  base <- proc_memory()
  child_go(job)
  if (job$profile) Rprof(job$profile_out, interval = 0.01)
  t0 <- proc.time()[["elapsed"]]
  st <- vorn_stats(X, y, fold = fold, threads = job$threads)
  t_pass <- proc.time()[["elapsed"]] - t0
  rm(st)
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  cv <- suppressWarnings(cv.vorn(X, y, fold = fold, threads = job$threads,
                                 lambda1.min.ratio = job$lambda1.min.ratio))
  t_job <- proc.time()[["elapsed"]] - t0
  if (job$profile) Rprof(NULL)
  b <- coef(cv)
  saveRDS(list(pass = t_pass, job = t_job, heap = heap_peak(), base = base,
               after = proc_memory(), cve = cv$cve,
               lambda1 = cv$lambda1.min, lambda2 = cv$lambda2.min,
               index = cv$index.min, selected = which(b != 0),
               sweeps = sum(cv$fit$iter),
               nonzero = sum(VORN:::nonzero_counts(cv$fit$beta)) /
                 length(cv$fit$beta),
               size = as.numeric(utils::object.size(cv$fit))), job$out)
  quit(save = "no")
}

# ---- the data --------------------------------------------------------------
n <- as.integer(opt$n)
p <- as.integer(opt$p)
threads <- as.integer(strsplit(opt$threads, ",")[[1L]])
times <- rep_len(as.integer(strsplit(opt$times, ",")[[1L]]), length(threads))
dir.create(opt$dir, showWarnings = FALSE, recursive = TRUE)
desc_file <- file.path(opt$dir, "G.desc")
causal <- unlist(lapply(round(seq(0.04, 0.96, length.out = 20) * p),
                        function(c) c + 0:14))
if (!file.exists(desc_file)) {
  if (free_disk(opt$dir) < 1.2 * n * p) stop("not enough free disk")
  say("writing ", n, " x ", p, " genotypes to ", opt$dir)
  t_gen <- elapsed(write_genotypes(opt$dir, n, p, 0.01, opt$workers))
  say("wrote the genotypes in ", format(t_gen, digits = 3), " s")
}
G <- attach.big.matrix(desc_file)
set.seed(2)
gc_ <- G[, causal]
gc_[is.na(gc_)] <- 0
effect <- rep(c(0.12, -0.1, 0.08, 0.1, -0.12), length.out = 20)
effect <- rep(effect, each = 15) * rep(sin(seq(0.2, pi - 0.2,
                                               length.out = 15)), 20)
signal <- drop(gc_ %*% effect)
y <- signal + stats::rnorm(n)
say(sprintf("heritability of the simulated trait: %.2f",
            stats::var(signal) / stats::var(y)))
rm(G, gc_)
yfile <- file.path(opt$dir, "y.rds")
saveRDS(y, yfile)
set.seed(3)
foldfile <- file.path(opt$dir, "fold.rds")
saveRDS(sample(rep_len(seq_len(opt$nfolds), n)), foldfile)

run_job <- function(t, profile = FALSE, lambda1.min.ratio = NULL,
                    no_steps = FALSE) {
  job <- list(desc = desc_file, yfile = yfile, foldfile = foldfile,
              threads = t, profile = profile,
              lambda1.min.ratio = lambda1.min.ratio,
              no_steps = no_steps,
              profile_out = file.path(opt$dir, "Rprof.out"),
              pidfile = file.path(opt$dir, "pid"),
              gofile = file.path(opt$dir, "go"),
              out = file.path(opt$dir, "out.rds"))
  unlink(c(job$pidfile, job$gofile, job$out))
  jobfile <- file.path(opt$dir, "job.rds")
  saveRDS(job, jobfile)
  system2(file.path(R.home("bin"), "Rscript"),
          c(shQuote(this_script()), paste0("--child=", shQuote(jobfile))),
          wait = FALSE)
  while (!file.exists(job$pidfile)) Sys.sleep(0.01)
  Sys.sleep(0.05)
  pid <- as.integer(readLines(job$pidfile))
  while (!file.exists(job$gofile) && !file.exists(job$out)) Sys.sleep(0.005)
  base <- tree_pss(pid)
  peak <- base
  while (!file.exists(job$out)) {
    if (!dir.exists(file.path("/proc", pid))) {
      Sys.sleep(1)
      if (!file.exists(job$out)) stop("the measured job died", call. = FALSE)
    }
    peak <- max(peak, tree_pss(pid))
    Sys.sleep(0.02)
  }
  Sys.sleep(0.5)
  res <- readRDS(job$out)
  res$pss <- peak - base
  res$pss_base <- base
  res
}

# ---- the runs --------------------------------------------------------------
configs <- data.frame(threads = threads, grid = "default", times = times,
                      stringsAsFactors = FALSE)
if (nzchar(opt$compare.min)) {
  configs <- rbind(configs, data.frame(threads = max(threads),
                                       grid = opt$compare.min,
                                       times = opt$compare.times))
}
if (as.integer(opt$compare.steps) > 0L) {
  configs <- rbind(configs, data.frame(threads = max(threads),
                                       grid = "no steps",
                                       times = as.integer(opt$compare.steps)))
}
plan <- unlist(lapply(seq_len(max(configs$times)), function(r) {
  which(configs$times >= r)
}))
runs <- list()
first <- NULL
for (i in seq_along(plan)) {
  cf <- configs[plan[i], ]
  t <- cf$threads
  main <- cf$grid == "default"
  steps_off <- cf$grid == "no steps"
  res <- run_job(t, lambda1.min.ratio =
                   if (!main && !steps_off) as.numeric(cf$grid),
                 no_steps = steps_off)
  if (main && is.null(first)) first <- res
  same <- !main || (identical(res$cve, first$cve) &&
                      identical(res$selected, first$selected))
  if (steps_off) {
    say(sprintf(paste0("  without the steps: worst CV error difference %.2g ",
                       "(relative), the same choice: %s"),
                max(abs(res$cve - first$cve) / first$cve),
                identical(res$index, first$index)))
  }
  say(sprintf(paste0("run %d, %d thread(s), grid %s: job %.1f s, pass %.2f ",
                     "s (%.1f%%), fits %.1f s; peak Pss +%.0f MB (tree), R ",
                     "heap %.0f MB; %d sweeps; lambda1.min %.4g, lambda2.min ",
                     "%g, %d selected; full fit %.0f MB, %.1f%% of its ",
                     "slopes non-zero; same as the first run: %s"),
              i, t, cf$grid, res$job, res$pass, 100 * res$pass / res$job,
              res$job - res$pass, res$pss, res$heap, res$sweeps, res$lambda1,
              res$lambda2, length(res$selected), res$size / 1e6,
              100 * res$nonzero, same))
  runs[[i]] <- data.frame(threads = t, grid = cf$grid, job = res$job,
                          pass = res$pass, fits = res$job - res$pass,
                          share = res$pass / res$job, pss = res$pss,
                          heap = res$heap, size = res$size,
                          nonzero = res$nonzero, same = same,
                          stringsAsFactors = FALSE)
}
runs <- do.call(rbind, runs)
sel <- first$selected
say(sprintf("selected %d markers, %d of the %d with effect", length(sel),
            sum(sel %in% causal), length(causal)))

if (opt$profile) {
  res <- run_job(1L, profile = TRUE)
  prof <- summaryRprof(file.path(opt$dir, "Rprof.out"))
  say(sprintf("profiled run, 1 thread: job %.1f s, pass %.2f s", res$job,
              res$pass))
  print(utils::head(prof$by.total, 30))
  print(utils::head(prof$by.self, 15))
}

mm <- function(v) c(min = min(v), median = stats::median(v))
show <- function(v, digits = 3) paste(format(mm(v), digits = digits),
                                      collapse = " / ")
cat("\nmin / median over the runs\n")
rows <- NULL
for (i in seq_len(nrow(configs))) {
  t <- configs$threads[i]
  g <- configs$grid[i]
  r <- runs[runs$threads == t & runs$grid == g, ]
  cat(sprintf(paste0("%d thread(s), grid %s, %d runs: job %s s; pass %s s ",
                     "(share %s); fits %s s; peak Pss above the baseline %s ",
                     "MB; R heap %s MB; full fit %.0f MB, %.1f%% non-zero\n"),
              t, g, nrow(r), show(r$job), show(r$pass), show(r$share),
              show(r$fits), show(r$pss, 4), show(r$heap, 4),
              r$size[1L] / 1e6, 100 * r$nonzero[1L]))
  if (g != "default") next
  four <- t == max(threads) && t > 1L
  rows <- rbind(rows,
    result_row("cv-file", sprintf("%d thread(s): job seconds (median)", t),
               stats::median(r$job), if (four) 40 else NA,
               if (four) "max" else "info", "s"),
    result_row("cv-file", sprintf("%d thread(s): pass / job (median)", t),
               stats::median(r$share), 0.1, "max", "x"),
    result_row("cv-file", sprintf("%d thread(s): fits seconds (median)", t),
               stats::median(r$fits), direction = "info", unit = "s"),
    result_row("cv-file", sprintf("%d thread(s): peak Pss MB (max)", t),
               max(r$pss), direction = "info", unit = "MB"))
}
mt <- max(threads)
main <- runs$grid == "default"
if (length(threads) > 1L) {
  one <- stats::median(runs$job[main & runs$threads == min(threads)])
  many <- stats::median(runs$job[main & runs$threads == mt])
  cat(sprintf("%d threads / %d: %.2fx faster (medians)\n", mt,
              min(threads), one / many))
  rows <- rbind(rows, result_row("cv-file", sprintf(
    "%d threads / %d thread: speed-up (medians)", mt, min(threads)),
    one / many, direction = "info", unit = "x"))
}
if (nzchar(opt$compare.min)) {
  old <- stats::median(runs$job[runs$grid == opt$compare.min])
  new <- stats::median(runs$job[main & runs$threads == mt])
  cat(sprintf(paste0("%d threads: the grid to %s lambda1.max / the default ",
                     "grid: %.2fx the time (medians)\n"), mt,
              opt$compare.min, old / new))
  rows <- rbind(rows, result_row("cv-file", sprintf(
    "%d threads: job on the grid to %s lambda1.max / default (medians)", mt,
    opt$compare.min), old / new, direction = "info", unit = "x"))
}
if (as.integer(opt$compare.steps) > 0L) {
  off <- runs$job[runs$grid == "no steps"]
  on <- runs$job[main & runs$threads == mt]
  cat(sprintf(paste0("%d threads: the job without the pattern steps / with ",
                     "them: %s (min / median)\n"), mt,
              paste(format(c(min(off) / min(on), stats::median(off) /
                               stats::median(on)), digits = 3),
                    collapse = " / ")))
  rows <- rbind(rows, result_row("cv-file", sprintf(
    "%d threads: job without the pattern steps / with them (medians)", mt),
    stats::median(off) / stats::median(on), direction = "info", unit = "x"))
}
cat("results identical across runs and threads:", all(runs$same), "\n")
save_results("cv-file", rows, extra = list(runs = runs, options = opt))
if (opt$keep == 0) unlink(opt$dir, recursive = TRUE)
