# The slopes of a fit are stored by their non-zeros and read like the
# array p x length(lambda1) x length(lambda2) they stand for.

slopes_fixture <- function() {
  fx <- methods_fixture()
  fit <- fx$fit
  # the array, through Matrix's own densification of each slice
  dense <- simplify2array(lapply(unclass(fit$beta)$slices, as.matrix))
  dimnames(dense) <- list(colnames(fx$X), NULL, NULL)
  list(fit = fit, dense = dense)
}

test_that("slopes index like the array they stand for", {
  fx <- slopes_fixture()
  b <- fx$fit$beta
  a <- fx$dense
  expect_true(any(a == 0) && any(a != 0))
  expect_identical(dim(b), dim(a))
  expect_identical(dimnames(b), dimnames(a))
  expect_identical(as.array(b), a)
  expect_identical(length(b), length(a))
  cases <- list(
    quote(x[, 3, 2]), quote(x[, , 1]), quote(x[2, , ]), quote(x[4, 2, 3]),
    quote(x[, 1, ]), quote(x[c(4, 4, 1), -1, c(TRUE, FALSE, TRUE)]),
    quote(x["m3", , 2]), quote(x[c("m4", "m1"), 2:3, 3]),
    quote(x[, 2, 3, drop = FALSE]), quote(x[0, , ]), quote(x[, , ]),
    quote(x[-(1:7), 6, 3]), quote(x[x != 0]), quote(x[5:9]), quote(x[]))
  for (cs in cases) {
    expect_identical(eval(cs, list(x = b)), eval(cs, list(x = a)),
                     label = deparse(cs))
  }
  for (bad in list(quote(x[9, 1, 1]), quote(x["m9", 1, 1]),
                   quote(x[, 7, 1]), quote(x[1, 1]), quote(x[list(1), 1, 1]))) {
    expect_error(eval(bad, list(x = b)), label = deparse(bad))
    expect_error(eval(bad, list(x = a)), label = deparse(bad))
  }
})

test_that("slopes compute, compare and summarise like the array", {
  fx <- slopes_fixture()
  b <- fx$fit$beta
  a <- fx$dense
  expect_identical(b != 0, a != 0)
  expect_identical(-b, -a)
  expect_identical(2 * b - 1, 2 * a - 1)
  expect_identical(b == b, a == a)
  expect_identical(abs(b), abs(a))
  for (f in list(sum, max, min, range, prod)) {
    expect_identical(f(b), f(a))
  }
  expect_identical(max(abs(b), 1), max(abs(a), 1))
  expect_identical(any(b > 0.5), any(a > 0.5))
  # a slice without zeros and a grid without non-zeros
  full <- vorn(matrix(c(1:6, 2, 1, 4, 3, 6, 5), 6), c(1, 3, 2, 5, 4, 6),
               lambda1 = 0, lambda2 = 0)
  expect_identical(min(full$beta), min(as.array(full$beta)))
  expect_true(all(full$beta != 0))
  top <- vorn(matrix(c(1:6, 2, 1, 4, 3, 6, 5), 6), c(1, 3, 2, 5, 4, 6),
              nlambda1 = 1, lambda2 = 0)
  expect_identical(range(top$beta), c(0, 0))
  expect_identical(top$beta[, 1, 1], c(V1 = 0, V2 = 0))
  expect_equal(b, a)
  expect_true(isTRUE(all.equal(b, a)))
  expect_match(all.equal(b, a + 1), "Mean relative difference")
})

