# No exported function changes what it is given: every input is compared
# with a deep copy taken before the calls, including the start values that
# the routine overwrites in its own copy, the contents and backing file of a
# file-backed matrix and a database table.

test_that("no call changes its inputs, the data or the fitted objects", {
  set.seed(501)
  # raw blocks for vorn_fit(), one of them empty
  nobs <- c(a = 4L, b = 0L, c = 5L, d = 3L)
  yb <- rnorm(12)
  xb <- rnorm(12)
  wb <- runif(12)
  pfb <- c(1, 0.5, 0, 2)
  swb <- c(1, 0.5, 2)
  beta <- c(0.5, -0.2, 0.1, 0.3)
  blocks_seq <- 2:4
  # a sample-by-marker matrix with names and missing cells, and an integer
  # one (no conversion copies it when it is already integer)
  n <- 24
  p <- 6
  X <- matrix(rnorm(n * p), n, p,
              dimnames = list(paste0("s", 1:n), paste0("m", 1:p)))
  X[sample(n * p, 10)] <- NA
  Xi <- matrix(rbinom(n * p, 2, 0.4), n, p)
  y <- rnorm(n) + ifelse(is.na(X[, 2]), 0, X[, 2])
  w <- runif(n, 0.5, 2)
  fold <- rep(1:3, length.out = n)
  chr <- rep(c("1", "2"), each = 3)
  pos <- c(1, 2, 3, 1, 2, 3) * 1e3
  pf <- c(1, 0.5, 1, 1, 2, 1)
  sw <- c(1, 0.5, 0, 1, 2)
  # unsorted grids: the fit sorts its own copies
  lambda1 <- c(0.05, 0.2, 0.1)
  lambda2 <- c(0.3, 0)
  sparse <- Matrix::Matrix(Xi, sparse = TRUE)
  sums <- data.frame(marker = c("a", "b"), n = c(10, 8), sw = c(10, 8),
                     sx = c(1, 2), sy = c(0.5, 1), sxx = c(9, 7),
                     sxy = c(1, 1), syy = c(8, 6))

  name <- basename(tempfile("vorn"))
  files <- file.path(tempdir(), paste0(name, c(".bin", ".desc")))
  B <- bigmemory::filebacked.big.matrix(
    n, p, type = "double", backingfile = basename(files[1]),
    backingpath = tempdir(), descriptorfile = basename(files[2]))
  on.exit(unlink(files))
  B[, ] <- X
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "long", data.frame(
    marker = rep(seq_len(p), each = n), sample = rep(seq_len(n), p),
    x = as.vector(X), y = rep(y, p), w = rep(w, p)))

  given <- function() {
    list(nobs = nobs, yb = yb, xb = xb, wb = wb, pfb = pfb, swb = swb,
         beta = beta, blocks_seq = blocks_seq, X = X, Xi = Xi, y = y, w = w,
         fold = fold, chr = chr, pos = pos, pf = pf, sw = sw,
         lambda1 = lambda1, lambda2 = lambda2, sparse = sparse, sums = sums)
  }
  # serialize() makes copies that share no memory with the originals
  kept <- unserialize(serialize(given(), NULL))
  big_values <- B[, ]
  big_file <- tools::md5sum(files[1])
  table <- DBI::dbReadTable(con, "long")
  tables <- DBI::dbListTables(con)

  one <- vorn_fit(yb, xb, nobs, wb, lambda1 = 0.1, lambda2 = 0.5, gamma = 8,
                  penalty.factor = pfb, smooth.weights = swb, beta = beta)
  # the routine did overwrite the start values, in its copy
  expect_false(isTRUE(all.equal(unname(one$beta), beta)))
  vorn_fit(rep(1, 9), rep(2, 9), blocks_seq, lambda1 = 0.1)
  suppressWarnings({
    fit <- vorn(X, y, w, lambda1 = lambda1, lambda2 = lambda2,
                penalty.factor = pf, smooth.weights = sw, chr = chr,
                pos = pos)
    vorn(Xi, y, w, nlambda1 = 5, lambda2 = lambda2, smooth.weights = "cor")
    cv <- cv.vorn(X, y, w, fold = fold, lambda1 = lambda1, lambda2 = lambda2,
                  penalty.factor = pf, chr = chr)
    cv.vorn(Xi, y, nfolds = 3, seed = 1, nlambda1 = 4, lambda2 = lambda2)
    s <- vorn_stats(X, y, w, fold = fold, neighbour.cor = TRUE)
    vorn_stats(sparse, y, w, chunk.size = 4)
    vorn_stats(B, y, w, fold = fold, chunk.size = 2)
    vorn(B, y, w, nlambda1 = 4, lambda2 = lambda2)
    from_sql <- vorn_stats_sql(con, "long", "marker", "sample", "x", "y",
                               weights = "w", nfolds = 3)
    from_sums <- as_vorn_stats(sums)
    vorn(s, nlambda1 = 4, lambda2 = lambda2, smooth.weights = "cor")
    cv.vorn(s, nlambda1 = 4, lambda2 = lambda2)
    vorn(from_sums, nlambda1 = 4, lambda2 = lambda2)
    cv.vorn(from_sql, nlambda1 = 4, lambda2 = lambda2)
  })
  expect_identical(given(), kept)
  expect_identical(B[, ], big_values)
  expect_identical(tools::md5sum(files[1]), big_file)
  expect_identical(DBI::dbReadTable(con, "long"), table)
  expect_identical(DBI::dbListTables(con), tables)

  results <- list(one = one, fit = fit, cv = cv, s = s, from_sql = from_sql,
                  from_sums = from_sums)
  kept_results <- unserialize(serialize(results, NULL))
  coef(one)
  coef(fit, lambda1 = 0.15, lambda2 = 0.3)
  coef(cv)
  coef(cv, lambda1 = "lambda1.1se")
  utils::capture.output(print(one), print(summary(one)), print(fit),
                        print(summary(fit)), print(cv), print(summary(cv)))
  grDevices::pdf(file = NULL)
  plot(fit, lambda2 = 0.3, lambda1 = 0.1)
  plot(fit, "position", lambda2 = 0)
  plot(cv, se = "all")
  plot(cv, "position", lambda1 = "lambda1.1se")
  grDevices::dev.off()
  # new samples, and the training data the fits keep
  newx <- X[1:5, 6:1]
  kept_newx <- unserialize(serialize(newx, NULL))
  predict(fit, newx, lambda1 = c(0.15, 0.05), lambda2 = 0.3)
  predict(cv, newx, type = "nonzero")
  predict(one, xb)
  fitted(cv)
  residuals(fit, lambda1 = 0.1, lambda2 = 0)
  as.data.frame(cv, lambda1 = "lambda1.1se")
  expect_identical(newx, kept_newx)
  expect_identical(given(), kept)
  expect_identical(results, kept_results)
})
