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
test_that(paste(engine, "- sums, folds, fits and CV match vorn_stats()"), {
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

  if (engine == "duckdb") {
    # a Parquet file, read through a view
    pq <- tempfile(fileext = ".parquet")
    on.exit(unlink(pq), add = TRUE)
    DBI::dbExecute(con, sprintf("COPY g TO '%s' (FORMAT PARQUET)", pq))
    DBI::dbExecute(con, sprintf(
      "CREATE VIEW gpq AS SELECT * FROM read_parquet('%s')", pq))
    expect_equal(vorn_stats_sql(con, "gpq", "marker", "sample", "x", "y",
                                "w", nfolds = 4, seed = 9), s,
                 tolerance = 1e-14)
  }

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
  # the remainder is taken with what the engine does exactly
  expect_identical(VORN:::remainder_operator(con),
                   c(sqlite = "%", postgres = "MOD", duckdb = "MOD",
                     clickhouse = "%")[[engine]])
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
test_that(paste(engine, "- names of tables and columns are quoted"), {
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
test_that(paste(engine, "- markers in genome order, named alike everywhere"), {
  set.seed(64)
  # rs ids that do not sort by position, chromosomes whose text order is
  # not their natural order; `expected` is the genome order
  markers <- c("rs900", "rs12", "rs5", "rs77", "rs3000", "rs41", "rs6", "rs8")
  chr <- c("10", "1", "X", "2", "1", "10", "X", "2")
  pos <- c(5, 300, 1e6, 20, 100, 2, 50, 7)
  expected <- c("rs3000", "rs12", "rs8", "rs77", "rs41", "rs900", "rs6", "rs5")
  o <- match(expected, markers)
  n <- 40
  p <- length(markers)
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, expected))
  y <- drop(X %*% c(1, 1, 0, 0, -1, -1, 0.5, 0.5)) + rnorm(n)
  long <- data.frame(marker = rep(expected, each = n), sample = rep(1:n, p),
                     x = as.vector(X), y = rep(y, p),
                     chr = rep(chr[o], each = n), pos = rep(pos[o], each = n))
  long <- long[sample(nrow(long)), ]
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  db$write("g", long)

  s <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", chr = "chr",
                      pos = "pos")
  expect_identical(s$markers, expected)
  expect_identical(s$chr, chr[o])
  expect_identical(s$pos, pos[o])
  # vorn() and cv.vorn() take chr and pos from the summaries
  args <- list(nlambda1 = 10, lambda2 = c(0, 1), warn = FALSE)
  fs <- do.call(vorn, c(list(s), args))
  fr <- do.call(vorn, c(list(X, y, chr = chr[o], pos = pos[o]), args))
  expect_identical(fs$chr, chr[o])
  expect_identical(fs$pos, pos[o])
  expect_identical(fs$smooth.weights == 0, chr[o][-1] != chr[o][-p])
  expect_equal(fs$beta, fr$beta, tolerance = 1e-10)
  sf <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", chr = "chr",
                       pos = "pos", nfolds = 3)
  cs <- suppressWarnings(do.call(cv.vorn, c(list(sf), args)))
  expect_identical(cs$fit$chr, chr[o])
  expect_identical(cs$fit$smooth.weights, fs$smooth.weights)

  # without chr and pos, text ids come in natural order, not in the
  # engine's collation; numeric ids as numbers, named by their digits
  ids <- list(text = c("b10", "B2", "a", "b9", "a01", "a1"),
              int = c(100000L, 2L, 30L, 7L, -4L, 0L),
              dbl = c(1e5, 2, 30, 7, -4, 0.25))
  sorted <- list(text = c("B2", "a", "a01", "a1", "b9", "b10"),
                 int = c("-4", "0", "2", "7", "30", "100000"),
                 dbl = c("-4", "0.25", "2", "7", "30", "100000"))
  for (kind in names(ids)) {
    tab <- paste0("ids_", kind)
    db$write(tab, data.frame(marker = rep(ids[[kind]], each = 3),
                             sample = rep(1:3, 6), x = rnorm(18),
                             y = rep(1:3, 6)))
    got <- vorn_stats_sql(con, tab, "marker", "sample", "x", "y")$markers
    expect_identical(got, sorted[[kind]], label = kind)
  }
  if (engine == "postgres") {
    # the same text ids under an ICU collation, which sorts case-blind
    DBI::dbExecute(con, paste0("ALTER TABLE ids_text ALTER COLUMN marker ",
                               "TYPE text COLLATE \"und-x-icu\""))
    icu <- DBI::dbGetQuery(con, paste("SELECT DISTINCT marker FROM ids_text",
                                      "ORDER BY marker"))
    expect_false(identical(icu$marker, sorted$text))
    got <- vorn_stats_sql(con, "ids_text", "marker", "sample", "x", "y")
    expect_identical(got$markers, sorted$text)
    # BIGINT ids under each of RPostgres's settings for them
    DBI::dbExecute(con, paste0("CREATE TABLE ids_big AS SELECT CAST(marker ",
                               "AS BIGINT) AS marker, CAST(sample AS BIGINT) ",
                               "AS sample, x, y FROM ids_int"))
    ref <- vorn_stats_sql(con, "ids_int", "marker", "sample", "x", "y",
                          nfolds = 2)
    for (bigint in c("integer64", "numeric", "character", "integer")) {
      con_b <- db$connect(bigint = bigint)
      got <- vorn_stats_sql(con_b, "ids_big", "marker", "sample", "x", "y",
                            nfolds = 2)
      DBI::dbDisconnect(con_b)
      expect_identical(got, ref, label = bigint)
    }
  }
})
}

