# vorn_stats_sql() on a long table of 10^7 rows in SQLite, PostgreSQL,
# DuckDB and two ClickHouse shards, against vorn_stats() on the same data
# as an in-memory matrix.
#
#   Rscript bench/sql.R [--markers=2000] [--samples=5000] [--times=3]
#                       [--engines=sqlite,postgres,duckdb,clickhouse]
#                       [--threads=4]
#
# PostgreSQL needs the server of tools/with-postgres.sh, ClickHouse the two
# shards of tools/with-clickhouse.sh:
#   bash tools/with-postgres.sh bash tools/with-clickhouse.sh \
#     Rscript bench/sql.R --engines=sqlite,postgres,clickhouse
# On ClickHouse the table is a Distributed table over a MergeTree table on
# each shard, rows sent to a shard by sample; each shard runs its part on
# one thread (the profile of tools/with-clickhouse.sh).
# (an engine whose driver or server is missing is left out, and said so).
# Genotypes 0/1/2 with 5% missing, one row per marker and sample, absent
# calls as NULL rows. Each run times vorn_stats() on the matrix and then
# the engine's call, so every figure is a ratio within one run: the
# engine's time over the matrix's. Three calls per engine: totals, totals
# with check.duplicates = FALSE, and 5 folds. Loading the tables is not
# timed. DuckDB runs on --threads threads, PostgreSQL with its default of
# up to 2 parallel workers per query, SQLite and vorn_stats() on one.
# Agreement: the worst difference of the centred sums relative to their
# scale, and of the slopes of a 20 x 2 grid relative to the largest slope.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

# RPostgres loads lubridate, which warns where it cannot find the time zone
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
opt <- bench_options(list(markers = 2000, samples = 5000, times = 3,
                          engines = "sqlite,postgres,duckdb", threads = 4))
p <- opt$markers
n <- opt$samples
set.seed(11)
X <- matrix(sample(0:2, n * p, replace = TRUE, prob = c(0.5, 0.4, 0.1)), n, p)
storage.mode(X) <- "double"
X[sample(n * p, round(0.05 * n * p))] <- NA
beta <- numeric(p)
beta[sample(p, 20)] <- 0.3
y <- drop(ifelse(is.na(X), 0, X) %*% beta) + rnorm(n)
long <- data.frame(marker = rep(seq_len(p), each = n),
                   sample = rep(seq_len(n), p), x = as.vector(X),
                   y = rep(y, p))
say(format(nrow(long), big.mark = ","), " rows (", p, " markers x ", n,
    " samples, 5% NULL x)")
fold <- rep(1:5, length.out = n)

connect <- function(engine) {
  switch(engine,
    sqlite = if (requireNamespace("RSQLite", quietly = TRUE))
      DBI::dbConnect(RSQLite::SQLite(), ":memory:"),
    duckdb = if (requireNamespace("duckdb", quietly = TRUE)) {
      con <- suppressMessages(DBI::dbConnect(duckdb::duckdb()))
      DBI::dbExecute(con, sprintf("SET threads TO %d", as.integer(opt$threads)))
      con
    },
    clickhouse = if (nzchar(Sys.getenv("VORN_CH_HOST")) &&
                     requireNamespace("RClickhouse", quietly = TRUE))
      DBI::dbConnect(RClickhouse::clickhouse(),
                     host = Sys.getenv("VORN_CH_HOST"),
                     port = as.integer(Sys.getenv("VORN_CH_PORT"))),
    postgres = if (nzchar(Sys.getenv("VORN_PG_HOST")) &&
                   requireNamespace("RPostgres", quietly = TRUE))
      DBI::dbConnect(RPostgres::Postgres(), host = Sys.getenv("VORN_PG_HOST"),
                     port = as.integer(Sys.getenv("VORN_PG_PORT")),
                     dbname = Sys.getenv("VORN_PG_DBNAME"),
                     user = Sys.getenv("VORN_PG_USER")))
}

centred <- function(s) {
  sw <- s$sums[, "sw"]
  safe <- ifelse(sw > 0, sw, 1)
  cbind(sw = sw, xbar = s$center[, "x"] + s$sums[, "sx"] / safe,
        ybar = s$center[, "y"] + s$sums[, "sy"] / safe,
        sxx = s$sums[, "sxx"] - s$sums[, "sx"]^2 / safe,
        sxy = s$sums[, "sxy"] - s$sums[, "sx"] * s$sums[, "sy"] / safe,
        syy = s$sums[, "syy"] - s$sums[, "sy"]^2 / safe)
}
worst <- function(a, b) max(abs(a - b) / pmax(abs(b), 1))

