test_that("coef on the grid returns that fit exactly, intercepts attached", {
  fx <- methods_fixture()
  fit <- fx$fit
  for (cell in list(c(1, 1), c(4, 2), c(6, 3))) {
    l <- cell[1]
    k <- cell[2]
    b <- coef(fit, lambda1 = fit$lambda1[l], lambda2 = fit$lambda2[k])
    expect_identical(names(b), colnames(fx$X))
    expect_identical(unname(c(b)), unname(fit$beta[, l, k]))
    expect_identical(unname(attr(b, "intercept")),
                     unname(fit$intercept[, l, k]))
  }
  # Grid values recomputed by the user still find their grid point.
  b <- coef(fit, lambda1 = fit$lambda1[3] * (1 + 1e-12), lambda2 = 0.1)
  expect_identical(unname(c(b)), unname(fit$beta[, 3, 2]))
})

test_that("coef between grid values interpolates linearly in lambda1", {
  fx <- methods_fixture()
  fit <- fx$fit
  lam <- fit$lambda1
  cases <- list(list(at = 0.5, l = 1), list(at = 0.5, l = 2),
                list(at = 0.25, l = 2), list(at = 0.9, l = 3))
  for (cs in cases) {
    l <- cs$l
    # Neighbours that differ, or any mixture of them would pass.
    expect_gt(max(abs(fit$beta[, l, 3] - fit$beta[, l + 1, 3])), 1e-3)
    value <- lam[l] + cs$at * (lam[l + 1] - lam[l])
    b <- coef(fit, lambda1 = value, lambda2 = 0.4)
    want <- (1 - cs$at) * fit$beta[, l, 3] + cs$at * fit$beta[, l + 1, 3]
    want0 <- (1 - cs$at) * fit$intercept[, l, 3] +
      cs$at * fit$intercept[, l + 1, 3]
    expect_equal(c(b), want, ignore_attr = TRUE, tolerance = 1e-12)
    expect_equal(attr(b, "intercept"), want0, ignore_attr = TRUE,
                 tolerance = 1e-12)
  }
})

test_that("coef with several lambda1 values gives one column per value", {
  fx <- methods_fixture()
  fit <- fx$fit
  lam <- fit$lambda1
  # grid values, one between two of them, out of order and repeated
  values <- c(lam[4], (lam[1] + lam[2]) / 2, lam[6], lam[4])
  B <- coef(fit, lambda1 = values, lambda2 = 0.1)
  expect_identical(dim(B), c(8L, 4L))
  expect_identical(rownames(B), fit$markers)
  expect_identical(colnames(B), VORN:::num(values, 6L))
  for (i in seq_along(values)) {
    one <- coef(fit, lambda1 = values[i], lambda2 = 0.1)
    expect_identical(B[, i], c(one), ignore_attr = FALSE)
    expect_identical(attr(B, "intercept")[, i],
                     setNames(attr(one, "intercept"), fit$markers))
  }
  # a cross-validation passes them on at its lambda2
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 6,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 7))
  expect_identical(coef(cv, lambda1 = cv$lambda1[2:3]),
                   coef(cv$fit, cv$lambda1[2:3], cv$lambda2.min))
})

test_that("coef picks the only grid value when the argument is NULL", {
  set.seed(302)
  X <- matrix(rnorm(60), 20, 3)
  y <- X[, 1] + rnorm(20)
  fit <- vorn(X, y, lambda1 = 0.05, lambda2 = 0.2)
  expect_identical(unname(c(coef(fit))), unname(fit$beta[, 1, 1]))
  wide <- vorn(X, y, nlambda1 = 4, lambda2 = 0.2)
  expect_identical(unname(c(coef(wide, lambda1 = wide$lambda1[2]))),
                   unname(wide$beta[, 2, 1]))
  expect_error(coef(wide), class = "vorn_error", regexp = "lambda1")
})

test_that("coef of a cross-validation uses the chosen grid point", {
  fx <- methods_fixture()
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 6,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 7))
  expect_identical(coef(cv), coef(cv$fit, cv$lambda1.min, cv$lambda2.min))
  expect_identical(coef(cv, lambda1 = "lambda1.1se"),
                   coef(cv$fit, cv$lambda1.1se, cv$lambda2.min))
  expect_identical(coef(cv, lambda1 = cv$lambda1[2], lambda2 = 0.4),
                   coef(cv$fit, cv$lambda1[2], 0.4))

  set.seed(303)
  nobs <- c(10, 12)
  x <- rnorm(22)
  one <- vorn_fit(x + rnorm(22), x, nobs, lambda1 = 0.05)
  expect_identical(coef(one), one$beta)
})

