# Per-marker sufficient statistics: vorn_stats() on every kind of matrix,
# as_vorn_stats() from tables of sums, and fits from both.

# Raw sums of each marker over the rows in `rows`, written out per cell.
raw_sums <- function(X, y, w, rows = seq_len(nrow(X))) {
  t(vapply(seq_len(ncol(X)), function(j) {
    k <- rows[!is.na(X[rows, j])]
    x <- X[k, j]
    c(n = length(k), sw = sum(w[k]), sx = sum(w[k] * x),
      sy = sum(w[k] * y[k]), sxx = sum(w[k] * x * x),
      sxy = sum(w[k] * x * y[k]), syy = sum(w[k] * y[k]^2))
  }, numeric(7)))
}

genotypes <- function(n, p) {
  X <- matrix(rbinom(n * p, 2, 0.4), n, p)
  X[sample(n * p, n * p %/% 10)] <- NA
  X
}

test_that("base, sparse and file-backed matrices give the same sums and fit", {
  set.seed(71)
  n <- 30; p <- 9
  X <- genotypes(n, p)
  y <- rnorm(n) + 0.6 * ifelse(is.na(X[, 4]), 0, X[, 4])
  w <- runif(n, 0.5, 2)
  fold <- rep(1:3, length.out = n)
  ref <- vorn_stats(X, y, w, fold = fold, neighbour.cor = TRUE)

  big <- function(type) {
    name <- basename(tempfile("vorn"))
    B <- bigmemory::filebacked.big.matrix(
      n, p, type = type, backingfile = paste0(name, ".bin"),
      backingpath = tempdir(), descriptorfile = paste0(name, ".desc"))
    op <- options(bigmemory.typecast.warning = FALSE)
    on.exit(options(op))
    B[, ] <- X
    B
  }
  inputs <- list(sparse = Matrix::Matrix(X, sparse = TRUE),
                 big_double = big("double"), big_char = big("char"),
                 big_short = big("short"), big_integer = big("integer"))
  expect_s4_class(inputs$sparse, "dgCMatrix")
  expect_true(bigmemory::is.filebacked(inputs$big_char))
  for (nm in names(inputs)) {
    expect_equal(vorn_stats(inputs[[nm]], y, w, fold = fold,
                            neighbour.cor = TRUE),
                 ref, tolerance = 1e-12, label = nm)
  }
  for (size in c(1, 4, p)) {
    expect_equal(vorn_stats(X, y, w, fold = fold, chunk.size = size,
                            neighbour.cor = TRUE), ref,
                 tolerance = 1e-12, label = paste("chunk.size", size))
  }

  args <- list(nlambda1 = 12, lambda2 = c(0, 0.3), smooth.weights = "cor")
  fit <- do.call(vorn, c(list(X, y, w), args))
  expect_equal(do.call(vorn, c(list(inputs$big_char, y, w), args))$beta,
               fit$beta, tolerance = 1e-12)
  expect_equal(do.call(vorn, c(list(inputs$sparse, y, w), args))$beta,
               fit$beta, tolerance = 1e-12)
})

test_that("NA in X drops only that cell, and the sums are the cells' sums", {
  set.seed(72)
  n <- 25; p <- 6
  X <- matrix(rnorm(n * p, mean = 3), n, p)
  X[sample(n * p, 20)] <- NA
  y <- rnorm(n)
  w <- runif(n)
  s <- vorn_stats(X, y, w)
  raw <- raw_sums(X, y, w)
  expect_identical(s$n, raw[, "n"])
  expect_equal(centred_sums(s$center, s$sums),
               centred_sums(matrix(0, p, 2, dimnames = list(NULL, c("x", "y"))),
                       raw[, -1]), tolerance = 1e-12)

  # one more NA changes its marker only, by one sample
  X2 <- X
  X2[which(!is.na(X[, 3]))[1], 3] <- NA
  s2 <- vorn_stats(X2, y, w)
  expect_identical(s2$n, s$n - c(0, 0, 1, 0, 0, 0))
  expect_identical(s2$sums[-3, ], s$sums[-3, ])
  expect_false(isTRUE(all.equal(s2$sums[3, ], s$sums[3, ])))
  # a marker with no sample is kept, with zero sums
  X2[, 5] <- NA
  s3 <- vorn_stats(X2, y, w)
  expect_identical(s3$n[5], 0)
  expect_identical(unname(s3$sums[5, ]), numeric(6))
})