if ("sqlite" %in% sql_engines()) {
test_that("sqlite - columns without declared type are judged by their values", {
  set.seed(65)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  long <- data.frame(marker = rep(1:2, each = 5), sample = rep(1:5, 2),
                     x = rnorm(10), y = rep(rnorm(5), 2))
  DBI::dbWriteTable(con, "typed", long)
  # a table without declared types, as CREATE TABLE AS or a view gives
  DBI::dbExecute(con, "CREATE TABLE bare (marker, sample, x, y)")
  DBI::dbExecute(con, "INSERT INTO bare SELECT * FROM typed")
  expect_true(is.logical(DBI::dbGetQuery(con,
                                         "SELECT x FROM bare WHERE 1 = 0")$x))
  expect_identical(vorn_stats_sql(con, "bare", "marker", "sample", "x", "y",
                                  nfolds = 2),
                   vorn_stats_sql(con, "typed", "marker", "sample", "x", "y",
                                  nfolds = 2))
  # a text value among numbers, which SQLite would cast to 0
  DBI::dbExecute(con, "CREATE TABLE oops (marker, sample, x, y)")
  DBI::dbExecute(con, paste("INSERT INTO oops VALUES (1, 1, 1, 0),",
                            "(1, 2, 2, 1), (1, 3, 4, 0), (1, 4, 'oops', 1)"))
  expect_refusals(list(
    list(quote(vorn_stats_sql(con, "oops", "marker", "sample", "x", "y")),
         "`x`.*numeric.*not numbers.*marker 1", reads = TRUE)))
})

}