test_that("print and summary report grid, sparsity, convergence, exclusions", {
  fx <- methods_fixture()
  fit <- fx$fit
  expect_output(print(fit), "6 lambda1 x 3 lambda2 values = 18 grid points")
  expect_output(print(fit), "All 18 grid points converged")
  expect_output(print(fit), "Excluded markers \\(1, slope 0\\): m6")

  s <- summary(fit)
  expect_s3_class(s, "summary.vorn")
  nz <- apply(fit$beta != 0, c(2, 3), sum)
  expect_identical(s$nonzero, unname(nz))
  expect_identical(s$table$nonzero.max, apply(nz, 2, max))
  expect_identical(s$excluded, "m6")
  expect_output(print(s), "Chromosomes: 2")

  stuck <- vorn(fx$X, fx$y, nlambda1 = 6, lambda2 = c(0, 0.4),
                max.iter = 1, warn = FALSE)
  expect_output(print(stuck), "reached max.iter \\(1\\)")
})

test_that("print and summary of a cross-validation show the selection", {
  fx <- methods_fixture()
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 6,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 7))
  expect_output(print(cv), "4-fold cross-validation")
  expect_output(print(cv), "1se")
  s <- summary(cv)
  expect_s3_class(s, "summary.cv.vorn")
  expect_equal(s$selected["min", "cve"], min(cv$cve))
  expect_equal(s$selected["1se", "lambda1"], cv$lambda1.1se)
  expect_equal(s$by.lambda2$cve, apply(cv$cve, 2, min))
  expect_output(print(s), "for each lambda2")
})

test_that("printed cve has the digits that tell the rows apart", {
  fx <- methods_fixture()
  # a response far from zero in mean and spread: cve near 1e4 whose grid
  # points differ in the 5th digit and beyond
  y <- 1e4 + 100 * fx$y
  cv <- suppressWarnings(cv.vorn(fx$X, y, nlambda1 = 6,
                                 lambda2 = c(0, 0.001, 0.002), nfolds = 4,
                                 seed = 7))
  shown <- function(tab) {
    out <- utils::capture.output(print(tab, row.names = FALSE))
    read.table(text = out, header = TRUE, colClasses = "character")$cve
  }
  by <- summary(cv)$by.lambda2
  expect_gt(length(unique(by$cve)), 1L)
  expect_lt(length(unique(signif(by$cve, 3))), length(unique(by$cve)))
  printed <- shown(VORN:::format_cv_table(by, 3L))
  expect_identical(length(unique(printed)), length(unique(by$cve)))
  # no more digits than needed: one fewer would merge two rows
  d <- max(nchar(gsub("[^0-9]", "", printed)))
  expect_lt(length(unique(signif(by$cve, d - 1L))), length(unique(by$cve)))
  # print() and summary() show the same strings
  out <- utils::capture.output(print(summary(cv)))
  for (v in printed) expect_true(any(grepl(v, out, fixed = TRUE)))
  # the other columns keep the digits asked for
  expect_identical(VORN:::format_cv_table(by, 3L)$cvse, VORN:::num(by$cvse))
})

test_that("print and summary of a single fit", {
  set.seed(304)
  nobs <- c(20, 0, 25)
  x <- rnorm(45)
  y <- rep(c(1, 0), c(20, 25)) * x + rnorm(45, sd = 0.3)
  one <- vorn_fit(y, x, nobs, lambda1 = 0.2, lambda2 = 0.5)
  nz <- which(one$beta != 0)
  expect_output(print(one), sprintf("3 coefficients, %d non-zero",
                                    length(nz)))
  s <- summary(one)
  expect_identical(s$coefficients$index, nz)
  expect_identical(s$coefficients$beta, one$beta[nz])
  expect_output(print(s), "1 empty blocks")
  stuck <- vorn_fit(y, x, nobs, lambda1 = 0.01, lambda2 = 1, max.iter = 1)
  expect_output(print(stuck), "Reached max.iter")
})

test_that("the plots draw on a null device and return the object", {
  fx <- methods_fixture()
  fit <- fx$fit
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 6,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 7))
  plain <- vorn(fx$X, fx$y, nlambda1 = 6, lambda2 = 0)
  grDevices::pdf(file = NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
  expect_identical(plot(fit, lambda2 = 0.4, lambda1 = fit$lambda1[3],
                        main = "path"), fit)
  expect_identical(plot(fit, "position", lambda2 = 0.1,
                        xlab = "genome"), fit)
  expect_identical(plot(plain, type = "position"), plain)
  expect_identical(plot(cv), cv)
  expect_identical(plot(cv, se = "all", ylim = c(0, 5)), cv)
})

# The graphics calls a plot makes, in order, as the device's display list
# holds them: the name of each graphics routine and its arguments.
drawn <- function(expr) {
  grDevices::pdf(file = NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  lapply(grDevices::recordPlot()[[1L]], function(op) {
    args <- as.list(op[[2L]])
    list(name = args[[1L]]$name, args = args[-1L])
  })
}

drawn_by <- function(ops, name) Filter(function(op) op$name == name, ops)

# A CV run whose choice is on a smoothed curve, with lambda1.1se apart from
# lambda1.min and counts of non-zero slopes that differ between the curves.
plot_cv_fixture <- function() {
  fx <- methods_fixture()
  suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 15,
                           lambda2 = c(0, 0.1, 0.4), nfolds = 4, seed = 19))
}

