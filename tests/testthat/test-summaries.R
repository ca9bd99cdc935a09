test_that("print() of summaries is a few lines, whatever the markers", {
  set.seed(2521)
  n <- 30
  p <- 2000
  X <- matrix(rbinom(n * p, 2, 0.3), n, p)
  X[1:3, 5] <- NA
  y <- rnorm(n)
  s <- vorn_stats(X, y, fold = rep(1:3, 10))
  out <- capture.output(res <- print(s))
  expect_identical(res, s)
  expect_lte(length(out), 6L)
  expect_match(out[1L], "2,000 markers")
  expect_match(out[2L], "Samples: 30; 27 to 30 per marker")
  expect_match(out[3L], "Folds: 3 \\(1, 2, 3\\)")
  expect_identical(capture.output(s), out)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(X[, 1:10], dir)
  out <- capture.output(print(vorn_stats(bed, y)))
  expect_match(out, "Folds: none", all = FALSE)
  expect_match(out, paste0("Source: PLINK file .*", basename(bed)),
               all = FALSE)
  expect_match(out, "With: 2 chromosomes, positions", all = FALSE)
})

test_that("a 0/1 response is said to be fitted as a linear probability model", {
  set.seed(2522)
  X <- matrix(rnorm(40 * 5), 40, 5)
  y01 <- rep(0:1, 20)
  for (call in list(quote(vorn(X, y01, nlambda1 = 3, lambda2 = 0)),
                    quote(vorn_stats(X, y01)),
                    quote(cv.vorn(X, y01, nlambda1 = 3, lambda2 = 0,
                                  nfolds = 3, seed = 1)))) {
    expect_message(suppressWarnings(eval(call)),
                   "linear \\(probability\\) model",
                   class = "vorn_binary_response")
  }
  # once per call
  said <- 0L
  withCallingHandlers(vorn(X, y01, nlambda1 = 3, lambda2 = 0),
                      vorn_binary_response = function(m) {
                        said <<- said + 1L
                        invokeRestart("muffleMessage")
                      })
  expect_identical(said, 1L)
  # per cell, NA where absent
  cells <- matrix(y01, 40, 5)
  cells[3, 2] <- NA
  expect_message(vorn(X, cells, nlambda1 = 3, lambda2 = 0),
                 class = "vorn_binary_response")
  # a response with other values, or of a single class, says nothing
  for (y in list(y01 + 0.5, rnorm(40))) {
    expect_no_message(vorn(X, y, nlambda1 = 3, lambda2 = 0))
  }
  expect_no_message(VORN:::note_binary_response(c(1, 1, NA)))
})
