# Each bad input is refused before any native call, with a condition of
# class "vorn_error" whose message names the argument.

set.seed(41)
X <- matrix(rnorm(60), 12, 5)
y <- rnorm(12)
yb <- rnorm(6); xb <- rnorm(6); nb <- c(2L, 4L)

cases <- list(
  # vorn_fit()
  list(quote(vorn_fit(yb, xb, c(2, 3), lambda1 = 0.1)), "`y`"),
  list(quote(vorn_fit(yb, as.character(xb), nb, lambda1 = 0.1)), "`x`"),
  list(quote(vorn_fit(yb, xb, c(2.5, 3.5), lambda1 = 0.1)), "`nobs`"),
  list(quote(vorn_fit(yb, xb, c(-2L, 8L), lambda1 = 0.1)), "`nobs`"),
  list(quote(vorn_fit(yb, xb, integer(), lambda1 = 0.1)), "`nobs`"),
  list(quote(vorn_fit(replace(yb, 2, NA), xb, nb, lambda1 = 0.1)), "`y`"),
  list(quote(vorn_fit(yb, replace(xb, 1, Inf), nb, lambda1 = 0.1)), "`x`"),
  list(quote(vorn_fit(yb, xb, nb, weights = -abs(yb), lambda1 = 0.1)),
       "`weights`"),
  list(quote(vorn_fit(yb, xb, nb)), "`lambda1`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = -1)), "`lambda1`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, lambda2 = c(1, 2))),
       "`lambda2`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, gamma = 0.01)), "`gamma`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, gamma = "3")), "`gamma`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, smooth.weights = c(1, 1))),
       "`smooth.weights`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, smooth.weights = -1)),
       "`smooth.weights`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, penalty.factor = 1)),
       "`penalty.factor`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, beta = c(NaN, 0))),
       "`beta`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = 2.5)),
       "`max.iter`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = 0)),
       "`max.iter`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = 2^31)),
       "`max.iter`"),
  list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, eps = -1)), "`eps`"),
  list(quote(vorn_fit(yb, xb, c(0L, 6L), lambda1 = 0.1, lambda2 = 0)),
       "`gamma`.*coefficient 1 without data"),
  # vorn()
  list(quote(vorn(as.data.frame(X), y)), "`X`"),
  list(quote(vorn(matrix("a", 2, 2), y[1:2])), "`X`"),
  list(quote(vorn(X + 0i, y)), "`X`"),
  list(quote(vorn(replace(X, 14, Inf), y)), "`X`.*infinite.*row 2, column 2"),
  list(quote(vorn(replace(X, 3, 1e300), y)), "`X`.*too large"),
  list(quote(vorn(list(1, 2), y)), "`X`"),
  list(quote(vorn(X, factor(y))), "`y`"),
  list(quote(vorn(X, y[-1])), "`y`"),
  list(quote(vorn(X, replace(y, c(3, 7), NA))), "`y`.*rows 3, 7"),
  list(quote(vorn(X)), "`y`"),
  list(quote(vorn(X, y, weights = rep(-1, 12))), "`weights`"),
  list(quote(vorn(X, y, weights = replace(rep(1, 12), 4, NA))),
       "`weights`.*row 4"),
  list(quote(vorn(X, y, weights = rep(1, 11))), "`weights`"),
  list(quote(vorn(X, y, lambda1 = c(0.1, -0.1))), "`lambda1`"),
  list(quote(vorn(X, y, lambda2 = -1)), "`lambda2`"),
  list(quote(vorn(X, y, lambda2 = NaN)), "`lambda2`"),
  list(quote(vorn(X, y, nlambda1 = 0)), "`nlambda1`"),
  list(quote(vorn(X, y, nlambda1 = 10.5)), "`nlambda1`"),
  list(quote(vorn(X, y, lambda1.min = 0)), "`lambda1.min`"),
  list(quote(vorn(X, y, lambda1.min = 2)), "`lambda1.min`"),
  list(quote(vorn(X, y, gamma = 0.9)), "`gamma` must be greater than 1"),
  list(quote(vorn(X, y, penalty.factor = rep(1, 4))), "`penalty.factor`"),
  list(quote(vorn(X, y, smooth.weights = rep(1, 5))), "`smooth.weights`"),
  list(quote(vorn(X, y, smooth.weights = c(1, -1, 1, 1))),
       "`smooth.weights`"),
  list(quote(vorn(X, y, smooth.weights = "near")), "`smooth.weights`"),
  list(quote(vorn(vorn_stats(X, y, neighbour.cor = FALSE),
                  smooth.weights = "cor")), "`smooth.weights`"),
  list(quote(vorn_stats(X, y, neighbour.cor = NA)), "`neighbour.cor`"),
  list(quote(vorn(X, y, chr = 1:4)), "`chr`"),
  list(quote(vorn(X, y, pos = 1:4)), "`pos`"),
  list(quote(vorn(X, y, pos = c(1, 3, 2, 4, 5))), "`pos`.*marker 3"),
  list(quote(vorn(X, y, chr = c(1, 1, 2, 2, 2), pos = c(1, 2, 3, 3, 4))),
       "`pos`.*marker 4"),
  list(quote(vorn(X, y, standardize = NA)), "`standardize`"),
  list(quote(vorn(X, y, max.iter = -1)), "`max.iter`"),
  list(quote(vorn(X, y, warn = "yes")), "`warn`"),
  # cv.vorn()
  list(quote(cv.vorn(X, y, nfolds = 1)), "`nfolds`"),
  list(quote(cv.vorn(X, y, nfolds = 13)), "`nfolds`"),
  list(quote(cv.vorn(X, y, fold = rep(1:2, 5))), "`fold`"),
  list(quote(cv.vorn(X, y, fold = rep(1, 12))), "`fold`.*at least 2"),
  list(quote(cv.vorn(X, y, seed = "a")), "`seed`"),
  list(quote(cv.vorn(vorn_stats(X, y), nfolds = 3)), "`X`.*fold"),
  list(quote(cv.vorn(X, y, fold = rep(1:3, 4), nfolds = 3)), "`nfolds`"),
  list(quote(cv.vorn(X, y, nlamda1 = 5)), "`...`.*nlamda1"),
  list(quote(cv.vorn(X, y, NULL, 5)), "`...`.*unnamed"),
  list(quote(cv.vorn(X, y, gamma = -1)), "`gamma`"),
  list(quote(vorn(X, y, lambda1 = numeric())), "`lambda1`"),
  list(quote(vorn(X, y, chr = c(1, NA, 1, 1, 1))), "`chr`"),
  list(quote(vorn(vorn_stats(X, y), y)), "`y`")
)

test_that("bad arguments are refused with a vorn_error naming them", {
  for (case in cases) {
    expect_error(eval(case[[1]]), regexp = case[[2]], class = "vorn_error",
                 label = deparse(case[[1]]))
  }
})

test_that("the 32-bit observation limit is checked without the data", {
  expect_error(VORN:::check_total_obs(2^31), class = "vorn_error",
               regexp = "`nobs`.*2,147,483,647")
  expect_silent(VORN:::check_total_obs(2^31 - 1))
  # vorn_fit() checks the total before it looks at y and x
  expect_error(vorn_fit(1, 1, c(2^30, 2^30), lambda1 = 1),
               class = "vorn_error", regexp = "32-bit")
})
