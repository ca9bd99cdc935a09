# Bad inputs to every exported function, each refused with a condition of
# class "vorn_error" whose message names the argument, before the compiled
# routine runs and, unless only the data can show the fault, before any
# data are read (expect_refusals() in helper-refusals.R). One table per
# exported function (the methods by generic); a new case goes into the
# table of the function it calls.

set.seed(41)
X <- matrix(rnorm(60), 12, 5)
y <- rnorm(12)
yb <- rnorm(6); xb <- rnorm(6); nb <- c(2L, 4L)
S <- vorn_stats(X, y)
Sf <- vorn_stats(X, y, fold = rep(1:3, 4))
# the same data with names on the samples and markers
Xn <- X
dimnames(Xn) <- list(paste0("s", 1:12), paste0("m", 1:5))
yn <- setNames(y, rownames(Xn))
# column 1 is large in fold 1 and tiny elsewhere: without fold 1 no gamma
# below about 1e4 keeps its unstandardised problem convex
Xw <- X
Xw[, 1] <- ifelse(rep(1:3, 4) == 1, 10, 0.01) * X[, 1]
fit <- vorn(X, y, nlambda1 = 3, lambda2 = c(0, 0.1))
cv <- suppressWarnings(cv.vorn(X, y, nlambda1 = 3, lambda2 = c(0, 0.1),
                               nfolds = 3, seed = 1))
one <- vorn_fit(yb, xb, nb, lambda1 = 0.1)
fitn <- vorn(Xn, yn, nlambda1 = 3, lambda2 = c(0, 0.1))
l2n <- fitn$lambda1[2]
sums <- data.frame(marker = c("a", "b"), n = c(10, 8), sw = c(10, 8),
                   sx = c(1, 2), sy = c(0.5, 1), sxx = c(9, 7),
                   sxy = c(1, 1), syy = c(8, 6))
folds <- rbind(cbind(sums, fold = 1), cbind(sums, fold = 2))
# summaries with one field replaced, as a hand edit or an old version might
damaged <- function(s, field, value) {
  s[field] <- list(value)
  s
}
# a path with three lambda2 values and six lambda1 values
mfit <- methods_fixture()$fit
lam <- mfit$lambda1

test_that("vorn_fit() refuses bad arguments, naming them", {
  expect_refusals(list(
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
    # types, missing and infinite values, names
    list(quote(vorn_fit(factor(yb), xb, nb, lambda1 = 0.1)), "`y`.*factor"),
    list(quote(vorn_fit(yb > 0, xb, nb, lambda1 = 0.1)), "`y`.*logical"),
    list(quote(vorn_fit(data.frame(yb), xb, nb, lambda1 = 0.1)),
         "`y`.*data frame"),
    list(quote(vorn_fit(rep(NA_real_, 6), xb, nb, lambda1 = 0.1)),
         "`y`.*missing"),
    list(quote(vorn_fit(yb, rep(NA_real_, 6), nb, lambda1 = 0.1)),
         "`x`.*missing"),
    list(quote(vorn_fit(yb, xb > 0, nb, lambda1 = 0.1)), "`x`.*logical"),
    list(quote(vorn_fit(yb, xb, factor(nb), lambda1 = 0.1)), "`nobs`.*factor"),
    list(quote(vorn_fit(yb, xb, c(2, NA), lambda1 = 0.1)), "`nobs`.*missing"),
    list(quote(vorn_fit(yb, xb, c(2, Inf), lambda1 = 0.1)), "`nobs`"),
    list(quote(vorn_fit(yb, xb, NULL, lambda1 = 0.1)), "`nobs`.*NULL"),
    list(quote(vorn_fit(yb, xb, nb, weights = rep(1, 5), lambda1 = 0.1)),
         "`weights`.*length 6"),
    list(quote(vorn_fit(yb, xb, nb, weights = rep(NaN, 6), lambda1 = 0.1)),
         "`weights`.*missing"),
    list(quote(vorn_fit(yb, xb, nb, weights = factor(yb), lambda1 = 0.1)),
         "`weights`.*factor"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = NA)), "`lambda1`.*single number"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = Inf)), "`lambda1`.*infinite"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = c(0.1, 0.2))), "`lambda1`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = "0.1")), "`lambda1`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, lambda2 = Inf)),
         "`lambda2`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, lambda2 = NULL)),
         "`lambda2`.*NULL"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, gamma = Inf)), "`gamma`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, gamma = NaN)), "`gamma`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, gamma = NA)), "`gamma`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, penalty.factor = c(1, NA))),
         "`penalty.factor`.*element 2"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, penalty.factor = c(1, Inf))),
         "`penalty.factor`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, smooth.weights = NaN)),
         "`smooth.weights`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, beta = 1)),
         "`beta`.*length 2"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, beta = c(1, -Inf))),
         "`beta`.*element 2"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, beta = c("1", "2"))),
         "`beta`.*character"),
    list(quote(vorn_fit(yb, xb, c(a = 2, b = 4), lambda1 = 0.1,
                        beta = c(b = 0, a = 0))), "`beta`.*names\\(nobs\\)"),
    list(quote(vorn_fit(yb, xb, c(a = 2, b = 4), lambda1 = 0.1,
                        penalty.factor = c(a = 1, c = 1))),
         "`penalty.factor`.*block 2"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = NA)),
         "`max.iter`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = Inf)),
         "`max.iter`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = TRUE)),
         "`max.iter`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max.iter = "10")),
         "`max.iter`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, eps = NaN)), "`eps`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, eps = Inf)), "`eps`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, eps = c(0, 1))), "`eps`"),
    # partial names, refused with the full one
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, pen = c(1, 1))),
         "`pen` must be written in full as `penalty.factor`"),
    list(quote(vorn_fit(yb, xb, nb, lambda1 = 0.1, max = 10)),
         "`max`.*`max.iter`"),
    # data whose loss coefficients leave the range of doubles
    list(quote(vorn_fit(c(1e300, -1e300), c(1e300, -1e300), 2, lambda1 = 0)),
         "`x` is too large.*block 1"),
    list(quote(vorn_fit(yb, replace(xb, 4, 1e200), nb, lambda1 = 0)),
         "`x` is too large.*block 2"),
    list(quote(vorn_fit(c(1, 2), c(1, 2), 2, weights = c(1e308, 1e308),
                        lambda1 = 0)), "`weights` are too large"),
    list(quote(vorn_fit(replace(yb, 1, 1e300), replace(xb, 1, 1e10), nb,
                        lambda1 = 0)), "`y` is too large.*block 1"),
    list(quote(vorn_fit(c(1, 2), c(1e-200, -1e-200), 2, lambda1 = 0)),
         "`x` is too small.*block 1"),
    list(quote(vorn_fit(yb, xb, nb, weights = rep(1e-320, 6), lambda1 = 0)),
         "`weights` are too small.*blocks 1, 2"),
    list(quote(vorn_fit(c(1e-300, 0), c(1e-10, 1), 2, lambda1 = 0,
                        gamma = 1e30)), "`y` is too small")
  ))
})

