test_that("repeated cross-validation averages the assignments drawn from the seed", {
  fx <- methods_fixture()
  X <- fx$X
  y <- fx$y
  grid <- list(nlambda1 = 8, lambda2 = c(0, 0.1, 0.4))
  set.seed(77)
  before <- .Random.seed
  rep3 <- suppressWarnings(do.call(cv.vorn, c(list(X, y, nfolds = 4,
                                                   seed = 5, nrepeats = 3),
                                              grid)))
  expect_identical(.Random.seed, before)
  expect_identical(rep3$nrepeats, 3L)
  expect_identical(dim(rep3$fold), c(nrow(X), 3L))
  # the first assignment is the one of a single cross-validation
  one <- suppressWarnings(do.call(cv.vorn, c(list(X, y, nfolds = 4, seed = 5),
                                             grid)))
  expect_identical(rep3$fold[, 1L], one$fold)
  runs <- lapply(1:3, function(r) {
    suppressWarnings(do.call(cv.vorn, c(list(X, y, fold = rep3$fold[, r]),
                                        grid)))
  })
  expect_equal(rep3$cve, (runs[[1]]$cve + runs[[2]]$cve + runs[[3]]$cve) / 3)
  expect_equal(rep3$cve.repeats[, , 2L], runs[[2]]$cve)
  sds <- apply(simplify2array(lapply(runs, `[[`, "cve")), 1:2, sd)
  expect_equal(rep3$cvse.repeats, sds / sqrt(3))
  # the choices are taken on the mean, the 1se rule by its own definition
  l <- rep3$index.min[1L]
  k <- rep3$index.min[2L]
  expect_identical(rep3$cve[l, k], min(rep3$cve))
  expect_identical(rep3$lambda1.min, rep3$lambda1[l])
  ok <- rep3$cve[, k] - rep3$cve[l, k] <= rep3$cvse.diff[, k]
  expect_identical(rep3$lambda1.1se, max(rep3$lambda1[ok]))
  expect_identical(rep3$cvse.diff[l, k], 0)
  expect_identical(rep3$fit$beta, one$fit$beta)
  expect_identical(coef(rep3), coef(rep3$fit, rep3$lambda1.min,
                                    rep3$lambda2.min))
  expect_match(capture.output(rep3), "mean of 3 fold assignments",
               all = FALSE)
  expect_identical(rep3$fit$call, rep3$call)
  # nrepeats = 1 is the plain cross-validation
  plain <- suppressWarnings(do.call(cv.vorn, c(
    list(X, y, nfolds = 4, seed = 5, nrepeats = 1), grid)))
  plain$call <- one$call <- plain$fit$call <- one$fit$call <- NULL
  expect_identical(plain, one)
})
