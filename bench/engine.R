# The data engine against a plain single-threaded C++ pass over the same
# bytes (bench/engine/plain_pass.cpp, the baseline), against the R pass it
# replaced, and against bigstatsr's column statistics where it is
# installed: a 1 GB char file-backed big.matrix (n x p genotypes, 1%
# missing) and a PLINK .bed of the same size (n x 4p), on 1, 2 and 4
# threads, without folds and with 10; beside them, the speed-up that the
# machine allows at the moment (plain_pass spin: work that shares nothing,
# on 1 thread and on the most threads).
#
#   Rscript bench/engine.R [--n=10000] [--p=100000] [--reps=3]
#                          [--threads=1,2,4] [--rpass.markers=1000]
#                          [--bigstatsr.lib=<library holding bigstatsr>]
#                          [--sources=char,bed]
#                          [--dir=<scratch directory>] [--keep=0]
#                          [--targets=1] [--targets.n=10000]
#                          [--targets.p=5000] [--targets.bed=160000]
#                          [--only=targets]
#
# --targets=1 (the default) adds the per-source figures of
# bench/engine-targets.R (every source on one thread against its own
# baseline, side by side); --only=targets runs them alone.
#
# Every engine run is a fresh Rscript process. The timed runs are left
# alone; after them one more run of each configuration has its memory
# sampled by this process every 5 ms (run_measured() in common.R; the
# sampling takes a share of a core, which the timed runs on the same cores
# would lose): private (RssAnon) and file-backed
# (RssFile) resident memory above the child's baseline, taken after it
# has attached the data (the big.matrix, or the .bed with its .bim and
# .fam read, which is timed apart as `read`). The baseline pass holds what
# the engine's result holds (counts, sums and centres of every marker, per
# fold, and the totals over the folds), plus its 64 MB read buffer, and
# reports its own private memory above its start; the engine's private
# memory is shown absolute, above the baseline pass's (the least of its
# repetitions), and above the size of the result itself. Each repetition
# runs the baseline and every
# engine configuration one after the other, so that each ratio compares
# runs made within seconds of each other; figures are min and median over
# the repetitions; `gc` is the part of the pass spent in R's garbage
# collections (gc.time()). The R pass (tests/testthat/helper-rpass.R,
# reading the backing file with readBin() as it did) runs on the first
# --rpass.markers markers only, and its time per observation is compared.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

child <- grep("^--child=", commandArgs(TRUE), value = TRUE)
if (length(child)) {
  job <- readRDS(sub("^--child=", "", child))
  child_start(job)
  # the data attached outside the timed pass: the big.matrix, or the .bed
  # with its .bim and .fam read (timed apart, as `read`)
  t0 <- proc.time()[["elapsed"]]
  X <- if (job$source == "char") bigmemory::attach.big.matrix(job$desc) else
    VORN:::plink_data(job$bed)
  read <- proc.time()[["elapsed"]] - t0
  y <- readRDS(job$yfile)
  fold <- if (job$K > 1L) rep_len(seq_len(job$K), length(y))
  gc(reset = TRUE)
  base <- proc_memory()
  child_go(job)
  # R's garbage collections during the pass (each large allocation may set
  # one off), timed apart: they run on the main thread alone
  g0 <- gc.time()[[3L]]
  t0 <- proc.time()[["elapsed"]]
  s <- vorn_stats(X, y, fold = fold, threads = job$threads)
  secs <- proc.time()[["elapsed"]] - t0
  saveRDS(list(secs = secs, gc = gc.time()[[3L]] - g0, read = read,
               base = base,
               check = sum(s$sums)), job$out)
  quit(save = "no")
}

opt <- bench_options(list(n = 1e4, p = 1e5, reps = 3, threads = "1,2,4",
                          rpass.markers = 1000, dir = tempdir(), keep = 0,
                          bigstatsr.lib = "", sources = "char,bed",
                          targets = 1, targets.n = 1e4, targets.p = 5000,
                          targets.bed = 1.6e5, only = ""))