if ("postgres" %in% sql_engines()) {
test_that(paste("postgres - column grants, other drivers, lost connections,",
                "remainders and parallel plans"), {
  set.seed(66)
  db <- sql_db("postgres")
  on.exit(db$close())
  con <- db$con
  n <- 50
  p <- 4
  X <- matrix(rnorm(n * p, mean = 3), n, p)
  long <- long_table(X, rnorm(n), runif(n), sample(1e6, n))
  long$secret <- "no"
  db$write("g", long)
  ref <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", "w",
                        nfolds = 3)

  # a role that may read just the five columns used
  reader <- Sys.getenv("VORN_PG_READER")
  DBI::dbExecute(con, paste0("GRANT SELECT (marker, sample, x, y, w) ON g TO ",
                             reader))
  con_r <- db$connect(user = reader)
  expect_error(DBI::dbGetQuery(con_r, "SELECT * FROM g"), "permission denied")
  expect_identical(vorn_stats_sql(con_r, "g", "marker", "sample", "x", "y",
                                  "w", nfolds = 3), ref)
  expect_refusals(list(
    list(quote(vorn_stats_sql(con_r, "g", "marker", "sample", "x", "y",
                              chr = "secret")),
         "`chr` must name a column of `table` that `con` can read.*secret")))
  DBI::dbDisconnect(con_r)

  # RPostgreSQL, the older driver
  con_old <- db$connect(driver = RPostgreSQL::PostgreSQL())
  got <- vorn_stats_sql(con_old, "g", "marker", "sample", "x", "y", "w",
                        nfolds = 3)
  DBI::dbDisconnect(con_old)
  expect_identical(got, ref)

  # a connection whose server process has gone
  con_lost <- db$connect()
  pid <- DBI::dbGetQuery(con_lost, "SELECT pg_backend_pid() AS pid")$pid
  DBI::dbGetQuery(con, sprintf("SELECT pg_terminate_backend(%d)",
                               as.integer(pid)))
  Sys.sleep(0.2)
  expect_refusals(list(
    list(quote(vorn_stats_sql(con_lost, "g", "marker", "sample", "x", "y")),
         "`con` had lost its connection", class = "vorn_error_database")))
  try(DBI::dbDisconnect(con_lost), silent = TRUE)

  # a MOD() that computes in doubles (placed before the built-in one) is
  # found out by the probe, which then takes %
  expect_identical(VORN:::remainder_operator(con), "MOD")
  DBI::dbExecute(con, paste0(
    "CREATE FUNCTION mod(a bigint, b bigint) RETURNS bigint AS ",
    "'SELECT CAST(CAST(a AS float8) - CAST(b AS float8) * ",
    "floor(CAST(a AS float8) / CAST(b AS float8)) AS bigint)' ",
    "LANGUAGE SQL IMMUTABLE"))
  DBI::dbExecute(con, sprintf("SET search_path TO %s, pg_catalog",
                              db$schema))
  expect_false(identical(as.character(DBI::dbGetQuery(con, paste0(
    "SELECT MOD(CAST(4611686018427387902 AS BIGINT), ",
    "CAST(2147483647 AS BIGINT)) AS r"))$r), "2147483646"))
  expect_identical(VORN:::remainder_operator(con), "%")
  expect_identical(vorn_stats_sql(con, "g", "marker", "sample", "x", "y", "w",
                                  nfolds = 3), ref)
  DBI::dbExecute(con, sprintf("SET search_path TO %s", db$schema))

  # parallel plans: the centres do not depend on how the rows are split
  # among the workers (averages of x near 1e3 differed by up to 5e-12
  # between runs at this size)
  nb <- 40000
  big <- long_table(matrix(rnorm(nb * 5, mean = 1e3), nb, 5), rnorm(nb),
                    rep(1, nb), seq_len(nb))
  db$write("big", big)
  for (setting in c("parallel_setup_cost = 0", "parallel_tuple_cost = 0",
                    "min_parallel_table_scan_size = 0",
                    "max_parallel_workers_per_gather = 4",
                    "force_parallel_mode = on")) {
    DBI::dbExecute(con, paste("SET", setting))
  }
  cols <- c(marker = "marker", sample = "sample", x = "x", y = "y")
  plan <- DBI::dbGetQuery(con, paste("EXPLAIN", VORN:::sums_query(
    con, "big", cols, VORN:::sql_plan(con, "big", cols, NULL))))
  expect_true(any(grepl("Parallel Seq Scan", plan[[1]])))
  runs <- lapply(1:3, function(i) {
    vorn_stats_sql(con, "big", "marker", "sample", "x", "y")
  })
  for (r in runs[-1]) {
    expect_identical(r$center, runs[[1]]$center)
    expect_equal(r$sums, runs[[1]]$sums, tolerance = 1e-13)
  }
})
}

