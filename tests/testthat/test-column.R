# A path's grid points run in compiled memory (fit_column(),
# src/fits/column.cpp) and must give what the R code they replaced gives
# (reference_column(), helper-column.R) to the last bit: slopes, sweeps,
# convergence and what a fold keeps of each grid point.

# A path of p markers from their summaries: short runs of effects among
# zeros, markers `tie` of no covariance with y, `flat` of no variance
# (excluded), unpenalised `free`.
column_path <- function(p, seed, args, tie = integer(), flat = integer(),
                        free = integer()) {
  set.seed(seed)
  n <- 500
  r <- rnorm(p) / sqrt(n)
  for (at in seq(10, p - 20, length.out = 4)) r[at + 0:9] <- r[at + 0:9] + 0.2
  r[tie] <- 0
  sxx <- rep(n, p)
  sxx[flat] <- 0
  r[flat] <- 0
  st <- as_vorn_stats(data.frame(marker = paste0("m", 1:p), n = n, sw = n,
                                 sx = 0, sy = 0, sxx = sxx, sxy = n * r,
                                 syy = n))
  pf <- rep(1, p)
  pf[free] <- 0
  args$penalty.factor <- pf
  settings <- VORN:::path_settings(p, list(names = NULL, from = "X"),
                                   VORN:::path_arguments(args,
                                                         progress = FALSE))
  VORN:::prepare_path(st, settings)
}

test_that("the compiled path gives the R path's results bit for bit", {
  # `set`: settings changed on the path's (0 screens or steps every path)
  cases <- list(
    whole = list(seed = 701, set = list()),
    screened = list(seed = 702, set = list(screen.min = 0)),
    all_screened = list(seed = 703, set = list(screen.min = 0,
                                               screen.share = 1)),
    pattern = list(seed = 704, set = list(pattern.min = 0)),
    screened_pattern = list(seed = 705, set = list(screen.min = 0,
                                                   pattern.min = 0)),
    ties = list(seed = 706, tie = c(40:44, 150:160), lambda2 = c(0, 3, 300),
                set = list(screen.min = 0, pattern.min = 0)),
    huge_lambda2 = list(seed = 707, lambda2 = c(1e4, 1e7), tie = 100:105,
                        set = list(pattern.min = 0)),
    split = list(seed = 708, lambda2 = c(0.5, 50),
                 set = list(sweep.work = 40, pattern.min = 0)),
    split_screened = list(seed = 709, lambda2 = c(0.5, 50),
                          set = list(sweep.work = 40, screen.min = 0)),
    excluded = list(seed = 710, flat = c(1, 2, 77, 199, 200), free = 30,
                    chr = rep(1:2, c(120, 80)),
                    set = list(screen.min = 0, pattern.min = 0)))
  steps <- new.env()
  ns <- asNamespace("VORN")
  suppressMessages(trace("column_step", bquote(
    assign("n", get("n", envir = .(steps)) + 1L, envir = .(steps))),
    where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("column_step", where = ns)))
  losses <- function(index, value) c(length(index), sum(value^2))
  for (name in names(cases)) {
    cs <- cases[[name]]
    args <- list(nlambda1 = 12, lambda2 = cs$lambda2 %||% c(0, 1),
                 eps = 1e-20, max.iter = 3000)
    if (!is.null(cs$chr)) args$chr <- cs$chr
    path <- column_path(200, cs$seed, args, tie = cs$tie %||% integer(),
                        flat = cs$flat %||% integer(),
                        free = cs$free %||% integer())
    settings <- utils::modifyList(path$settings, cs$set)
    steps$n <- 0L
    slopes <- 0L
    for (l2 in path$grid$lambda2) {
      for (point in list(NULL, losses)) {
        new <- VORN:::fit_column(path$blocks, settings, path$grid$lambda1,
                                 l2, point = point)
        old <- reference_column(path$blocks, settings, path$grid$lambda1,
                                l2, point = point)
        expect_identical(new, old, label = sprintf("%s, lambda2 %g", name,
                                                   l2))
        slopes <- slopes + sum(lengths(new$index))
      }
    }
    expect_gt(slopes, 0L, label = name)
    # split grid points take several steps each
    n_points <- 2L * length(path$grid$lambda1) * length(path$grid$lambda2)
    if (startsWith(name, "split")) expect_gt(steps$n, 3L * n_points)
    if (name == "excluded") expect_true(any(path$blocks$excluded))
    if (name == "ties") {
      inc <- !path$blocks$excluded
      lin <- VORN:::pseudo_observations(path$blocks)$lin
      expect_gt(sum(abs(lin) <= path$blocks$tie[inc]), 10L)
    }
  }
})

test_that("a path whose slopes are not finite is refused as the R path was", {
  path <- column_path(200, 711, list(nlambda1 = 5, lambda2 = c(0, 1)))
  blocks <- path$blocks
  # slopes beyond double precision at markers 50 and 120
  blocks$quad[c(50, 120)] <- 1e-300
  blocks$lin[c(50, 120)] <- -1e300
  for (set in list(list(), list(screen.min = 0))) {
    settings <- utils::modifyList(path$settings, set)
    got <- lapply(list(VORN:::fit_column, reference_column), function(f) {
      tryCatch(f(blocks, settings, path$grid$lambda1, 1), error = identity)
    })
    expect_s3_class(got[[1L]], "vorn_nonfinite_error")
    expect_match(conditionMessage(got[[1L]]), "not finite \\(markers? [0-9, ]*50")
    expect_identical(conditionMessage(got[[1L]]), conditionMessage(got[[2L]]))
  }
})
