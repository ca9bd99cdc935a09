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
# `make duckdb-test` runs them on DuckDB, `make clickhouse-test` on the two
# ClickHouse shards that tools/with-clickhouse.sh starts.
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
  } else if (engine == "clickhouse") {
    if (!nzchar(Sys.getenv("VORN_CH_HOST"))) {
      testthat::skip(paste("no ClickHouse servers: run the tests through",
                           "tools/with-clickhouse.sh"))
    }
    sql_db_count$n <- sql_db_count$n + 1L
    dbname <- sprintf("vorn_%d_%d", Sys.getpid(), sql_db_count$n)
    ports <- Sys.getenv(c("VORN_CH_PORT", "VORN_CH_PORT2"))
    ch <- function(port, name = dbname) {
      DBI::dbConnect(RClickhouse::clickhouse(),
                     host = Sys.getenv("VORN_CH_HOST"),
                     port = as.integer(port), dbname = name)
    }
    for (port in ports) {
      admin <- ch(port, "default")
      DBI::dbExecute(admin, sprintf("CREATE DATABASE %s", dbname))
      DBI::dbDisconnect(admin)
    }
    # the tests connect to the first shard; `shards` reach each one alone
    db$con <- ch(ports[1])
    db$shards <- lapply(ports, ch)
    db$connect <- function() ch(ports[1])
    db$dbname <- dbname
    db$close <- function() {
      for (con in db$shards) {
        DBI::dbExecute(con, sprintf("DROP DATABASE %s", dbname))
        DBI::dbDisconnect(con)
      }
      DBI::dbDisconnect(db$con)
    }
    # A table split over the two shards: a MergeTree table of the same columns
    # on each, and a Distributed table over both under the name asked for,
    # rows sent to a shard by a hash of the sample ids (the column
    # `shard`, by default "sample" or else the second), so each shard holds
    # whole samples, and the sums of both are needed for every marker.
    db$write <- function(name, df, shard = NULL) {
      if (is.null(shard)) {
        shard <- if ("sample" %in% names(df)) "sample" else names(df)[2]
      }
      con <- db$con
      # RClickhouse cannot write a column of NA alone: it is staged as 0
      # and inserted as NULL; nor a table without rows: one row of zeros is
      # staged and none inserted
      none <- nrow(df) == 0L
      if (none) {
        df <- as.data.frame(lapply(df, function(v) {
          if (is.character(v)) "" else methods::as(0, class(v))
        }))
      }
      empty <- !none & vapply(df, function(v) all(is.na(v)), TRUE)
      df[empty] <- 0
      DBI::dbWriteTable(con, "vorn_stage", df, row.names = FALSE)
      cols <- DBI::dbGetQuery(con, paste0(
        "SELECT name, type FROM system.columns WHERE database = ",
        "currentDatabase() AND table = 'vorn_stage'"))
      cols$type[empty] <- "Nullable(Float64)"
      pick <- ifelse(empty, "CAST(NULL AS Nullable(Float64))",
                     DBI::dbQuoteIdentifier(con, cols$name))
      ddl <- paste(DBI::dbQuoteIdentifier(con, cols$name), cols$type,
                   collapse = ", ")
      local <- paste0(name, "_local")
      for (shard_con in db$shards) {
        DBI::dbExecute(shard_con, sprintf("CREATE TABLE %s (%s) ENGINE = MergeTree ORDER BY tuple()",
                                          DBI::dbQuoteIdentifier(con, local),
                                          ddl))
      }
      DBI::dbExecute(con, sprintf(
        "CREATE TABLE %s AS %s ENGINE = Distributed(%s, %s, %s, %s)",
        DBI::dbQuoteIdentifier(con, name), DBI::dbQuoteIdentifier(con, local),
        Sys.getenv("VORN_CH_CLUSTER"), dbname, DBI::dbQuoteString(con, local),
        sprintf("cityHash64(ifNull(toString(%s), ''))",
                DBI::dbQuoteIdentifier(con, shard))))
      DBI::dbExecute(con, sprintf("INSERT INTO %s SELECT %s FROM vorn_stage%s",
                                  DBI::dbQuoteIdentifier(con, name),
                                  paste(pick, collapse = ", "),
                                  if (none) " WHERE 0" else ""))
      DBI::dbExecute(con, "DROP TABLE vorn_stage")
      invisible(TRUE)
    }
    return(db)
  } else {
    stop("unknown engine ", engine)
  }
  db$write <- function(name, df) DBI::dbWriteTable(db$con, name, df)
  db
}