# The long table as a Distributed table `g` over `g_local` on both shards.
load_shards <- function(con, long) {
  ports <- Sys.getenv(c("VORN_CH_PORT", "VORN_CH_PORT2"))
  ddl <- paste("(marker Int32, sample Int32, x Nullable(Float64),",
               "y Float64) ENGINE = MergeTree ORDER BY tuple()")
  for (port in ports) {
    shard <- DBI::dbConnect(RClickhouse::clickhouse(),
                            host = Sys.getenv("VORN_CH_HOST"),
                            port = as.integer(port))
    DBI::dbExecute(shard, "DROP TABLE IF EXISTS g_local")
    DBI::dbExecute(shard, paste("CREATE TABLE g_local", ddl))
    DBI::dbDisconnect(shard)
  }
  DBI::dbExecute(con, "DROP TABLE IF EXISTS g")
  DBI::dbExecute(con, paste0("CREATE TABLE g AS g_local ENGINE = ",
                             "Distributed(", Sys.getenv("VORN_CH_CLUSTER"),
                             ", default, 'g_local', sample)"))
  DBI::dbExecute(con, "DROP TABLE IF EXISTS g_stage")
  DBI::dbWriteTable(con, "g_stage", long)
  DBI::dbExecute(con, "INSERT INTO g SELECT marker, sample, x, y FROM g_stage")
  DBI::dbExecute(con, "DROP TABLE g_stage")
}

load_shards_drop <- function(con) {
  DBI::dbExecute(con, "DROP TABLE IF EXISTS g")
  for (port in Sys.getenv(c("VORN_CH_PORT", "VORN_CH_PORT2"))) {
    shard <- DBI::dbConnect(RClickhouse::clickhouse(),
                            host = Sys.getenv("VORN_CH_HOST"),
                            port = as.integer(port))
    DBI::dbExecute(shard, "DROP TABLE IF EXISTS g_local")
    DBI::dbDisconnect(shard)
  }
}

rows <- list()
table_rows <- list()
ref <- vorn_stats(X, y)
ref_fit <- vorn(ref, nlambda1 = 20, lambda2 = c(0, 1), warn = FALSE)
calls <- list(
  totals = function(con) {
    vorn_stats_sql(con, "g", "marker", "sample", "x", "y")
  },
  nodup = function(con) vorn_stats_sql(con, "g", "marker", "sample", "x", "y",
                                       check.duplicates = FALSE),
  folds = function(con) vorn_stats_sql(con, "g", "marker", "sample", "x", "y",
                                       nfolds = 5))
for (engine in strsplit(opt$engines, ",")[[1]]) {
  con <- connect(engine)
  if (is.null(con)) {
    say(engine, ": driver or server not available, left out")
    next
  }
  say(engine, ": loading")
  t_load <- elapsed(if (engine == "clickhouse") load_shards(con, long) else
    DBI::dbWriteTable(con, "g", long))
  if (engine == "postgres") DBI::dbExecute(con, "ANALYZE g")
  say(engine, ": loaded in ", format(t_load, digits = 3), " s")
  for (call in names(calls)) {
    ratio <- secs <- base <- numeric(opt$times)
    for (i in seq_len(opt$times)) {
      base[i] <- elapsed(vorn_stats(X, y, fold = if (call == "folds") fold))
      secs[i] <- elapsed(s <- calls[[call]](con))
      ratio[i] <- secs[i] / base[i]
    }
    dsum <- worst(centred(s), centred(ref))
    fit <- vorn(s, nlambda1 = 20, lambda2 = c(0, 1), warn = FALSE)
    dbeta <- max(abs(fit$beta - ref_fit$beta)) / max(abs(ref_fit$beta))
    say(sprintf(paste("%-8s %-6s %6.2f s (matrix %5.2f s) ratio min %.2f",
                      "median %.2f; sums %.1e, slopes %.1e"),
                engine, call, stats::median(secs), stats::median(base),
                min(ratio), stats::median(ratio), dsum, dbeta))
    table_rows[[length(table_rows) + 1L]] <- data.frame(
      engine = engine, call = call, seconds_median = stats::median(secs),
      matrix_median = stats::median(base), ratio_min = min(ratio),
      ratio_median = stats::median(ratio), sums = dsum, slopes = dbeta)
    rows[[length(rows) + 1L]] <- result_row(
      "sql", paste(engine, call, "time / vorn_stats() on the matrix (median)"),
      stats::median(ratio), direction = "info", unit = "x")
  }
  if (engine == "clickhouse") load_shards_drop(con)
  if (engine == "duckdb") DBI::dbDisconnect(con, shutdown = TRUE) else
    DBI::dbDisconnect(con)
}
tab <- do.call(rbind, table_rows)
cat("\n")
print(format(tab, digits = 3), row.names = FALSE)
save_results("sql", do.call(rbind, rows), extra = tab)