test_that("vorn() refuses bad arguments, naming them", {
  expect_refusals(list(
    list(quote(vorn(as.data.frame(X), y)), "`X`"),
    list(quote(vorn(matrix("a", 2, 2), y[1:2])), "`X`"),
    list(quote(vorn(X + 0i, y)), "`X`"),
    list(quote(vorn(replace(X, 14, Inf), y)), "`X`.*infinite.*row 2, column 2",
         reads = TRUE),
    list(quote(vorn(replace(X, 3:4, 1e308), y)), "`X`.*too large",
         reads = TRUE),
    list(quote(vorn(X * 1e160, y, weights = rep(1e200, 12))),
         "`X`.*too large.*`weights` near 1", reads = TRUE),
    list(quote(vorn(X, y * 1e200)), "`y` has values too large"),
    list(quote(vorn(X, y, weights = rep(1e308, 12))),
         "`weights` are too large.*ratios"),
    list(quote(vorn(X * 1e-170, y, standardize = FALSE)),
         "`X`.*too small.*standardize.*columns 1, 2", reads = TRUE),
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
    list(quote(vorn(X, y, lambda1.min.ratio = 0)), "`lambda1.min.ratio`"),
    list(quote(vorn(X, y, lambda1.min.ratio = 2)), "`lambda1.min.ratio`"),
    list(quote(vorn(X, y, gamma = 0.9)), "`gamma` must be greater than 1",
         reads = TRUE),
    list(quote(vorn(X, y, penalty.factor = rep(1, 4))), "`penalty.factor`"),
    list(quote(vorn(X, y, smooth.weights = rep(1, 5))), "`smooth.weights`"),
    list(quote(vorn(X, y, smooth.weights = c(1, -1, 1, 1))),
         "`smooth.weights`"),
    list(quote(vorn(X, y, smooth.weights = "near")), "`smooth.weights`"),
    # pair weights so weak that the default lambda2 grid overflows
    list(quote(vorn(X, y, smooth.weights = rep(5e-324, 4))),
         "default `lambda2` grid.*`smooth.weights`", reads = TRUE),
    list(quote(vorn(X, y, smooth.weights = rep(1e-308, 4))),
         "default `lambda2` grid.*`smooth.weights`", reads = TRUE),
    list(quote(vorn(X, y, marker.weights = "info")), "`marker.weights`"),
    list(quote(vorn(X, y, marker.weights = 1:5)), "`marker.weights`"),
    list(quote(vorn(S, smooth.weights = "cor")), "`smooth.weights`"),
    list(quote(vorn(X, y, chr = 1:4)), "`chr`"),
    list(quote(vorn(X, y, pos = 1:4)), "`pos`"),
    list(quote(vorn(X, y, pos = c(1, 3, 2, 4, 5))), "`pos`.*marker 3"),
    list(quote(vorn(X, y, chr = c(1, 1, 2, 2, 2), pos = c(1, 2, 3, 3, 4))),
         "`pos`.*marker 4"),
    list(quote(vorn(X, y, standardize = NA)), "`standardize`"),
    list(quote(vorn(X, y, max.iter = -1)), "`max.iter`"),
    list(quote(vorn(X, y, warn = "yes")), "`warn`"),
    list(quote(vorn(X, y, lambda1 = numeric())), "`lambda1`"),
    list(quote(vorn(X, y, chr = c(1, NA, 1, 1, 1))), "`chr`"),
    list(quote(vorn(S, y)), "`y`"),
    # the shape and type of X and y
    list(quote(vorn(X[0, ], y[0])), "`X`.*at least one row.*0 x 5"),
    list(quote(vorn(X[, 0], y)), "`X`.*at least one row.*12 x 0"),
    list(quote(vorn(X[1, , drop = FALSE], y[1])), "`X`.*at least 2 rows"),
    list(quote(vorn(X[1, ], y)), "`X`.*matrix"),
    list(quote(vorn(NULL, y)), "`X`.*NULL"),
    list(quote(vorn(array(1, c(2, 2, 2)), y[1:2])), "`X`.*array"),
    list(quote(vorn(X + 0i, y)), "`X`.*complex"),
    # the usual mistakes: partial names, a transposed X, genotypes as
    # letters, repeated marker names
    list(quote(vorn(X, y, penalty = "SCAD")),
         "`penalty` must be written in full as `penalty.factor`.*minimax"),
    list(quote(vorn(X, y, nlambda = 5)), "`nlambda`.*`nlambda1`"),
    list(quote(vorn(X, y, lambda1.min = 0.01)),
         "`lambda1.min` is now called `lambda1.min.ratio`"),
    list(quote(vorn(X, y, wei = rep(1, 12))), "`wei`.*`weights`"),
    list(quote((function(...) vorn(X, y, ...))(stand = FALSE)),
         "`stand`.*`standardize`"),
    list(quote(vorn(t(X), y)), "`y`.*12.*`X` looks transposed"),
    list(quote(vorn(matrix(c("AA", "AB", "BB"), 12, 5), y)),
         "`X`.*character.*letters.*\"AA\", \"AB\", \"BB\""),
    list(quote(vorn(as.data.frame(matrix(c("A/G", "G/G"), 12, 5)), y)),
         "`X`.*data frame.*letters.*\"A/G\""),
    list(quote(vorn(as.data.frame(X), y)), "`X`.*data frame.*as.matrix"),
    list(quote(vorn(`colnames<-`(X, c("a", "b", "a", "c", "d")), y)),
         "`X`.*distinct.*\"a\".*columns 1, 3"),
    list(quote(vorn(damaged(S, "markers", rep("a", 5)))),
         "`X\\$markers`.*distinct"),
    list(quote(vorn(X, as.character(y))), "`y`.*character"),
    list(quote(vorn(X, y > 0)), "`y`.*logical"),
    list(quote(vorn(X, data.frame(y))), "`y`.*data frame"),
    list(quote(vorn(X, cbind(y, y))), "`y`.*12 x 2"),
    list(quote(vorn(X, NULL)), "`y`.*NULL"),
    list(quote(vorn(X, rep(NA_real_, 12))), "`y`.*missing"),
    list(quote(vorn(X, replace(y, 5, -Inf))), "`y`.*row 5"),
    list(quote(vorn(X, y, weights = factor(rep(1, 12)))), "`weights`.*factor"),
    list(quote(vorn(X, y, weights = rep(0, 12))),
         "`weights`.*at least one positive"),
    list(quote(vorn(X, y, weights = rep(Inf, 12))), "`weights`.*infinite"),
    list(quote(vorn(X, y, weights = matrix(1, 12, 2))), "`weights`.*length"),
    list(quote(vorn(S, weights = rep(1, 12))), "`y` and `weights`"),
    # names that put rows or markers out of order
    # a named y is matched to the rows by name (test-plink.R); names that
    # match none are refused
    list(quote(vorn(Xn, setNames(y, paste0("t", 1:12)))),
         "`y` names none.*rownames\\(X\\)"),
    list(quote(vorn(Xn, yn, keep = c("s1", NA))), "`keep`.*sample ids"),
    list(quote(vorn(Xn, yn, keep = "nobody")), "`keep` names none"),
    list(quote(vorn(Xn, y, weights = setNames(rep(1, 12), 12:1))),
         "`weights`.*rownames\\(X\\)"),
    list(quote(vorn(X, yn, weights = rev(setNames(rep(1, 12), names(yn))))),
         "`weights`.*names\\(y\\)"),
    list(quote(vorn(Xn, y, penalty.factor = setNames(rep(1, 5),
                                                     paste0("m", 5:1)))),
         "`penalty.factor`.*colnames\\(X\\).*marker 1"),
    list(quote(vorn(Xn, y, chr = c(m1 = 1, m2 = 1, m4 = 1, m3 = 2, m5 = 2))),
         "`chr`.*marker 3"),
    list(quote(vorn(Xn, y, pos = setNames(1:5, letters[1:5]))),
         "`pos`.*colnames\\(X\\)"),
    list(quote(vorn(vorn_stats(Xn, yn, fold = NULL), penalty.factor =
                      c(m2 = 1, m1 = 1, m3 = 1, m4 = 1, m5 = 1))),
         "`penalty.factor`.*X\\$markers", reads = TRUE),
    # NaN, infinite and malformed settings
    list(quote(vorn(X, y, lambda1 = Inf)), "`lambda1`.*infinite"),
    list(quote(vorn(X, y, lambda1 = NA)), "`lambda1`.*logical"),
    list(quote(vorn(X, y, lambda1 = c(0.1, NaN))), "`lambda1`.*element 2"),
    list(quote(vorn(X, y, lambda1 = "0.1")), "`lambda1`.*character"),
    list(quote(vorn(X, y, lambda2 = Inf)), "`lambda2`"),
    list(quote(vorn(X, y, lambda2 = numeric())), "`lambda2`.*empty"),
    list(quote(vorn(X, y, nlambda1 = Inf)), "`nlambda1`"),
    list(quote(vorn(X, y, nlambda1 = NA)), "`nlambda1`"),
    list(quote(vorn(X, y, nlambda1 = c(5, 10))), "`nlambda1`"),
    list(quote(vorn(X, y, lambda1.min.ratio = NaN)), "`lambda1.min.ratio`"),
    list(quote(vorn(X, y, lambda1.min.ratio = c(0.1, 0.2))),
         "`lambda1.min.ratio`"),
    list(quote(vorn(X, y, gamma = Inf)), "`gamma`"),
    list(quote(vorn(X, y, gamma = NaN)), "`gamma`"),
    list(quote(vorn(X, y, gamma = c(3, 4))), "`gamma`"),
    list(quote(vorn(X, y, penalty.factor = c(1, 1, NA, 1, 1))),
         "`penalty.factor`.*element 3"),
    list(quote(vorn(X, y, penalty.factor = c(1, 1, Inf, 1, 1))),
         "`penalty.factor`"),
    list(quote(vorn(X, y, penalty.factor = rep(-1, 5))), "`penalty.factor`"),
    list(quote(vorn(X, y, smooth.weights = c(1, NaN, 1, 1))),
         "`smooth.weights`.*element 2"),
    list(quote(vorn(X, y, smooth.weights = c(1, Inf, 1, 1))),
         "`smooth.weights`"),
    list(quote(vorn(X, y, smooth.weights = NA)), "`smooth.weights`"),
    list(quote(vorn(X, y, smooth.weights = c("equal", "cor"))),
         "`smooth.weights`"),
    list(quote(vorn(X, y, chr = list(1, 1, 1, 1, 1))), "`chr`.*list"),
    list(quote(vorn(X, y, chr = factor(c(1, 1, 2, 2, NA)))),
         "`chr`.*element 5"),
    list(quote(vorn(X, y, pos = c(1, 2, NaN, 4, 5))), "`pos`.*element 3"),
    list(quote(vorn(X, y, pos = c("1", "2", "3", "4", "5"))), "`pos`"),
    list(quote(vorn(X, y, standardize = "TRUE")), "`standardize`"),
    list(quote(vorn(X, y, standardize = c(TRUE, FALSE))), "`standardize`"),
    list(quote(vorn(X, y, max.iter = Inf)), "`max.iter`"),
    list(quote(vorn(X, y, max.iter = NA)), "`max.iter`"),
    list(quote(vorn(X, y, threads = 0)), "`threads`.*between 1"),
    list(quote(vorn(X, y, threads = 1.5)), "`threads`.*whole number"),
    list(quote(vorn(X, y, threads = NA)), "`threads`"),
    list(quote(local({
      old <- options(VORN.threads = "4")
      on.exit(options(old))
      vorn(X, y)
    })), "`threads`.*\"4\""),
    list(quote(vorn(X, y, eps = Inf)), "`eps`"),
    list(quote(vorn(X, y, eps = NaN)), "`eps`"),
    list(quote(vorn(X, y, warn = NA)), "`warn`"),
    list(quote(vorn(X, y, keep.data = NA)), "`keep.data`"),
    list(quote(vorn(X, y, threads = 0)), "`threads`"),
    list(quote(vorn(X, y, threads = "2")), "`threads`"),
    list(quote(vorn("none.bed", y)), "none\\.bed does not exist",
         arg = "X", class = "vorn_error_file"),
    list(quote(vorn(X, y, progress = NA)), "`progress`"),
    list(quote(vorn(X, y, progress = "yes")), "`progress`"),
    list(quote(vorn(S, progress = c(TRUE, FALSE))), "`progress`"),
    # summaries without what the settings need
    list(quote(vorn(as_vorn_stats(sums), smooth.weights = "cor")),
         "`smooth.weights`"),
    # damaged summaries
    list(quote(vorn(damaged(S, "n", -S$n))), "`X\\$n`.*at least 0"),
    list(quote(vorn(damaged(S, "n", S$n + 0.5))), "`X\\$n`.*whole"),
    list(quote(vorn(damaged(S, "n", S$n[-1]))), "`X\\$sums`.*4 x 6"),
    list(quote(vorn(damaged(S, "sums", S$sums[, -1]))), "`X\\$sums`.*5 x 6"),
    list(quote(vorn(damaged(S, "sums", replace(S$sums, 3, NaN)))),
         "`X\\$sums`.*not finite"),
    list(quote(vorn(damaged(S, "sums", -S$sums))), "`X\\$sums`.*negative"),
    list(quote(vorn(damaged(S, "center", NULL))), "`X\\$center`.*NULL"),
    list(quote(vorn(damaged(S, "markers", 1:5))), "`X\\$markers`"),
    list(quote(vorn(damaged(S, "cor", rep(2, 4)))), "`X\\$cor`"),
    list(quote(vorn(structure(list(), class = "vorn_stats"))),
         "`X`.*no `n`, `sums`"),
    list(quote(vorn(structure(1:3, class = "vorn_stats"))), "`X`.*integer"),
    list(quote(vorn(S, covariates = X[, 1])),
         "`covariates` must not be given when `X` is a \"vorn_stats\"")
  ))
})