sources <- strsplit(opt$sources, ",")[[1L]]
n <- as.integer(opt$n)
p <- as.integer(opt$p)
threads <- as.integer(strsplit(opt$threads, ",")[[1L]])
home <- bench_home()
work <- file.path(opt$dir, "vorn-engine-bench")
unlink(work, recursive = TRUE)
dir.create(work, showWarnings = FALSE, recursive = TRUE)
if (free_disk(work) < 2.5 * n * p) stop("needs 2.5 n p bytes of scratch disk")

# the baseline, built as R builds the package's C++
exe <- file.path(work, "plain_pass")
cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"),
               stdout = TRUE)
flags <- system2(file.path(R.home("bin"), "R"), c("CMD", "config",
                                                  "CXXFLAGS"), stdout = TRUE)
status <- system(paste(cxx, flags, "-pthread",
                       shQuote(file.path(home, "engine", "plain_pass.cpp")),
                       "-o", shQuote(exe)))
stopifnot(status == 0)

per_source <- NULL
if (opt$targets || identical(opt$only, "targets")) {
  source(file.path(home, "engine-targets.R"))
  per_source <- source_targets(opt, exe, work, opt$reps, threads)
  if (identical(opt$only, "targets")) {
    save_results("engine", per_source,
                 extra = list(per_source = attr(per_source, "runs")))
    if (!opt$keep) unlink(work, recursive = TRUE)
    quit(save = "no")
  }
  unlink(list.files(work, pattern = "^(num|tgt)", full.names = TRUE))
}

say("writing the data: ", n, " x ", p, " char and ", n, " x ", 4 * p,
    " .bed")
B <- bigmemory::filebacked.big.matrix(n, p, type = "char",
                                      backingfile = "geno.bin",
                                      descriptorfile = "geno.desc",
                                      backingpath = work)
rm(B)
invisible(gc())
int <- function(v) sprintf("%.0f", v)
stopifnot(system2(exe, c("gen-char", shQuote(file.path(work, "geno.bin")),
                         int(n), int(p), 1)) == 0)
bed <- file.path(work, "geno.bed")
stopifnot(system2(exe, c("gen-bed", shQuote(bed), int(n), int(4 * p),
                         2)) == 0)
writeLines(sprintf("1 rs%d 0 %d A G", seq_len(4 * p), seq_len(4 * p)),
           file.path(work, "geno.bim"))
writeLines(sprintf("F S%d 0 0 1 -9", seq_len(n)), file.path(work, "geno.fam"))
set.seed(1)
y <- stats::rnorm(n)
yfile <- file.path(work, "y.rds")
saveRDS(y, yfile)

plain <- function(source, K) {
  file <- if (source == "char") file.path(work, "geno.bin") else bed
  out <- system2(exe, c(source, shQuote(file), int(n),
                        int(if (source == "char") p else 4 * p), K),
                 stdout = TRUE)
  v <- as.numeric(strsplit(out, " ")[[1L]])
  # seconds; private memory above its start, its results, its buffer (MB)
  c(secs = v[1L], private = (v[4L] - v[3L]) * 1024 / 1e6,
    result = v[5L] / 1e6, buffer = v[6L] / 1e6)
}
engine <- function(source, K, t, sample = FALSE) {
  job <- list(source = source, desc = file.path(work, "geno.desc"), bed = bed,
              yfile = yfile, K = K, threads = t,
              pidfile = file.path(work, "pid"), gofile = file.path(work, "go"),
              out = file.path(work, "out.rds"))
  m <- run_measured(this_script(), job, file.path(work, "job.rds"), sample)
  if (!sample) {
    return(c(secs = m$result$secs, gc = m$result$gc, read = m$result$read,
             private = NA, file = NA))
  }
  peak <- apply(m$samples, 2L, max)
  c(secs = m$result$secs, gc = m$result$gc, read = m$result$read,
    private = peak[["RssAnon"]] - m$result$base[["RssAnon"]],
    file = peak[["RssFile"]] - m$result$base[["RssFile"]])
}

