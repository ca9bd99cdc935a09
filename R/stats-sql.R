#' Per-marker sufficient statistics computed in a database
#'
#' Computes the sums of [vorn_stats()] inside a database, from a table in
#' long format, so that data too large for memory never leave it: one
#' `GROUP BY` statement returns a row per marker (and per fold), and
#' [vorn()] and [cv.vorn()] fit from the result. It is tested on SQLite,
#' PostgreSQL (a server, through \pkg{RPostgres} or \pkg{RPostgreSQL}) and
#' DuckDB; the statement keeps to SQL that Spark SQL, BigQuery, Trino and
#' Snowflake document (see Portability).
#'
#' For tables or Parquet files too large for memory on one machine, DuckDB
#' is the embedded choice: it reads them in parallel without a server, e.g.
#' `vorn_stats_sql(DBI::dbConnect(duckdb::duckdb()), "g", ...)` after
#' `CREATE VIEW g AS SELECT * FROM read_parquet('calls/*.parquet')`.
#'
#' The sums are one statement, which \pkg{DBI} cannot follow while it
#' runs, so this function shows no progress bar.
#'
#' @section The table:
#' `table` holds one row per marker and sample, with the marker in column
#' `marker`, the sample's id in `sample`, the covariate in `x`, and the
#' sample's response `y` and weight `weights` repeated on each of its rows
#' (a sample whose `y` or `weights` differ between rows is refused, naming
#' it). A row whose `x` is `NULL` means the sample is absent from that
#' marker; `y` (and `weights`) must not be `NULL` where `x` is present. A
#' marker with the same sample on two rows is refused (see
#' `check.duplicates`). A marker whose `x` is `NULL` on every row has no
#' samples and is excluded from fits (a table whose `x` is `NULL` on every
#' row is refused). With `phenotypes`, `y` and `weights` come from that
#' table instead, one row per sample. `markers` and `region` restrict the
#' sums to some markers. `x`, `y`, `weights` and `pos` must be
#' numbers: text (also text that SQLite keeps in a column without a
#' declared type, which it would cast to 0) and booleans are refused.
#'
#' @section Order of the markers:
#' The smoothing penalty acts between neighbours, so the order matters.
#' Markers are ordered in R, never by the database's collation, by
#' chromosome (`chr`), then position (`pos`), then id (`marker`); without
#' `chr` all markers are on one chromosome, without `pos` the ids order
#' them within a chromosome. Numbers (positions, and ids or chromosomes in
#' numeric columns) go in numeric order. Text goes in natural order: byte
#' by byte as in the C locale, except that each run of digits counts as the
#' number it spells, so "1" < "2" < "10" < "X" < "Y" and "chr2" < "chr10";
#' labels that tie this way (as "01" and "1") go in byte order. Each marker
#' must have one `chr` and one `pos` on all its rows, and two markers of a
#' chromosome must not share a position. The result carries `chr` and
#' `pos`, which [vorn()] and [cv.vorn()] use when not given them, so that
#' the smoothing stops at chromosome boundaries.
#'
#' Marker ids (and chromosomes) come back as text in one form whatever the
#' engine and driver: whole numbers as their digits ("100000", never
#' "1e+05"), other numbers in the fewest significant digits (15 to 17) that
#' give the value back, text as it is.
#'
#' @section Precision:
#' Raw sums of squares lose precision to cancellation when the data have a
#' large mean. The statement therefore sums x and y about a per-marker
#' centre, the midpoint of the smallest and largest x (and of y over the
#' rows with x), computed in a subquery of the same statement and returned
#' in `center`. Unlike an average, a midpoint does not depend on the order
#' in which a parallel plan visits the rows, so the centres are the same
#' on every run; the sums themselves may differ in the last bits between
#' runs of a parallel plan. The values are cast to the backend's double
#' type (as `DBI::dbDataType()` names it) before any arithmetic, so
#' integer columns neither overflow nor divide as integers.
#'
#' @section Folds:
#' With `nfolds`, samples are assigned to folds inside the database from
#' their id, so every marker's rows of a sample fall in the same fold and
#' the assignment is the same on every backend and every run with the same
#' `seed`. `sample` must then hold whole numbers (an integer id) between
#' \eqn{-9.2 \cdot 10^{18}}{-9.2e18} and \eqn{9.2 \cdot 10^{18}}{9.2e18}:
#' a text column is refused, and so is any value that is not whole or out
#' of that range. With \eqn{M = 2^{31} - 1}{M = 2^31 - 1}, sample \eqn{s}
#' goes to fold
#' \deqn{((s \bmod M) A + C) \bmod M \bmod K + 1}{
#'   ((s mod M) A + C) mod M mod K + 1}
#' with \eqn{K} = `nfolds`, where \eqn{A} and \eqn{C} are the third and
#' fourth values of the generator
#' \eqn{u_{i+1} = 48271 u_i \bmod M}{u[i+1] = 48271 u[i] mod M} started at
#' \eqn{u_0 = (seed \bmod (M - 1)) + 1}{u[0] = (seed mod (M - 1)) + 1};
#' \eqn{s \bmod M}{s mod M} is taken in \eqn{[0, M)} also for negative ids. All
#' intermediate values stay below \eqn{2^{63}}{2^63}. The remainders use
#' `MOD()` where the database gives exact `BIGINT` remainders with it, else
#' `%`, chosen by a probe that computes one remainder that double
#' precision would get wrong (SQLite has only `%`; BigQuery only `MOD()`).
#' The result has `fold` `NULL`; `fold.levels` are the fold numbers 1 to
#' `nfolds` as character. A fold left without samples is refused (use
#' fewer folds, or another `seed`).
#'
#' @section What is read:
#' Before the statement, zero-row probes read the types of the columns
#' used, and only those, so a role granted `SELECT` on just these columns
#' may run the call. Where the declared type does not settle what a column
#' holds (a column without declared type in SQLite, or a number that the
#' driver returns as text, as \pkg{RPostgres} does for `BIGINT` with
#' `bigint = "character"`), the first non-`NULL` value decides. Two
#' statements follow (`dry.run = TRUE` shows them): the sums, which read
#' the table twice (for the centres, and for the sums about them), and the
#' check of the samples, which reads it once more (each sample's smallest
#' and largest `y` and weight, returning at most 10 samples whose values
#' differ) or, with `phenotypes`, counts that table's rows.
#'
#' `COUNT(DISTINCT sample)` per marker, the duplicate check, is the one
#' aggregate that a database cannot compute in one pass of partial sums:
#' PostgreSQL sorts the whole table for it, on one core. On 10^7 rows
#' (`bench/sql.R`) it doubled the time on PostgreSQL (13.5 s against 6.8
#' s), took DuckDB from 0.7 s to 1.1 s and made no clear difference on
#' SQLite (about 45 s either way); checking the pairs with a
#' `GROUP BY marker, sample` instead was slower still on PostgreSQL.
#' `check.duplicates = FALSE` leaves it out, for tables known to have one
#' row per marker and sample (a primary key, or how they were written);
#' a repeated sample is then summed twice.
#'
#' A failure of the connection itself is reported as such, also when the
#' driver has reconnected by the time of the next call.
#'
#' @section Portability:
#' The statement uses these constructs, checked against the SQL references
#' that Spark SQL, BigQuery (GoogleSQL), Trino and Snowflake publish; they
#' have not been run on those services, which the package's tests cannot
#' reach:
#' * identifiers quoted by the driver (`DBI::dbQuoteIdentifier()`:
#'   backticks in Spark SQL and BigQuery, double quotes in Trino and
#'   Snowflake);
#' * `CAST(... AS <double>)` with the type that the driver's
#'   `DBI::dbDataType()` names (`DOUBLE` in Spark SQL and Trino, `FLOAT64`
#'   in BigQuery, `FLOAT` or `DOUBLE` in Snowflake; all are double
#'   precision) and `CAST(... AS BIGINT)`:
#'   `BIGINT` is a type in Spark SQL and Trino and an alias of `INT64` in
#'   BigQuery and of `NUMBER(38, 0)` in Snowflake (MySQL has no `BIGINT`
#'   cast, only `SIGNED`, and is not supported);
#' * `MOD(a, b)`: in all four (`%` too, except in BigQuery);
#' * `CASE WHEN ... THEN ... [ELSE ...] END`, `IS NULL`, comparisons between
#'   a double and an integer or decimal column, literals such as `9.2e18`,
#'   `/ 2` on doubles: in all four;
#' * `COUNT(*)`, `COUNT(expr)`, `COUNT(DISTINCT expr)`, `SUM`, `MIN`, `MAX`
#'   (also of text), `GROUP BY` on columns of derived tables: in all four;
#'   BigQuery cannot group by `FLOAT64`, so there `marker` (and `sample`)
#'   must be integer or text columns;
#' * derived tables in `FROM` with aliases, `LEFT JOIN ... ON` an equality
#'   of unqualified names, `GROUP BY` of an expression, `HAVING`: in all
#'   four;
#' * the probes: `SELECT 1 AS one` without `FROM`, `WHERE 1 = 0`,
#'   `LIMIT 1`, `col + 0`: in all four. Spark SQL outside ANSI mode and
#'   Snowflake cast text in arithmetic, so there a text column whose first
#'   value reads as a number passes the probes; its other values are then
#'   checked in the statement (Spark SQL casts text that is not a number to
#'   `NULL`, which the check refuses; Snowflake raises an error).
#'
#' All intermediate integers stay below \eqn{2^{63}}{2^63}, where BigQuery
#' and Trino would raise an overflow error. Result columns are matched
#' without regard to case (Snowflake returns unquoted aliases in upper
#' case). No `ORDER BY`: the rows are ordered in R.
#'
#' @param con A \pkg{DBI} connection.
#' @param table The table's name, a single string (quoted as an identifier,
#'   so any name works) or a `DBI::Id()` for a table in a schema; a view
#'   works too. `DBI::SQL()` is refused: `table` is never sent as SQL.
#' @param marker,sample,x,y Names of the columns holding the marker, the
#'   sample id, the covariate and the response; single strings, quoted as
#'   identifiers.
#' @param weights Name of the column of non-negative observation weights;
#'   `NULL` (default) gives every sample weight 1.
#' @param chr,pos Names of the columns holding each marker's chromosome
#'   (any type) and its numeric position; `NULL` (default) for none. See
#'   Order of the markers.
#' @param nfolds Number of folds for [cv.vorn()], a whole number
#'   \eqn{\ge 2}{>= 2}; `NULL` (default) computes the totals only.
#' @param seed Whole number that selects the fold assignment (default 1);
#'   used only with `nfolds`.
#' @param check.duplicates `TRUE` (default) refuses a marker with the same
#'   sample on two rows; `FALSE` leaves the check out of the statement (see
#'   What is read).
#' @param phenotypes `NULL` (default), or a table (a name or a `DBI::Id()`)
#'   with one row per sample holding the columns named by `sample`, `y` and
#'   `weights`: y and the weights are then read from it, joined to the
#'   genotype rows by `sample`, and `table` needs only `marker`, `sample`,
#'   `x` (and `chr`, `pos`). A sample of `table` without a row in it is
#'   refused. On ClickHouse the two `sample` columns must have one type.
#' @param markers `NULL` (default, all markers) or a vector of marker ids to
#'   sum; sent as literals quoted by the driver, never as SQL.
#' @param region `NULL` (default) or a data frame of chromosome ranges, one
#'   per row: `chr`, and optionally `start` and `end` (positions, inclusive;
#'   `NA` for open), which need `chr` and `pos`. With `markers`, a marker
#'   must be in both.
#' @param dry.run `TRUE` returns the statements, a character vector with
#'   elements `sums` and `samples`, without running them (the zero-row
#'   probes that choose the dialect still run); `FALSE` (default) runs them.
#' @section Distributed engines:
#' The sums are one aggregation directly over `table`, joined to small
#' tables of per-marker centres and (with `phenotypes`) per-sample values,
#' so an engine that splits the table computes partial sums where the rows
#' are. Zero-row probes choose the dialect: the cast of a NULL (ClickHouse
#' needs `Nullable(Float64)`), whether a SELECT may hold two JOINs, and
#' `GLOBAL` joins where the engine has them, so that the centres are
#' computed once over the whole table and sent to every shard. Where a
#' SELECT holds one JOIN only (ClickHouse 18.16), that JOIN is the
#' centres', and with `phenotypes` each row's `y` and weight are looked up
#' by `sample` in constant arrays: a scalar subquery gathers the table into
#' sorted arrays, ClickHouse writes their values into the statement that
#' each shard receives, and `transform()` finds the row's sample there (in
#' an `ARRAY JOIN` of one element, so that the sums read it as a column).
#' Each shard then returns partial sums wherever the rows of `phenotypes`
#' are stored, on whichever shard or server. The arrays take about 40
#' bytes per sample and value in each shard's statement, past ClickHouse's
#' default `max_query_size` (256 KiB) from about 5000 samples, so the
#' statement raises that limit for itself: the user must be allowed to
#' change settings (not `readonly = 1`). Where a probe finds that it may
#' not, the genotypes are joined to the phenotypes in a derived table
#' first, over which the aggregation then runs on the server asked (rows
#' travel). The subquery runs once per reference and once more (3 times,
#' 5 with `weights`) and each shard parses the arrays: a cost that grows
#' with the samples, not the rows. On 10^7 rows (2000 markers x 5000 samples, two
#' shards on loopback, `bench/sql-phenotypes.R`) the lookup took 0.83 of
#' the derived table's time (1.71 s against 2.06 s) and 1.16 times that of
#' `y` stored on the rows; the shards returned 1.4 \eqn{\cdot 10^4}{e4}
#' rows each instead of 5 \eqn{\cdot 10^6}{e6}. Every marker must come back
#' with one centre: ClickHouse's `distributed_product_mode = 'local'`
#' would have each shard centre about its own rows, which is refused.
#' Aliases of the statement start with `vorn_`; a column of `table` must
#' not be named so. Tested on two ClickHouse 18.16 shards behind a
#' `Distributed` table through \pkg{RClickhouse}.
#' @return An object of class `"vorn_stats"` as described in
#'   [vorn_stats()], markers in the order above, with `center` the
#'   per-marker midpoints above, `cor` `NULL` (so `smooth.weights = "cor"`
#'   is not available), `nsamples` the number of rows of the marker listing
#'   the most, and `chr` (character) and `pos` (double) per marker when
#'   those columns are given, else `NULL`.
#' @seealso [vorn_stats()], [as_vorn_stats()].
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   data(vorn_example)
#'   d <- vorn_example
#'   j <- which(d$chr != "1")
#'   # long format: one row per marker and sample, NULL where the call is
#'   # missing
#'   long <- data.frame(marker = rep(colnames(d$X)[j], each = nrow(d$X)),
#'                      chr = rep(d$chr[j], each = nrow(d$X)),
#'                      pos = rep(d$pos[j], each = nrow(d$X)),
#'                      sample = rep(seq_len(nrow(d$X)), length(j)),
#'                      x = as.vector(d$X[, j]),
#'                      y = rep(d$y, length(j)))
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "genotypes", long)
#'   s <- vorn_stats_sql(con, "genotypes", "marker", "sample", "x", "y",
#'                       chr = "chr", pos = "pos", nfolds = 5)
#'   DBI::dbDisconnect(con)
#'   s$n[1:5]
#'   table(s$chr)
#'   # the smoothing stops between chromosomes 2 and 3
#'   cv <- cv.vorn(s, nlambda1 = 30, lambda2 = c(0, 0.64, 2.56))
#'   b <- coef(cv)
#'   round(b[d$beta[j] != 0], 2)
#' }
#' @export
vorn_stats_sql <- function(con, table, marker, sample, x, y, weights = NULL,
                           chr = NULL, pos = NULL, nfolds = NULL, seed = 1L,
                           check.duplicates = TRUE, phenotypes = NULL,
                           markers = NULL, region = NULL, dry.run = FALSE) {
  columns <- check_sql_arguments(con, table, list(
    marker = marker, sample = sample, x = x, y = y, weights = weights,
    chr = chr, pos = pos), nfolds, seed, check.duplicates)
  check_sql_subset(phenotypes, markers, region, columns, dry.run)

  check_connection(con)
  plan <- sql_plan(con, table, columns, nfolds, phenotypes)
  plan$seed <- seed
  plan$duplicates <- check.duplicates
  plan$where <- subset_condition(con, plan, columns, markers, region)
  statements <- c(sums = sums_query(con, table, columns, plan),
                  samples = sample_query(columns, plan))
  if (isTRUE(dry.run)) return(statements)
  res <- sql_fetch(con, statements[["sums"]], function(e) {
    vorn_abort("`table` could not be summed; the database says: ",
               conditionMessage(e), arg = "table",
               class = "vorn_error_database")
  })
  names(res) <- tolower(names(res))
  samples <- sql_fetch(con, statements[["samples"]], function(e) {
    vorn_abort("the samples of `", if (is.null(phenotypes)) "table" else
      "phenotypes", "` could not be checked; the database says: ",
      conditionMessage(e), class = "vorn_error_database")
  })
  names(samples) <- tolower(names(samples))
  collect_sql_sums(res, columns, plan, samples)
}