test_that("cv.vorn() refuses bad arguments, naming them", {
  expect_refusals(list(
    list(quote(cv.vorn(X, y, nfolds = 1)), "`nfolds`"),
    list(quote(cv.vorn(Sf, covariates = X[, 1])),
         "`covariates` must not be given when `X` is a \"vorn_stats\""),
    list(quote(cv.vorn(X, y, covariates = X[1:5, ])),
         "`covariates` must have one row per sample"),
    list(quote(cv.vorn(X, y, nfolds = 13)), "`nfolds`"),
    list(quote(cv.vorn(X, y, fold = rep(1:2, 5))), "`fold`"),
    list(quote(cv.vorn(X, y, fold = rep(1, 12))), "`fold`.*at least 2"),
    list(quote(cv.vorn(X, y, seed = "a")), "`seed`"),
    list(quote(cv.vorn(S, nfolds = 3)), "`X`.*fold"),
    list(quote(cv.vorn(X, y, fold = rep(1:3, 4), nfolds = 3)), "`nfolds`"),
    list(quote(cv.vorn(X, y, nlamda1 = 5)), "`...`.*nlamda1"),
    list(quote(cv.vorn(X, y, NULL, 5)), "`...`.*unnamed"),
    list(quote(cv.vorn(X, y, gamma = -1)), "`gamma`"),
    list(quote(cv.vorn(X, y, foldid = rep(1:3, 4))), "`foldid`.*`fold`"),
    list(quote(cv.vorn(X, y, lambda1.min = 0.01)),
         "`lambda1.min` is now called `lambda1.min.ratio`"),
    list(quote(cv.vorn(X, y, lambda.min.ratio = 0.01)),
         "`lambda.min.ratio`.*`lambda1.min.ratio`"),
    list(quote(cv.vorn(X, y, lambda.min = 0.01)),
         "`lambda.min`.*cross-validation choice is `lambda1.min`"),
    list(quote(cv.vorn(X, y, penalty = "SCAD")),
         "`penalty`.*in full as `penalty.factor`"),
    list(quote(cv.vorn(X, y, nlam = 5)), "`nlam`.*in full as `nlambda1`"),
    list(quote(cv.vorn(X, y, maxit = 10)), "`maxit`.*`max.iter`"),
    list(quote(cv.vorn(X, y, nrepeats = 0)), "`nrepeats`"),
    list(quote(cv.vorn(X, y, nrepeats = 2.5)), "`nrepeats`"),
    list(quote(cv.vorn(X, y, nrepeats = 2, fold = rep(1:3, 4))),
         "`nrepeats` must be 1 with `fold`"),
    list(quote(cv.vorn(Sf, nrepeats = 2)), "`nrepeats`.*\"vorn_stats\""),
    list(quote(cv.vorn(X, y[-1], nrepeats = 2)), "`y`.*length 12"),
    list(quote(cv.vorn(X, y, nrepeats = 2, nfolds = 13)), "`nfolds`"),
    list(quote(cv.vorn(X, y, w = rep(1, 12))), "`w`.*`weights`"),
    list(quote(cv.vorn(t(X), y)), "`X` looks transposed", arg = "y"),
    list(quote(cv.vorn(X[1, , drop = FALSE], y[1], nfolds = 2)),
         "`X`.*at least 2 rows"),
    list(quote(cv.vorn(X[0, ], y[0])), "`X`"),
    list(quote(cv.vorn(as.data.frame(X), y)), "`X`.*data frame"),
    list(quote(cv.vorn(X)), "`y`.*given"),
    list(quote(cv.vorn(X, factor(y))), "`y`.*factor"),
    list(quote(cv.vorn(X, y[-1])), "`y`.*length 12"),
    list(quote(cv.vorn(Xn, setNames(y, paste0("t", 1:12)))),
         "`y`.*rownames\\(X\\)"),
    list(quote(cv.vorn(Xn, yn, extract = "none")), "`extract`.*no marker"),
    list(quote(cv.vorn(S, keep = "s1")), "`keep`.*\"vorn_stats\""),
    list(quote(cv.vorn(X, y, weights = rep(1, 11))), "`weights`.*length 12"),
    list(quote(cv.vorn(X, y, weights = rep(0, 12))), "`weights`"),
    list(quote(cv.vorn(X, y, nfolds = NA)), "`nfolds`"),
    list(quote(cv.vorn(X, y, nfolds = Inf)), "`nfolds`"),
    list(quote(cv.vorn(X, y, nfolds = 2.5)), "`nfolds`"),
    list(quote(cv.vorn(X, y, nfolds = c(2, 3))), "`nfolds`"),
    list(quote(cv.vorn(X, y, seed = NA)), "`seed`"),
    list(quote(cv.vorn(X, y, seed = Inf)), "`seed`"),
    list(quote(cv.vorn(X, y, seed = 1.5)), "`seed`"),
    list(quote(cv.vorn(X, y, seed = c(1, 2))), "`seed`"),
    list(quote(cv.vorn(X, y, fold = rep(1:2, 6), seed = 1)), "`seed`"),
    list(quote(cv.vorn(X, y, fold = list(1:12))), "`fold`.*list"),
    list(quote(cv.vorn(X, y, fold = rep(c(TRUE, FALSE), 6))),
         "`fold`.*logical"),
    list(quote(cv.vorn(X, y, fold = factor(c(NA, rep(1:2, length.out = 11))))),
         "`fold`.*row 1"),
    list(quote(cv.vorn(Xn, yn, fold = setNames(rep(1:2, 6), 12:1))),
         "`fold`.*rownames\\(X\\)"),
    list(quote(cv.vorn(X, y, penalty.factor = rep(1, 4))), "`penalty.factor`"),
    list(quote(cv.vorn(X, y, warn = NA)), "`warn`"),
    list(quote(cv.vorn(X, y, keep.data = "no")), "`keep.data`"),
    list(quote(cv.vorn(X, y, threads = 1.5)), "`threads`"),
    list(quote(cv.vorn(X, y, threads = c(1, 2))), "`threads`"),
    list(quote(cv.vorn(X, y, progress = 1)), "`progress`"),
    list(quote(cv.vorn(Sf, progress = NULL)), "`progress`"),
    list(quote(cv.vorn(Sf, y)), "`y`"),
    list(quote(cv.vorn(Sf, seed = 1)), "`fold`, `nfolds` and `seed`",
         arg = "seed"),
    list(quote(cv.vorn(damaged(Sf, "fold.n", Sf$fold.n[, -1]))),
         "`X\\$fold.n`.*5 x 3"),
    list(quote(cv.vorn(damaged(Sf, "n", Sf$n + 1))), "does not add up"),
    list(quote(cv.vorn(damaged(Sf, "fold.sums", Sf$fold.sums[, , 1]))),
         "`X\\$fold.sums`"),
    list(quote(cv.vorn(damaged(Sf, "fold.range", Sf$fold.range[, , 1]))),
         "`X\\$fold.range`.*5 x 2 x 3"),
    list(quote(cv.vorn(damaged(Sf, "fold.range", Sf$fold.range[, 2:1, ]))),
         "`X\\$fold.range`.*minimum no larger"),
    list(quote(cv.vorn(Xw, y, fold = rep(1:3, 4), standardize = FALSE,
                       lambda2 = 0)),
         "Without fold 1: `gamma` must be greater than", reads = TRUE)
  ))
})