for (engine in sql_engines()) {
test_that(paste(engine, "- a table of phenotypes, marker subsets, statements shown"), {
  set.seed(65)
  n <- 30; p <- 6
  X <- matrix(rnorm(n * p, mean = 1e3), n, p)
  X[sample(n * p, 12)] <- NA
  y <- rnorm(n, mean = 50) + ifelse(is.na(X[, 2]), 0, X[, 2]) / 100
  w <- runif(n, 0.5, 2)
  ids <- sample(1e5, n)
  long <- long_table(X, y, w, ids)
  long$chr <- c(1, 1, 1, 2, 2, 2)[long$marker]
  long$pos <- (long$marker %% 3 + 1) * 10
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  db$write("g", long)
  db$write("gx", long[, c("marker", "sample", "x", "chr", "pos")])
  pheno <- data.frame(sample = ids, y = y, w = w)
  db$write("ph", pheno)
  full <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", "w",
                         nfolds = 3, seed = 2)
  ph <- vorn_stats_sql(con, "gx", "marker", "sample", "x", "y", "w",
                       nfolds = 3, seed = 2, phenotypes = "ph")
  expect_identical(ph$markers, full$markers)
  expect_identical(ph$fold.n, full$fold.n)
  expect_equal(ph$center, full$center, tolerance = 1e-14)
  expect_equal(centred_sums(ph$center, ph$fold.sums[, , 2]),
               centred_sums(full$center, full$fold.sums[, , 2]),
               tolerance = 1e-12)
  r <- vorn_stats(X, y, w, fold = sql_fold(ids, 3, 2))
  expect_equal(centred_sums(ph$center, ph$sums),
               centred_sums(r$center, r$sums), tolerance = 1e-12)

  # subsets by id and by chromosome range, as values, never as SQL
  by_id <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", "w",
                          markers = c(5, 2))
  r25 <- vorn_stats(X[, c(2, 5)], y, w)
  expect_identical(by_id$markers, c("2", "5"))
  expect_equal(centred_sums(by_id$center, by_id$sums),
               centred_sums(r25$center, r25$sums), tolerance = 1e-12)
  region <- data.frame(chr = c(2, 1), start = c(20, NA), end = c(30, 10))
  by_range <- vorn_stats_sql(con, "gx", "marker", "sample", "x", "y", "w",
                             chr = "chr", pos = "pos", phenotypes = "ph",
                             region = region)
  # chromosome 1 up to 10: marker 3; chromosome 2 from 20 to 30: 4 and 5
  expect_identical(by_range$markers, c("3", "4", "5"))
  expect_equal(centred_sums(by_range$center, by_range$sums),
               centred_sums(full$center, full$sums)[3:5, ],
               tolerance = 1e-12)
  db$write("gt", transform(long, marker = paste0("rs", marker)))
  evil <- c("rs1", "rs2') OR 1 = 1 --", "rs3\" OR \"1\" = \"1")
  got <- vorn_stats_sql(con, "gt", "marker", "sample", "x", "y",
                        markers = evil)
  expect_identical(got$markers, "rs1")

  # the statements, without running them
  sql <- vorn_stats_sql(con, "gx", "marker", "sample", "x", "y", "w",
                        nfolds = 3, phenotypes = "ph", markers = 1:2,
                        dry.run = TRUE)
  expect_named(sql, c("sums", "samples"))
  expect_match(sql[["sums"]], "GROUP BY")
  expect_match(sql[["sums"]], "IN \\(1, 2\\)")
  # without phenotypes the aggregation reads the table itself, joined to
  # the centres only; with them too where a SELECT may hold two JOINs
  dialect <- VORN:::sql_dialect(con)
  expect_identical(dialect$nested, engine != "clickhouse")
  expect_identical(dialect$cast == dialect$dbl, engine != "clickhouse")
  g <- as.character(DBI::dbQuoteIdentifier(con, "g"))
  direct <- paste0("FROM ", g, " (GLOBAL )?LEFT JOIN \\(SELECT [^ ]+ AS ",
                   "vorn_m,")
  plain <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y",
                          dry.run = TRUE)
  expect_match(plain[["sums"]], paste0("COUNT.* ", direct))
  expect_length(gregexpr("JOIN", plain[["sums"]])[[1]], 1L)
  if (dialect$nested) {
    gx <- as.character(DBI::dbQuoteIdentifier(con, "gx"))
    expect_match(sql[["sums"]], paste0("COUNT.* FROM ", gx, " LEFT JOIN ",
                                       "\\(SELECT [^ ]+ AS vorn_ps"))
  }
  expect_true(DBI::dbExistsTable(con, "g"))
})
}

