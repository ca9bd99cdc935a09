# The default lambda2 grid (0, then 0.01 to 10.24 units in fourfold steps)
# against the nine values it replaced (0 and 0.01 to 1.28), side by side:
# the time of a 10-fold cv.vorn() with each, where the cross-validation
# minimum falls, and the most sweeps of a grid point.
#
#   Rscript studies/2026-12-24-lambda2-grid/lambda2-grid.R [--times=3]
#
# On `vorn_example` (420 markers on three chromosomes, minimum well inside
# both grids) and, where the qtl package is installed, on its backcross
# `hyper` (250 animals, 174 markers on 20 chromosomes, blood pressure),
# whose minimum lies at the top of the old grid. qtl is only read here;
# it is no dependency of the package.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "..", "..", "bench", "common.R"))
})

opt <- bench_options(list(times = 3))

data_sets <- list(vorn_example = with(vorn_example,
                                      list(X = X, y = y, chr = chr)))
if (requireNamespace("qtl", quietly = TRUE)) {
  hyper <- NULL
  utils::data("hyper", package = "qtl", envir = environment())
  data_sets$hyper <- list(X = qtl::pull.geno(hyper) - 1,
                          y = hyper$pheno$bp,
                          chr = rep(names(hyper$geno), qtl::nmar(hyper)))
} else {
  say("qtl is not installed: the backcross is left out")
}

run <- function(d, lambda2) {
  withCallingHandlers(
    cv.vorn(d$X, d$y, chr = d$chr, nfolds = 10, seed = 1, lambda2 = lambda2,
            threads = 1),
    vorn_grid_edge = function(w) {
      say("  edge: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    })
}

rows <- NULL
for (name in names(data_sets)) {
  d <- data_sets[[name]]
  secs <- matrix(NA_real_, opt$times, 2,
                 dimnames = list(NULL, c("nine", "default")))
  for (r in seq_len(opt$times)) {
    secs[r, "nine"] <- elapsed(old <- run(d, lambda2_9))
    secs[r, "default"] <- elapsed(new <- run(d, NULL))
  }
  ratio <- secs[, "default"] / secs[, "nine"]
  for (fit in list(old, new)) {
    say(sprintf(paste("%s, %d lambda2: minimum at lambda2 = %g, cve %.6g;",
                      "most sweeps %d"),
                name, length(fit$lambda2), fit$lambda2.min, min(fit$cve),
                max(fit$fit$iter)))
  }
  say(sprintf("%s: default / nine-value grid time %s", name,
              paste(format(ratio, digits = 3), collapse = ", ")))
  rows <- rbind(rows,
    result_row("lambda2-grid", paste(name, "default / nine, median"),
               stats::median(ratio), direction = "info", unit = "x"),
    result_row("lambda2-grid", paste(name, "default / nine, min"),
               min(ratio), direction = "info", unit = "x"),
    result_row("lambda2-grid", paste(name, "lambda2.min, nine"),
               old$lambda2.min, direction = "info"),
    result_row("lambda2-grid", paste(name, "lambda2.min, default"),
               new$lambda2.min, direction = "info"),
    result_row("lambda2-grid", paste(name, "most sweeps, default"),
               max(new$fit$iter), direction = "info"))
}
save_results("lambda2-grid", rows)