test_that("vorn_stats() refuses bad arguments, naming them", {
  # per-cell y and weights with the names of X
  Yn <- Xn + 1
  Wn <- abs(Xn) + 1
  # a pipe named like a .bed, with a .bim and .fam beside it
  dir <- tempfile("pipe")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  pipe <- file.path(dir, "x.bed")
  close(fifo(pipe, "w+"))
  writeLines("1 rs1 0 100 A G", file.path(dir, "x.bim"))
  writeLines(sprintf("F S%d 0 0 1 0", 1:12), file.path(dir, "x.fam"))
  # and a pipe for the .bim of a .bed
  writeBin(as.raw(c(0x6c, 0x1b, 0x01, rep(0, 3))), file.path(dir, "z.bed"))
  close(fifo(file.path(dir, "z.bim"), "w+"))
  file.copy(file.path(dir, "x.fam"), file.path(dir, "z.fam"))
  expect_refusals(list(
    list(quote(vorn_stats(pipe, y)),
         "x\\.bed is not a PLINK \\.bed file.*not a regular file",
         arg = "X", class = "vorn_error_file"),
    list(quote(vorn_stats(c(geno = pipe), y)), "x\\.bed is not a PLINK"),
    list(quote(vorn_stats(file.path(dir, "z.bed"), y)),
         "z\\.bim is not a PLINK \\.bim file.*not a regular file",
         arg = "X", class = "vorn_error_file"),
    list(quote(vorn_stats(paste0(pipe, " "), y)),
         "`X` is the string .*ends in \"\\.bed\".*white space at an end"),
    list(quote(vorn_stats(paste0(pipe, ".gz"), y)),
         "`X` is the string .*x\\.bed\\.gz.*ends in \"\\.bed\""),
    list(quote(vorn_stats(Xn, Yn[12:1, ])),
         "`y` must be in the order of rownames\\(X\\).*row 1 "),
    list(quote(vorn_stats(Xn, Yn[, 5:1])),
         "`y` must be in the order of colnames\\(X\\).*column 1 "),
    list(quote(vorn_stats(Xn, yn, weights = Wn[, c(2, 1, 3:5)])),
         "`weights` must be in the order of colnames\\(X\\).*column 1 "),
    list(quote(vorn_stats(X, Yn, weights = Wn[c(2, 1, 3:12), ])),
         "`weights` must be in the order of names\\(y\\).*row 1 "),
    list(quote(vorn_stats(X, y, neighbour.cor = NA)), "`neighbour.cor`"),
    list(quote(vorn_stats(X, y, neigh = TRUE)), "`neigh`.*`neighbour.cor`"),
    list(quote(vorn_stats(t(X), y)), "`X` looks transposed", arg = "y"),
    list(quote(vorn_stats(X[, 0], y)), "`X`"),
    list(quote(vorn_stats(X + 0i, y)), "`X`.*complex"),
    list(quote(vorn_stats(X, factor(y))), "`y`.*factor"),
    list(quote(vorn_stats(X, as.character(y))), "`y`.*character"),
    list(quote(vorn_stats(Xn, setNames(y, paste0("t", 1:12)))),
         "`y`.*rownames\\(X\\)"),
    list(quote(vorn_stats(Xn, setNames(y, rep(rownames(Xn)[1:6], 2)))),
         "`y`.*\"s1\" is repeated"),
    list(quote(vorn_stats(Xn, yn, keep = 1:3)), "`keep`.*sample ids"),
    list(quote(vorn_stats(Xn, yn, weights = setNames(rep(0, 12), names(yn)))),
         "`weights`.*positive"),
    list(quote(vorn_stats(Xn, setNames(rep(NA_real_, 12), names(yn)))),
         "`y` leaves no sample"),
    list(quote(vorn_stats(X, y, keep = "s1")), "`keep`.*no row names"),
    list(quote(vorn_stats(Xn, yn, extract = "none")), "`extract`.*no marker"),
    list(quote(vorn_stats(Xn, yn, extract = list(chr = 1))),
         "`extract`.*range.*PLINK"),
    list(quote(vorn_stats(X, y, weights = rep(0, 12))), "`weights`"),
    list(quote(vorn_stats(X, y, weights = rep(NaN, 12))), "`weights`"),
    list(quote(vorn_stats(X, y, weights = c(NA, rep(1, 11)), fold = 1:12)),
         "`weights`.*row 1"),
    list(quote(vorn_stats(X, y, fold = rep(c(TRUE, FALSE), 6))), "`fold`"),
    list(quote(vorn_stats(X, yn, fold = setNames(rep(1:2, 6), 12:1))),
         "`fold`.*names\\(y\\)"),
    list(quote(vorn_stats(X, y, chunk.size = Inf)), "`chunk.size`"),
    list(quote(vorn_stats(X, y, chunk.size = NA)), "`chunk.size`"),
    list(quote(vorn_stats(X, y, chunk.size = -1)), "`chunk.size`"),
    list(quote(vorn_stats(X, y, neighbour.cor = "yes")), "`neighbour.cor`"),
    list(quote(vorn_stats(X, y, threads = NA)), "`threads`"),
    list(quote(vorn_stats(X, cbind(y, y))), "`y`.*matrix of the.*12 x 5"),
    list(quote(vorn_stats(X, replace(X, 3, Inf))), "`y`.*row 3, column 1"),
    list(quote(vorn_stats(X, y, weights = replace(abs(X), 14, -1))),
         "`weights`.*row 2, column 2"),
    list(quote(vorn_stats(X, y, progress = NA)), "`progress`"),
    list(quote(vorn_stats(X, y, progress = "no")), "`progress`"),
    list(quote(vorn_stats(X, y, covariates = "a")),
         "`covariates` must be a numeric matrix or a data frame"),
    list(quote(vorn_stats(X, y, covariates = X[1:5, ])),
         "`covariates` must have one row per sample \\(12\\)"),
    list(quote(vorn_stats(X, y, covariates = cbind(a = X[, 1],
                                                     b = 2 * X[, 1]))),
         "`covariates` is rank-deficient.*\"b\""),
    list(quote(vorn_stats(X, y, covariates = rep(1, 12))),
         "`covariates`: \"Z1\" is constant"),
    list(quote(vorn_stats(X, y, weights = abs(X), covariates = X[, 1])),
         "`weights` cannot be given per cell with `covariates`"),
    list(quote(vorn_stats(Xn, yn, covariates = data.frame(
      a = 1:12, row.names = paste0("t", 1:12)))),
      "`covariates` has no row for 12 of the 12 samples"),
    list(quote(vorn_stats(as.data.frame(X), y)), "`X`"),
    list(quote(vorn_stats(matrix("1", 12, 5), y)), "`X`"),
    list(quote(vorn_stats(1:12, y)), "`X`"),
    list(quote(vorn_stats(X[0, ], y[0])), "`X`"),
    list(quote(vorn_stats(X, replace(y, c(2, 9), NA))), "`y`.*rows 2, 9"),
    list(quote(vorn_stats(X, y[-1])), "`y`"),
    list(quote(vorn_stats(X, y, weights = replace(rep(1, 12), 6, -1))),
         "`weights`.*row 6"),
    list(quote(vorn_stats(X, y, fold = rep(1:2, 4))), "`fold`"),
    list(quote(vorn_stats(X, y, fold = rep(3, 12))), "`fold`.*at least 2"),
    list(quote(vorn_stats(X, y, fold = replace(rep(1:2, 6), 4, NA))),
         "`fold`.*row 4"),
    list(quote(vorn_stats(X, y, chunk.size = 0)), "`chunk.size`"),
    list(quote(vorn_stats(X, y, chunk.size = 1.5)), "`chunk.size`"),
    list(quote(vorn_stats(X, y, chunk.size = "all")), "`chunk.size`")
  ))
})

