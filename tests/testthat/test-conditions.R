# The refusals as conditions: their classes, the argument they carry and
# the call they name; the exact text of the messages users meet most.

test_that("refusals form one tree under vorn_error, narrower classes kept", {
  cls <- VORN:::condition_classes
  expect_identical(cls(NULL, "gamma"), c("vorn_error_argument", "vorn_error",
                                         "error", "condition"))
  expect_identical(cls(NULL, NULL), c("vorn_error", "error", "condition"))
  expect_identical(cls("vorn_nonfinite_error", NULL),
                   c("vorn_nonfinite_error", "vorn_error_numeric",
                     "vorn_error", "error", "condition"))
  expect_identical(cls("vorn_changed_error", "X")[1:3],
                   c("vorn_changed_error", "vorn_error_file", "vorn_error"))
  expect_identical(cls("vorn_memory_error", NULL),
                   c("vorn_memory_error", "vorn_error", "error", "condition"))
  # every narrower class raised in R/ sits in the tree or right under
  # vorn_error, so that catching "vorn_error" catches it
  e <- tryCatch(VORN:::vorn_abort("x", class = "vorn_error_database"),
                error = identity)
  expect_s3_class(e, "vorn_error")
  expect_null(e$arg)
})

test_that("a refusal names the user's call, through wrappers and methods", {
  set.seed(27)
  X <- matrix(rnorm(60), 12)
  y <- rnorm(12)
  wrapper <- function(...) vorn(X, y, ...)
  e <- tryCatch(wrapper(gamma = 0.5), vorn_error = identity)
  expect_s3_class(e, "vorn_error_argument")
  expect_identical(e$arg, "gamma")
  expect_identical(conditionCall(e), quote(vorn(X, y, ...)))
  fit <- vorn(X, y, nlambda1 = 3, lambda2 = 0)
  e <- tryCatch(predict(fit, newx = X[, 1:2], lambda1 = fit$lambda1[2],
                                lambda2 = 0), vorn_error = identity)
  expect_identical(e$arg, "newx")
  expect_identical(conditionCall(e)[[1L]], as.name("predict"))
  e <- tryCatch(VORN::vorn(X, y, eps = -1), vorn_error = identity)
  expect_identical(e$arg, "eps")
  expect_identical(conditionCall(e)[[1L]], quote(VORN::vorn))
})

test_that("a warning names the user's call as a refusal does", {
  set.seed(27)
  X <- matrix(rnorm(60), 12)
  y <- rnorm(12)
  wrapper <- function(...) vorn(X, y, ...)
  w <- tryCatch(wrapper(max.iter = 1), warning = identity)
  expect_s3_class(w, c("vorn_unconverged", "vorn_warning"))
  expect_identical(conditionCall(w), quote(vorn(X, y, ...)))
  # raised below cv.vorn() (the full fit's check) and by cv.vorn() itself
  caught <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    seen
  }
  plain <- caught(cv.vorn(X, y, nfolds = 3, seed = 1, max.iter = 1))
  qualified <- caught(VORN::cv.vorn(X, y, nfolds = 3, seed = 1,
                                    lambda2 = c(0, 1e4)))
  classes <- vapply(c(plain, qualified), function(w) class(w)[1L], "")
  expect_true(all(c("vorn_unconverged", "vorn_grid_edge") %in% classes))
  heads <- function(ws) {
    unique(vapply(ws, function(w) deparse(conditionCall(w)[[1L]]), ""))
  }
  expect_identical(heads(plain), "cv.vorn")
  expect_identical(heads(qualified), "VORN::cv.vorn")
})

test_that("the messages users meet most keep their text", {
  set.seed(27)
  X <- matrix(rnorm(60), 12)
  y <- rnorm(12)
  expect_snapshot(error = TRUE, {
    vorn(X, y, gamma = 0.5)
    vorn(t(X), y)
    vorn(X, y[-1])
    vorn(X, replace(y, c(2, 5), NA_real_), weights = rep(-1, 12))
    vorn(X, y, lambda1.min = 0.01)
    vorn(X, y, penalty = "SCAD")
    vorn(X, y, nlambda1 = 2.5)
    cv.vorn(X, y, nfolds = 1)
  })
})

test_that("the warnings users meet most keep their text and call", {
  set.seed(27)
  X <- matrix(rnorm(60), 12)
  y <- rnorm(12)
  expect_snapshot({
    fit <- vorn(X, y, max.iter = 1)
    print(tryCatch(vorn(X, y, max.iter = 1), warning = identity))
  })
})
