# Runs the testthat suite against an installed VORN and exits non-zero on
# any failed, errored, warning or skipped test.
#
#   Rscript tools/run-tests.R [--lib=DIR] [--filter=REGEX] [--tests=DIR]
#
# --lib=DIR     VORN must be loaded from the library DIR, and VORN.so too;
#               the run stops if another copy would be tested.
# --filter=RE   only the test files whose names match RE (as testthat's
#               filter); every such file must run.
# --tests=DIR   the test directory (default tests/testthat).
#
# The whole script is one expression. R reads a script given with --file
# (as Rscript and R -f do) through a buffered stream on a descriptor that
# forked processes share; a worker of the parallel fits that exits can move
# that descriptor back, and R would then read part of the script again.
# Read whole before anything runs, the script has nothing left to re-read.

local({
  arg_value <- function(name, default = NULL) {
    args <- commandArgs(trailingOnly = TRUE)
    hit <- grep(paste0("^--", name, "="), args, value = TRUE)
    if (length(hit) == 0L) default else sub("^--[^=]+=", "", hit[length(hit)])
  }
  lib <- arg_value("lib")
  filter <- arg_value("filter")
  tests <- arg_value("tests", "tests/testthat")

  loaded_from <- function() {
    so <- normalizePath(getLoadedDLLs()[["VORN"]][["path"]])
    if (!is.null(lib) && !startsWith(so, paste0(normalizePath(lib), "/"))) {
      stop("VORN.so was loaded from ", so, ", not from ", lib, call. = FALSE)
    }
    so
  }
  if (!is.null(lib)) {
    where <- normalizePath(find.package("VORN"))
    if (dirname(where) != normalizePath(lib)) {
      stop("VORN would be loaded from ", where, ", not from ", lib,
           call. = FALSE)
    }
  }
  suppressPackageStartupMessages(library(VORN))
  cat("testing", loaded_from(), "\n")

  library(testthat)
  # expect_snapshot() runs only off CRAN, and every test must run here
  Sys.setenv(NOT_CRAN = "true")
  res <- test_dir(tests, filter = filter, package = "VORN",
                  load_package = "installed",
                  reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = FALSE)
  invisible(loaded_from())

  # A warning or a skip fails the run as well: every test must run, and
  # run cleanly, wherever the suite is run.
  df <- as.data.frame(res)
  bad <- sum(df$failed) + sum(df$error)
  cat(sprintf("%d passed, %d failed, %d warnings, %d skipped\n",
              sum(df$passed), bad, sum(df$warning), sum(df$skipped)))
  if (bad + sum(df$warning) + sum(df$skipped) > 0) quit(status = 1)

  # The progress reporter gives up after a number of failures; with none, a
  # file missing here was never found.
  expected <- list.files(tests, pattern = "^test.*\\.[rR]$")
  if (!is.null(filter)) {
    expected <- expected[grepl(filter, sub("^test-?(.*)\\.[rR]$", "\\1",
                                           expected))]
  }
  missing <- setdiff(expected, unique(basename(df$file)))
  if (length(expected) == 0L || length(missing) > 0L) {
    stop("test files that did not run: ",
         if (length(expected) == 0L) "(none matched)" else
           paste(missing, collapse = ", "), call. = FALSE)
  }
})