test_that("as_vorn_stats() refuses bad tables of sums, naming the column", {
  expect_refusals(list(
    list(quote(as_vorn_stats(NULL)), "`data`.*NULL"),
    list(quote(as_vorn_stats(dat = sums)), "`dat`.*`data`"),
    list(quote(as_vorn_stats(as.list(sums))), "`data`.*list"),
    list(quote(as_vorn_stats(transform(sums, n = c("10", "8")))),
         "`data\\$n`"),
    list(quote(as_vorn_stats(transform(sums, xmin = 0))),
         "`data`.*both columns xmin and xmax"),
    list(quote(as_vorn_stats(transform(sums, xmin = c(0, 2), xmax = 1))),
         "`data\\$xmin` and `data\\$xmax`.*row 2"),
    list(quote(as_vorn_stats(transform(sums, xmin = c(NA, 0), xmax = 1))),
         "`data\\$xmin` and `data\\$xmax`.*row 1"),
    list(quote(as_vorn_stats(transform(sums, xmin = c(0, -Inf), xmax = 1))),
         "`data\\$xmin`.*finite"),
    list(quote(as_vorn_stats(transform(sums, sx = c(NaN, 2)))),
         "`data\\$sx`.*element 1"),
    list(quote(as_vorn_stats(transform(sums, sw = c(Inf, 8)))),
         "`data\\$sw`"),
    list(quote(as_vorn_stats(transform(sums, sxy = factor(c(1, 1))))),
         "`data\\$sxy`.*factor"),
    list(quote(as_vorn_stats(within(sums, marker <- I(list("a", "b"))))),
         "`data\\$marker`"),
    list(quote(as_vorn_stats(transform(sums, fold = c(NA, 1)))),
         "`data\\$fold`.*row 1"),
    list(quote(as_vorn_stats(as.matrix(sums[, -1]))), "`data`"),
    list(quote(as_vorn_stats(sums[0, ])), "`data`"),
    list(quote(as_vorn_stats(sums[, -6])), "`data`.*sxx"),
    list(quote(as_vorn_stats(transform(sums, n = c(10.5, 8)))),
         "`data\\$n`.*whole"),
    list(quote(as_vorn_stats(transform(sums, n = c(-1, 8)))), "`data\\$n`"),
    list(quote(as_vorn_stats(transform(sums, sw = c(10, -8)))),
         "`data\\$sw`"),
    list(quote(as_vorn_stats(transform(sums, sxx = c(-9, 7)))),
         "`data\\$sxx`"),
    list(quote(as_vorn_stats(transform(sums, syy = c(8, -6)))),
         "`data\\$syy`"),
    list(quote(as_vorn_stats(transform(sums, sxy = c(1, Inf)))),
         "`data\\$sxy`"),
    list(quote(as_vorn_stats(transform(sums, sx = c(NA, 2)))),
         "`data\\$sx`"),
    list(quote(as_vorn_stats(transform(sums, sy = c("1", "2")))),
         "`data\\$sy`"),
    list(quote(as_vorn_stats(transform(sums, marker = c("a", NA)))),
         "`data\\$marker`.*row 2"),
    list(quote(as_vorn_stats(transform(sums, marker = "a"))),
         "one row per marker.*row 2"),
    list(quote(as_vorn_stats(transform(folds, fold = 1))),
         "one row per marker and fold"),
    list(quote(as_vorn_stats(transform(sums, fold = 1))),
         "`data\\$fold`.*at least 2"),
    list(quote(as_vorn_stats(transform(folds, fold = NA))),
         "`data\\$fold`"),
    list(quote(as_vorn_stats(transform(sums, sxx = c(0.01, 7)))),
         "`data\\$sxx`.*row 1"),
    list(quote(as_vorn_stats(transform(sums, syy = c(8, 0.1)))),
         "`data\\$syy`.*row 2"),
    list(quote(as_vorn_stats(transform(sums, n = c(0, 8)))),
         "`data\\$n` is 0.*row 1"),
    # a slope of 100 from unit-variance sums, and raw sums whose cross
    # product fits the raw squares but not the centred ones
    list(quote(as_vorn_stats(data.frame(marker = "a", n = 10, sw = 10,
                                        sx = 0, sy = 0, sxx = 10,
                                        sxy = 1000, syy = 10))),
         "`data\\$sxy`.*row 1"),
    list(quote(as_vorn_stats(transform(sums, sxy = c(1, 6.45)))),
         "`data\\$sxy`.*row 2"),
    list(quote(as_vorn_stats(transform(folds, sxy = c(1, 1, -8.45, 1)))),
         "`data\\$sxy`.*row 3")
  ))
})

test_that("vorn_stats_combine() refuses pieces that do not fit together", {
  S2 <- vorn_stats(X[, 1:2], y)
  S11 <- vorn_stats(X[-1, ], y[-1])
  expect_refusals(list(
    list(quote(vorn_stats_combine()), "`...`.*at least one"),
    list(quote(vorn_stats_combine(S, X)), "`...`.*piece 2 is"),
    list(quote(vorn_stats_combine(list(S, 1))), "`...`.*piece 2 is"),
    list(quote(vorn_stats_combine(S, damaged(S, "n", -S$n))), "`..2\\$n`"),
    list(quote(vorn_stats_combine(S, Sf, by = "samples")),
         "`...`.*all with folds.*piece 1 has none"),
    list(quote(vorn_stats_combine(S, S)), "`...`.*other markers.*\"V1\""),
    list(quote(vorn_stats_combine(S, S11)),
         "`...`.*number of samples"),
    list(quote(vorn_stats_combine(S, S2, by = "samples")),
         "`...`.*same markers.*V3, V4, V5"),
    list(quote(vorn_stats_combine(S, S, by = "rows")), "`by`"),
    list(quote(vorn_stats_combine(S, S, by = "samples", check = NA)),
         "`check`")
  ))
})

test_that("vorn_folds() refuses ids that are not whole numbers", {
  expect_refusals(list(
    list(quote(vorn_folds(NULL)), "`ids`.*NULL"),
    list(quote(vorn_folds(list(1, 2))), "`ids`.*list"),
    list(quote(vorn_folds(c(1, NA))), "`ids`.*missing.*element 2"),
    list(quote(vorn_folds(c(1, 2.5))), "`ids`.*whole.*element 2"),
    list(quote(vorn_folds(c("7", "S8"))), "`ids`.*whole.*element 2"),
    list(quote(vorn_folds(c(1, 2^53))), "`ids`.*2\\^53.*element 2"),
    list(quote(vorn_folds(c(1, Inf))), "`ids`.*element 2"),
    list(quote(vorn_folds(1:5, nfolds = 1)), "`nfolds`"),
    list(quote(vorn_folds(1:5, seed = 0.5)), "`seed`"),
    list(quote(vorn_folds(1:5, nfold = 3)), "`nfold`.*`nfolds`")
  ))
})

