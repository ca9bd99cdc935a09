# Helpers shared by the benchmark scripts: timing, memory readings, the
# simulated data and the result files that bench/run.R summarises.

suppressPackageStartupMessages(library(VORN))
options(width = 200)

# Directory of the running benchmark script.
bench_home <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L])))
  else normalizePath("bench")
}

# Wall-clock seconds of evaluating `expr` (in the caller's frame).
elapsed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Median wall-clock seconds over `times` evaluations of `expr`; the value
# of the last evaluation is kept in attr "value".
time_median <- function(expr, times = 3L) {
  e <- substitute(expr)
  env <- parent.frame()
  secs <- numeric(times)
  for (i in seq_len(times)) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    value <- eval(e, env)
    secs[i] <- proc.time()[["elapsed"]] - t0
  }
  structure(stats::median(secs), value = value, all = secs)
}

# Memory figures of this process from /proc/self/status, in MB (10^6 bytes):
# VmHWM (peak resident size), VmRSS and its anonymous and file-backed parts.
proc_memory <- function(pid = "self") {
  f <- file.path("/proc", pid, "status")
  if (!file.exists(f)) return(c(VmHWM = NA, VmRSS = NA, RssAnon = NA,
                                RssFile = NA))
  lines <- readLines(f)
  get <- function(key) {
    l <- grep(paste0("^", key, ":"), lines, value = TRUE)
    if (!length(l)) return(NA_real_)
    as.numeric(sub("^[^:]+:\\s*([0-9]+) kB.*$", "\\1", l)) * 1024 / 1e6
  }
  c(VmHWM = get("VmHWM"), VmRSS = get("VmRSS"), RssAnon = get("RssAnon"),
    RssFile = get("RssFile"))
}

# Free space (bytes) of the file system holding `path`, from df.
free_disk <- function(path) {
  out <- system2("df", c("-Pk", shQuote(path)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], "\\s+")[[1L]][4L]) * 1024
}

# Writes n samples x p markers of genotypes 0/1/2 into a file-backed
# big.matrix of type "char" in `dir` (G.bin, G.desc): each marker with its
# own allele frequency (uniform on 0.05-0.5, Hardy-Weinberg proportions),
# a share `missing` of the cells NA, blocks of 500 columns written by
# `workers` processes. Each block has its own seed, so the data do not
# depend on the number of workers.
write_genotypes <- function(dir, n, p, missing, workers) {
  G <- bigmemory::filebacked.big.matrix(n, p, type = "char",
                                        backingfile = "G.bin",
                                        backingpath = dir,
                                        descriptorfile = "G.desc")
  rm(G)
  desc_file <- file.path(dir, "G.desc")
  width <- 500L
  starts <- seq(1L, p, by = width)
  write_block <- function(b) {
    G <- bigmemory::attach.big.matrix(desc_file)
    j <- starts[b]:min(p, starts[b] + width - 1L)
    set.seed(1000 + b)
    f <- stats::runif(length(j), 0.05, 0.5)
    f2 <- rep(f * f, each = n)
    het <- rep(2 * f * (1 - f), each = n) + f2
    u <- stats::runif(n * length(j))
    g <- (u < f2) + (u < het)
    g[sample.int(length(g), round(length(g) * missing))] <- NA
    G[, j] <- matrix(as.integer(g), n)
    bigmemory::flush(G)
    length(j)
  }
  workers <- max(1L, min(as.integer(workers), parallel::detectCores(),
                         length(starts)))
  done <- parallel::mclapply(seq_along(starts), write_block,
                             mc.cores = workers, mc.preschedule = FALSE)
  if (sum(unlist(done)) != p) stop("writing the genotypes failed")
  invisible(desc_file)
}

# Markers correlated along the genome: columns follow an AR(1) with
# neighbour correlation `rho`; a few smooth bumps of effect drive y.
simulate_markers <- function(n, p, rho = 0.6, seed = 1) {
  set.seed(seed)
  X <- matrix(0, n, p)
  X[, 1L] <- stats::rnorm(n)
  s <- sqrt(1 - rho * rho)
  for (j in seq_len(p)[-1L]) X[, j] <- rho * X[, j - 1L] + s * stats::rnorm(n)
  truth <- numeric(p)
  centres <- round(seq(0.1, 0.9, length.out = 5) * p)
  for (cj in centres) {
    idx <- max(1L, cj - 10L):min(p, cj + 10L)
    truth[idx] <- truth[idx] + 0.15 * cos((idx - cj) / 10 * pi / 2)
  }
  y <- drop(X %*% truth) + stats::rnorm(n)
  list(X = X, y = y, truth = truth)
}

