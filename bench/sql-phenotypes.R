# vorn_stats_sql() with a table of phenotypes on two ClickHouse shards:
# the statement that looks y up in constant arrays on each shard (the
# default where the engine can) against the one that joins the genotypes
# to the phenotypes in a derived table first (the rows then travel to the
# server asked) and against y stored on the genotype rows (no phenotypes
# table), run side by side on the same data.
#
#   bash tools/with-clickhouse.sh Rscript bench/sql-phenotypes.R \
#     [--markers=2000] [--samples=5000] [--times=5] [--nfolds=5]
#
# Each shard runs its part on one thread (the profile of
# tools/with-clickhouse.sh). Genotypes 0/1/2 with 5% missing, rows sent to
# a shard by sample; the phenotypes (sample, y, w) sent by a hash of y, so
# that a sample's phenotype row is on either shard. Each run times the
# three sums statements in turn (statement only: the probes and the check
# of the samples are the same for the first two); the figures are the
# ratios of the lookup's time to the other two within a run, min and
# median over the runs. Rows out: the result rows of the shards' parts of
# each statement (system.query_log), against the rows they hold. The full
# call is checked against vorn_stats() on the matrix.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(markers = 2000, samples = 5000, times = 5,
                          nfolds = 5))
p <- opt$markers
n <- opt$samples
if (!nzchar(Sys.getenv("VORN_CH_HOST"))) {
  stop("run through tools/with-clickhouse.sh")
}
set.seed(12)
X <- matrix(sample(0:2, n * p, replace = TRUE, prob = c(0.5, 0.4, 0.1)), n, p)
storage.mode(X) <- "double"
X[sample(n * p, round(0.05 * n * p))] <- NA
beta <- numeric(p)
beta[sample(p, 20)] <- 0.3
y <- drop(ifelse(is.na(X), 0, X) %*% beta) + rnorm(n, mean = 100)
w <- runif(n, 0.5, 2)
say(format(n * p, big.mark = ","), " rows (", p, " markers x ", n,
    " samples, 5% NULL x)")

ch <- function(port) {
  DBI::dbConnect(RClickhouse::clickhouse(), host = Sys.getenv("VORN_CH_HOST"),
                 port = as.integer(port))
}
ports <- Sys.getenv(c("VORN_CH_PORT", "VORN_CH_PORT2"))
con <- ch(ports[1])
shards <- lapply(ports, ch)

# `name` as a Distributed table over `<name>_local` on both shards, rows
# sent to a shard by `key`
load_table <- function(name, df, ddl, key) {
  local <- paste0(name, "_local")
  for (s in shards) {
    DBI::dbExecute(s, paste("DROP TABLE IF EXISTS", local))
    DBI::dbExecute(s, paste0("CREATE TABLE ", local, " (", ddl,
                             ") ENGINE = MergeTree ORDER BY tuple()"))
  }
  DBI::dbExecute(con, paste("DROP TABLE IF EXISTS", name))
  DBI::dbExecute(con, paste0("CREATE TABLE ", name, " AS ", local,
                             " ENGINE = Distributed(",
                             Sys.getenv("VORN_CH_CLUSTER"), ", default, '",
                             local, "', ", key, ")"))
  DBI::dbExecute(con, "DROP TABLE IF EXISTS vorn_stage")
  DBI::dbWriteTable(con, "vorn_stage", df)
  DBI::dbExecute(con, paste0("INSERT INTO ", name, " SELECT ",
                             paste(names(df), collapse = ", "),
                             " FROM vorn_stage"))
  DBI::dbExecute(con, "DROP TABLE vorn_stage")
}
drop_table <- function(name) {
  DBI::dbExecute(con, paste("DROP TABLE IF EXISTS", name))
  for (s in shards) {
    DBI::dbExecute(s, paste0("DROP TABLE IF EXISTS ", name, "_local"))
  }
}

long <- data.frame(marker = rep(seq_len(p), each = n),
                   sample = rep(seq_len(n), p), x = as.vector(X))
say("loading")
t_load <- elapsed({
  load_table("gx", long, "marker Int32, sample Int32, x Nullable(Float64)",
             "sample")
  load_table("gy", transform(long, y = rep(y, p), w = rep(w, p)),
             paste("marker Int32, sample Int32, x Nullable(Float64),",
                   "y Float64, w Float64"), "sample")
  load_table("ph", data.frame(sample = seq_len(n), y = y, w = w),
             "sample Int32, y Float64, w Float64", "cityHash64(y)")
})
rm(long)
say("loaded in ", format(t_load, digits = 3), " s")

