# The forked workers of the fits are reaped after every call, whatever
# SIGCHLD handler another package (processx) has installed since, and R
# exits without parallel's complaint about children it cannot end. Each
# case runs in a child R process, so that the handlers are those of a
# fresh session.

# Runs `body` (quoted) in a child Rscript, each of its statements a
# top-level call of the script as a user would write them, and returns its
# exit status and output (stdout and stderr together).
run_session <- function(body) {
  script <- tempfile("session", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(VORN))",
    # the zombies among this process's children: from /proc where there is
    # one (the state and parent follow the last ')' of each stat line),
    # else from ps
    "zombies <- function() {",
    "  if (dir.exists('/proc/self')) {",
    "    stat <- list.files('/proc', '^[0-9]+$', full.names = TRUE)",
    "    f <- vapply(file.path(stat, 'stat'), function(x) {",
    "      l <- tryCatch(readLines(x, warn = FALSE), error = function(e) '')",
    "      if (length(l) == 0L) '' else sub('^.*\\\\) ', '', l[1L])",
    "    }, '')",
    "    f <- strsplit(f[nzchar(f)], ' ')",
    "    return(sum(vapply(f, function(v) v[1] == 'Z' &&",
    "                      v[2] == Sys.getpid(), NA)))",
    "  }",
    "  ps <- system2('ps', c('-A', '-o', 'ppid=,stat='), stdout = TRUE)",
    "  f <- strsplit(trimws(ps), '[[:space:]]+')",
    "  sum(vapply(f, function(v) v[1] == Sys.getpid() &&",
    "             startsWith(v[2], 'Z'), NA))",
    "}",
    "set.seed(1)",
    "X <- matrix(rnorm(40 * 600), 40, 600)",
    "y <- X[, 5] + rnorm(40)",
    # a cross-validation large enough to run its fits on two workers
    "fits <- function() suppressWarnings(cv.vorn(X, y, nfolds = 3,",
    "  seed = 1, nlambda1 = 20, lambda2 = c(0, 0.5, 2), threads = 2))",
    unlist(lapply(as.list(body)[-1L], deparse))), script)
  res <- processx::run(file.path(R.home("bin"), "Rscript"),
                       c("--vanilla", script), error_on_status = FALSE,
                       stderr_to_stdout = TRUE, timeout = 240,
                       env = c("current", R_LIBS = paste(
                         .libPaths(), collapse = .Platform$path.sep)))
  list(status = res$status, output = strsplit(res$stdout, "\n")[[1]])
}

test_that("workers leave no zombie after processx has started a process", {
  res <- run_session(quote({
    ref <- fits()
    # processx's SIGCHLD handler replaces parallel's here
    p <- processx::process$new("sh", c("-c", "sleep 0.5; exit 3"))
    z <- integer()
    for (i in 1:4) {
      cv <- fits()
      stopifnot(identical(cv$cve, ref$cve))
      z[i] <- zombies()
    }
    p$wait()
    cat("zombies", z, "\n")
    # processx still sees its own process end
    cat("status", p$get_exit_status(), "\n")
  }))
  expect_identical(res$status, 0L, label = paste(res$output, collapse = "\n"))
  expect_true("zombies 0 0 0 0 " %in% res$output,
              label = paste(res$output, collapse = "\n"))
  expect_true("status 3 " %in% res$output)
  expect_false(any(grepl("unable to terminate", res$output)),
               label = paste(res$output, collapse = "\n"))
})

test_that("workers are reaped also where parallel's handler was never seen", {
  # the user's own mclapply() installed parallel's handler before VORN's
  # first fit, and processx replaced it: parallel's action, noted after the
  # user's call, reaps the workers, and parallel ends its session quietly.
  # (Both within one top-level call, parallel's action stays unknown: the
  # workers are reaped here, and at exit parallel reports "unable to
  # terminate" them, as it does without VORN for mclapply() called after
  # processx replaced its handler.)
  res <- run_session(quote({
    invisible(parallel::mclapply(1:2, identity, mc.cores = 2))
    p <- processx::process$new("true")
    p$wait()
    z <- integer()
    for (i in 1:3) {
      fits()
      z[i] <- zombies()
    }
    cat("zombies", z, "\n")
  }))
  expect_identical(res$status, 0L, label = paste(res$output, collapse = "\n"))
  expect_true("zombies 0 0 0 " %in% res$output,
              label = paste(res$output, collapse = "\n"))
  expect_false(any(grepl("unable to terminate", res$output)),
               label = paste(res$output, collapse = "\n"))
})