# The speed-up the machine allows at the moment: one thread of work that
# shares nothing against max(threads) threads each doing the same, run
# beside the engine in every repetition (on a shared host the cores slow
# down as more of them run).
spin <- function(t) {
  out <- system2(exe, c("spin", "-", t, 100, 0), stdout = TRUE)
  as.numeric(strsplit(out, " ")[[1L]][1L])
}
ceiling <- numeric()
rows <- list()
for (rep in seq_len(opt$reps)) {
  ceiling[rep] <- max(threads) * spin(1L) / spin(max(threads))
  for (source in sources) {
    obs <- n * p * (if (source == "char") 1 else 4)
    for (K in c(1L, 10L)) {
      pl <- plain(source, K)
      base <- pl[["secs"]]
      rows[[length(rows) + 1L]] <- data.frame(
        rep = rep, source = source, K = K, what = "plain C++", threads = 1L,
        secs = base, gc = NA, ns = base / obs * 1e9, ratio = 1,
        private = pl[["private"]], above = NA,
        result = pl[["result"]], buffer = pl[["buffer"]], file = NA,
        read = NA)
      for (t in threads) {
        e <- engine(source, K, t)
        rows[[length(rows) + 1L]] <- data.frame(
          rep = rep, source = source, K = K, what = "engine", threads = t,
          secs = e[["secs"]], gc = e[["gc"]], ns = e[["secs"]] / obs * 1e9,
          ratio = e[["secs"]] / base, private = e[["private"]],
          above = e[["private"]] - pl[["private"]],
          result = pl[["result"]], buffer = NA, file = e[["file"]],
          read = e[["read"]])
      }
      say(source, " K=", K, " rep ", rep, ": plain ", format(base, digits = 3),
          " s; engine ", paste(format(sapply(rows[length(rows) -
            rev(seq_along(threads)) + 1L], `[[`, "secs"), digits = 3),
            collapse = " / "), " s")
    }
  }
}
# The memory, in runs of their own: sampling the child every 5 ms from a
# process on the same cores would slow the timed runs.
for (source in sources) {
  for (K in c(1L, 10L)) {
    pl <- Filter(function(r) r$source == source && r$K == K &&
                   r$what == "plain C++", rows)
    for (t in threads) {
      e <- engine(source, K, t, sample = TRUE)
      rows[[length(rows) + 1L]] <- data.frame(
        rep = 0L, source = source, K = K, what = "engine, memory run",
        threads = t, secs = e[["secs"]], gc = e[["gc"]], ns = NA, ratio = NA,
        private = e[["private"]],
        above = e[["private"]] - min(sapply(pl, `[[`, "private")),
        result = pl[[1L]]$result, buffer = NA, file = e[["file"]],
        read = e[["read"]])
    }
  }
}
runs <- do.call(rbind, rows)

# the R pass on the first markers, as it read the backing file
source(file.path(home, "..", "tests", "testthat", "helper-rpass.R"))
m <- as.integer(min(opt$rpass.markers, p))
rpass <- function() {
  con <- file(file.path(work, "geno.bin"), "rb")
  on.exit(close(con))
  v <- readBin(con, "integer", n = n * m, size = 1L, signed = TRUE)
  v[v == -128L] <- NA
  elapsed(r_pass_stats(matrix(as.double(v), n, m), y, chunk.size =
                         max(1L, floor(2^20 / n))))
}
rp <- replicate(opt$reps, {
  r <- rpass()
  r / (n * m) * 1e9
})