test_that("conversions and summaries read the array, not the list inside", {
  fx <- slopes_fixture()
  b <- fx$fit$beta
  a <- fx$dense
  cases <- list(
    quote(is.na(x)), quote(as.numeric(x)), quote(as.double(x)),
    quote(as.vector(x)), quote(as.vector(x, "list")), quote(as.integer(x)),
    quote(as.logical(x)), quote(as.character(x)), quote(as.list(x)),
    quote(as.matrix(x)), quote(c(x)), quote(c(x, 1)), quote(median(x)),
    quote(mean(x)), quote(sd(x)), quote(summary(x)), quote(which.max(x)),
    quote(which.min(x)), quote(unique(x)), quote(duplicated(x)),
    quote(diff(x)), quote(aperm(x)), quote(aperm(x, c(3, 1, 2))))
  for (cs in cases) {
    expect_identical(eval(cs, list(x = b)), eval(cs, list(x = a)),
                     label = deparse(cs))
  }
  expect_error(t(b), "not a matrix")
  expect_identical(which.max(fx$fit$intercept),
                   which.max(as.array(fx$fit$intercept)))
  # other objects are base R's
  expect_identical(which.max(c(a = 1, b = 3, c = 3)), c(b = 2L))
  expect_identical(which.min(c(NA, 2, 1)), 3L)
  expect_identical(which.max(numeric()), integer())
})

test_that("intercepts are computed from the centres as they are read", {
  fx <- slopes_fixture()
  fit <- fx$fit
  icpt <- fit$intercept
  expect_s3_class(icpt, "vorn_intercepts")
  expect_identical(fit[["intercept"]], icpt)
  expect_false("intercept" %in% names(fit))
  want <- fit$ybar - fx$dense * fit$xbar
  expect_identical(as.array(icpt), want)
  expect_identical(icpt[c(2, 6), 3, ], want[c(2, 6), 3, ])
  expect_identical(dim(icpt), dim(want))
  # each marker's weighted means of x and y over its samples
  expect_equal(fit$xbar, colMeans(methods_fixture()$X), ignore_attr = TRUE)
  expect_equal(unname(icpt[6, 2, 1]), mean(methods_fixture()$y))
  flat <- vorn(matrix(c(1:6, 2, 1, 4, 3, 6, 5), 6), c(1, 3, 2, 5, 4, 6),
               nlambda1 = 3, lambda2 = 0, standardize = FALSE)
  expect_true(all(flat$intercept == 0))
  # other fields read as usual, partial matching included
  expect_identical(fit$lambda1, unclass(fit)$lambda1)
  expect_identical(fit$lambda1.m, unclass(fit)$lambda1.max)
})

test_that("print and str say what the objects are", {
  fx <- slopes_fixture()
  nz <- sum(fx$dense != 0)
  expect_output(print(fx$fit$beta),
                sprintf(paste("vorn_slopes: 8 markers x 6 lambda1 x 3",
                              "lambda2 slopes, %d non-zero"), nz))
  expect_output(str(fx$fit$beta), "vorn_slopes.*stored sparsely")
  expect_output(print(fx$fit$intercept), "vorn_intercepts.*computed when read")
  expect_output(str(unclass(fx$fit)), "beta.*vorn_slopes")
})

test_that("what a fit stores grows with the non-zero slopes", {
  set.seed(510)
  n <- 50; p <- 2000
  X <- matrix(rnorm(n * p), n, p)
  y <- X[, 10] - X[, 1500] + rnorm(n)
  fit <- vorn(X, y, nlambda1 = 50, lambda1.min.ratio = 0.3, lambda2 = c(0, 0.1, 1))
  nz <- sum(fit$beta != 0)
  expect_lt(nz, 0.2 * length(fit$beta))
  # dense slopes and intercepts took 16 bytes per grid point and marker;
  # the sparse slopes take about 12 per non-zero and 4 per lambda1 value,
  # and the marker names once
  size <- as.numeric(utils::object.size(fit$beta))
  names_size <- as.numeric(utils::object.size(fit$markers))
  expect_lt(size, 16 * nz + 4 * 3 * 51 + names_size + 1e4)
  # the results, without the training data kept for fitted(): those are
  # the caller's X and y by reference, no copy (see keep.data)
  fit$training <- NULL
  expect_lt(as.numeric(utils::object.size(unclass(fit))),
            0.2 * 16 * length(fit$beta))
})
