# predict(), fitted(), residuals() and as.data.frame() of fits and
# cross-validations: each marker's line from coef(), on new samples matched
# to the markers, and on the training data the fit keeps.

# alpha_j + beta_j x_ij from coef() at one lambda1 value
lines_by_hand <- function(fit, x, lambda1, lambda2) {
  b <- coef(fit, lambda1 = lambda1, lambda2 = lambda2)
  a <- attr(b, "intercept")
  out <- x
  for (j in seq_len(ncol(x))) out[, j] <- a[j] + b[j] * x[, j]
  out
}

test_that("predict gives each marker's line from coef(), NA where x is", {
  fx <- predict_fixture()
  fit <- fx$fit
  lam <- fit$lambda1
  # grid values and one between two of them
  values <- c(lam[2], (lam[3] + lam[4]) / 2, lam[5])
  A <- predict(fit, fx$new, lambda1 = values, lambda2 = 0.2)
  expect_identical(dim(A), c(5L, 6L, 3L))
  expect_identical(dimnames(A)[[2]], fit$markers)
  expect_identical(dimnames(A)[[3]], colnames(coef(fit, values, 0.2)))
  for (v in seq_along(values)) {
    want <- lines_by_hand(fit, fx$new, values[v], 0.2)
    # markers that differ, or a line of the wrong marker would pass
    expect_gt(sd(coef(fit, values[v], 0.2)), 0.01)
    expect_equal(A[, , v], want, tolerance = 1e-12)
    expect_identical(is.na(A[, , v]), is.na(fx$new))
    expect_identical(predict(fit, fx$new, values[v], 0.2), A[, , v])
  }
  expect_identical(predict(fit, fx$new, lam[2], 0.2, type = "link"),
                   A[, , 1])
  # read four columns at a time, as a wide newx is
  src <- VORN:::new_samples(fx$new, fit$markers)
  expect_identical(VORN:::marker_lines(src, coef(fit, values, 0.2), fit$xbar,
                                       fit$ybar, width = 4), A)
  # without standardisation the lines go through zero
  raw <- vorn(fx$X, fx$y, lambda1 = 0.05, lambda2 = 0.2, standardize = FALSE)
  expect_equal(predict(raw, fx$new), fx$new * rep(c(coef(raw)), each = 5),
               tolerance = 1e-14)
  # a marker without training samples has no line, with or without
  for (std in c(TRUE, FALSE)) {
    none <- vorn(replace(fx$X, col(fx$X) == 4, NA), fx$y, lambda1 = 0.05,
                 lambda2 = 0.2, standardize = std)
    pr <- predict(none, fx$new)
    expect_true(all(is.na(pr[, 4])))
    expect_identical(is.na(pr[, -4]), is.na(fx$new[, -4]))
  }
  # the other types: coef() and the markers of non-zero slope
  expect_identical(predict(fit, lambda1 = values, lambda2 = 0,
                           type = "coefficients"), coef(fit, values, 0))
  nz <- predict(fit, lambda1 = lam[2:3], lambda2 = 0, type = "nonzero")
  expect_identical(names(nz), colnames(coef(fit, lam[2:3], 0)))
  for (l in 2:3) {
    b <- coef(fit, lam[l], 0)
    expect_identical(nz[[l - 1]], setNames(which(b != 0), fit$markers[b != 0]))
    expect_identical(predict(fit, lambda1 = lam[l], lambda2 = 0,
                             type = "nonzero"), nz[[l - 1]])
  }
  expect_lt(length(nz[[1]]), length(nz[[2]]))
})

test_that("new samples are matched to the markers by name, else by position", {
  fx <- predict_fixture()
  fit <- fx$fit
  l <- fit$lambda1[3]
  want <- predict(fit, fx$new, l, 0.2)
  # reordered, with a column the fit does not know
  shuffled <- cbind(extra = 1, fx$new[, c(4, 1, 6, 2, 5, 3)])
  expect_identical(predict(fit, shuffled, l, 0.2), want)
  expect_identical(predict(fit, unname(fx$new), l, 0.2), want)
  # a fit from an unnamed matrix takes any names by position
  bare <- vorn(unname(fx$X), fx$y, nlambda1 = 5, lambda2 = c(0, 0.2))
  expect_identical(predict(bare, fx$new[, 6:1], bare$lambda1[3], 0.2),
                   predict(bare, unname(fx$new[, 6:1]), bare$lambda1[3], 0.2))
  # a sparse matrix with stored NA, integer and logical matrices
  stored <- fx$new != 0 | is.na(fx$new)
  sparse <- Matrix::sparseMatrix(i = row(fx$new)[stored],
                                 j = col(fx$new)[stored], x = fx$new[stored],
                                 dims = dim(fx$new),
                                 dimnames = dimnames(fx$new))
  expect_identical(predict(fit, sparse, l, 0.2), want)
  codes <- matrix(0:2, 5, 6, dimnames = dimnames(fx$new))
  expect_identical(predict(fit, codes, l, 0.2),
                   predict(fit, codes + 0, l, 0.2))
})