test_that("plot(cv, type = \"position\") draws the slopes at the CV choice", {
  cv <- plot_cv_fixture()
  expect_gt(cv$lambda2.min, 0)
  expect_gt(cv$lambda1.1se, cv$lambda1.min)
  at_min <- drawn(expect_identical(plot(cv, type = "position"), cv))
  bars <- drawn_by(at_min, "C_plotXY")
  expect_length(bars, 1L)
  expect_identical(bars[[1L]]$args[[1L]]$y, as.vector(coef(cv)))
  expect_identical(at_min, drawn(plot(cv$fit, type = "position",
                                      lambda1 = cv$lambda1.min,
                                      lambda2 = cv$lambda2.min)))
  # the other choices as coef() takes them, graphical arguments passed on
  cases <- list(
    list(list(lambda1 = "lambda1.1se", xlab = "genome"),
         list(lambda1 = cv$lambda1.1se, lambda2 = cv$lambda2.min,
              xlab = "genome")),
    list(list(lambda1 = cv$lambda1[9], lambda2 = 0),
         list(lambda1 = cv$lambda1[9], lambda2 = 0)))
  for (case in cases) {
    got <- drawn(do.call(plot, c(list(cv, type = "position"), case[[1]])))
    expect_false(identical(got, at_min))
    expect_identical(got, drawn(do.call(plot, c(list(cv$fit,
                                                     type = "position"),
                                                case[[2]]))))
  }
})

test_that("path and CV plots write the non-zero counts of their curve on top", {
  cv <- plot_cv_fixture()
  fit <- cv$fit
  grid <- log(fit$lambda1[fit$lambda1 > 0])
  nonzero <- function(lambda1, lambda2) {
    vapply(lambda1, function(l) sum(coef(fit, lambda1 = l,
                                         lambda2 = lambda2) != 0), 0)
  }
  top_axis <- function(ops) {
    Filter(function(op) op$name == "C_axis" && op$args[[1L]] == 3, ops)
  }
  for (case in list(list(quote(plot(fit, lambda2 = 0.4)), 0.4),
                    list(quote(plot(fit)), 0),
                    list(quote(plot(cv)), cv$lambda2.min))) {
    axis <- top_axis(drawn(eval(case[[1L]])))
    expect_length(axis, 1L)
    at <- axis[[1L]]$args[[2L]]
    # thinned, from end to end of the grid
    expect_lte(length(at), 10L)
    expect_lt(length(at), length(grid))
    expect_equal(range(at), range(grid))
    expect_true(all(at %in% grid))
    expect_equal(as.numeric(axis[[1L]]$args[[3L]]),
                 nonzero(exp(at), case[[2L]]))
  }
  # the curves differ in their counts, so the CV plot's choice shows
  expect_false(identical(nonzero(exp(at), 0), nonzero(exp(at), 0.1)))
  # no counts with selected = FALSE, nor on a plot drawn without axes
  expect_length(top_axis(drawn(plot(cv, selected = FALSE))), 0L)
  expect_length(top_axis(drawn(plot(fit, selected = FALSE))), 0L)
  expect_length(top_axis(drawn(plot(fit, axes = FALSE))), 0L)
  expect_length(top_axis(drawn(plot(cv, axes = FALSE))), 0L)
  # the title the user gives is drawn once, above the counts or not
  for (sel in c(TRUE, FALSE)) {
    for (ops in list(drawn(plot(cv, main = "cv", selected = sel)),
                     drawn(plot(fit, main = "cv", selected = sel)))) {
      mains <- Filter(Negate(is.null),
                      lapply(drawn_by(ops, "C_title"), function(op) {
                        op$args[[1L]]
                      }))
      expect_identical(mains, list("cv"))
    }
  }
})

test_that("chromosomes are laid out side by side in marker order", {
  pos <- c(10, 20, 35, 5, 15, 100, 200)
  chr <- c("a", "a", "a", "b", "b", "c", "c")
  lay <- VORN:::position_layout(pos, chr, 7L)
  expect_true(all(diff(lay$x) > 0))
  # Distances within a chromosome are kept.
  expect_equal(diff(lay$x[1:3]), diff(pos[1:3]))
  expect_equal(diff(lay$x[6:7]), diff(pos[6:7]))
  # One separator between each pair of runs, between their markers.
  expect_length(lay$breaks, 2L)
  expect_true(lay$breaks[1] > lay$x[3] && lay$breaks[1] < lay$x[4])
  expect_true(lay$breaks[2] > lay$x[5] && lay$breaks[2] < lay$x[6])
  expect_identical(lay$labels, c("a", "b", "c"))

  by_index <- VORN:::position_layout(NULL, chr, 7L)
  expect_identical(by_index$x, as.double(1:7))
  expect_equal(by_index$breaks, c(3.5, 5.5))
})