# One line of the summary: a measured figure against its target.
# `direction` is "min" when the figure must reach `target` and "max" when
# it must stay at or below it.
result_row <- function(benchmark, metric, value, target = NA_real_,
                       direction = c("min", "max", "info"), unit = "") {
  direction <- match.arg(direction)
  pass <- switch(direction,
                 min = value >= target,
                 max = value <= target,
                 info = NA)
  data.frame(benchmark = benchmark, metric = metric, value = value,
             unit = unit, target = if (direction == "info") NA else target,
             direction = direction, pass = pass, stringsAsFactors = FALSE)
}

# Writes a benchmark's rows where bench/run.R looks for them and prints
# them.
save_results <- function(name, rows, extra = NULL) {
  dir <- Sys.getenv("VORN_BENCH_OUT", file.path(bench_home(), "results"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(list(rows = rows, extra = extra, time = Sys.time()),
          file.path(dir, paste0(name, ".rds")))
  cat("\n")
  print(format_rows(rows), row.names = FALSE, right = FALSE)
  invisible(rows)
}

format_rows <- function(rows) {
  show <- function(v) ifelse(is.na(v), "", formatC(v, digits = 4, format = "g"))
  data.frame(benchmark = rows$benchmark, metric = rows$metric,
             value = paste(show(rows$value), rows$unit),
             target = ifelse(rows$direction == "info", "",
                             paste(ifelse(rows$direction == "min", ">=", "<="),
                                   show(rows$target), rows$unit)),
             result = ifelse(is.na(rows$pass), "",
                             ifelse(rows$pass, "ok", "MISSED")),
             stringsAsFactors = FALSE)
}

# The results of a run as a Markdown table, under a line naming the commit
# and the machine (`machine`).
results_table <- function(rows, machine) {
  f <- format_rows(rows)
  cell <- function(v) {
    gsub("|", "\\|", gsub(" +", " ", trimws(v)), fixed = TRUE)
  }
  c(paste0("Measured with ", machine, "."), "",
    "| benchmark | figure | value | target | met |",
    "| --- | --- | --- | --- | --- |",
    sprintf("| %s | %s | %s | %s | %s |", cell(f$benchmark), cell(f$metric),
            cell(f$value), cell(f$target),
            ifelse(f$result == "ok", "yes",
                   ifelse(f$result == "MISSED", "no", ""))))
}

# Command-line options of the form --name=value, as a named list.
bench_options <- function(defaults) {
  args <- commandArgs(TRUE)
  for (a in grep("^--[A-Za-z.-]+=", args, value = TRUE)) {
    key <- sub("^--([^=]+)=.*$", "\\1", a)
    val <- sub("^--[^=]+=", "", a)
    if (!key %in% names(defaults)) stop("unknown option --", key, call. = FALSE)
    defaults[[key]] <- if (is.numeric(defaults[[key]])) as.numeric(val) else val
  }
  defaults
}

say <- function(...) {
  cat(format(Sys.time(), "[%H:%M:%S] "), ..., "\n", sep = "")
  utils::flush.console()
}

# Runs `script --child=<jobfile>` in a fresh Rscript process and samples its
# /proc/<pid>/status every few milliseconds once the child has written
# `job$gofile` (after its baseline), until `job$out` appears. The child
# writes its pid to `job$pidfile` first. Returns the child's result and the
# samples (MB). With `sample = FALSE` it only waits for the result (the
# samples are NULL): sampling takes a share of a core, which a timed job
# on the same cores would lose.
run_measured <- function(script, job, jobfile, sample = TRUE) {
  unlink(c(job$pidfile, job$gofile, job$out))
  saveRDS(job, jobfile)
  system2(file.path(R.home("bin"), "Rscript"),
          c(shQuote(script), paste0("--child=", shQuote(jobfile))),
          wait = FALSE)
  t0 <- proc.time()[["elapsed"]]
  while (!file.exists(job$pidfile)) {
    Sys.sleep(0.01)
    if (proc.time()[["elapsed"]] - t0 > 120) stop("the job did not start")
  }
  Sys.sleep(0.05)
  pid <- readLines(job$pidfile)
  samples <- list()
  while (!sample && !file.exists(job$out)) {
    if (!dir.exists(file.path("/proc", pid))) {
      Sys.sleep(2)
      if (!file.exists(job$out)) stop("the measured job died", call. = FALSE)
    }
    Sys.sleep(0.02)
  }
  while (!file.exists(job$out)) {
    m <- proc_memory(pid)
    if (file.exists(job$gofile)) samples[[length(samples) + 1L]] <- m
    if (is.na(m[["VmRSS"]])) {
      Sys.sleep(2)
      if (!file.exists(job$out)) stop("the measured job died", call. = FALSE)
    }
    Sys.sleep(0.005)
  }
  Sys.sleep(0.5)
  if (!sample) return(list(result = readRDS(job$out), samples = NULL))
  samples <- do.call(rbind, samples)
  samples <- samples[stats::complete.cases(samples), , drop = FALSE]
  list(result = readRDS(job$out), samples = samples)
}

# Path of the running script.
this_script <- function() {
  normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                         value = TRUE)[1L]))
}