test_that("fits and cross-validation from summaries equal those from data", {
  set.seed(73)
  n <- 40; p <- 8
  X <- genotypes(n, p)
  y <- rnorm(n) + 0.5 * ifelse(is.na(X[, 2]), 0, X[, 2])
  w <- runif(n, 0.5, 2)
  fold <- sample(rep(1:4, 10))
  s <- vorn_stats(X, y, w, fold = fold)
  args <- list(nlambda1 = 15, lambda2 = c(0, 0.1, 0.5), warn = FALSE)
  for (std in c(TRUE, FALSE)) {
    a <- c(args, standardize = std)
    from_stats <- do.call(vorn, c(list(s), a))
    from_data <- do.call(vorn, c(list(X, y, w), a))
    expect_equal(from_stats$beta, from_data$beta, tolerance = 1e-12)
    expect_equal(from_stats$intercept, from_data$intercept,
                 tolerance = 1e-12)
  }
  cs <- suppressWarnings(do.call(cv.vorn, c(list(s), args)))
  cd <- suppressWarnings(do.call(cv.vorn, c(list(X, y, w, fold = fold),
                                            args)))
  expect_equal(cs$cve, cd$cve, tolerance = 1e-12)
  expect_equal(cs$cvse, cd$cvse, tolerance = 1e-12)
  expect_identical(cs$fold, as.integer(fold))
})

test_that("as_vorn_stats() fits like vorn_stats() on the same data", {
  set.seed(74)
  n <- 36; p <- 5
  X <- genotypes(n, p)
  y <- rnorm(n)
  w <- runif(n, 0.5, 2)
  fold <- factor(rep(c("b", "a", "c"), length.out = n))
  args <- list(nlambda1 = 10, lambda2 = c(0, 0.4), warn = FALSE)

  totals <- data.frame(marker = paste0("m", 1:p), raw_sums(X, y, w),
                       extra = "ignored")
  s <- as_vorn_stats(totals)
  expect_identical(s$markers, paste0("m", 1:p))
  expect_null(s$cor)
  ref <- vorn_stats(X, y, w)
  expect_equal(centred_sums(s$center, s$sums), centred_sums(ref$center, ref$sums),
               tolerance = 1e-12)
  expect_equal(do.call(vorn, c(list(s), args))$beta,
               do.call(vorn, c(list(X, y, w), args))$beta,
               tolerance = 1e-10, ignore_attr = TRUE)

  expect_identical(as_vorn_stats(totals[p:1, ])$markers, paste0("m", p:1))
  # markers named by numbers keep their names in full
  by_number <- transform(totals, marker = c(1e5, 2e5, 0.5, -3, 1e14))
  expect_identical(as_vorn_stats(by_number)$markers,
                   c("100000", "200000", "0.5", "-3", "100000000000000"))
  one <- as_vorn_stats(totals[3, ])
  expect_identical(dim(one$sums), c(1L, 6L))
  expect_equal(do.call(vorn, c(list(one), args))$beta,
               do.call(vorn, c(list(X[, 3, drop = FALSE], y, w), args))$beta,
               tolerance = 1e-10, ignore_attr = TRUE)

  # per-fold rows with the folds in any order, one marker absent from one
  # fold
  X[fold == "c", 2] <- NA
  per_fold <- do.call(rbind, lapply(c("a", "b", "c"), function(f) {
    data.frame(marker = paste0("m", 1:p), fold = f,
               raw_sums(X, y, w, which(fold == f)))
  }))
  per_fold <- per_fold[!(per_fold$fold == "c" & per_fold$marker == "m2"), ]
  sf <- as_vorn_stats(per_fold[order(per_fold$marker,
                                      runif(nrow(per_fold))), ])
  rf <- vorn_stats(X, y, w, fold = fold)
  expect_identical(sf$fold.levels, rf$fold.levels)
  expect_identical(sf$fold.n, rf$fold.n)
  expect_identical(sf$n, rf$n)
  cs <- suppressWarnings(do.call(cv.vorn, c(list(sf), args)))
  cd <- suppressWarnings(do.call(cv.vorn, c(list(X, y, w, fold = fold),
                                            args)))
  expect_equal(cs$cve, cd$cve, tolerance = 1e-10)
})

test_that("as_vorn_stats() ranges per fold leave out what a refit does", {
  d <- rare_fixture(3, n = 150)
  w <- rep(1, nrow(d$X))
  rows <- lapply(1:3, function(f) {
    k <- which(d$fold == f)
    data.frame(marker = seq_len(ncol(d$X)), fold = f,
               raw_sums(d$X, d$y, w, k),
               xmin = apply(d$X[k, ], 2, min), xmax = apply(d$X[k, ], 2, max))
  })
  s <- as_vorn_stats(do.call(rbind, rows))
  expect_identical(s$fold.range,
                   vorn_stats(d$X, d$y, fold = d$fold)$fold.range)
  cv <- cv.vorn(s, nlambda1 = 8, lambda2 = c(0, 0.5, 4), warn = FALSE)
  expect_lt(max_rel_diff(cv$cve, refit_cve(d$X, d$y, d$fold, cv)), 1e-8)
})

