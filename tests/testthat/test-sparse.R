# Columns of sparse matrices with at most an eighth of their cells listed
# are summed in the time of those (the unlisted zeros of a fold follow from
# its totals): their sums agree with those of the same values read dense
# to rounding, not to the bit. Denser columns keep the dense sums' bits.

test_that("a sparse matrix gives the sums of its values read dense", {
  set.seed(2401)
  n <- 120
  p <- 24
  X <- matrix(0, n, p)
  density <- rep_len(c(0, 0.01, 0.05, 0.3, 0.9, 1), p)
  for (j in seq_len(p)) {
    at <- sample(n, round(density[j] * n))
    X[at, j] <- sample(c(1, 2, -0.5, 1e3), length(at), replace = TRUE)
  }
  X[sample(n, 5), 8] <- NA     # listed missing cells
  X[, 12] <- 0
  X[1:5, 12] <- NA             # only missing cells listed
  X[-(1:2), 14] <- NA          # two samples, both zero (summed densely)
  X[1:2, 14] <- 0
  # explicit zeros among the listed cells
  S <- methods::as(Matrix::Matrix(X, sparse = TRUE), "CsparseMatrix")
  S@x[S@x == 1] <- 0
  X[which(X == 1)] <- 0
  stopifnot(inherits(S, "dgCMatrix"), any(S@x == 0), anyNA(S@x))
  y <- 1e4 + rnorm(n)
  w <- runif(n, 0.5, 2)
  # weight 0 on the one sample where column 3 (1% listed) is non-zero
  w[which(X[, 3] != 0)] <- 0
  fold <- rep_len(1:4, n)
  L <- X > 0
  sources <- list(
    dgCMatrix = list(S, X),
    lgCMatrix = list(methods::as(Matrix::Matrix(L, sparse = TRUE),
                                 "CsparseMatrix"), L + 0),
    ngCMatrix = list(methods::as(Matrix::Matrix(replace(L, is.na(L), FALSE),
                                                sparse = TRUE), "nMatrix"),
                     replace(L, is.na(L), FALSE) + 0))
  for (name in names(sources)) {
    for (folds in list(NULL, fold)) {
      ref <- vorn_stats(sources[[name]][[2]], y, w, fold = folds,
                        neighbour.cor = TRUE, threads = 1)
      one <- vorn_stats(sources[[name]][[1]], y, w, fold = folds,
                        neighbour.cor = TRUE, threads = 1)
      expect_sums_equal(one, ref, tol = 1e-13, label = name)
      expect_identical(one$cor, ref$cor, label = name)
      # the range of x over the samples of positive weight, zeros included
      # where a fold has unlisted samples (those of weight 0 count for none)
      expect_identical(one$range, ref$range, label = name)
      expect_identical(one$fold.range, ref$fold.range, label = name)
      listed <- diff(sources[[name]][[1]]@p)
      dense <- listed > n / 8
      stopifnot(any(dense), any(!dense))
      expect_identical(one$sums[dense, ], ref$sums[dense, ], label = name)
      expect_identical(one$center[dense, ], ref$center[dense, ],
                       label = name)
      # and the same to the bit for any number of threads and chunks
      expect_identical(vorn_stats(sources[[name]][[1]], y, w, fold = folds,
                                  neighbour.cor = TRUE, threads = 3,
                                  chunk.size = 5), one, label = name)
    }
  }
})

test_that("a sparse column that lacks an outlier keeps its digits", {
  set.seed(2402)
  n <- 60
  X <- matrix(0, n, 4)
  X[sample(n * 4, 30)] <- 1
  X[1, 2] <- NA                # the outlier's cell is missing
  y <- rnorm(n)
  y[1] <- 1e9
  ref <- r_pass_stats(X, y)
  expect_sums_equal(vorn_stats(Matrix::Matrix(X, sparse = TRUE), y), ref)
})