# Runs one query; a failure becomes `blame(e)` unless the connection no
# longer answers at all, which is reported as such.
sql_fetch <- function(con, sql, blame) {
  tryCatch(DBI::dbGetQuery(con, sql), error = function(e) {
    if (!connection_answers(con)) {
      vorn_abort("`con` no longer answers: the connection to the database ",
                 "was lost (or its transaction was aborted). The database ",
                 "said: ", conditionMessage(e), arg = "con",
                 class = "vorn_error_database")
    }
    blame(e)
  })
}

# A connection whose server went away may still look valid, and some
# drivers reconnect on the next query, which then fails: the first query
# of a call is a trivial one, so that its failure is reported as the lost
# connection it is and not blamed on the table.
check_connection <- function(con) {
  first <- tryCatch({
    DBI::dbGetQuery(con, "SELECT 1 AS one")
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(first)) {
    back <- connection_answers(con)
    vorn_abort("`con` had lost its connection to the database",
               if (back) " (the driver has reconnected: call again)",
               "; a trivial query failed with: ", first, arg = "con",
               class = "vorn_error_database")
  }
}

connection_answers <- function(con) {
  !isFALSE(tryCatch(DBI::dbIsValid(con), error = function(e) NA)) &&
    isTRUE(tryCatch({
      DBI::dbGetQuery(con, "SELECT 1 AS one")
      TRUE
    }, error = function(e) FALSE))
}

# Identifiers quoted by the driver; a driver that cannot (it does not
# implement DBI's methods for these arguments) is named as the fault.
sql_quote <- function(con, name) {
  tryCatch(as.character(DBI::dbQuoteIdentifier(con, name)),
           error = function(e) {
             vorn_abort("`con` (class ", class(con)[1L], ") cannot quote ",
                        "identifiers through DBI::dbQuoteIdentifier(): ",
                        conditionMessage(e), " Use a DBI-compliant driver ",
                        "(for PostgreSQL: RPostgres).", arg = "con",
                        class = "vorn_error_database")
           })
}

# Everything the statements depend on, read from the database before they
# run: the dialect (sql_dialect()), what the used columns hold, and (with
# folds) the remainder operator. Reads no row of the tables beyond one
# value of a column whose declared type does not settle what it holds.
sql_plan <- function(con, table, columns, nfolds, phenotypes = NULL) {
  tab <- sql_quote(con, table)
  quoted <- vapply(columns, function(col) sql_quote(con, col), "")
  dialect <- sql_dialect(con)
  # with a table of phenotypes, y and weights are read from it
  pheno_args <- if (!is.null(phenotypes))
    intersect(c("sample", "y", "weights"), names(columns))
  geno_args <- setdiff(names(columns), setdiff(pheno_args, "sample"))
  probe <- probe_columns(con, tab, quoted[geno_args], columns[geno_args])
  ptab <- NULL
  if (!is.null(phenotypes)) {
    ptab <- sql_quote(con, phenotypes)
    probe_p <- probe_columns(con, ptab, quoted[pheno_args],
                             columns[pheno_args], where = "phenotypes")
  }
  numeric_args <- c(intersect(c("x", "y", "weights", "pos"), names(columns)),
                    if (!is.null(nfolds)) "sample")
  for (arg in numeric_args) {
    in_pheno <- arg %in% setdiff(pheno_args, "sample")
    check_sql_numeric(con, if (in_pheno) ptab else tab, quoted[[arg]],
                      (if (in_pheno) probe_p else probe)[[columns[[arg]]]],
                      arg, columns[[arg]])
  }
  c(dialect, list(tab = tab, ptab = ptab, q = as.list(quoted),
                  probe = probe, nfolds = nfolds,
                  mod = if (!is.null(nfolds)) remainder_operator(con)))
}

# How this database is spoken to, from zero-row probes:
# * `dbl`, the double type as the driver names it (DBI::dbDataType() of a
#   number: some drivers refuse an empty vector), and `cast`, the type
#   values are cast to: the double type itself, or where a NULL cannot be
#   cast to it (ClickHouse: CAST(NULL AS Float64) fails, and so does any
#   cast of a column holding NULL) its nullable form, Nullable(<double>);
# * `join`, the join keyword, and `nested`: whether a SELECT may hold two
#   JOINs. Where it may not (ClickHouse), the join is GLOBAL where the
#   engine knows the word, so that a small table built from a distributed
#   one is built once and sent to every shard, not rebuilt by each shard
#   from its own rows;
# * `lookup`, only where a SELECT may hold one JOIN: whether the engine
#   looks values up in constant arrays (ClickHouse's transform()) that a
#   scalar subquery in WITH builds, in a statement that may raise its
#   max_query_size (lookup_size): the table of phenotypes is then read
#   that way, see sums_query().
sql_dialect <- function(con) {
  dbl <- tryCatch(as.character(DBI::dbDataType(con, 0)),
                  error = function(e) {
    vorn_abort("`con` (class ", class(con)[1L], ") does not name its ",
               "double type through DBI::dbDataType(): ",
               conditionMessage(e), arg = "con", class = "vorn_error_database")
  })
  works <- function(sql) {
    !is.null(tryCatch(DBI::dbGetQuery(con, sql), error = function(e) NULL))
  }
  cast <- dbl
  if (!works(sprintf("SELECT CAST(NULL AS %s) AS v", dbl))) {
    nullable <- sprintf("Nullable(%s)", dbl)
    if (works(sprintf("SELECT CAST(NULL AS %s) AS v", nullable))) {
      cast <- nullable
    }
  }
  one <- function(a) sprintf("(SELECT 1 AS %s) vorn_%s", a, a)
  two <- function(join) {
    sprintf("SELECT a FROM %s %s %s ON a = b %s %s ON a = c WHERE 1 = 0",
            one("a"), join, one("b"), join, one("c"))
  }
  if (works(two("LEFT JOIN"))) {
    return(list(dbl = dbl, cast = cast, join = "LEFT JOIN", nested = TRUE))
  }
  join <- "LEFT JOIN"
  global <- sprintf("SELECT a FROM %s GLOBAL LEFT JOIN %s ON a = b WHERE 1 = 0",
                    one("a"), one("b"))
  if (works(global)) join <- "GLOBAL LEFT JOIN"
  lookup <- works(paste0(
    "WITH (SELECT ([1], [2.5], 1)) AS vorn_l SELECT transform(1, vorn_l.1, ",
    "vorn_l.2, nan) AS v SETTINGS max_query_size = ", lookup_size))
  list(dbl = dbl, cast = cast, join = join, nested = FALSE, lookup = lookup)
}

# The max_query_size of a statement that looks the phenotypes up in
# constant arrays: ClickHouse writes the arrays into the statement that
# each shard parses, about 40 bytes per sample and value, where the
# default limit (256 KiB) would stop at about 5000 samples. A limit, not
# an allocation.
lookup_size <- "1073741824"

# A query that reads no row gives the R types of the used columns, and
# only those: a role granted SELECT on just these columns may run it. On a
# failure, smaller probes find what is at fault.
probe_columns <- function(con, tab, quoted, columns, where = "table") {
  zero <- function(what) paste0("SELECT ", what, " FROM ", tab, " WHERE 1 = 0")
  sql_fetch(con, zero(paste(quoted, collapse = ", ")), function(e) {
    sql_fetch(con, zero("1 AS one"), function(e2) {
      vorn_abort("`", where, "` must name a table that `con` can read; the ",
                 "database says: ", conditionMessage(e2), arg = where,
                 class = "vorn_error_database")
    })
    for (arg in names(quoted)) {
      sql_fetch(con, zero(quoted[[arg]]), function(e3) {
        vorn_abort("`", arg, "` must name a column of `", where, "` that ",
                   "`con` can read; \"", columns[[arg]], "\" is not ",
                   "one. The database says: ", conditionMessage(e3), arg = arg)
      })
    }
    vorn_abort("`", where, "` could not be read with the columns given; ",
               "the database says: ", conditionMessage(e), arg = where,
               class = "vorn_error_database")
  })
}

# Refuses a column that must be numeric but holds text, booleans or other
# values. The zero-row probe gives the declared type as the driver maps it;
# where that is not conclusive, one value of the column decides:
# * logical: a BOOLEAN column, or no declared type at all (an SQLite view or
#   CREATE TABLE AS); the first non-NULL value shows which.
# * character: text, or a number the driver returns as text (RPostgres with
#   bigint = "character"): a value that reads as a number, in a column the
#   database lets us add 0 to, is numeric.
# Text stored in a numeric-looking SQLite column is caught by the statement
# itself (see sums_query()).
check_sql_numeric <- function(con, tab, col, probe, arg, name) {
  why <- if (arg == "sample") " (integer sample ids, to assign folds)" else ""
  refuse <- function(what) {
    vorn_abort("`", arg, "` must name a numeric column", why, "; \"", name,
               "\" holds ", what, ".", arg = arg)
  }
  number_like <- function(v) {
    (is.numeric(v) || inherits(v, "integer64")) && !is.factor(v)
  }
  if (number_like(probe)) return(invisible())
  if (!is.logical(probe) && !is.character(probe)) {
    refuse(paste0("values of class ", class(probe)[1L]))
  }
  first <- sql_fetch(con, paste0("SELECT ", col, " AS v FROM ", tab,
                                 " WHERE ", col, " IS NOT NULL LIMIT 1"),
                     function(e) refuse("values that cannot be read"))$v
  if (is.logical(probe)) {
    if (length(first) == 0L || number_like(first)) return(invisible())
    refuse(if (is.logical(first)) "booleans" else "text")
  }
  number <- "[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?"
  looks <- length(first) == 1L &&
    grepl(paste0("^[[:space:]]*", number, "[[:space:]]*$"), first)
  if (!looks) refuse("text")
  sql_fetch(con, paste0("SELECT ", col, " + 0 AS v FROM ", tab,
                        " WHERE 1 = 0"), function(e) refuse("text"))
  invisible()
}

# "MOD" or "%", whichever gives exact BIGINT remainders: (2^62 - 2) mod M
# is M - 1, while in doubles 2^62 - 2 rounds to 2^62, whose remainder is
# 1 (by fmod) or 0 (by floor division). SQLite has only % (MOD() only in
# builds with its math functions, where it works in doubles); BigQuery has
# only MOD().
remainder_operator <- function(con) {
  M <- "2147483647"
  big <- "4611686018427387902"
  for (op in c("MOD", "%")) {
    sql <- paste0("SELECT ", sql_mod(op, sprintf("CAST(%s AS BIGINT)", big),
                                     sprintf("CAST(%s AS BIGINT)", M)),
                  " AS r, ", sql_mod(op, "CAST(-7 AS BIGINT)",
                                     "CAST(3 AS BIGINT)"), " AS q")
    got <- tryCatch(DBI::dbGetQuery(con, sql), error = function(e) NULL)
    if (!is.null(got) && nrow(got) == 1L &&
        identical(as.character(got[[1L]]), "2147483646") &&
        as.character(got[[2L]]) %in% c("-1", "2")) {
      return(op)
    }
  }
  if (!connection_answers(con)) {
    vorn_abort("`con` no longer answers: the connection to the database ",
               "was lost (or its transaction was aborted).", arg = "con",
               class = "vorn_error_database")
  }
  vorn_abort("`nfolds` needs exact whole-number remainders in the ",
             "database, and `con` gives them neither with MOD() nor with %.",
             arg = "nfolds", class = "vorn_error_database")
}

sql_mod <- function(op, a, b) {
  if (op == "MOD") sprintf("MOD(%s, %s)", a, b) else
    sprintf("(%s) %% (%s)", a, b)
}

# The statement that sums every marker (and fold): one aggregation directly
# over the genotype table, so that an engine that splits the table (over
# threads, or over the shards of a distributed table) computes partial
# sums where the rows are and merges one row per marker (and fold) and
# part. The table is joined to small tables only:
# * `vorn_c`, per marker, the centres: the midpoint of the smallest and
#   largest x (and of y where x is present), which no order of summation
#   can change;
# * `vorn_p`, per sample, y and the weight, when they come from a table
#   of phenotypes.
# The join keys are unique names (vorn_m, vorn_ps) compared with the
# table's own columns unqualified, so no name needs a table alias. Where a
# SELECT may hold only one JOIN (plan$nested FALSE) and both small tables
# are needed, the one JOIN is the centres', and y and the weights are
# looked up in constant arrays (phenotype_lookup(), where plan$lookup);
# where the engine cannot, the genotypes are first joined to the
# phenotypes in a derived table, and the aggregation then runs over that
# table (on ClickHouse, on the server that was asked rather than on the
# shards).
# Every name from the caller is quoted as an identifier; the only other
# text is fixed SQL, whole numbers and the literals of the marker subset
# (subset_condition()). No ORDER BY: markers are ordered in R.
sums_query <- function(con, table, columns, plan) {
  q <- plan$q
  tab <- plan$tab
  has <- function(arg) arg %in% names(columns)
  pheno <- !is.null(plan$ptab)
  num <- function(expr) sprintf("CAST(%s AS %s)", expr, plan$cast)
  big <- if (identical(plan$cast, plan$dbl)) "BIGINT" else "Nullable(BIGINT)"
  present <- function(expr) {
    sprintf("CASE WHEN %s IS NOT NULL THEN %s END", q$x, expr)
  }
  # 1 where a non-NULL value is not a number (text kept as such by SQLite,
  # which casts it to 0); elsewhere the comparison always holds
  not_number <- function(expr) {
    sprintf("CASE WHEN %s IS NULL THEN 0 WHEN %s = %s THEN 0 ELSE 1 END",
            expr, num(expr), expr)
  }
  yv <- if (pheno) "vorn_py" else num(q$y)
  wv <- if (has("weights")) {
    if (pheno) "vorn_pw" else num(q$weights)
  } else num("1")
  where <- if (!is.null(plan$where)) paste0(" WHERE ", plan$where) else ""
  phenotypes <- if (pheno) paste0(
    "(SELECT ", q$sample, " AS vorn_ps, ", num(q$y), " AS vorn_py",
    if (has("weights")) paste0(", ", num(q$weights), " AS vorn_pw"),
    " FROM ", plan$ptab, ") vorn_p")
  with_pheno <- function(from) {
    if (!pheno) return(from)
    paste0(from, " ", plan$join, " ", phenotypes, " ON ", q$sample,
           " = vorn_ps")
  }
  half <- function(expr) sprintf("MIN(%s) / 2 + MAX(%s) / 2", expr, expr)
  centre <- paste0(
    "(SELECT ", q$marker, " AS vorn_m, ", half(num(q$x)), " AS vorn_cx, ",
    half(present(yv)), " AS vorn_cy FROM ", with_pheno(tab), where,
    " GROUP BY ", q$marker, ") vorn_c")
  lookup <- pheno && !plan$nested && isTRUE(plan$lookup)
  prefix <- suffix <- ""
  if (lookup) {
    # y and the weights looked up by sample in constant arrays, so that
    # the one JOIN is the centres' (see phenotype_lookup())
    l <- phenotype_lookup(q, plan, has("weights"))
    prefix <- l$with
    suffix <- l$settings
    yv <- l$value(1L)
    if (has("weights")) wv <- l$value(2L)
    source <- paste0(tab, l$array_join)
  } else if (pheno && !plan$nested) {
    keep <- unlist(q[setdiff(names(q), c("y", "weights"))])
    source <- paste0(
      "(SELECT ", paste(c(keep, "vorn_py", if (has("weights")) "vorn_pw"),
                        collapse = ", "),
      " FROM ", with_pheno(tab), where, ") vorn_t")
    where <- ""
  } else {
    source <- with_pheno(tab)
  }

  s <- q$sample
  in_range <- sprintf("%s > -9.2e18 AND %s < 9.2e18", s, s)
  fold <- NULL
  if (!is.null(plan$nfolds)) {
    k <- sql_fold_constants(plan$seed)
    mod <- function(a, b) sql_mod(plan$mod, a, b)
    sid <- sprintf("CAST(%s AS %s)", s, big)
    r <- mod(paste0(mod(sid, k[["M"]]), " + ", k[["M"]]), k[["M"]])
    r <- mod(paste0(r, " * ", k[["A"]], " + ", k[["C"]]), k[["M"]])
    fold <- sprintf(paste0(
      "CASE WHEN %s IS NULL THEN NULL WHEN NOT (%s) THEN NULL ",
      "WHEN %s <> %s THEN NULL ELSE %s + 1 END"),
      s, in_range, sid, s, mod(r, format_whole(plan$nfolds)))
  }
  w <- present(wv)
  dx <- sprintf("(%s - vorn_cx)", num(q$x))
  dy <- sprintf("(%s)", present(paste0(yv, " - vorn_cy")))
  count_if <- function(cond) sprintf("SUM(CASE WHEN %s THEN 1 ELSE 0 END)",
                                     cond)
  paste0(
    prefix, "SELECT ", q$marker, " AS marker, ",
    if (!is.null(fold)) paste0(fold, " AS fold, "),
    "COUNT(*) AS nrows, COUNT(", s, ") AS nsample, ",
    if (isTRUE(plan$duplicates)) paste0("COUNT(DISTINCT ", s,
                                        ") AS ndistinct, "),
    "COUNT(", q$x, ") AS n, COUNT(", dy, ") AS ny, COUNT(", w, ") AS nw, ",
    count_if(paste0(w, " < 0")), " AS negw, ",
    "SUM(", not_number(q$x), ") AS xbad, ",
    if (!pheno) paste0("SUM(", not_number(q$y), ") AS ybad, "),
    if (!pheno && has("weights")) paste0("SUM(", not_number(q$weights),
                                         ") AS wbad, "),
    if (has("chr")) paste0("MIN(", q$chr, ") AS chrlo, MAX(", q$chr,
                           ") AS chrhi, COUNT(", q$chr, ") AS nchr, "),
    if (has("pos")) paste0("MIN(", num(q$pos), ") AS poslo, MAX(",
                           num(q$pos), ") AS poshi, COUNT(", q$pos,
                           ") AS npos, SUM(", not_number(q$pos),
                           ") AS posbad, "),
    if (!is.null(fold)) paste0(
      count_if(paste0(s, " IS NOT NULL AND NOT (", in_range, ")")),
      " AS srange, ",
      count_if(paste0(s, " IS NOT NULL AND ", in_range, " AND ", sid,
                      " <> ", s)), " AS swhole, "),
    "SUM(", w, ") AS sw, SUM(", w, " * ", dx, ") AS sx, ",
    "SUM(", w, " * ", dy, ") AS sy, SUM(", w, " * ", dx, " * ", dx,
    ") AS sxx, SUM(", w, " * ", dx, " * ", dy, ") AS sxy, ",
    "SUM(", w, " * ", dy, " * ", dy, ") AS syy, ",
    range_columns(w, dx), ", ",
    "MIN(vorn_cx) AS cx, MAX(vorn_cx) AS cxhi, ",
    "MIN(vorn_cy) AS cy, MAX(vorn_cy) AS cyhi ",
    "FROM ", source, " ", plan$join, " ", centre, " ON ", q$marker,
    " = vorn_m", where,
    " GROUP BY ", q$marker, if (!is.null(fold)) paste0(", ", fold), suffix)
}

# The phenotypes as constant arrays, for an engine whose SELECT holds one
# JOIN (ClickHouse 18): a scalar subquery in WITH gathers the table's
# (sample, y, weight) triples into one array, sorted so that every
# evaluation of it gives the same array (ClickHouse evaluates it once per
# reference, and the shards return rows in any order), and splits it into
# the arrays of samples and of values. ClickHouse writes its value into the
# statement each shard receives, so every shard looks up every sample,
# wherever the phenotypes' rows are stored. The row's values are looked up
# once, in an ARRAY JOIN of one element (`vorn_t`), which the sums then
# read as a column: written out in each sum, every reference would
# evaluate the subquery again (100 times, 100 times the time). A sample
# absent from the table, or whose value is NULL, gets NULL, as the LEFT
# JOIN gives (NaN marks both in the arrays; an empty table becomes one
# element of NaN, as transform() refuses empty arrays). `array_join` is the
# clause, `value(i)` the value of y (1) or of the weight (2).
phenotype_lookup <- function(q, plan, weights) {
  num <- function(expr) sprintf("CAST(%s AS %s)", expr, plan$cast)
  key <- sprintf("assumeNotNull(%s)", q$sample)
  fields <- c(key, sprintf("ifNull(%s, nan)", num(q$y)),
              if (weights) sprintf("ifNull(%s, nan)", num(q$weights)))
  arrays <- sprintf("arrayMap(vorn_e -> vorn_e.%d, vorn_a)",
                    seq_along(fields))
  with <- paste0(
    "WITH (SELECT (", paste(arrays, collapse = ", "), ") FROM (SELECT ",
    "if(empty(vorn_s), [(", paste(c("vorn_d", rep("nan", length(fields) - 1L)),
                                 collapse = ", "),
    ")], vorn_s) AS vorn_a FROM (SELECT arraySort(groupArray((",
    paste(fields, collapse = ", "), "))) AS vorn_s, any(", key,
    ") AS vorn_d FROM ", plan$ptab, " WHERE ", q$sample,
    " IS NOT NULL))) AS vorn_l ")
  looked <- sprintf("transform(%s, vorn_l.1, vorn_l.%d, nan)", q$sample,
                    seq_along(fields)[-1L])
  array_join <- if (weights) {
    paste0(" ARRAY JOIN [(", paste(looked, collapse = ", "), ")] AS vorn_t")
  } else {
    paste0(" ARRAY JOIN [", looked, "] AS vorn_t")
  }
  value <- function(i) {
    v <- if (weights) sprintf("vorn_t.%d", i) else "vorn_t"
    sprintf("if(isNaN(%s), NULL, %s)", v, v)
  }
  list(with = with, array_join = array_join, value = value,
       settings = paste0(" SETTINGS max_query_size = ", lookup_size))
}

# The statement that checks the samples: with y (and weights) on the
# genotype rows, the samples whose y or weight differs between rows (at
# most 10 of them); with a table of phenotypes, its counts: one row per
# sample, numbers in y and the weights, no negative weight.
sample_query <- function(columns, plan) {
  q <- plan$q
  has_w <- "weights" %in% names(columns)
  where <- if (!is.null(plan$where)) paste0(" WHERE ", plan$where) else ""
  if (is.null(plan$ptab)) {
    vary <- function(col) sprintf("MIN(%s) < MAX(%s)", col, col)
    flag <- function(col) sprintf("CASE WHEN %s THEN 1 ELSE 0 END", vary(col))
    return(paste0(
      "SELECT ", q$sample, " AS s, ", flag(q$y), " AS yvary",
      if (has_w) paste0(", ", flag(q$weights), " AS wvary"),
      " FROM ", plan$tab, where, " GROUP BY ", q$sample, " HAVING ",
      vary(q$y), if (has_w) paste0(" OR ", vary(q$weights)), " LIMIT 10"))
  }
  num <- function(expr) sprintf("CAST(%s AS %s)", expr, plan$cast)
  not_number <- function(expr) {
    sprintf("SUM(CASE WHEN %s IS NULL THEN 0 WHEN %s = %s THEN 0 ELSE 1 END)",
            expr, num(expr), expr)
  }
  paste0(
    "SELECT COUNT(*) AS nrows, COUNT(", q$sample, ") AS nsample, ",
    "COUNT(DISTINCT ", q$sample, ") AS ndistinct, ",
    not_number(q$y), " AS ybad",
    if (has_w) paste0(", ", not_number(q$weights), " AS wbad, ",
                      "SUM(CASE WHEN ", q$weights, " < 0 THEN 1 ELSE 0 END)",
                      " AS negw"),
    " FROM ", plan$ptab)
}

# The WHERE condition that selects the markers asked for, or NULL for all:
# `markers`, a list of ids, and `region`, chromosome ranges. The values are
# written as literals by the driver (DBI::dbQuoteString()) or, for numeric
# columns, as the digits of a number, never pasted as given.
subset_condition <- function(con, plan, columns, markers, region) {
  q <- plan$q
  literal <- function(values, arg, probe, what) {
    numeric_col <- (is.numeric(probe) || inherits(probe, "integer64")) &&
      !is.factor(probe)
    if (numeric_col) {
      v <- suppressWarnings(as.double(as.character(values)))
      if (anyNA(v) || !all(is.finite(v))) {
        vorn_abort("`", arg, "` must hold numbers: the ", what, " column is ",
                   "numeric, and ", sum(!is.finite(v)), " value",
                   if (sum(!is.finite(v)) > 1L) "s are" else " is", " not.",
                   arg = arg)
      }
      return(canonical_labels(v))
    }
    as.character(DBI::dbQuoteString(con, enc2utf8(as.character(values))))
  }
  conds <- character()
  if (!is.null(markers)) {
    ids <- literal(unique(markers), "markers",
                   plan$probe[[columns[["marker"]]]], "marker")
    conds <- c(conds, sprintf("%s IN (%s)", q$marker,
                              paste(ids, collapse = ", ")))
  }
  if (!is.null(region)) {
    chr <- literal(region$chr, "region", plan$probe[[columns[["chr"]]]],
                   "chromosome")
    parts <- character(nrow(region))
    for (i in seq_len(nrow(region))) {
      part <- sprintf("%s = %s", q$chr, chr[i])
      for (b in c("start", "end")) {
        v <- region[[b]][i]
        if (!is.null(v) && !is.na(v)) {
          part <- paste0(part, " AND ", q$pos, if (b == "start") " >= " else
            " <= ", canonical_labels(as.double(v)))
        }
      }
      parts[i] <- paste0("(", part, ")")
    }
    conds <- c(conds, paste0("(", paste(parts, collapse = " OR "), ")"))
  }
  if (length(conds) == 0L) NULL else paste(conds, collapse = " AND ")
}

# The smallest and largest x - cx of a marker (per fold) over its rows of
# positive weight, `xlo` and `xhi` (NULL where it has none), from which a
# fit tells a constant marker (sql_range()).
range_columns <- function(w, dx) {
  value <- sprintf("CASE WHEN %s > 0 THEN %s END", w, dx)
  sprintf("MIN(%s) AS xlo, MAX(%s) AS xhi", value, value)
}

# The range of x (p x 2) of each result row from `xlo`, `xhi` and the
# centre `cx` (+Inf, -Inf where a row has no sample of positive weight).
sql_range <- function(lo, hi, cx) {
  none <- is.na(lo) | is.na(hi)
  cbind(ifelse(none, Inf, cx + lo), ifelse(none, -Inf, cx + hi))
}

format_whole <- function(x) formatC(x, format = "f", digits = 0)

# The constants of the fold rule documented in vorn_stats_sql(), as
# strings of digits: M = 2^31 - 1 and A, C from the MINSTD generator
# started at the seed. Products stay below 2^53, so they are exact.
sql_fold_constants <- function(seed) {
  M <- 2^31 - 1
  u <- seed %% (M - 1) + 1
  draws <- numeric(4)
  for (i in 1:4) {
    u <- (48271 * u) %% M
    draws[i] <- u
  }
  vapply(c(M = M, A = draws[3], C = draws[4]), format_whole, "")
}

# Values of a marker (or chromosome) column as text in one form whatever
# the engine and driver return: whole numbers as their digits ("100000",
# not "1e+05"), other numbers in the fewest significant digits (15 to 17)
# that give the value back, text as it is.
canonical_labels <- function(v) {
  if (is.character(v)) return(enc2utf8(v))
  if (inherits(v, "integer64") || is.integer(v) || is.logical(v) ||
      is.factor(v) || !is.numeric(v)) {
    return(as.character(v))
  }
  out <- character(length(v))
  whole <- is.finite(v) & v == round(v) & abs(v) < 1e21
  out[whole] <- formatC(v[whole], format = "f", digits = 0)
  out[whole & out == "-0"] <- "0"
  rest <- which(!whole)
  s <- formatC(v[rest], digits = 15, format = "g")
  off <- as.double(s) != v[rest] & is.finite(v[rest])
  s[off] <- formatC(v[rest][off], digits = 17, format = "g")
  out[rest] <- sub("^ +", "", s)
  out[is.na(v)] <- NA_character_
  out
}

# The order of labels used for markers and chromosomes: byte by byte (as
# in the C locale), except that each run of digits counts as the number it
# spells, so "2" < "10" < "X" and "chr2" < "chr10"; labels that tie (as
# "01" and "1") go in byte order.
natural_order <- function(labels) {
  hits <- gregexpr("[0-9]+", labels)
  runs <- regmatches(labels, hits)
  flat <- sub("^0+(?=[0-9])", "", unlist(runs), perl = TRUE)
  flat <- sprintf("%03d%s", nchar(flat), flat)
  key <- labels
  regmatches(key, hits) <- split(flat, factor(rep(seq_along(labels),
                                                  lengths(runs)),
                                              seq_along(labels)))
  order(key, labels, method = "radix")
}

# Ranks in natural_order(), equal labels tied.
natural_rank <- function(labels) {
  u <- unique(labels)
  match(labels, u[natural_order(u)])
}

# Checks the aggregates returned by sums_query(), orders the markers and
# assembles the "vorn_stats" object.
collect_sql_sums <- function(res, columns, plan, samples) {
  nfolds <- plan$nfolds
  pheno <- !is.null(plan$ptab)
  if (nrow(res) == 0L) {
    vorn_abort("`table` must have at least one row",
               if (!is.null(plan$where)) " of the markers asked for", ".",
               arg = "table", class = "vorn_error_data")
  }
  num <- function(col) as.double(res[[col]])
  # numeric ids are ordered as numbers, and reported in canonical_labels()
  id_value <- if (is.numeric(res$marker) || inherits(res$marker, "integer64"))
    as.double(res$marker)
  res$marker <- canonical_labels(res$marker)
  if (anyNA(res$marker)) {
    vorn_abort("`marker` must not be NULL (", sum(num("nrows")[
      is.na(res$marker)]), " rows).", arg = "marker", class = "vorn_error_data")
  }
  bad_markers <- function(bad) {
    shown <- utils::head(unique(res$marker[bad]), 5L)
    paste0("marker", if (length(shown) > 1L) "s", " ",
           paste(shown, collapse = ", "))
  }
  refuse <- function(bad, ...) {
    if (any(bad)) vorn_abort(..., " (", bad_markers(bad), ").",
                             arg = sub("^`([^`]+)`.*", "\\1",
                                       paste0(...)),
                             class = "vorn_error_data")
  }
  refuse(num("nsample") < num("nrows"), "`sample` must not be NULL")
  if (!is.null(nfolds)) {
    refuse(num("srange") > 0, "`sample` must hold ids between -9.2e18 and ",
           "9.2e18 to assign folds with `nfolds`; some are out of range")
    refuse(num("swhole") > 0, "`sample` must hold whole numbers to assign ",
           "folds with `nfolds`")
  }
  if (isTRUE(plan$duplicates)) {
    refuse(num("ndistinct") < num("nrows"), "`table` must have one row per ",
           "marker and `sample`; some samples are repeated")
  }
  for (arg in intersect(c("x", "y", "weights", "pos"), names(columns))) {
    col <- switch(arg, x = "xbad", y = "ybad", weights = "wbad",
                  pos = "posbad")
    if (!col %in% names(res)) next
    refuse(num(col) > 0, "`", arg, "` must name a numeric column; \"",
           columns[[arg]], "\" holds values that are not numbers")
  }
  names(samples) <- tolower(names(samples))
  if (pheno) {
    check_phenotypes(samples, columns)
  } else {
    for (arg in intersect(c("y", "weights"), names(columns))) {
      varies <- samples$s[as.double(samples[[if (arg == "y") "yvary" else
        "wvary"]]) > 0]
      if (length(varies) > 0L) {
        shown <- utils::head(unique(canonical_labels(varies)), 5L)
        vorn_abort("`", arg, "` must be the same on every row of a sample; ",
                   "it is not for sample", if (length(shown) > 1L) "s", " ",
                   paste(shown, collapse = ", "), ".", arg = arg,
                   class = "vorn_error_data")
      }
    }
  }
  n <- num("n")
  if (all(n == 0)) {
    vorn_abort("`x` must hold a value on some row of `table`",
               if (!is.null(plan$where)) " among the markers asked for",
               "; \"", columns[["x"]], "\" is NULL on all of its ",
               sum(num("nrows")), " rows.", arg = "x")
  }
  refuse(num("ny") < n, "`y` must not be NULL where `x` is present",
         if (pheno) " (every sample of `table` needs a row in `phenotypes`)")
  if ("weights" %in% names(columns)) {
    refuse(num("nw") < n, "`weights` must not be NULL where `x` is present")
    refuse(num("negw") > 0, "`weights` must be non-negative")
  }
  values <- sums_matrix(num, nrow(res))
  values[n == 0, sum_columns] <- 0
  for (arg in c("weights", "x", "y")) {
    use <- switch(arg, weights = "sw", x = c("sx", "sxx", "sxy"),
                  y = c("sy", "syy"))
    refuse(rowSums(!is.finite(values[, use, drop = FALSE])) > 0,
           "`", arg, "` must hold finite values; the sums overflow or are ",
           "not finite")
  }

  markers <- unique(res$marker)
  i <- match(res$marker, markers)
  check_one_centre(res, i, n > 0, bad_markers)
  place <- marker_places(res, i, markers, id_value, columns, bad_markers)
  # rows of `res` renumbered to the markers' order
  i <- match(i, place$order)
  markers <- markers[place$order]
  p <- length(markers)
  center <- matrix(0, p, 2L)
  cx <- num("cx")
  cy <- num("cy")
  center[cbind(i[n > 0], 1L)] <- cx[n > 0]
  center[cbind(i[n > 0], 2L)] <- cy[n > 0]
  listed <- vapply(split(num("nrows"), i), sum, numeric(1))
  range <- sql_range(num("xlo"), num("xhi"), cx)
  if (is.null(nfolds)) {
    first <- match(seq_len(p), i)
    return(new_vorn_stats(markers, values[first, "n"],
                          values[first, sum_columns, drop = FALSE], center,
                          nsamples = max(listed), chr = place$chr,
                          pos = place$pos, range = range[first, ,
                                                         drop = FALSE]))
  }
  k <- as.integer(num("fold"))
  if (length(unique(k)) < 2L) {
    vorn_abort("`nfolds` (", nfolds, ") must leave at least 2 folds with ",
               "samples; the samples fall into ", length(unique(k)), ".",
               arg = "nfolds")
  }
  if (length(unique(k)) < nfolds) {
    empty <- setdiff(seq_len(nfolds), k)
    vorn_abort("`nfolds` (", nfolds, ") must leave no fold empty; the ",
               "samples of `table` fall into ", length(unique(k)), " of the ",
               nfolds, " folds (fold", if (length(empty) > 1L) "s", " ",
               paste(utils::head(empty, 10L), collapse = ", "),
               if (length(empty) > 10L) ", ...", " empty). Use fewer folds",
               " or another `seed`.", arg = "nfolds")
  }
  per_fold <- fold_arrays(i, k, values, p, nfolds)
  new_vorn_stats(markers, rowSums(per_fold$n),
                 apply(per_fold$sums, c(1, 2), sum), center,
                 nsamples = max(listed), chr = place$chr, pos = place$pos,
                 fold.levels = as.character(seq_len(nfolds)),
                 fold.n = per_fold$n, fold.sums = per_fold$sums,
                 fold.range = fold_range(i, k, range, p, nfolds))
}

# Every marker must have one centre on all its rows (and in every fold): a
# centre computed apart on each part of a distributed table (ClickHouse
# with distributed_product_mode = 'local' runs the subquery of centres on
# each shard over that shard's rows alone) gives sums about different
# points, which no later step could detect.
check_one_centre <- function(res, i, used, bad_markers) {
  for (v in c("x", "y")) {
    lo <- as.double(res[[paste0("c", v)]])
    hi <- as.double(res[[paste0("c", v, "hi")]])
    first <- lo[used][match(i, i[used])]
    differ <- used & (lo != hi | lo != first)
    if (any(differ, na.rm = TRUE)) {
      vorn_abort("the database gave some markers more than one centre of `",
                 v, "` (", bad_markers(differ %in% TRUE), "): the subquery ",
                 "of centres was computed apart on parts of the table. On ",
                 "ClickHouse, do not set distributed_product_mode = 'local'.",
                 class = "vorn_error_database")
    }
  }
}

# The counts of the table of phenotypes (see sample_query()).
check_phenotypes <- function(samples, columns) {
  # (a SUM over a table without rows is NULL on some engines)
  num <- function(col) {
    v <- as.double(samples[[col]])
    if (length(v) == 1L && is.na(v)) 0 else v
  }
  if (num("nsample") < num("nrows")) {
    vorn_abort("`sample` must not be NULL in `phenotypes`.", arg = "sample")
  }
  if (num("ndistinct") < num("nsample")) {
    vorn_abort("`phenotypes` must have one row per `sample`; ",
               num("nsample") - num("ndistinct"), " samples are repeated.",
               arg = "phenotypes")
  }
  for (arg in intersect(c("y", "weights"), names(columns))) {
    col <- if (arg == "y") "ybad" else "wbad"
    if (num(col) > 0) {
      vorn_abort("`", arg, "` must name a numeric column; \"",
                 columns[[arg]], "\" holds values that are not numbers (",
                 "in `phenotypes`).", arg = arg)
    }
  }
  if ("weights" %in% names(columns) && num("negw") > 0) {
    vorn_abort("`weights` must be non-negative (", num("negw"), " samples ",
               "of `phenotypes`).", arg = "weights")
  }
}

# The value of column `name` ("chr" or "pos") of each marker, from its
# rows' smallest and largest values (`<name>lo`, `<name>hi`, read with
# `read`) and their count (`n<name>`): present and the same on every row of
# the marker (row k belongs to marker i[k], whose first row is first[i]).
marker_place <- function(res, name, read, i, first, bad_markers) {
  lo <- read(res[[paste0(name, "lo")]])
  hi <- read(res[[paste0(name, "hi")]])
  missing <- as.double(res[[paste0("n", name)]]) < as.double(res$nrows)
  if (any(missing)) {
    vorn_abort("`", name, "` must not be NULL (", bad_markers(missing), ").",
               arg = name, class = "vorn_error_data")
  }
  value <- lo[first]
  differ <- lo != hi | lo != value[i]
  if (any(differ)) {
    vorn_abort("`", name, "` must be the same on every row of a marker (",
               bad_markers(differ), ").", arg = name)
  }
  value
}

# Each marker's chromosome and position (the same on all its rows, in
# every fold), and the order of the markers: by chromosome in
# natural_order(), then by position, then by marker (numerically where the
# marker column is numeric, else in natural_order()).
marker_places <- function(res, i, markers, id_value, columns, bad_markers) {
  p <- length(markers)
  first <- match(seq_len(p), i)
  chr <- pos <- NULL
  keys <- list()
  if ("chr" %in% names(columns)) {
    chr <- marker_place(res, "chr", canonical_labels, i, first, bad_markers)
    keys$chr <- natural_rank(chr)
  }
  if ("pos" %in% names(columns)) {
    pos <- marker_place(res, "pos", as.double, i, first, bad_markers)
    if (!all(is.finite(pos))) {
      vorn_abort("`pos` must hold finite numbers (",
                 bad_markers(!is.finite(pos[i])), ").", arg = "pos")
    }
    keys$pos <- pos
  }
  id <- markers
  if (!is.null(id_value)) keys$value <- id_value[first]
  keys$marker <- natural_rank(id)
  ord <- do.call(order, unname(keys))
  if (!is.null(pos)) {
    group <- if (is.null(chr)) rep("", p) else chr[ord]
    same <- c(FALSE, group[-1L] == group[-p] & pos[ord][-1L] == pos[ord][-p])
    if (any(same)) {
      at <- which(same)[1L]
      vorn_abort("`pos` must differ between the markers of a chromosome; ",
                 "markers ", id[ord][at - 1L], " and ", id[ord][at],
                 " share position ", format(pos[ord][at]),
                 if (!is.null(chr)) paste0(" on chromosome ", group[at]), ".",
                 arg = "pos")
    }
  }
  list(order = ord, chr = if (!is.null(chr)) chr[ord],
       pos = if (!is.null(pos)) pos[ord])
}