for (engine in sql_engines()) {
test_that(paste(engine, "- vorn_stats_sql() refuses bad arguments and tables,",
                "naming them"), {
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  good <- data.frame(marker = rep(1:2, each = 4), sample = rep(1:4, 2),
                     x = c(1, 2, 3, 5, 2, 1, 4, 3), y = rep(c(1, 0, 2, 1), 2),
                     w = 1, txt = "a", chr = rep(c("1", "2"), each = 4),
                     pos = rep(c(10, 20), each = 4), flag = c(TRUE, FALSE))
  tables <- list(
    good = good,
    nully = transform(good, y = replace(y, 3, NA)),
    nullw = transform(good, w = replace(w, 2, NA)),
    # sample 2 has weight -1 on both its rows
    negw = transform(good, w = replace(w, c(2, 6), -1)),
    dup = transform(good, sample = replace(sample, 2, 1L)),
    dupsame = transform(good, sample = replace(sample, 2, 1L),
                        y = replace(y, 2, 1)),
    frac = transform(good, sample = sample + 0.5),
    # an id beyond the range of BIGINT, whole in double precision
    huge = transform(good, sample = replace(as.double(sample), 7, 1e19)),
    nullmarker = transform(good, marker = replace(marker, 1, NA)),
    nullsample = transform(good, sample = replace(sample, 8, NA)),
    infx = transform(good, x = replace(x, 4, Inf)),
    txtsample = transform(good, sample = paste0("s", sample)),
    # the response of sample 3 differs between its two rows
    vary = transform(good, y = replace(y, 7, 9)),
    varyw = transform(good, w = replace(w, 5, 2)),
    chrvary = transform(good, chr = replace(chr, 3, "X")),
    nullchr = transform(good, chr = replace(chr, 5, NA)),
    nullpos = transform(good, pos = replace(pos, 1, NA)),
    samepos = transform(good, pos = 10),
    one = good[good$sample == 1, ]
  )
  for (nm in names(tables)) db$write(nm, tables[[nm]])
  closed <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbDisconnect(closed)
  # text in a column that reads as numbers at first
  text_type <- if (engine == "clickhouse") "String" else "VARCHAR(20)"
  DBI::dbExecute(con, paste0(
    "CREATE VIEW txtx AS SELECT marker, sample, ",
    "CASE WHEN x = 5 THEN 'oops' ELSE CAST(x AS ", text_type, ") END AS x, y ",
    "FROM good"))
  sql <- function(table = "good", marker = "marker", sample = "sample",
                  x = "x", y = "y", ..., con = db$con) {
    vorn_stats_sql(con, table, marker, sample, x, y, ...)
  }
  cases <- list(
    list(quote(sql(con = closed)), "`con`.*closed"),
    list(quote(sql(con = NULL)), "`con`.*NULL"),
    list(quote(sql(table = "")), "`table`"),
    list(quote(sql(table = NA_character_)), "`table`"),
    list(quote(sql(table = DBI::Id(table = "absent"))), "`table`"),
    list(quote(sql(marker = c("marker", "sample"))), "`marker`"),
    list(quote(sql(sample = NULL)), "`sample`.*NULL"),
    list(quote(sql(x = 1)), "`x`"),
    list(quote(sql(y = "Y")), "`y`.*\"Y\""),
    list(quote(sql(weights = "")), "`weights`"),
    list(quote(sql(nfolds = Inf)), "`nfolds`"),
    list(quote(sql(nfolds = NA)), "`nfolds`"),
    list(quote(sql(nfolds = 2, seed = NA)), "`seed`"),
    list(quote(sql(nfolds = 2, seed = Inf)), "`seed`"),
    list(quote(vorn_stats_sql("con", "good", "marker", "sample", "x", "y")),
         "`con`"),
    list(quote(sql(table = 1)), "`table`"),
    list(quote(sql(table = c("good", "good"))), "`table`"),
    list(quote(sql(table = "absent")), "`table`.*absent"),
    list(quote(sql(x = "nope")), "`x`.*\"nope\""),
    list(quote(sql(pos = "nope")), "`pos`.*\"nope\""),
    list(quote(sql(marker = NA_character_)), "`marker`"),
    list(quote(sql(y = "x")), "`x` and `y`"),
    list(quote(sql(chr = "marker")), "`marker` and `chr`"),
    list(quote(sql(weights = 1)), "`weights`"),
    list(quote(sql(chr = 1)), "`chr`"),
    list(quote(sql(pos = c("pos", "pos"))), "`pos`"),
    list(quote(sql(check.duplicates = NA)), "`check.duplicates`"),
    list(quote(sql(nfolds = 1)), "`nfolds`"),
    list(quote(sql(nfolds = 2.5)), "`nfolds`"),
    list(quote(sql(nfolds = 2, seed = "a")), "`seed`"),
    list(quote(sql(nfolds = 2, seed = 1.5)), "`seed`"),
    # faults only the table's contents show
    list(quote(sql("nully")), "`y`.*NULL.*marker 1", reads = TRUE,
         class = "vorn_error_data"),
    list(quote(sql("nullw", weights = "w")), "`weights`.*NULL", reads = TRUE),
    list(quote(sql("negw", weights = "w")), "`weights`.*non-negative.*2",
         reads = TRUE),
    list(quote(sql("dup")), "`sample`.*repeated.*marker 1", reads = TRUE,
         arg = "table"),
    list(quote(sql("frac", nfolds = 2)), "`sample`.*whole numbers",
         reads = TRUE),
    list(quote(sql("huge", nfolds = 2)), "`sample`.*out of range.*marker 2",
         reads = TRUE),
    list(quote(sql("txtsample", nfolds = 2)), "`sample`.*numeric column"),
    list(quote(sql(x = "txt")), "`x`.*numeric column"),
    list(quote(sql(weights = "txt")), "`weights`.*numeric column"),
    list(quote(sql(pos = "txt")), "`pos`.*numeric column"),
    list(quote(sql("txtx")), "`x`.*numeric column.*(text|not numbers)",
         reads = engine == "sqlite"),
    list(quote(sql("nullmarker")), "`marker`.*NULL", reads = TRUE),
    list(quote(sql("nullsample")), "`sample`.*NULL", reads = TRUE),
    list(quote(sql("infx")), "`x`.*finite", reads = TRUE),
    list(quote(sql("vary")), "`y`.*same on every row.*sample 3",
         reads = TRUE),
    list(quote(sql("varyw", weights = "w")),
         "`weights`.*same on every row.*sample 1", reads = TRUE),
    list(quote(sql("chrvary", chr = "chr")), "`chr`.*same.*marker 1",
         reads = TRUE),
    list(quote(sql("nullchr", chr = "chr")), "`chr`.*NULL.*marker 2",
         reads = TRUE),
    list(quote(sql("nullpos", pos = "pos")), "`pos`.*NULL.*marker 1",
         reads = TRUE),
    list(quote(sql("samepos", pos = "pos")), "`pos`.*differ.*1 and 2",
         reads = TRUE),
    list(quote(sql("one", nfolds = 2)), "`nfolds`.*at least 2 folds",
         reads = TRUE),
    list(quote(vorn(sql(), smooth.weights = "cor")), "`smooth.weights`",
         reads = TRUE)
  )
  # booleans are refused where the engine has them; SQLite and ClickHouse
  # store them as the integers 0 and 1
  if (!engine %in% c("sqlite", "clickhouse")) {
    cases <- c(cases, list(list(quote(sql(x = "flag")), "`x`.*booleans"),
                           list(quote(sql(y = "flag")), "`y`.*booleans")))
  }
  expect_refusals(cases)
  # the same tables are fine without the argument that makes them bad
  expect_s3_class(sql("frac"), "vorn_stats")
  expect_s3_class(sql("huge"), "vorn_stats")
  expect_s3_class(sql("negw"), "vorn_stats")
  expect_s3_class(sql("txtsample"), "vorn_stats")
  expect_s3_class(sql("samepos", chr = "chr"), "vorn_stats")
  # without the duplicate check, a repeated sample is summed twice
  d <- sql("dupsame", check.duplicates = FALSE)
  expect_identical(d$n, c(4, 4))
  expect_identical(sql("good", check.duplicates = FALSE), sql("good"))
})
}


test_that("coef() refuses grid points it cannot give and unknown arguments", {
  expect_refusals(list(
    list(quote(coef(fit, lambda1 = Inf, lambda2 = 0)), "`lambda1`"),
    list(quote(coef(fit, lambda1 = fit$lambda1[2], lambda2 = NaN)),
         "`lambda2`"),
    list(quote(coef(fit, lambda1 = fit$lambda1[2], lambda2 = NA)), "`lambda2`"),
    list(quote(coef(fit, lambda1 = "a", lambda2 = 0)), "`lambda1`"),
    list(quote(coef(fit, lambda1 = fit$lambda1[2], lambda2 = c(0, 0.1))),
         "`lambda2`"),
    list(quote(coef(fit, fit$lambda1[2], 0, 1)), "`...`"),
    list(quote(coef(cv, lambda1 = NA)), "`lambda1`"),
    list(quote(coef(cv, lambda1 = c("lambda1.min", "lambda1.1se"))),
         "`lambda1`"),
    list(quote(coef(cv, lambda2 = 0.3)), "`lambda2`.*0, 0.1"),
    list(quote(coef(cv, s = "lambda1.min")), "`...`.*`s`"),
    # the renamed argument of vorn() is no argument of coef() at all
    list(quote(coef(cv, lambda1.min = 0.1)), "`...`.*`lambda1.min`"),
    list(quote(coef(one, 1)), "`...`"),
    list(quote(coef(mfit, lambda1 = lam[2], lambda2 = 0.2)), "lambda2"),
    list(quote(coef(mfit, lambda1 = lam[2], lambda2 = "0.1")), "lambda2"),
    list(quote(coef(mfit, lambda1 = lam[1] * 1.01, lambda2 = 0)), "lambda1"),
    list(quote(coef(mfit, lambda1 = lam[6] / 2, lambda2 = 0)), "lambda1"),
    list(quote(coef(mfit, lambda1 = c(lam[2], lam[1] * 1.01), lambda2 = 0)),
         "`lambda1`.*fitted range"),
    list(quote(coef(mfit, lambda1 = c(lam[2], NA), lambda2 = 0)),
         "`lambda1`.*element 2"),
    list(quote(coef(mfit, lambda1 = c("lambda1.min", "x"), lambda2 = 0)),
         "`lambda1`"),
    list(quote(coef(mfit, lambda1 = NA_real_, lambda2 = 0)), "lambda1"),
    list(quote(coef(mfit, lambda2 = 0)), "lambda1"),
    list(quote(coef(mfit, lambda1 = lam[2])), "lambda2"),
    list(quote(coef(mfit, lambda1 = lam[2], lambda2 = 0, lamda1 = 1)),
         "lamda1"),
    list(quote(coef(mfit, lam[2], 0.2)), "0, 0.1, 0.4"),
    list(quote(coef(cv, lambda1 = "1se")), "lambda1"),
    list(quote(coef(cv, lambda1 = "lambda1.min", lam = 0)),
         "`lam`.*`lambda2`")
  ))
})

