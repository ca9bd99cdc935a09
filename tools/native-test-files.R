# Lists which testthat files reach VORN's compiled code, the evidence for
# the file list that tools/test-memory.sh runs under ASan, valgrind and the
# .C bounds check:
#
#   Rscript tools/native-test-files.R [--lib=DIR] [--tests=DIR] [--kept=A,B]
#
# Every function of the VORN namespace that calls .C, .Call or .External
# is replaced by one that counts its calls, and the test code runs with
# counting versions of .C, .Call and .External of its own, so that calls
# made by the package and by the tests (helpers included) are both seen.
# Each call also records a feature per argument: its position, its length
# (0, 1, up to 128 bytes, more: R's small-vector pools end at 128 bytes,
# and memory checkers see past the ends only of vectors outside them) and
# whether it holds NA, NaN or infinite values, or only zeros. Each file
# runs on its own; the table gives per file the native calls, their
# distinct features and, with --kept (test file names without "test-" and
# ".R"), how many of them no kept file shows, then lists those. A line
# with the files that made any native call ends the output.

arg_value <- function(name, default = NULL) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0L) default else sub("^--[^=]+=", "", hit[length(hit)])
}
lib <- arg_value("lib")
tests <- arg_value("tests", "tests/testthat")
kept <- strsplit(arg_value("kept", ""), ",")[[1L]]

suppressPackageStartupMessages({
  library(VORN, lib.loc = lib)
  library(testthat)
})
calls <- new.env(parent = emptyenv())
calls$n <- 0L
calls$features <- character()
feature <- function(a) {
  if (!is.atomic(a) || is.character(a)) return("-")
  n <- length(a)
  bytes <- n * if (is.double(a)) 8 else if (is.complex(a)) 16 else 4
  len <- if (n <= 1L) n else if (bytes <= 128) "s" else "L"
  paste0(len, if (anyNA(a) || any(is.infinite(a))) "!" else "",
         if (n > 0L && all(a == 0, na.rm = TRUE)) "0" else "")
}
features <- function(args) {
  tags <- if (is.null(names(args))) "" else names(args)
  paste0(tags, "#", seq_along(args), ":", vapply(args, feature, ""))
}
count <- function(args) {
  calls$n <- calls$n + 1L
  calls$features <- union(calls$features, features(args))
}

native <- c(".C", ".Call", ".External")
ns <- asNamespace("VORN")
entry <- Filter(function(name) {
  f <- get(name, envir = ns)
  is.function(f) && !is.primitive(f) &&
    any(native %in% all.names(body(f)))
}, ls(ns, all.names = TRUE))
if (length(entry) == 0L) stop("no function of VORN calls compiled code")
for (name in entry) {
  wrapped <- local({
    f <- get(name, envir = ns)
    function(...) {
      count(list(...))
      f(...)
    }
  })
  unlockBinding(name, ns)
  assign(name, wrapped, envir = ns)
  lockBinding(name, ns)
}
cat("compiled code is called from:", paste(entry, collapse = ", "), "\n")

test_calls <- new.env(parent = ns)
for (name in native) {
  assign(name, local({
    f <- get(name, envir = baseenv())
    function(...) {
      count(list(...))
      f(...)
    }
  }), envir = test_calls)
}

files <- list.files(tests, pattern = "^test.*\\.[rR]$")
short <- sub("^test-?(.*)\\.[rR]$", "\\1", files)
n <- integer(length(files))
seen <- vector("list", length(files))
for (i in seq_along(files)) {
  calls$n <- 0L
  calls$features <- character()
  test_file(file.path(tests, files[i]), env = new.env(parent = test_calls),
            reporter = SilentReporter$new(), package = "VORN",
            load_package = "none")
  n[i] <- calls$n
  seen[[i]] <- calls$features
}
covered <- unique(unlist(seen[short %in% kept]))
print(data.frame(file = files, native.calls = n,
                 features = lengths(seen),
                 not.in.kept = vapply(seen, function(s) {
                   length(setdiff(s, covered))
                 }, 1L)), row.names = FALSE)
if (length(kept) > 0L) {
  cat("kept:", paste(kept, collapse = " "), "\n")
  for (i in seq_along(files)) {
    for (s in setdiff(seen[[i]], covered)) {
      cat("  only in", files[i], ":", s, "\n")
    }
  }
}
cat("reach compiled code:", paste(short[n > 0L], collapse = " "), "\n")
