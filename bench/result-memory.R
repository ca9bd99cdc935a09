# Memory of a default-grid vorn() fit from sums, at 10^5 and 10^6 markers.
#
#   Rscript bench/result-memory.R [--markers=1e5,1e6] [--n=10000]
#                                 [--threads=4] [--minfrac=default,0.001]
#
# The sums are made up per marker, as if from n samples with the x of each
# marker standardised and its correlation with y drawn around a sparse,
# smooth effect profile (a few hundred markers of effect), so that no data
# matrix is needed at 10^6 markers. Each size and grid runs in a fresh
# Rscript process: the grid is 100 lambda1 x 9 lambda2, its lambda1 path
# ending where --minfrac says: "default" (lambda1.min.ratio = NULL, the path
# ends at the noise level of the marginal slopes), or a fraction of
# lambda1.max (0.001, the fixed default before, is the baseline: it ends
# far below the noise level; 0.3 stops before the markers without effect
# enter). Reported: utils::object.size() of the fit and of its slopes, the
# non-zero slopes, the peak of R's heap during vorn() (gc() "max used"
# after gc(reset = TRUE); the workers' heaps are their own and not in it),
# the process's peak resident size (VmHWM), and as the baseline the size
# of the two dense p x 100 x 9 arrays of slopes and intercepts that a fit
# held before, 16 bytes per marker and grid point. Targets: the
# default-grid fit at 10^5 markers at most 1/10 of the dense arrays; the
# 10^6 fit within 16 GB.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(markers = "1e5,1e6", n = 1e4, threads = 4,
                          minfrac = "default,0.001", child = ""))

if (nzchar(opt$child)) {
  job <- readRDS(opt$child)
  st <- made_up_sums(job$p, job$n, seed = 9)
  invisible(gc(reset = TRUE))
  base <- proc_memory()
  t0 <- proc.time()[["elapsed"]]
  fit <- vorn(st, threads = job$threads, lambda1.min.ratio = job$lambda1.min,
              lambda2 = lambda2_9)
  ratio <- fit$lambda1[length(fit$lambda1)] / fit$lambda1[1L]
  secs <- proc.time()[["elapsed"]] - t0
  heap <- heap_peak()
  saveRDS(list(secs = secs, heap = heap, base = base, after = proc_memory(),
               size = as.numeric(utils::object.size(fit)),
               slopes = as.numeric(utils::object.size(fit$beta)),
               nonzero = sum(VORN:::nonzero_counts(fit$beta)),
               cells = length(fit$beta), ratio = ratio,
               dense = 16 * length(fit$beta)), job$out)
  quit(save = "no")
}

rows <- NULL
fracs <- strsplit(opt$minfrac, ",")[[1L]]
for (p in as.numeric(strsplit(opt$markers, ",")[[1L]])) for (frac in fracs) {
  out <- tempfile(fileext = ".rds")
  job <- tempfile(fileext = ".rds")
  saveRDS(list(p = p, n = opt$n, threads = opt$threads, out = out,
               lambda1.min.ratio = if (frac != "default") as.numeric(frac)), job)
  say("p = ", p, ": 100 x 9 grid to lambda1.min.ratio = ", frac,
      " from made-up sums, ", opt$threads, " threads")
  rc <- system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(this_script()), paste0("--child=", shQuote(job))))
  if (rc != 0L || !file.exists(out)) stop("the job failed", call. = FALSE)
  res <- readRDS(out)
  unlink(c(job, out))
  mb <- function(b) b / 1e6
  say(sprintf(paste0("%.1f s; path to %.4g lambda1.max; fit %.1f MB ",
                     "(slopes %.1f MB) for %s non-zero of %s (%.1f%%); ",
                     "dense arrays %.0f MB; fit / dense %.4f; R heap peak ",
                     "%.0f MB; VmHWM %.0f MB"),
              res$secs, res$ratio, mb(res$size), mb(res$slopes),
              format(res$nonzero, big.mark = ","),
              format(res$cells, big.mark = ","),
              100 * res$nonzero / res$cells, mb(res$dense),
              res$size / res$dense, res$heap, res$after[["VmHWM"]]))
  tag <- sprintf("p = %g, lambda1.min.ratio = %s", p, frac)
  main <- frac == "default"
  rows <- rbind(rows,
    result_row("result-memory", paste(tag, "fit / dense arrays"),
               res$size / res$dense, if (p == 1e5 && main) 0.1 else NA,
               if (p == 1e5 && main) "max" else "info", "x"),
    result_row("result-memory", paste(tag, "fit MB"), mb(res$size),
               direction = "info", unit = "MB"),
    result_row("result-memory", paste(tag, "dense arrays before, MB"),
               mb(res$dense), direction = "info", unit = "MB"),
    result_row("result-memory", paste(tag, "non-zero share of the grid"),
               res$nonzero / res$cells, direction = "info"),
    result_row("result-memory", paste(tag, "lambda1 path end / lambda1.max"),
               res$ratio, direction = "info"),
    result_row("result-memory", paste(tag, "R heap peak MB"), res$heap,
               direction = "info", unit = "MB"),
    result_row("result-memory", paste(tag, "VmHWM MB"),
               res$after[["VmHWM"]], if (p == 1e6) 16000 else NA,
               if (p == 1e6) "max" else "info", "MB"),
    result_row("result-memory", paste(tag, "vorn() seconds"), res$secs,
               direction = "info", unit = "s"))
}
save_results("result-memory", rows)