test_that("predict() refuses new samples it cannot match and bad choices", {
  l2 <- fit$lambda1[2]
  Xd <- cbind(Xn, m2 = 1)
  expect_refusals(list(
    list(quote(predict(fit, X, l2, 0, type = "class")), "`type`"),
    list(quote(predict(fit, X, l2, 0, type = c("link", "response"))),
         "`type`"),
    list(quote(predict(fit, X[, -1], l2, 0)),
         "`newx` must have 5 columns.*no column names.*got 4"),
    list(quote(predict(fit, X[1, ], l2, 0)),
         "`newx` must be a matrix.*matrix\\(x, nrow = 1\\)"),
    list(quote(predict(fit, as.data.frame(X), l2, 0)),
         "`newx` must be a numeric matrix.*data frame"),
    list(quote(predict(fit, matrix("AB", 12, 5), l2, 0)),
         "`newx`.*character.*coded as numbers"),
    list(quote(predict(fit, replace(X, 7, Inf), l2, 0)),
         "`newx` must not contain infinite values \\(row 7, column 1\\)"),
    list(quote(predict(fit, "none.bed", l2, 0)),
         "`newx` names a \\.bed file, but none\\.bed does not exist"),
    list(quote(predict(fit, X, l2)), "`lambda2` must be given"),
    list(quote(predict(fit, X, lambda1 = Inf, lambda2 = 0)), "`lambda1`"),
    list(quote(predict(fit, X, l2, 0, "response", 1)), "`...`"),
    list(quote(predict(fit, newdata = X, lambda1 = l2, lambda2 = 0)),
         "`newdata`.*`newx`"),
    list(quote(predict(fit, new = X, lambda1 = l2, lambda2 = 0)),
         "`new` must be written in full as `newx`"),
    list(quote(predict(fit, lambda1 = l2, lambda2 = 0, ty = "nonzero")),
         "`ty`.*`type`"),
    list(quote(predict(cv, X, lambda1 = "1se")), "`lambda1`"),
    list(quote(predict(cv, X, lambda2 = 0.3)), "`lambda2`.*0, 0.1"),
    list(quote(predict(cv, X, s = "lambda1.min")), "`...`.*`s`"),
    # columns matched by name
    list(quote(predict(fitn, Xn[, -2], l2n, 0)),
         "`newx` lacks 1 of the fit's 5 markers \\(m2\\).*by name"),
    list(quote(predict(fitn, Xd, l2n, 0)),
         "`newx` has the column \"m2\" more than once"),
    # vorn_fit() objects: new values laid out like x
    list(quote(predict(one)), "`newx` must be given.*keeps no data"),
    list(quote(predict(one, xb, type = "score")), "`type`.*\"score\""),
    list(quote(predict(fit, X, fit$lambda1[2], 0, type = "scores")),
         "`type` must be one of.*\"score\""),
    list(quote(predict(one, 1:3)), "`newx`.*sum\\(nobs\\) = 6"),
    list(quote(predict(one, matrix(xb, 2))), "`newx`.*numeric vector"),
    list(quote(predict(one, xb, nobs = c(1.5, 4.5))), "`nobs`"),
    list(quote(predict(one, xb, nobs = 6)), "`nobs`.*length 2"),
    list(quote(predict(one, replace(xb, 2, -Inf))), "`newx`.*element 2"),
    list(quote(predict(one, xb, type = "vars")), "`type`")
  ))
})

test_that("fitted() and residuals() without training data say why", {
  fk <- vorn(X, y, lambda1 = 0.1, lambda2 = 0, keep.data = FALSE)
  fs <- vorn(S, lambda1 = 0.1, lambda2 = 0)
  B <- bigmemory::as.big.matrix(X)
  fb <- vorn(B, y, lambda1 = 0.1, lambda2 = 0)
  expect_refusals(list(
    list(quote(fitted(fk)), "`object` has no training data for fitted\\(\\)"),
    list(quote(residuals(fk)), "`keep.data` = FALSE.*subtract that from y",
         arg = "object"),
    list(quote(predict(fk)), "predict\\(\\) without `newx`.*newx = X",
         arg = "object"),
    list(quote(fitted(fs)), "from sums.*predict\\(object, newx = X\\)"),
    list(quote(residuals(fs)), "from sums"),
    list(quote(fitted(fb)), "big.matrix.*outside R"),
    list(quote(fitted(one)), "vorn_fit\\(\\) keeps neither.*newx = x"),
    list(quote(residuals(one)), "y - predict\\(object, newx = x\\)"),
    # the grid point, as for coef()
    list(quote(fitted(fit, lambda1 = fit$lambda1[2])), "`lambda2`"),
    list(quote(residuals(fit, lambda1 = -1, lambda2 = 0)), "`lambda1`"),
    list(quote(fitted(cv, lambda1 = "min")), "`lambda1`"),
    list(quote(residuals(cv, lambda2 = 7)), "`lambda2`"),
    list(quote(fitted(fit, fit$lambda1[2], 0, foo = 1)), "`...`.*`foo`"),
    list(quote(residuals(cv, lambda2 = 0, lam = 1)), "`lam`.*`lambda1`")
  ))
})

test_that("as.data.frame() refuses more than one grid point", {
  l2 <- fit$lambda1[2]
  expect_refusals(list(
    list(quote(as.data.frame(fit, lambda1 = fit$lambda1[1:2], lambda2 = 0)),
         "`lambda1` must be a single value.*coef\\(\\)"),
    list(quote(as.data.frame(fit)), "`lambda2` must be given"),
    list(quote(as.data.frame(fit, lambda2 = 0)), "`lambda1` must be given"),
    list(quote(as.data.frame(fit, lambda1 = l2, lambda2 = 0.5)),
         "`lambda2`"),
    list(quote(as.data.frame(fit, lambda1 = l2, lambda2 = 0,
                             row.names = 1:2)), "`row.names`.*5 names"),
    list(quote(as.data.frame(fit, lambda1 = l2, lambda2 = 0,
                             row.names = c(1:4, 2))),
         "`row.names` must be distinct.*element 5"),
    list(quote(as.data.frame(fit, lambda1 = l2, lambda2 = 0,
                             row.names = c(NA, letters[1:4]))),
         "`row.names`.*none missing.*element 1"),
    list(quote(as.data.frame(cv, lambda1 = "lambda1.max")), "`lambda1`"),
    list(quote(as.data.frame(cv, foo = 1)), "`...`.*`foo`"),
    list(quote(as.data.frame(cv, lambda1 = "lambda1.1se", lam = 0)),
         "`lam`.*`lambda2`"),
    list(quote(as.data.frame(S, row.names = 1:2)), "`row.names`.*5 names"),
    list(quote(as.data.frame(S, lambda1 = 1)), "`...`.*`lambda1`"),
    list(quote(as.data.frame(damaged(S, "sums", S$sums[1:2, ]))),
         "`x`.*not a valid \"vorn_stats\".*`x\\$sums`")
  ))
})

test_that("lambda1_bh() refuses what is not a fit or a rate", {
  expect_refusals(list(
    list(quote(lambda1_bh(S)), "`object` must be a \"vorn\" or \"cv.vorn\""),
    list(quote(lambda1_bh(one)), "`object`"),
    list(quote(lambda1_bh(fit, level = 0)), "`level`"),
    list(quote(lambda1_bh(fit, level = 1)), "`level`.*below 1"),
    list(quote(lambda1_bh(cv, level = c(0.01, 0.05))), "`level`"),
    list(quote(lambda1_bh(fit, lev = 0.1)), "`lev`")
  ))
})