test_that("a cross-validation predicts at its choice", {
  fx <- predict_fixture()
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 5,
                                 lambda2 = c(0, 0.2), nfolds = 3, seed = 5))
  fit <- cv$fit
  expect_identical(predict(cv, fx$new),
                   predict(fit, fx$new, cv$lambda1.min, cv$lambda2.min))
  expect_identical(predict(cv, fx$new, lambda1 = "lambda1.1se"),
                   predict(fit, fx$new, cv$lambda1.1se, cv$lambda2.min))
  expect_identical(predict(cv, fx$new, fit$lambda1[2], 0),
                   predict(fit, fx$new, fit$lambda1[2], 0))
  expect_identical(predict(cv, type = "coefficients"), coef(cv))
  expect_identical(fitted(cv), fitted(fit, cv$lambda1.min, cv$lambda2.min))
  expect_identical(residuals(cv, lambda1 = "lambda1.1se"),
                   residuals(fit, cv$lambda1.1se, cv$lambda2.min))
  tab <- as.data.frame(cv)
  expect_identical(tab$slope, unname(c(coef(cv))))
})

test_that("fitted and residuals come from the training data the fit keeps", {
  fx <- predict_fixture()
  fit <- fx$fit
  l <- fit$lambda1[4]
  # the caller's matrix, by reference
  expect_identical(fit$training$X, fx$X)
  f <- fitted(fit, l, 0.2)
  expect_identical(f, predict(fit, fx$X, l, 0.2))
  expect_identical(predict(fit, lambda1 = l, lambda2 = 0.2), f)
  r <- residuals(fit, l, 0.2)
  expect_identical(r, fx$y - f)
  expect_identical(is.na(r), is.na(fx$X))
  expect_identical(dim(residuals(fit, fit$lambda1[3:4], 0.2)), c(30L, 6L, 2L))
  expect_identical(residuals(fit, fit$lambda1[3:4], 0.2)[, , 2], r)

  # y and weights per cell: NA in either leaves the cell out of the fit
  Y <- matrix(fx$y, 30, 6) + 0.1 * col(fx$X)
  Y[1:3, 1] <- NA
  W <- matrix(1, 30, 6)
  W[4:5, 2] <- NA
  cells <- vorn(fx$X, Y, weights = W, nlambda1 = 5, lambda2 = 0.2)
  out <- is.na(fx$X) | is.na(Y) | is.na(W)
  f <- fitted(cells, cells$lambda1[3])
  expect_identical(is.na(f), out)
  expect_identical(residuals(cells, cells$lambda1[3]), Y - f)
  expect_equal(f[!out], predict(cells, fx$X, cells$lambda1[3])[!out])

  # a sparse X, as kept
  sp <- Matrix::Matrix(replace(fx$X, is.na(fx$X), 0), sparse = TRUE)
  sfit <- vorn(sp, fx$y, lambda1 = 0.05, lambda2 = 0.2)
  expect_identical(fitted(sfit), predict(sfit, as.matrix(sp)))

  # without the data a saved fit holds only the results
  kept <- vorn(fx$X, fx$y, lambda1 = 0.05, lambda2 = 0.2)
  lean <- vorn(fx$X, fx$y, lambda1 = 0.05, lambda2 = 0.2, keep.data = FALSE)
  expect_null(lean$training$X)
  expect_gt(length(serialize(kept, NULL)) - length(serialize(lean, NULL)),
            8 * length(fx$X))
})

test_that("a .bed fit predicts and fits from the file, refused once changed", {
  set.seed(312)
  G <- matrix(sample(c(0:2, NA), 23 * 7, TRUE, c(0.3, 0.3, 0.3, 0.1)), 23, 7)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(G, dir)
  dimnames(G) <- list(sprintf("S%d", 1:23), sprintf("rs%d", 1:7))
  y <- rnorm(23) + ifelse(is.na(G[, 3]), 1, G[, 3])
  fit <- vorn(bed, y, lambda1 = 0.05, lambda2 = 0.1)
  want <- predict(fit, G)
  expect_identical(fitted(fit), want)
  expect_identical(predict(fit, bed), want)
  # markers 2, 5 and 6 of the file: read in two runs of columns
  some <- vorn(G[, c(2, 5, 6)], y, lambda1 = 0.01, lambda2 = 0.1)
  expect_identical(predict(some, bed), predict(some, G))
  Sys.setFileTime(bed, Sys.time() + 60)
  expect_error(fitted(fit), class = "vorn_error",
               regexp = "geno\\.bed, which has changed")
})