# bigstatsr's compiled column passes on the char file, where it is
# installed (--bigstatsr.lib; not a dependency of the package): the column
# sums and variances (big_colstats) and the products with y (big_cprodVec),
# two passes with unit weights that cannot leave out missing cells (the
# code of NA is summed as a value); against the engine with one thread and
# `threads` at most, side by side.
big <- NULL
if (nzchar(opt$bigstatsr.lib)) {
  # bigstatsr's worker processes look for its dependencies there too
  .libPaths(c(opt$bigstatsr.lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
}
if (nzchar(opt$bigstatsr.lib) &&
    requireNamespace("bigstatsr", lib.loc = opt$bigstatsr.lib,
                     quietly = TRUE)) {
  file.symlink(file.path(work, "geno.bin"), file.path(work, "geno.bk"))
  F <- bigstatsr::FBM(n, p, type = "raw", backingfile =
                        file.path(work, "geno"), create_bk = FALSE,
                      is_read_only = TRUE)
  B <- bigmemory::attach.big.matrix(file.path(work, "geno.desc"))
  for (rep in seq_len(opt$reps)) {
    for (t in unique(c(1L, max(threads)))) {
      bs <- elapsed({
        bigstatsr::big_colstats(F, ncores = t)
        bigstatsr::big_cprodVec(F, y, ncores = t)
      })
      es <- elapsed(vorn_stats(B, y, threads = t))
      big <- rbind(big, data.frame(rep = rep, threads = t, bigstatsr = bs,
                                   engine = es, ratio = es / bs))
    }
  }
}

summary_of <- function(v) c(min = min(v), median = stats::median(v))
say("figures (min / median over ", opt$reps, " repetitions)")
agg <- stats::aggregate(cbind(ns, gc, ratio, private, above, result, file,
                              read) ~ source + K +
                          what +
                          threads, data = runs, na.action = stats::na.pass,
                        FUN = function(v) paste(format(summary_of(v),
                                                       digits = 3),
                                                collapse = " / "))
print(agg[order(agg$source, agg$K, agg$what != "plain C++", agg$threads), ],
      row.names = FALSE)
speedup <- function(source, K) {
  one <- runs$secs[runs$source == source & runs$K == K &
                     runs$what == "engine" & runs$threads == 1L]
  four <- runs$secs[runs$source == source & runs$K == K &
                      runs$what == "engine" & runs$threads == max(threads)]
  summary_of(one / four)
}
folds <- function(source, t, less_gc = FALSE) {
  of <- function(K) {
    r <- runs[runs$source == source & runs$K == K & runs$what == "engine" &
                runs$threads == t, ]
    if (less_gc) r$secs - r$gc else r$secs
  }
  summary_of(of(10L) / of(1L))
}
cat(sprintf("a loop that shares nothing, 1 -> %d threads speed-up %s\n",
            max(threads), paste(format(summary_of(ceiling), digits = 3),
                                collapse = " / ")))
for (source in sources) {
  cat(sprintf("%s: 1 -> %d threads speed-up %s (no folds), %s (10 folds)\n",
              source, max(threads),
              paste(format(speedup(source, 1L), digits = 3), collapse = " / "),
              paste(format(speedup(source, 10L), digits = 3),
                    collapse = " / ")))
  cat(sprintf("%s: 10 folds / no folds, 1 thread %s (without R's garbage collections %s)\n",
              source,
              paste(format(folds(source, 1L), digits = 3), collapse = " / "),
              paste(format(folds(source, 1L, less_gc = TRUE), digits = 3),
                    collapse = " / ")))
}
eng1 <- runs$ns[runs$source == "char" & runs$K == 1L & runs$what == "engine" &
                  runs$threads == 1L]
cat(sprintf("R pass (first %d markers): %s ns per observation; engine 1 thread %s ns: %s x faster\n",
            m, paste(format(summary_of(rp), digits = 3), collapse = " / "),
            paste(format(summary_of(eng1), digits = 3), collapse = " / "),
            paste(format(summary_of(stats::median(rp) / eng1), digits = 3),
                  collapse = " / ")))
if (!is.null(big)) {
  for (t in unique(big$threads)) {
    b <- big[big$threads == t, ]
    cat(sprintf("bigstatsr (2 passes, unit weights), %d thread(s): %s s; engine %s s; engine / bigstatsr %s\n",
                t, paste(format(summary_of(b$bigstatsr), digits = 3),
                         collapse = " / "),
                paste(format(summary_of(b$engine), digits = 3),
                      collapse = " / "),
                paste(format(summary_of(b$ratio), digits = 3),
                      collapse = " / ")))
  }
}
med <- function(v) stats::median(v)
ratio_of <- function(source, K, t) {
  runs$ratio[runs$source == source & runs$K == K & runs$what == "engine" &
               runs$threads == t]
}
rows <- NULL
for (source in sources) {
  rows <- rbind(rows,
    result_row("engine", sprintf("%s, 1 thread / plain C++ pass (median)",
                                 source),
               med(ratio_of(source, 1L, 1L)), 0.6, "max", "x"),
    result_row("engine", sprintf("%s, 1 thread / %d threads (median)",
                                 source, max(threads)),
               speedup(source, 1L)[["median"]], 3.5, "min", "x"),
    result_row("engine", sprintf("%s, 10 folds / no folds, 1 thread (median)",
                                 source),
               folds(source, 1L)[["median"]], 1.5, "max", "x"))
}
rows <- rbind(rows, result_row(
  "engine", sprintf("a loop that shares nothing, 1 thread / %d threads (median)",
                    max(threads)),
  stats::median(ceiling), direction = "info", unit = "x"))
for (source in sources) {
  for (K in c(1L, 10L)) {
    at <- runs$source == source & runs$K == K &
      runs$what == "engine, memory run"
    pl <- runs$source == source & runs$K == K & runs$what == "plain C++"
    cat(sprintf("%s, %s: private memory (MB, max of runs) engine %.0f, plain pass %.0f (its results %.0f, its read buffer %.0f); engine above the plain pass %.0f, above its result %.0f\n",
                source, if (K == 1L) "no folds" else "10 folds",
                max(runs$private[at]), max(runs$private[pl]),
                runs$result[pl][1L], runs$buffer[pl][1L], max(runs$above[at]),
                max(runs$private[at] - runs$result[at])))
    what <- sprintf("%s, %s, private memory", source,
                    if (K == 1L) "no folds" else "10 folds")
    rows <- rbind(rows,
      result_row("engine", paste(what, "above the plain pass's (max of runs)"),
                 max(runs$above[at]), 100, "max", "MB"),
      result_row("engine", paste(what, "(max of runs)"),
                 max(runs$private[at]), direction = "info", unit = "MB"),
      result_row("engine", paste(what, "of the plain pass with the same results"),
                 max(runs$private[pl]), direction = "info", unit = "MB"),
      result_row("engine", paste(what, "above the size of the result (max of runs)"),
                 max(runs$private[at] - runs$result[at]), direction = "info",
                 unit = "MB"))
  }
  at <- runs$source == source & runs$what == "engine, memory run"
  rows <- rbind(rows,
    result_row("engine", sprintf("%s, file-backed memory above the baseline (max of runs)",
                                 source),
               max(runs$file[at]), direction = "info", unit = "MB"))
}
rows <- rbind(rows,
  result_row("engine", "R pass / engine, 1 thread, per observation",
             med(rp) / med(eng1), direction = "info", unit = "x"))
if (!is.null(big)) {
  for (t in unique(big$threads)) {
    rows <- rbind(rows, result_row(
      "engine", sprintf("engine / bigstatsr, %d thread(s) (median)", t),
      med(big$ratio[big$threads == t]), 1, "max", "x"))
  }
}
save_results("engine", rbind(rows, per_source),
             extra = list(runs = runs, rpass = rp, bigstatsr = big,
                          ceiling = ceiling,
                          per_source = attr(per_source, "runs")))
# (on.exit() at the top level of a script never runs)
if (!opt$keep) unlink(work, recursive = TRUE)