test_that("print() and summary() refuse bad display arguments", {
  expect_refusals(list(
    list(quote(print(fit, digits = NA)), "`digits`"),
    list(quote(print(fit, digits = 16)), "`digits`.*between 1 and 15"),
    list(quote(print(fit, digits = "3")), "`digits`"),
    list(quote(print(fit, digits = 1:2)), "`digits`.*an integer vector"),
    list(quote(print(cv, digits = 0)), "`digits`"),
    list(quote(print(one, digits = 2.5)), "`digits`"),
    list(quote(print(summary(fit), digits = Inf)), "`digits`"),
    list(quote(print(summary(cv), digits = -1)), "`digits`"),
    list(quote(print(summary(one), digits = NaN)), "`digits`"),
    list(quote(print(summary(one), n = -1)), "`n`"),
    list(quote(print(summary(one), n = NA)), "`n`"),
    list(quote(print(mfit, digits = 0)), "digits"),
    # unknown arguments are refused, as by coef()
    list(quote(summary(fit, foo = 1)), "`...`.*`foo`"),
    list(quote(summary(cv, lambda2 = 0)), "`...`.*`lambda2`"),
    list(quote(summary(one, 3)), "`...`.*unnamed"),
    list(quote(print(fit, foo = 4)), "`...`.*`foo`"),
    list(quote(print(fit, digit = 4)), "`digit`.*`digits`"),
    list(quote(print(summary(one), dig = 2)), "`dig`.*`digits`"),
    list(quote(print(summary(cv), foo = 1)), "`...`.*`foo`"),
    list(quote(print(summary(one), m = 5)), "`...`.*`m`")
  ))
})

test_that("plot() refuses bad choices and grid points", {
  grDevices::pdf(file = NULL)
  on.exit(grDevices::dev.off())
  expect_refusals(list(
    list(quote(plot(fit, type = NA)), "`type`"),
    list(quote(plot(fit, type = c("position", "path"))), "`type`"),
    list(quote(plot(fit, lambda2 = Inf)), "`lambda2`"),
    list(quote(plot(fit, lambda2 = 0, lambda1 = NaN)), "`lambda1`"),
    list(quote(plot(fit, "position", lambda2 = 0, lambda1 = "a")), "`lambda1`"),
    list(quote(plot(cv, se = NA)), "`se`"),
    list(quote(plot(cv, se = c("min", "all"))), "`se`"),
    list(quote(plot(mfit, type = "qq")), "type"),
    list(quote(plot(mfit, lambda2 = 0.3)), "lambda2"),
    list(quote(plot(mfit, "position", lambda1 = 10)), "lambda1"),
    list(quote(plot(cv, se = "some")), "se"),
    # arguments of the other plot method, which the graphics would only
    # warn about
    list(quote(plot(cv, lambda2 = 7)), "`lambda2`.*type = \"position\""),
    list(quote(plot(cv, lambda1 = cv$lambda1.min)), "`lambda1`.*\"cve\""),
    list(quote(plot(fit, se = "all")), "`se`.*cv.vorn"),
    list(quote(plot(fit, ty = "position")), "`ty`.*`type`"),
    # the kinds of plot of a CV run, and what each one takes
    list(quote(plot(cv, type = "path")),
         "`type`.*\"cve\", \"position\", \"manhattan\""),
    list(quote(plot(cv, "position", se = "all")), "`se`.*\"position\""),
    list(quote(plot(cv, "position", lambda1 = "lambda1.max")),
         "`lambda1`.*\"lambda1.1se\""),
    list(quote(plot(cv, "position", lambda1 = cv$lambda1[1:2])),
         "`lambda1`.*length 1"),
    list(quote(plot(cv, "position", lambda2 = 7)), "`lambda2`"),
    list(quote(plot(cv, "position", lambda1 = 1e6)), "`lambda1`"),
    list(quote(plot(fit, "position", lambda1 = fit$lambda1[1:2], lambda2 = 0)),
         "`lambda1`.*length 1"),
    list(quote(plot(cv, selected = NA)), "`selected`.*TRUE or FALSE"),
    list(quote(plot(fit, selected = "no")), "`selected`"),
    list(quote(plot(cv, "position", selected = FALSE)), "`selected`"),
    list(quote(plot(fit, "position", selected = TRUE)), "`selected`"),
    # the Manhattan plot's threshold, and what it does not take
    list(quote(plot(fit, "manhattan", lambda2 = 0, selected = TRUE)),
         "`selected`.*\"manhattan\""),
    list(quote(plot(cv, "manhattan", se = "all")), "`se`.*\"manhattan\""),
    list(quote(plot(fit, "manhattan", lambda2 = 0, threshold = 1)),
         "`threshold`.*below 1"),
    list(quote(plot(cv, "manhattan", threshold = -1)), "`threshold`"),
    list(quote(plot(cv, "manhattan", threshold = c(1e-8, 1e-5))),
         "`threshold`"),
    list(quote(plot(cv, threshold = 1e-8)), "`threshold`.*\"cve\""),
    list(quote(plot(fit, "position", lambda2 = 0, threshold = 1e-8)),
         "`threshold`.*\"position\"")
  ))
})

test_that("the 32-bit observation limit is checked without the data", {
  expect_error(VORN:::check_total_obs(2^31), class = "vorn_error",
               regexp = "`nobs`.*2,147,483,647")
  expect_silent(VORN:::check_total_obs(2^31 - 1))
  # vorn_fit() checks the total before it looks at y and x
  expect_error(vorn_fit(1, 1, c(2^30, 2^30), lambda1 = 1),
               class = "vorn_error", regexp = "32-bit")
  # p blocks of n observations as integers, n * p past the integer range
  expect_error(vorn_fit(1, 1, rep(65536L, 32769L), lambda1 = 1),
               class = "vorn_error", regexp = "`nobs`.*2,147,549,184")
})

test_that("inputs that only look odd are fitted", {
  # one rule for the values of X in every storage: numbers, bytes and
  # logicals (TRUE as 1) are read as numbers
  codes <- matrix(rep(0:2, 20), 12, 5)
  as_numbers <- vorn_stats(codes + 0, y)
  expect_identical(vorn_stats(matrix(as.raw(codes), 12, 5), y), as_numbers)
  expect_identical(vorn_stats(codes > 0, y), vorn_stats((codes > 0) + 0, y))
  # sums of a response exactly linear in x sit on the bound sxy^2 = sxx syy
  # about the means, up to rounding
  set.seed(44)
  xs <- rnorm(50, mean = 1e3)
  ys <- 3 * xs + 1
  line <- data.frame(marker = "a", n = 50, sw = 50, sx = sum(xs),
                     sy = sum(ys), sxx = sum(xs^2), sxy = sum(xs * ys),
                     syy = sum(ys^2))
  expect_s3_class(as_vorn_stats(line), "vorn_stats")
  expect_s3_class(as_vorn_stats(transform(line, sxy = -sxy, sx = -sx)),
                  "vorn_stats")
  # an all-NA column is a marker without samples: excluded, slope 0
  Xna <- replace(X, cbind(1:12, 2), NA)
  f <- vorn(Xna, y, nlambda1 = 3, lambda2 = c(0, 0.1))
  expect_identical(f$excluded, 2L)
  expect_true(all(f$beta[2, , ] == 0))
  # names that agree with the rows and markers of X
  f <- vorn(Xn, yn, weights = setNames(rep(1, 12), rownames(Xn)),
            penalty.factor = setNames(rep(1, 5), colnames(Xn)),
            chr = setNames(rep(1, 5), colnames(Xn)), nlambda1 = 3,
            lambda2 = 0)
  expect_identical(f$markers, colnames(Xn))
  # a matrix without column names has no order to hold names to, and its
  # summaries, with made-up marker names, have none either
  pf <- setNames(rep(1, 5), letters[1:5])
  expect_identical(
    vorn(vorn_stats(X, y), penalty.factor = pf, nlambda1 = 3,
         lambda2 = 0)$beta,
    vorn(X, y, penalty.factor = pf, nlambda1 = 3, lambda2 = 0)$beta)
  # per-cell y and weights with the names of X, and with one marker an
  # n x 1 matrix of cells, NA where a sample is absent
  Yn <- Xn + 1
  expect_identical(vorn_stats(Xn, Yn, weights = abs(Xn))$sums,
                   vorn_stats(Xn, unname(Yn), weights = unname(abs(Xn)))$sums)
  X1 <- Xn[, 1, drop = FALSE]
  one <- vorn_stats(X1, matrix(replace(y, 3, NA), dimnames = list(NULL, "y")),
                    weights = matrix(replace(rep(1, 12), 5, NA)))
  expect_equal(one[c("n", "sums", "center")],
               vorn_stats(X1[-c(3, 5), , drop = FALSE],
                          y[-c(3, 5)])[c("n", "sums", "center")])
  # a named path is a path
  dir <- tempfile("named")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  bed <- write_plink_set(matrix(rep(0:2, 20), 12, 5), dir)
  expect_identical(vorn_stats(c(geno = bed), y), vorn_stats(bed, y))
})