cols <- c(marker = "marker", sample = "sample", x = "x", y = "y",
          weights = "w")
# the sums statement of a form; `tag`, a condition that always holds,
# finds its parts in the shards' query logs
statement <- function(form, tag) {
  table <- if (form == "rows") "gy" else "gx"
  plan <- VORN:::sql_plan(con, table, cols, opt$nfolds,
                          phenotypes = if (form != "rows") "ph")
  plan$seed <- 1
  plan$duplicates <- TRUE
  plan$where <- paste0("marker > -", tag)
  if (form == "derived") plan$lookup <- FALSE
  VORN:::sums_query(con, table, cols, plan)
}
forms <- c("lookup", "derived", "rows")
stopifnot(grepl("ARRAY JOIN", statement("lookup", "1")),
          !grepl("ARRAY JOIN", statement("derived", "1")))

# result rows of the shards' parts (centres and sums) of the statement
# tagged `tag`, found by the id of the query asked (the shards' log cuts
# a statement's text at 100000 characters, before the tag where the
# arrays of the lookup are long)
shard_rows <- function(tag) {
  id <- DBI::dbGetQuery(con, paste0(
    "SELECT query_id FROM system.query_log WHERE type = 2 AND ",
    "is_initial_query = 1 AND position(query, '", tag, "') > 0"))$query_id
  stopifnot(length(id) == 1L)
  vapply(shards, function(s) {
    log <- DBI::dbGetQuery(s, paste0(
      "SELECT sum(result_rows) AS r FROM system.query_log WHERE type = 2 ",
      "AND is_initial_query = 0 AND initial_query_id = '", id, "'"))
    as.double(log$r)
  }, 0)
}
held <- vapply(shards, function(s) as.double(DBI::dbGetQuery(
  s, "SELECT count() AS n FROM gx_local")$n), 0)

secs <- matrix(NA_real_, opt$times, length(forms),
               dimnames = list(NULL, forms))
tags <- list()
for (i in seq_len(opt$times)) {
  for (f in forms) {
    tag <- format(Sys.getpid() * 1e4 + 10 * i + match(f, forms),
                  scientific = FALSE)
    sql <- statement(f, tag)
    secs[i, f] <- elapsed(res <- DBI::dbGetQuery(con, sql))
    if (i == 1L) tags[[f]] <- tag
  }
}
Sys.sleep(2)
rows_out <- lapply(tags, shard_rows)

s <- vorn_stats_sql(con, "gx", "marker", "sample", "x", "y", "w",
                    phenotypes = "ph", nfolds = opt$nfolds)
ref <- vorn_stats(X, y, w, fold = vorn_folds(seq_len(n), opt$nfolds))
centred <- function(s, sums = s$sums) {
  sw <- sums[, "sw"]
  safe <- ifelse(sw > 0, sw, 1)
  cbind(sw = sw, xbar = s$center[, "x"] + sums[, "sx"] / safe,
        ybar = s$center[, "y"] + sums[, "sy"] / safe,
        sxx = sums[, "sxx"] - sums[, "sx"]^2 / safe,
        sxy = sums[, "sxy"] - sums[, "sx"] * sums[, "sy"] / safe,
        syy = sums[, "syy"] - sums[, "sy"]^2 / safe)
}
dsum <- max(abs(centred(s) - centred(ref)) / pmax(abs(centred(ref)), 1))

tab <- data.frame(
  form = c("lookup in constant arrays (ARRAY JOIN + GLOBAL JOIN of centres)",
           "derived table genotypes x phenotypes, then the centres",
           "y on the genotype rows (no phenotypes table)"),
  seconds_median = apply(secs, 2, stats::median),
  lookup_over_min = apply(secs[, "lookup"] / secs, 2, min),
  lookup_over_median = apply(secs[, "lookup"] / secs, 2, stats::median),
  shard1_rows_out = vapply(rows_out, `[`, 0, 1),
  shard2_rows_out = vapply(rows_out, `[`, 0, 2))
cat("\n")
say("rows held by the shards: ", paste(held, collapse = ", "),
    "; sums against the matrix path: ", format(dsum, digits = 2))
print(format(tab, digits = 3), row.names = FALSE)
for (t in c("gx", "gy", "ph")) drop_table(t)
rows <- list(
  result_row("sql-phenotypes", "lookup / derived table (median)",
             tab$lookup_over_median[2], direction = "info", unit = "x"),
  result_row("sql-phenotypes", "lookup / y on the rows (median)",
             tab$lookup_over_median[3], direction = "info", unit = "x"))
save_results("sql-phenotypes", do.call(rbind, rows), extra = tab)