test_that("as.data.frame gives one row per marker at one grid point", {
  fx <- predict_fixture()
  fit <- fx$fit
  l <- (fit$lambda1[1] + fit$lambda1[2]) / 2
  tab <- as.data.frame(fit, lambda1 = l, lambda2 = 0.2)
  b <- coef(fit, l, 0.2)
  expect_identical(names(tab), c("marker", "chr", "pos", "a1", "a2", "n",
                                 "slope", "intercept", "selected",
                                 "beta.marginal", "se.marginal",
                                 "p.marginal", "freq"))
  expect_identical(tab$marker, fit$markers)
  expect_identical(tab$chr, rep(1:2, each = 3))
  expect_identical(tab$pos, c(1, 5, 9, 2, 4, 8))
  expect_identical(tab$n, colSums(!is.na(fx$X)) + 0, ignore_attr = TRUE)
  expect_identical(tab$slope, unname(c(b)))
  expect_identical(tab$intercept, unname(attr(b, "intercept")))
  expect_identical(tab$selected, unname(c(b)) != 0)
  expect_true(any(!tab$selected) && any(tab$selected))
  # without chr and pos the columns stay, all NA
  bare <- as.data.frame(vorn(fx$X, fx$y, lambda1 = 0.05, lambda2 = 0),
                        row.names = fit$markers)
  expect_identical(names(bare), names(tab))
  expect_true(all(is.na(bare$chr)) && all(is.na(bare$pos)))
  expect_identical(rownames(bare), fit$markers)
})

test_that("the score sums the selected markers' centred effects", {
  fx <- predict_fixture()
  fit <- fx$fit
  l <- fit$lambda1[4:5]
  B <- coef(fit, l, 0.2)
  # the same sum spelt out: NA as 0, the training means of the fit
  by_hand <- function(X, b) {
    dx <- sweep(X, 2L, fit$xbar)
    dx[is.na(dx)] <- 0
    unname(drop(dx %*% b))
  }
  expect_gt(min(colSums(B != 0)), 1)
  s1 <- predict(fit, fx$new, lambda1 = l[1], lambda2 = 0.2, type = "score")
  expect_equal(unname(s1), by_hand(fx$new, B[, 1]), tolerance = 1e-12)
  s2 <- predict(fit, fx$new, lambda1 = l, lambda2 = 0.2, type = "score")
  expect_identical(dim(s2), c(5L, 2L))
  expect_identical(colnames(s2), colnames(B))
  expect_equal(unname(s2), cbind(by_hand(fx$new, B[, 1]),
                                 by_hand(fx$new, B[, 2])), tolerance = 1e-12)
  # the training data by default, named after its samples
  s0 <- predict(fit, lambda1 = l[2], lambda2 = 0.2, type = "score")
  expect_identical(names(s0), rownames(fx$X))
  expect_equal(unname(s0), by_hand(fx$X, B[, 2]), tolerance = 1e-12)
  # one marker at a time gives the same sums, up to rounding
  src <- list(X = fx$new, columns = seq_len(6), n = 5, rows = NULL)
  expect_equal(VORN:::marker_score(src, B, fit$xbar, width = 1),
               VORN:::marker_score(src, B, fit$xbar), tolerance = 1e-14)
  # cv.vorn() at its choice
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 5, lambda2 = 0,
                                 nfolds = 3, seed = 2))
  expect_equal(predict(cv, fx$new, type = "score"),
               predict(cv$fit, fx$new, cv$lambda1.min, 0, type = "score"))
})

test_that("the score of a .bed file is that of its genotypes", {
  set.seed(2511)
  n <- 37
  p <- 12
  G <- matrix(rbinom(n * p, 2, 0.4), n, p)
  G[sample(n * p, 25)] <- NA
  y <- 0.7 * ifelse(is.na(G[, 3]), 1, G[, 3]) + rnorm(n)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(G, dir)
  fit <- vorn(bed, y, nlambda1 = 8, lambda2 = c(0, 0.3))
  colnames(G) <- fit$markers
  l <- fit$lambda1[6]
  expect_gt(sum(coef(fit, l, 0.3) != 0), 0)
  expect_equal(unname(predict(fit, bed, l, 0.3, type = "score")),
               unname(predict(fit, G, l, 0.3, type = "score")),
               tolerance = 1e-12)
  expect_named(predict(fit, bed, l, 0.3, type = "score"), sprintf("S%d", 1:n))
})
