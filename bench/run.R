# Runs the benchmarks, each in a fresh Rscript process, and prints a
# summary of every figure against its target.
#
#   Rscript bench/run.R                     # all of them
#   Rscript bench/run.R path peer           # some of them
#   Rscript bench/run.R scale --scale.markers=1e4
#
# An option --NAME.OPTION=VALUE is handed to benchmark NAME as
# --OPTION=VALUE (see the head of each script for its options). --small
# runs the genome-scale benchmark at a tenth of its size. Results are
# written to bench/results/: one .rds per benchmark, summary.csv, and
# results.md, the table of every figure against its target with the commit
# and machine it was measured on, ready to paste into bench/README.md.
#
# The package must be installed (make bench does it). The scale benchmark
# takes about five minutes and needs 2.2 GB of scratch disk, memory.R 2 GB.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

# the regression benchmarks; the finished studies are in studies/
all_benchmarks <- c("path", "peer", "cv", "memory", "scale", "cv-sums",
                    "result-memory", "screening", "progress", "sql",
                    "engine", "interrupt", "cv-file", "combine")
args <- commandArgs(TRUE)
names_given <- args[!startsWith(args, "--")]
unknown <- setdiff(names_given, all_benchmarks)
if (length(unknown)) {
  stop("unknown benchmark ", paste(unknown, collapse = ", "), "; choose from ",
       paste(all_benchmarks, collapse = ", "), call. = FALSE)
}
todo <- if (length(names_given)) names_given else all_benchmarks
flags <- args[startsWith(args, "--")]
forwarded <- function(name) {
  mine <- grep(paste0("^--", name, "\\."), flags, value = TRUE)
  out <- sub(paste0("^--", name, "\\."), "--", mine)
  if (name == "scale" && "--small" %in% flags &&
      !any(startsWith(out, "--markers="))) out <- c(out, "--markers=1e4")
  out
}
bad <- setdiff(flags, c("--small", grep(paste0("^--(",
  paste(all_benchmarks, collapse = "|"), ")\\.[A-Za-z.]+="), flags,
  value = TRUE)))
if (length(bad)) stop("unknown option ", paste(bad, collapse = " "),
                      call. = FALSE)

home <- bench_home()
out_dir <- Sys.getenv("VORN_BENCH_OUT", file.path(home, "results"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
Sys.setenv(VORN_BENCH_OUT = out_dir)

cpu <- tryCatch({
  l <- system2("lscpu", stdout = TRUE)
  trimws(sub("^Model name:", "", grep("^Model name:", l, value = TRUE)[1L]))
}, error = function(e) NA_character_)
commit <- tryCatch(system2("git", c("-C", shQuote(home), "rev-parse",
                                    "--short", "HEAD"),
                           stdout = TRUE, stderr = FALSE)[1L],
                   error = function(e) NA_character_, warning = function(w)
                     NA_character_)
machine <- sprintf("VORN %s (commit %s) on %s; %d cores, %s; %s",
                   format(utils::packageVersion("VORN")), commit,
                   R.version.string, parallel::detectCores(), cpu,
                   format(Sys.time(), "%Y-%m-%d %H:%M %Z"))
say(machine)

status <- character()
secs <- numeric()
for (name in todo) {
  unlink(file.path(out_dir, paste0(name, ".rds")))
  say("==== ", name, " ", paste(forwarded(name), collapse = " "))
  t0 <- proc.time()[["elapsed"]]
  rc <- system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(file.path(home, paste0(name, ".R"))),
                  forwarded(name)))
  secs[name] <- proc.time()[["elapsed"]] - t0
  status[name] <- if (identical(rc, 0L)) "done" else paste("failed, status", rc)
  say("==== ", name, ": ", status[name], " in ",
      format(secs[name], digits = 3), " s")
}

rows <- do.call(rbind, lapply(todo, function(name) {
  f <- file.path(out_dir, paste0(name, ".rds"))
  if (file.exists(f)) readRDS(f)$rows
}))
cat("\nSummary\n")
if (is.null(rows)) {
  cat("no results\n")
} else {
  print(format_rows(rows), row.names = FALSE, right = FALSE)
  utils::write.csv(rows, file.path(out_dir, "summary.csv"), row.names = FALSE)
  checked <- rows[!is.na(rows$pass), ]
  cat(sprintf("\n%d of %d targets met\n", sum(checked$pass), nrow(checked)))
  table_file <- file.path(out_dir, "results.md")
  writeLines(results_table(rows, machine), table_file)
  cat("The results table: ", table_file, "\n", sep = "")
}
cat("\nRun times:\n")
print(data.frame(benchmark = names(secs), seconds = round(secs, 1),
                 status = status[names(secs)]), row.names = FALSE)
if (any(status != "done")) quit(status = 1L)
