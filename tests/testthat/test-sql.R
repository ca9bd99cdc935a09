# vorn_stats_sql() against vorn_stats() on the same data held as a matrix,
# on each engine of sql_engines(): SQLite in memory, a PostgreSQL server
# and DuckDB.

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

for (engine in sql_engines()) {
test_that(paste(engine, "- sums, folds, fits and CV from SQL match vorn_stats()"), {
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
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  long <- long_table(X, y, w, ids)
  db$write("g", long)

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
  db$write("g3", long[long$marker == 3, ])
  s3 <- vorn_stats_sql(con, "g3", "marker", "sample", "x", "y", "w")
  r3 <- vorn_stats(X[, 3, drop = FALSE], y, w)
  expect_equal(centred_sums(s3$center, s3$sums),
               centred_sums(r3$center, r3$sums), tolerance = 1e-12)
})
}

for (engine in sql_engines()) {
test_that(paste(engine, "- folds depend only on the sample ids and the seed"), {
  set.seed(62)
  n <- 60
  X <- matrix(rnorm(n * 3), n, 3)
  y <- rnorm(n)
  ids <- sample(1e5, n)
  long <- long_table(X, y, rep(1, n), ids)
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  db$write("a", long)
  db$write("b", long[rev(seq_len(nrow(long))), ])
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
}

for (engine in sql_engines()) {
test_that(paste(engine, "- names of tables and columns are quoted as identifiers"), {
  set.seed(63)
  n <- 15
  X <- matrix(rnorm(n * 4), n, 4)
  X[sample(n * 4, 5)] <- NA
  y <- rnorm(n)
  w <- runif(n)
  long <- long_table(X, y, w, 1:n)
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  db$write("plain", long)
  odd <- c("group", "select", "x value", "y\"q", "w'eight; DROP TABLE plain")
  names(long) <- odd
  db$write("my \"odd\" table", long)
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
}

for (engine in sql_engines()) {
test_that(paste(engine, "- bad arguments and bad tables are refused naming the argument"), {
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
  # text in a column that reads as numbers at first
  DBI::dbExecute(con, paste0(
    "CREATE VIEW txtx AS SELECT marker, sample, ",
    "CASE WHEN x = 5 THEN 'oops' ELSE CAST(x AS VARCHAR(20)) END AS x, y ",
    "FROM good"))
  sql <- function(table = "good", marker = "marker", sample = "sample",
                  x = "x", y = "y", ...) {
    vorn_stats_sql(con, table, marker, sample, x, y, ...)
  }
  cases <- list(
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
    list(quote(sql("nully")), "`y`.*NULL.*marker 1", reads = TRUE),
    list(quote(sql("nullw", weights = "w")), "`weights`.*NULL", reads = TRUE),
    list(quote(sql("negw", weights = "w")), "`weights`.*non-negative.*2",
         reads = TRUE),
    list(quote(sql("dup")), "`sample`.*repeated.*marker 1", reads = TRUE),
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
  # booleans are refused where the engine has them; SQLite stores them as
  # the integers 0 and 1
  if (engine != "sqlite") {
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
