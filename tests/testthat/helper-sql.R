# The fold of each sample id under the rule of vorn_stats_sql(), computed
# in R: (a * b) %% M is formed from 16-bit halves of b so that every
# intermediate value is exact in double precision.
sql_fold <- function(sample, nfolds, seed) {
  k <- as.double(VORN:::sql_fold_constants(seed))
  M <- k[1L]
  mulmod <- function(a, b) {
    hi <- b %/% 65536
    lo <- b %% 65536
    ((a * hi) %% M * 65536 + a * lo) %% M
  }
  s <- as.double(sample) %% M
  as.integer(((mulmod(s, k[2L]) + k[3L]) %% M) %% nfolds + 1)
}

# The engines the SQL tests run on, from VORN_SQL_ENGINES: by default
# SQLite and the PostgreSQL server that tools/with-postgres.sh starts;
# `make duckdb-test` runs them on DuckDB.
# RPostgres loads lubridate, which asks the system for its time zone and
# warns where it cannot (no systemd); the tests need no local time.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")

sql_engines <- function() {
  strsplit(Sys.getenv("VORN_SQL_ENGINES", "sqlite,postgres"), ",")[[1]]
}

sql_db_count <- new.env()
sql_db_count$n <- 0L

# An empty database on `engine`: `con`, `write(name, df)`, `connect()` for
# a further connection to the same tables (as another role, or with other
# driver settings) and `close()`, which drops what the test wrote. On
# PostgreSQL each database is a schema of its own; without a server the
# test is skipped, which tools/run-tests.R counts as a failure.
sql_db <- function(engine) {
  db <- list(engine = engine)
  if (engine == "sqlite") {
    db$con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    db$close <- function() DBI::dbDisconnect(db$con)
  } else if (engine == "duckdb") {
    # duckdb is not among the Suggests of DESCRIPTION (it is named in
    # Config/Needs/duckdb-test): built from source it takes longer than the
    # rest of CI together, so CI does not install it, and R CMD check
    # would then need CRAN's web pages to check it. Only `make duckdb-test`
    # runs these tests, where it is installed.
    duckdb <- getExportedValue("duckdb", "duckdb")
    # (it says where it keeps extensions, on every connection)
    db$con <- suppressMessages(DBI::dbConnect(duckdb()))
    db$close <- function() DBI::dbDisconnect(db$con, shutdown = TRUE)
  } else if (engine == "postgres") {
    if (!nzchar(Sys.getenv("VORN_PG_HOST"))) {
      testthat::skip(paste("no PostgreSQL server: run the tests through",
                           "tools/with-postgres.sh"))
    }
    sql_db_count$n <- sql_db_count$n + 1L
    schema <- sprintf("vorn_%d_%d", Sys.getpid(), sql_db_count$n)
    pg <- function(user = Sys.getenv("VORN_PG_USER"), bigint = "integer64",
                   driver = RPostgres::Postgres()) {
      args <- list(driver, host = Sys.getenv("VORN_PG_HOST"),
                   port = as.integer(Sys.getenv("VORN_PG_PORT")),
                   dbname = Sys.getenv("VORN_PG_DBNAME"), user = user)
      if (inherits(driver, "PqDriver")) args$bigint <- bigint
      con <- do.call(DBI::dbConnect, args)
      DBI::dbExecute(con, sprintf("SET search_path TO %s", schema))
      DBI::dbExecute(con, "SET client_min_messages TO warning")
      con
    }
    db$con <- pg()
    DBI::dbExecute(db$con, sprintf("CREATE SCHEMA %s", schema))
    DBI::dbExecute(db$con, sprintf("GRANT USAGE ON SCHEMA %s TO %s", schema,
                                   Sys.getenv("VORN_PG_READER")))
    db$connect <- pg
    db$schema <- schema
    db$close <- function() {
      DBI::dbExecute(db$con, sprintf("DROP SCHEMA %s CASCADE", schema))
      DBI::dbDisconnect(db$con)
    }
  } else {
    stop("unknown engine ", engine)
  }
  db$write <- function(name, df) DBI::dbWriteTable(db$con, name, df)
  db
}