test_that("fits from summaries have no 32-bit limit on the samples", {
  set.seed(75)
  n <- 30; p <- 3
  X <- matrix(rnorm(n * p), n, p)
  y <- drop(X %*% c(0.8, 0, -0.5)) + rnorm(n)
  small <- data.frame(marker = 1:p, raw_sums(X, y, rep(1, n)))
  # the same data repeated 5e7 times: every sum scales, the fit does not
  big <- small
  big[, -1] <- big[, -1] * 5e7
  expect_gt(sum(big$n), 2^31)
  args <- list(lambda1 = c(0.3, 0.1, 0.01), lambda2 = c(0, 0.5))
  fit_big <- do.call(vorn, c(list(as_vorn_stats(big)), args))
  fit_small <- do.call(vorn, c(list(as_vorn_stats(small)), args))
  expect_identical(fit_big$n, rep(1.5e9, p))
  expect_equal(fit_big$beta, fit_small$beta, tolerance = 1e-10)
  expect_true(any(fit_big$beta != 0))
})

test_that("sums keep their precision next to extreme values", {
  set.seed(75)
  n <- 40
  X <- cbind(rnorm(n), rnorm(n), rnorm(n, mean = 1e8), rep(1e8, n))
  y <- rnorm(n)
  y[1] <- 1e9
  X[1, 2] <- NA
  s <- vorn_stats(X, y)
  ok <- -1
  exact <- sum((y[ok] - mean(y[ok]))^2)
  got <- unname(centred_sums(s$center, s$sums)[2, "syy"])
  expect_equal(got, exact, tolerance = 1e-10)
  # a one-column matrix is a response too
  expect_identical(vorn_stats(X, matrix(y)), s)
  # a marker far from zero is kept; a constant one is excluded
  fit <- vorn(s, lambda1 = 0.01, lambda2 = 0)
  expect_identical(fit$excluded, 4L)
})

test_that("neighbour correlations do not depend on the scale of X", {
  set.seed(75)
  n <- 40
  X <- matrix(rnorm(n * 5), n, 5)
  X[, 2] <- X[, 1] + rnorm(n)
  X[, 4] <- X[, 3] - 0.5 * rnorm(n)
  X[sample(n * 5, 8)] <- NA
  y <- rnorm(n)
  w <- runif(n, 0.5, 2)
  ref <- vorn_stats(X, y, w, neighbour.cor = TRUE)
  expect_true(all(ref$cor[c(1, 3)] > 0.5))
  # whose sums are summed again in units, and some columns alone
  for (s in c(1e80, 1e-100, 1e200, 1e-170)) {
    got <- vorn_stats(X * s, y, w, neighbour.cor = TRUE)
    expect_equal(got$cor, ref$cor, tolerance = 1e-12, label = s)
    some <- X
    some[, c(2, 5)] <- some[, c(2, 5)] * s
    got <- vorn_stats(some, y, w, neighbour.cor = TRUE, chunk.size = 2)
    expect_equal(got$cor, ref$cor, tolerance = 1e-12, label = s)
  }
  # and the fits weigh their pairs by them
  args <- list(lambda1 = 0.05, lambda2 = c(0.5, 5), smooth.weights = "cor")
  b <- do.call(vorn, c(list(X, y, w), args))$beta
  for (s in c(1e80, 1e-100)) {
    scaled <- do.call(vorn, c(list(X * s, y, w), args))$beta
    expect_equal(as.array(scaled) * s, as.array(b), tolerance = 1e-8)
  }
})

test_that("a .bed rewritten while it is read is refused", {
  set.seed(76)
  n <- 30
  G <- matrix(sample(0:2, n * 6, TRUE), n, 6)
  y <- rnorm(n)
  dir <- tempfile("rewrite")
  dir.create(file.path(dir, "new"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  bed <- write_plink_set(G, dir)
  other <- write_plink_set(2L - G, file.path(dir, "new"))
  expect_identical(vorn_stats(bed, y, chunk.size = 2)$n, rep(n, 6))
  # the file is overwritten in place (same size) after the first chunk
  first <- file.path(dir, "first.bed")
  file.copy(bed, first)
  pending <- NULL
  rewrite <- function() {
    if (is.null(pending)) return()
    file.copy(pending, bed, overwrite = TRUE)
    Sys.setFileTime(bed, Sys.time() + 60)
    pending <<- NULL
  }
  ns <- asNamespace("VORN")
  suppressMessages(trace("progress_tick", exit = bquote(.(rewrite)()),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("progress_tick", where = ns)), add = TRUE)
  pending <- other
  expect_error(vorn_stats(bed, y, chunk.size = 2), class = "vorn_changed_error",
               regexp = "changed \\(its size or time\\) while it was read")
  pending <- first
  expect_error(vorn(bed, y, nlambda1 = 3, lambda2 = 0),
               class = "vorn_changed_error")
  expect_equal(vorn_stats(bed, y)$sums, vorn_stats(G, y)$sums,
               tolerance = 1e-12)
})
