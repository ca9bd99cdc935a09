#' Per-marker sufficient statistics computed in a database
#'
#' Computes the sums of [vorn_stats()] inside a database, from a table in
#' long format, so that data too large for memory never leave it: one
#' `GROUP BY` statement returns a row per marker (and per fold), and
#' [vorn()] and [cv.vorn()] fit from the result. Any \pkg{DBI} backend with
#' standard SQL works: SQLite, PostgreSQL, DuckDB, or Spark SQL and other
#' warehouses through \pkg{odbc}. The sums are one statement, which
#' \pkg{DBI} cannot follow while it runs, so this function shows no
#' progress bar.
#'
#' @section The table:
#' `table` holds one row per marker and sample, with the marker in column
#' `marker`, the sample's id in `sample`, the covariate in `x`, and the
#' sample's response `y` and weight `weights` repeated on each of its rows.
#' A row whose `x` is `NULL` means the sample is absent from that marker;
#' `y` (and `weights`) must not be `NULL` where `x` is present. A marker
#' with the same sample on two rows is refused. Markers come out sorted by
#' `marker` in the database's order, which must be their order along the
#' genome for the smoothing penalty: use an integer position or names that
#' sort that way. A marker whose `x` is `NULL` on every row has no samples
#' and is excluded from fits.
#'
#' @section Precision:
#' Raw sums of squares lose precision to cancellation when the data have a
#' large mean. The statement therefore sums x and y about a per-marker
#' centre, the plain averages of x and of y over the marker's present rows,
#' computed in a subquery of the same statement (so the table is read
#' twice) and returned in `center`. The values are cast to the backend's
#' double type (as `DBI::dbDataType()` names it) before any arithmetic, so
#' integer columns neither overflow nor divide as integers.
#'
#' @section Folds:
#' With `nfolds`, samples are assigned to folds inside the database from
#' their id, so every marker's rows of a sample fall in the same fold and
#' the assignment is the same on every backend and every run with the same
#' `seed`. `sample` must then hold whole numbers (an integer id): a text
#' column is refused, and so is any value that is not whole. With
#' \eqn{M = 2^{31} - 1}{M = 2^31 - 1}, sample \eqn{s} goes to fold
#' \deqn{((s \bmod M) A + C) \bmod M \bmod K + 1}{
#'   ((s mod M) A + C) mod M mod K + 1}
#' with \eqn{K} = `nfolds`, where \eqn{A} and \eqn{C} are the third and
#' fourth values of the generator
#' \eqn{u_{i+1} = 48271 u_i \bmod M}{u[i+1] = 48271 u[i] mod M} started at
#' \eqn{u_0 = (seed \bmod (M - 1)) + 1}{u[0] = (seed mod (M - 1)) + 1};
#' \eqn{s \bmod M}{s mod M} is taken in \eqn{[0, M)} also for negative ids. All
#' intermediate values stay below \eqn{2^{63}}{2^63}. The result has `fold`
#' `NULL`; `fold.levels` are the fold numbers 1 to `nfolds` as character.
#'
#' @param con A \pkg{DBI} connection.
#' @param table The table's name, a single string (quoted as an identifier,
#'   so any name works) or a `DBI::Id()` for a table in a schema.
#' @param marker,sample,x,y Names of the columns holding the marker, the
#'   sample id, the covariate and the response; single strings, quoted as
#'   identifiers.
#' @param weights Name of the column of non-negative observation weights;
#'   `NULL` (default) gives every sample weight 1.
#' @param nfolds Number of folds for [cv.vorn()], a whole number
#'   \eqn{\ge 2}{>= 2}; `NULL` (default) computes the totals only.
#' @param seed Whole number that selects the fold assignment (default 1);
#'   used only with `nfolds`.
#' @return An object of class `"vorn_stats"` as described in
#'   [vorn_stats()], with `center` the per-marker averages above, `cor`
#'   `NULL` (so `smooth.weights = "cor"` is not available) and `nsamples`
#'   the number of distinct samples of the marker listing the most.
#' @seealso [vorn_stats()], [as_vorn_stats()].
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   data(vorn_example)
#'   d <- vorn_example
#'   j <- which(d$chr == "3")
#'   # long format: one row per marker and sample, NULL where the call is
#'   # missing
#'   long <- data.frame(marker = rep(colnames(d$X)[j], each = nrow(d$X)),
#'                      sample = rep(seq_len(nrow(d$X)), length(j)),
#'                      x = as.vector(d$X[, j]),
#'                      y = rep(d$y, length(j)))
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "genotypes", long)
#'   s <- vorn_stats_sql(con, "genotypes", "marker", "sample", "x", "y",
#'                       nfolds = 5)
#'   DBI::dbDisconnect(con)
#'   s$n[1:5]
#'   cv <- cv.vorn(s, nlambda1 = 30, lambda2 = c(0, 0.64, 2.56))
#'   b <- coef(cv)
#'   round(b[d$beta[j] != 0], 2)
#' }
#' @export
vorn_stats_sql <- function(con, table, marker, sample, x, y, weights = NULL,
                           nfolds = NULL, seed = 1L) {
  columns <- check_sql_arguments(con, table, list(
    marker = marker, sample = sample, x = x, y = y, weights = weights),
    nfolds, seed)

  # A query that reads no row gives the columns' names and R types.
  empty <- tryCatch(
    DBI::dbGetQuery(con, paste0(
      "SELECT * FROM ", DBI::dbQuoteIdentifier(con, table), " WHERE 1 = 0")),
    error = function(e) {
      vorn_abort("`table` must name a table that `con` can read; the ",
                 "database says: ", conditionMessage(e))
    })
  fields <- names(empty)
  for (arg in names(columns)) {
    if (!columns[[arg]] %in% fields) {
      vorn_abort("`", arg, "` must name a column of `table`; \"",
                 columns[[arg]], "\" is not one of ",
                 paste0("\"", fields, "\"", collapse = ", "), ".")
    }
  }
  numeric_args <- c(intersect(c("x", "y", "weights"), names(columns)),
                    if (!is.null(nfolds)) "sample")
  for (arg in numeric_args) {
    if (is.character(empty[[columns[[arg]]]])) {
      vorn_abort("`", arg, "` must name a numeric column",
                 if (arg == "sample") " (integer sample ids, to assign folds)",
                 "; \"", columns[[arg]], "\" holds text.")
    }
  }

  query <- sums_query(con, table, columns, nfolds, seed)
  res <- DBI::dbGetQuery(con, query)
  names(res) <- tolower(names(res))
  collect_sql_sums(res, nfolds)
}