for (engine in sql_engines()) {
test_that(paste(engine, "- refusals: x NULL everywhere, empty folds, SQL as a table"), {
  db <- sql_db(engine)
  on.exit(db$close())
  con <- db$con
  four <- data.frame(marker = rep(1:2, each = 4), sample = rep(1:4, 2),
                     x = c(1, 2, 3, 5, 2, 1, 4, 3), y = rep(c(1, 0, 2, 1), 2))
  db$write("four", four)
  db$write("nullx", transform(four, x = NA_real_))
  db$write("ph2", data.frame(sample = c(1:4, 2L), y = c(1, 0, 2, 1, 0)))
  # a sample without a row, or without y, and no rows at all
  db$write("ph3", data.frame(sample = 1:3, y = c(1, 0, 2)))
  db$write("ph4", data.frame(sample = 1:4, y = c(1, NA, 2, 1)))
  db$write("ph0", data.frame(sample = integer(), y = numeric()))
  sql <- function(table = "four", ...) {
    vorn_stats_sql(con, table, "marker", "sample", "x", "y", ...)
  }
  expect_refusals(list(
    list(quote(sql("nullx")), "`x`.*NULL on all of its 8 rows",
         reads = TRUE),
    list(quote(sql(nfolds = 10)), "`nfolds` \\(10\\).*no fold empty",
         reads = TRUE),
    list(quote(sql(DBI::SQL("four"))), "`table`.*DBI::SQL"),
    list(quote(sql(DBI::SQL("(SELECT * FROM four) AS t"))),
         "`table`.*DBI::SQL"),
    list(quote(sql(phenotypes = DBI::SQL("ph2"))), "`phenotypes`.*DBI::SQL"),
    list(quote(sql(phenotypes = "absent")), "`phenotypes`.*absent"),
    list(quote(sql(phenotypes = "ph2")), "one row per",
         reads = TRUE),
    list(quote(sql(phenotypes = "ph3")),
         "`y` must not be NULL.*needs a row in `phenotypes`", reads = TRUE),
    list(quote(sql(phenotypes = "ph4")), "`y` must not be NULL",
         reads = TRUE),
    list(quote(sql(phenotypes = "ph0")), "`y` must not be NULL",
         reads = TRUE),
    list(quote(sql(markers = c(1, NA))), "`markers`"),
    list(quote(sql(markers = "a")), "`markers`.*numbers"),
    list(quote(sql(markers = 7)), "`table`.*markers asked for",
         reads = TRUE),
    list(quote(sql(region = data.frame(chr = 1))), "`region`.*`chr`"),
    list(quote(sql(dry.run = NA)), "`dry.run`")
  ))
})
}

