# Screening: a whole 100 x 9 path from sums at p markers on one thread,
# swept only where a slope can move (what vorn() does from 10^4 markers)
# against full sweeps at every grid point (screening off), side by side.
#
#   Rscript bench/screening.R [--p=1e5] [--minfrac=0.001] [--times=3]
#
# The sums are made up as in result-memory.R. vorn() screens a grid point
# while at most 5% of the slopes are non-zero (fit_screened() in
# R/engine.R): the markers of the sequential strong rule are swept, the
# others held at zero, and every marker held at zero is then checked
# against its exact condition for zero given its neighbours. Reported: the
# time ratio full / screened (min and median of --times runs), and the
# worst slope difference between the two over the whole grid, which the
# stop test allows (eps = 1e-10 on the squared change of a sweep).
# --minfrac sets lambda1.min (0.3: a path that stops before the markers
# without effect enter).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
ns <- asNamespace("VORN")
for (f in c("fit_column", "path_settings", "marker_ref", "path_arguments",
            "prepare_path")) assign(f, get(f, ns))

opt <- bench_options(list(p = 1e5, n = 1e4, minfrac = 0.001, times = 3))

# The whole grid, column by column, with screening from `screen.min`
# markers: the slopes as a p x n1 x n2 array and the sweeps.
fit_all <- function(path, screen.min) {
  settings <- path$settings
  settings$screen.min <- screen.min
  cols <- lapply(path$grid$lambda2, function(l2) {
    fit_column(path$blocks, settings, path$grid$lambda1, l2)
  })
  p <- length(path$blocks$quad)
  n1 <- length(path$grid$lambda1)
  beta <- array(0, c(p, n1, length(cols)))
  for (k in seq_along(cols)) for (l in seq_len(n1)) {
    beta[cols[[k]]$index[[l]], l, k] <- cols[[k]]$value[[l]]
  }
  list(beta = beta, sweeps = sum(vapply(cols, function(c) sum(c$iter), 1)))
}

st <- made_up_sums(opt$p, opt$n, 9)
settings <- path_settings(opt$p, marker_ref(st), path_arguments(
  list(lambda1.min = opt$minfrac, lambda2 = lambda2_9, threads = 1)))
path <- prepare_path(st, settings)
secs <- matrix(NA_real_, opt$times, 2, dimnames = list(NULL, c("full",
                                                               "screened")))
for (r in seq_len(opt$times)) {
  secs[r, "full"] <- elapsed(full <- fit_all(path, Inf))
  secs[r, "screened"] <- elapsed(scr <- fit_all(path, settings$screen.min))
  say(sprintf("run %d: full %.2f s (%d sweeps), screened %.2f s (%d sweeps)",
              r, secs[r, "full"], full$sweeps, secs[r, "screened"],
              scr$sweeps))
}
ratio <- secs[, "full"] / secs[, "screened"]
diff <- max(abs(full$beta - scr$beta))
share <- mean(full$beta != 0)
say(sprintf(paste("full / screened: %s; non-zero share %.3f; worst slope",
                  "difference %.2g"),
            paste(format(ratio, digits = 3), collapse = ", "), share, diff))
tag <- sprintf("p = %g, 100 x 9, lambda1.min = %g", opt$p, opt$minfrac)
rows <- rbind(
  result_row("screening", paste(tag, "full / screened, median"),
             stats::median(ratio), if (opt$minfrac < 0.01) 3 else NA,
             if (opt$minfrac < 0.01) "min" else "info", "x"),
  result_row("screening", paste(tag, "full / screened, min"), min(ratio),
             direction = "info", unit = "x"),
  result_row("screening", paste(tag, "non-zero share"), share,
             direction = "info"),
  result_row("screening", paste(tag, "worst slope difference"), diff,
             direction = "info"))
save_results("screening", rows)