# The child's side: its pid, then the baseline.
child_start <- function(job) writeLines(as.character(Sys.getpid()), job$pidfile)
child_go <- function(job) writeLines("go", job$gofile)

# In a measured child: attach the matrix and the response, touch the
# matrix once, reset R's heap statistics, take the memory baseline and
# tell the parent to start sampling.
child_setup <- function(job) {
  child_start(job)
  X <- bigmemory::attach.big.matrix(job$desc)
  y <- readRDS(job$yfile)
  invisible(X[1L, 1L])
  gc(reset = TRUE)
  ready <- list(X = X, y = y, base = proc_memory())
  child_go(job)
  ready
}

# Pss (MB) of process `pid` and of every process below it.
tree_pss <- function(pid) {
  kids <- function(q) {
    f <- list.files(file.path("/proc", q, "task"), full.names = TRUE)
    out <- unlist(lapply(file.path(f, "children"), function(cf) {
      s <- tryCatch(readLines(cf, warn = FALSE), error = function(e) "",
                    warning = function(w) "")
      as.integer(strsplit(paste(s, collapse = " "), " +")[[1L]])
    }))
    out[!is.na(out)]
  }
  all <- pid
  todo <- pid
  while (length(todo)) {
    todo <- unlist(lapply(todo, kids))
    all <- c(all, todo)
  }
  sum(vapply(all, function(q) {
    l <- tryCatch(readLines(file.path("/proc", q, "smaps_rollup"),
                            warn = FALSE), error = function(e) character(),
                  warning = function(w) character())
    l <- grep("^Pss:", l, value = TRUE)
    if (!length(l)) return(0)
    as.numeric(sub("^Pss:\\s*([0-9]+) kB.*$", "\\1", l)) * 1024 / 1e6
  }, numeric(1)))
}

# Peak R heap since the last gc(reset = TRUE), MB.
heap_peak <- function() {
  g <- gc()
  sum(g[, ncol(g) - 1L] * c(56, 8)) / 1e6
}

# Per-marker sums of p markers on n samples without any data matrix: unit
# variances, and correlations with the response that follow 20 smooth
# bumps of effect plus noise of 1 / sqrt(n), as a sparse smooth path gives.
made_up_sums <- function(p, n, seed) {
  set.seed(seed)
  truth <- numeric(p)
  for (cj in round(seq(0.05, 0.95, length.out = 20) * p)) {
    idx <- max(1, cj - 10):min(p, cj + 10)
    truth[idx] <- truth[idx] + 0.1 * cos((idx - cj) / 10 * pi / 2)
  }
  r <- pmin(pmax(truth + stats::rnorm(p) / sqrt(n), -0.99), 0.99)
  as_vorn_stats(data.frame(marker = paste0("m", seq_len(p)), n = n, sw = n,
                           sx = 0, sy = 0, sxx = n, sxy = n * r, syy = n))
}

# The nine lambda2 values of the "100 x 9" grids that cv.R, cv-sums.R,
# progress.R, result-memory.R and screening.R measure: the default grid up
# to 1.28, as it was before it reached lambda2.max (10.24), so that their
# figures stay comparable.
lambda2_9 <- c(0, 0.01 * 2^(0:7))