if ("clickhouse" %in% sql_engines()) {
test_that("clickhouse - each shard returns partial sums, one centre per marker", {
  set.seed(66)
  n <- 400; p <- 25
  X <- matrix(rbinom(n * p, 2, 0.3), n, p)
  y <- rnorm(n, mean = 1e3) + X[, 4]
  ids <- seq_len(n)
  db <- sql_db("clickhouse")
  on.exit(db$close())
  con <- db$con
  db$write("g", long_table(X, y, rep(1, n), ids))
  s <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", nfolds = 5)
  r <- vorn_stats(X, y, fold = sql_fold(ids, 5, 1))
  expect_equal(centred_sums(s$center, s$sums),
               centred_sums(r$center, r$sums), tolerance = 1e-12)
  for (k in 1:5) {
    expect_equal(centred_sums(s$center, s$fold.sums[, , k]),
                 centred_sums(r$center, r$fold.sums[, , k]),
                 tolerance = 1e-12)
  }
  # each shard ran two parts of the statement on its own rows, the centres
  # and the sums, and returned a row per marker (and fold) from each, not
  # its rows
  expect_partial_sums <- function(table) {
    for (i in 1:2) {
      shard <- db$shards[[i]]
      local <- as.double(DBI::dbGetQuery(shard, paste0(
        "SELECT count() AS n FROM ", db$dbname, ".", table, "_local"))$n)
      # the log is written once a second
      for (try in 1:50) {
        log <- DBI::dbGetQuery(shard, paste0(
          "SELECT read_rows, result_rows FROM system.query_log ",
          "WHERE type = 2 AND is_initial_query = 0 ",
          "AND position(query, 'vorn_cx') > 0 ",
          "AND position(query, '", db$dbname, ".", table, "_local') > 0"))
        if (nrow(log) >= 2L) break
        Sys.sleep(0.2)
      }
      expect_identical(nrow(log), 2L)
      expect_gt(local, 1000)
      # (the sums read the centres too, sent to the shard as a table)
      expect_true(all(as.double(log$read_rows) >= local))
      expect_identical(sort(as.double(log$result_rows)), c(p, p * 5))
    }
  }
  expect_partial_sums("g")

  # y and weights from a table of phenotypes, stored apart from the
  # genotypes (its rows sharded by y, theirs by sample): every shard looks
  # up every sample, and still returns partial sums (the shards' log keeps
  # the first 100000 characters of a statement, which hold the table's
  # name while the arrays of the 400 samples are short)
  w <- runif(n, 0.5, 2)
  long <- long_table(X, y, w, ids)
  db$write("gx", long[, c("marker", "sample", "x")])
  db$write("ph", data.frame(sample = ids, y = y, w = w), shard = "y")
  ph <- vorn_stats_sql(con, "gx", "marker", "sample", "x", "y", "w",
                       nfolds = 5, phenotypes = "ph")
  expect_identical(ph$center, s$center)
  s <- ph
  r <- vorn_stats(X, y, w, fold = sql_fold(ids, 5, 1))
  for (k in 1:5) {
    expect_equal(centred_sums(s$center, s$fold.sums[, , k]),
                 centred_sums(r$center, r$fold.sums[, , k]),
                 tolerance = 1e-12)
  }
  expect_true(VORN:::sql_dialect(con)$lookup)
  expect_partial_sums("gx")
  # a user who may not change settings gets the derived table instead
  # (its rows travel to the server asked), with the same sums
  ro <- db$connect()
  DBI::dbExecute(ro, "SET readonly = 1")
  expect_false(VORN:::sql_dialect(ro)$lookup)
  derived <- vorn_stats_sql(ro, "gx", "marker", "sample", "x", "y", "w",
                            nfolds = 5, phenotypes = "ph")
  DBI::dbDisconnect(ro)
  expect_identical(derived$center, ph$center)
  expect_equal(derived$fold.sums, ph$fold.sums, tolerance = 1e-12)

  # centres computed by each shard from its own samples are caught
  plan <- VORN:::sql_plan(con, "g", c(marker = "marker", sample = "sample",
                                      x = "x", y = "y"), NULL)
  plan$join <- "LEFT JOIN"
  plan$duplicates <- TRUE
  cols <- c(marker = "marker", sample = "sample", x = "x", y = "y")
  stmt <- paste(VORN:::sums_query(con, "g", cols, plan),
                "SETTINGS distributed_product_mode = 'local'")
  res <- DBI::dbGetQuery(con, stmt)
  expect_error(VORN:::collect_sql_sums(res, cols, plan,
                                       data.frame(s = numeric())),
               class = "vorn_error", regexp = "more than one centre")
})
}

for (engine in sql_engines()) {
test_that(paste(engine, "- rare variants: CV from SQL sums matches refits"), {
  d <- rare_fixture(2, n = 240)
  ids <- seq_len(nrow(d$X)) * 7
  db <- sql_db(engine)
  on.exit(db$close())
  db$write("g", long_table(d$X, d$y, rep(1, nrow(d$X)), ids))
  s <- vorn_stats_sql(db$con, "g", "marker", "sample", "x", "y",
                      nfolds = 3, seed = 4)
  fold <- sql_fold(ids, 3, 4)
  expect_identical(s$fold.range, vorn_stats(d$X, d$y, fold = fold)$fold.range)
  cv <- cv.vorn(s, nlambda1 = 8, lambda2 = c(0, 0.5, 4), warn = FALSE)
  expect_lt(max_rel_diff(cv$cve, refit_cve(d$X, d$y, fold, cv)), 1e-8)
})
}
