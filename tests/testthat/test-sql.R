# vorn_stats_sql() against vorn_stats() on the same data held as a matrix,
# through an in-memory SQLite database.

# Long format of X (samples in rows), with rows for absent cells left out
# or kept with NULL x alternately, in a shuffled row order.
long_table <- function(X, y, w, ids) {
  long <- data.frame(marker = rep(seq_len(ncol(X)), each = nrow(X)),
                     sample = rep(ids, ncol(X)), x = as.vector(X),
                     y = rep(y, ncol(X)), w = rep(w, ncol(X)))
  gone <- which(is.na(long$x))
  gone <- gone[seq_along(gone) %% 2 == 1]
  if (length(gone) > 0L) long <- long[-gone, ]
  long[sample(nrow(long)), ]
}

test_that("sums, folds, fits and CV from SQL match vorn_stats()", {
  set.seed(61)
  n <- 40; p <- 7
  # a large mean shows that the sums are centred in the database
  X <- matrix(rnorm(n * p, mean = 1e4), n, p)
  X[sample(n * p, 30)] <- NA
  X[, 5] <- NA
  y <- rnorm(n, mean = 500) + 0.8 * ifelse(is.na(X[, 3]), 1e4, X[, 3])
  w <- runif(n, 0.5, 2)
  # negative, large and scattered ids exercise the fold rule's reductions
  ids <- c(-7, 0, 2^31 - 1, 2^31, 5e12, sample(1e6, n - 5))
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  long <- long_table(X, y, w, ids)
  DBI::dbWriteTable(con, "g", long)

  s <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", "w",
                      nfolds = 4, seed = 9)
  fold <- sql_fold(ids, 4, 9)
  r <- vorn_stats(X, y, w, fold = fold)
  expect_s3_class(s, "vorn_stats")
  expect_identical(s$markers, as.character(1:p))
  expect_identical(s$n, r$n)
  expect_null(s$cor)
  expect_identical(s$nsamples, max(as.double(table(long$marker))))
  expect_equal(centred_sums(s$center, s$sums),
               centred_sums(r$center, r$sums), tolerance = 1e-12)
  expect_identical(s$fold.n, r$fold.n)
  for (k in 1:4) {
    expect_equal(centred_sums(s$center, s$fold.sums[, , k]),
                 centred_sums(r$center, r$fold.sums[, , k]),
                 tolerance = 1e-12)
  }

  args <- list(nlambda1 = 15, lambda2 = c(0, 0.2, 1), warn = FALSE)
  fs <- do.call(vorn, c(list(s), args))
  fr <- do.call(vorn, c(list(X, y, w), args))
  expect_equal(fs$beta, fr$beta, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fs$intercept, fr$intercept, tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(fs$excluded, 5L)
  expect_identical(dimnames(fs$beta)[[1]], as.character(1:p))

  cs <- suppressWarnings(do.call(cv.vorn, c(list(s), args)))
  cr <- suppressWarnings(do.call(cv.vorn, c(list(X, y, w, fold = fold),
                                            args)))
  expect_equal(cs$cve, cr$cve, tolerance = 1e-10)
  expect_equal(cs$cvse, cr$cvse, tolerance = 1e-10)
  expect_identical(cs$index.min, cr$index.min)
  expect_null(cs$fold)

  # without weights and folds: unit weights, totals only
  s1 <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y")
  r1 <- vorn_stats(X, y)
  expect_null(s1$fold.sums)
  expect_equal(centred_sums(s1$center, s1$sums),
               centred_sums(r1$center, r1$sums), tolerance = 1e-12)

  # a single marker still gives matrices
  DBI::dbWriteTable(con, "g3", long[long$marker == 3, ])
  s3 <- vorn_stats_sql(con, "g3", "marker", "sample", "x", "y", "w")
  r3 <- vorn_stats(X[, 3, drop = FALSE], y, w)
  expect_equal(centred_sums(s3$center, s3$sums),
               centred_sums(r3$center, r3$sums), tolerance = 1e-12)
})

test_that("folds depend only on the sample ids and the seed", {
  set.seed(62)
  n <- 60
  X <- matrix(rnorm(n * 3), n, 3)
  y <- rnorm(n)
  ids <- sample(1e5, n)
  long <- long_table(X, y, rep(1, n), ids)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "a", long)
  DBI::dbWriteTable(con, "b", long[rev(seq_len(nrow(long))), ])
  get <- function(tab, seed) {
    vorn_stats_sql(con, tab, "marker", "sample", "x", "y", nfolds = 5,
                   seed = seed)
  }
  s <- get("a", 3)
  expect_identical(get("a", 3), s)
  # the row order of the table does not matter
  expect_identical(get("b", 3)$fold.n, s$fold.n)
  # another seed gives another partition, not a relabelling
  f3 <- sql_fold(ids, 5, 3)
  f4 <- sql_fold(ids, 5, 4)
  expect_lt(max(table(f3, f4)), 8)
  expect_false(identical(get("a", 4)$fold.n, s$fold.n))
  expect_identical(s$fold.n[1, ], as.vector(table(factor(f3, 1:5)), "double"))
})

test_that("names of tables and columns are quoted as identifiers", {
  set.seed(63)
  n <- 15
  X <- matrix(rnorm(n * 4), n, 4)
  X[sample(n * 4, 5)] <- NA
  y <- rnorm(n)
  w <- runif(n)
  long <- long_table(X, y, w, 1:n)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "plain", long)
  odd <- c("group", "select", "x value", "y\"q", "w'eight; DROP TABLE plain")
  names(long) <- odd
  DBI::dbWriteTable(con, "my \"odd\" table", long)
  ref <- vorn_stats_sql(con, "plain", "marker", "sample", "x", "y", "w",
                        nfolds = 3)
  got <- vorn_stats_sql(con, "my \"odd\" table", odd[1], odd[2], odd[3],
                        odd[4], odd[5], nfolds = 3)
  expect_identical(got, ref)
  got_id <- vorn_stats_sql(con, DBI::Id(table = "my \"odd\" table"), odd[1],
                           odd[2], odd[3], odd[4], odd[5], nfolds = 3)
  expect_identical(got_id, ref)
  expect_true(DBI::dbExistsTable(con, "plain"))
})