# The one statement that sums every marker (and fold). The inner subquery
# gives each marker's centre; the derived table `d` takes every row about
# its marker's centre, with NULL where x is absent so that the aggregates
# skip those rows; the outer aggregates also count what the checks in
# collect_sql_sums() need. Every name from the caller is quoted as an
# identifier; the only other text is fixed SQL and whole numbers.
sums_query <- function(con, table, columns, nfolds, seed) {
  q <- function(name) as.character(DBI::dbQuoteIdentifier(con, name))
  dbl <- DBI::dbDataType(con, numeric())
  tab <- q(table)
  m <- q(columns[["marker"]])
  s <- q(columns[["sample"]])
  x <- q(columns[["x"]])
  y <- q(columns[["y"]])
  present <- function(expr) {
    sprintf("CASE WHEN t.%s IS NOT NULL THEN %s END", x, expr)
  }
  w <- if (!"weights" %in% names(columns)) sprintf("CAST(1 AS %s)", dbl) else
    sprintf("CAST(t.%s AS %s)", q(columns[["weights"]]), dbl)
  fold <- NULL
  if (!is.null(nfolds)) {
    k <- sql_fold_constants(seed)
    fold <- sprintf(paste0("((((CAST(t.%s AS BIGINT) %% %s) + %s) %% %s) * ",
                           "%s + %s) %% %s %% %s + 1"),
                    s, k[["M"]], k[["M"]], k[["M"]], k[["A"]], k[["C"]],
                    k[["M"]], format_whole(nfolds))
  }
  centre <- sprintf(paste0(
    "SELECT %s AS m, AVG(CAST(%s AS %s)) AS cx, ",
    "AVG(CASE WHEN %s IS NOT NULL THEN CAST(%s AS %s) END) AS cy ",
    "FROM %s GROUP BY %s"), m, x, dbl, x, y, dbl, tab, m)
  rows <- paste0(
    "SELECT t.", m, " AS m, t.", s, " AS s, ",
    if (!is.null(fold)) paste0(fold, " AS f, "),
    present(w), " AS w, ",
    "CAST(t.", x, " AS ", dbl, ") - c.cx AS dx, ",
    present(sprintf("CAST(t.%s AS %s) - c.cy", y, dbl)), " AS dy, ",
    "c.cx AS cx, c.cy AS cy ",
    "FROM ", tab, " t LEFT JOIN (", centre, ") c ON t.", m, " = c.m")
  keys <- if (is.null(fold)) "d.m" else "d.m, d.f"
  paste0(
    "SELECT d.m AS marker, ", if (!is.null(fold)) "d.f AS fold, ",
    "COUNT(*) AS nrows, COUNT(d.s) AS nsample, ",
    "COUNT(DISTINCT d.s) AS ndistinct, ",
    "COUNT(d.dx) AS n, COUNT(d.dy) AS ny, COUNT(d.w) AS nw, ",
    "SUM(CASE WHEN d.w < 0 THEN 1 ELSE 0 END) AS negw, ",
    if (!is.null(fold)) paste0("SUM(CASE WHEN CAST(d.s AS BIGINT) = d.s ",
                               "THEN 0 ELSE 1 END) AS badsample, "),
    "SUM(d.w) AS sw, SUM(d.w * d.dx) AS sx, SUM(d.w * d.dy) AS sy, ",
    "SUM(d.w * d.dx * d.dx) AS sxx, SUM(d.w * d.dx * d.dy) AS sxy, ",
    "SUM(d.w * d.dy * d.dy) AS syy, MIN(d.cx) AS cx, MIN(d.cy) AS cy ",
    "FROM (", rows, ") d GROUP BY ", keys, " ORDER BY ", keys)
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

# Checks the aggregates returned by sums_query() and assembles the
# "vorn_stats" object.
collect_sql_sums <- function(res, nfolds) {
  if (nrow(res) == 0L) vorn_abort("`table` must have at least one row.")
  num <- function(col) as.double(res[[col]])
  if (anyNA(res$marker)) {
    vorn_abort("`marker` must not be NULL (", sum(num("nrows")[
      is.na(res$marker)]), " rows).")
  }
  bad_markers <- function(bad) {
    shown <- utils::head(unique(as.character(res$marker[bad])), 5L)
    paste0("marker", if (length(shown) > 1L) "s", " ",
           paste(shown, collapse = ", "))
  }
  if (any(num("nsample") < num("nrows"))) {
    vorn_abort("`sample` must not be NULL (",
               bad_markers(num("nsample") < num("nrows")), ").")
  }
  if (any(num("ndistinct") < num("nrows"))) {
    vorn_abort("`table` must have one row per marker and `sample`; some ",
               "samples are repeated (",
               bad_markers(num("ndistinct") < num("nrows")), ").")
  }
  if (!is.null(nfolds) && any(num("badsample") > 0)) {
    vorn_abort("`sample` must hold whole numbers to assign folds with ",
               "`nfolds` (", bad_markers(num("badsample") > 0), ").")
  }
  n <- num("n")
  if (any(num("ny") < n)) {
    vorn_abort("`y` must not be NULL where `x` is present (",
               bad_markers(num("ny") < n), ").")
  }
  if (any(num("nw") < n)) {
    vorn_abort("`weights` must not be NULL where `x` is present (",
               bad_markers(num("nw") < n), ").")
  }
  if (any(num("negw") > 0)) {
    vorn_abort("`weights` must be non-negative (",
               bad_markers(num("negw") > 0), ").")
  }
  values <- sums_matrix(num, nrow(res))
  values[n == 0, sum_columns] <- 0
  for (arg in c("weights", "x", "y")) {
    use <- switch(arg, weights = "sw", x = c("sx", "sxx", "sxy"),
                  y = c("sy", "syy"))
    bad <- rowSums(!is.finite(values[, use, drop = FALSE])) > 0
    if (any(bad)) {
      vorn_abort("`", arg, "` must hold finite values; the sums overflow ",
                 "or are not finite (", bad_markers(bad), ").")
    }
  }

  markers <- unique(res$marker)
  i <- match(res$marker, markers)
  p <- length(markers)
  center <- matrix(0, p, 2L)
  cx <- num("cx")
  cy <- num("cy")
  center[cbind(i[n > 0], 1L)] <- cx[n > 0]
  center[cbind(i[n > 0], 2L)] <- cy[n > 0]
  listed <- vapply(split(num("nrows"), i), sum, numeric(1))
  if (is.null(nfolds)) {
    return(new_vorn_stats(as.character(markers), values[, "n"],
                          values[, sum_columns, drop = FALSE], center,
                          nsamples = max(listed)))
  }
  k <- as.integer(num("fold"))
  if (length(unique(k)) < 2L) {
    vorn_abort("`nfolds` (", nfolds, ") must leave at least 2 folds with ",
               "samples; the samples fall into ", length(unique(k)), ".")
  }
  per_fold <- fold_arrays(i, k, values, p, nfolds)
  new_vorn_stats(as.character(markers), rowSums(per_fold$n),
                 apply(per_fold$sums, c(1, 2), sum), center,
                 nsamples = max(listed),
                 fold.levels = as.character(seq_len(nfolds)),
                 fold.n = per_fold$n, fold.sums = per_fold$sums)
}
