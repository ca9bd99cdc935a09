# The lambda2 columns and the folds run side by side on forked workers:
# the same results as one after another, errors raised again with their
# class, and an interrupt that leaves no worker behind.

# Grids of fewer than 1e5 marker fits run serially; these are larger.
test_that("paths and folds give the same results on one or more workers", {
  set.seed(501)
  n <- 40; p <- 2000
  X <- matrix(rnorm(n * p), n, p)
  X[sample(n * p, 60)] <- NA
  X[, 7] <- 1
  y <- 0.8 * ifelse(is.na(X[, 5]), 0, X[, 5]) + rnorm(n)
  run <- function(threads) {
    old <- options(VORN.threads = threads)
    on.exit(options(old))
    # the call is the same on every run, since the option sets the threads
    list(fit = vorn(X, y, nlambda1 = 15, lambda2 = c(0, 0.1, 1, 4)),
         cv = suppressWarnings(cv.vorn(X, y, nfolds = 4, seed = 2,
                                       nlambda1 = 15,
                                       lambda2 = c(0, 0.1, 1, 4))),
         small = vorn(X[, 1:50], y, nlambda1 = 15, lambda2 = c(0, 0.1)),
         two = vorn(X, y, nlambda1 = 30, lambda2 = c(0, 1)))
  }
  # the workers report back to this process: the grid points of the
  # small grid are fitted here, those of the large ones are not
  parent <- Sys.getpid()
  here <- new.env()
  here$calls <- 0L
  ns <- asNamespace("VORN")
  suppressMessages(trace(
    "column_step", exit = bquote(if (Sys.getpid() == .(parent) &&
                                     returnValue()$done) {
      assign("calls", get("calls", envir = .(here)) + 1L, envir = .(here))
    }), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("column_step", where = ns)))
  one <- run(1L)
  expect_identical(here$calls, 15L * 4L * 6L + 15L * 2L + 30L * 2L)
  here$calls <- 0L
  # two workers: R CMD check allows no more
  expect_identical(run(2L), one)
  expect_identical(here$calls, 15L * 2L)
  # the full fit's columns that workers wrote to files are read and gone
  expect_length(list.files(tempdir(), "^vorn-columns-"), 0L)
  # more workers asked for than there are columns: one per column
  expect_identical(local({
    old <- options(VORN.threads = 40L)
    on.exit(options(old))
    vorn(X, y, nlambda1 = 30, lambda2 = c(0, 1))
  }), one$two)
  expect_identical(one$fit$excluded, 7L)
  expect_true(any(one$fit$beta != 0))
})

test_that("grouped elements keep each worker's load and meet few groups", {
  shares <- VORN:::worker_shares
  # the tasks of a 10-fold cross-validation: 7 columns x 11 groups
  tasks <- expand.grid(k = 1:7, f = 0:10)
  cost <- c(0, 0.01 * 4^(0:5))[tasks$k]
  for (cores in c(2L, 3L, 4L)) {
    plain <- shares(cost, cores)
    grouped <- shares(cost, cores, tasks$f)
    expect_identical(sort(unlist(grouped)), seq_len(77L))
    for (i in seq_len(cores)) {
      # as many elements of every cost as without groups
      expect_identical(sort(cost[grouped[[i]]]), sort(cost[plain[[i]]]))
      f <- tasks$f[grouped[[i]]]
      expect_false(is.unsorted(f))
      expect_lte(length(unique(f)), ceiling(11 / cores) + 2L)
    }
  }
  # results in the order of X, shares of unequal length padded
  got <- VORN:::parallel_map(as.list(1:9), function(x, bar) {
    c(x, Sys.getpid())
  }, 2L, cost = rep(1, 9), group = c(1, 2, 1, 2, 1, 2, 1, 2, 1))
  expect_identical(vapply(got, `[`, 0, 1L), as.double(1:9))
  pid <- vapply(got, `[`, 0, 2L)
  expect_length(unique(pid[c(1, 3, 5, 7)]), 1L)
  expect_false(Sys.getpid() %in% pid)
})

test_that("an error in a worker is raised again with its class", {
  set.seed(502)
  X <- matrix(rnorm(20 * 2e4), 20, 2e4)
  y <- rnorm(20)
  parent <- Sys.getpid()
  ns <- asNamespace("VORN")
  suppressMessages(trace(
    "column_step", bquote(if (Sys.getpid() != .(parent)) {
      vorn_abort("no memory here", class = "vorn_memory_error")
    }), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("column_step", where = ns)))
  expect_error(vorn(X, y, nlambda1 = 3, lambda2 = c(0, 1), threads = 2),
               class = "vorn_memory_error", regexp = "no memory here")
  # in this process the traced routine runs as usual
  expect_s3_class(vorn(X, y, nlambda1 = 3, lambda2 = c(0, 1), threads = 1),
                  "vorn")
})

test_that("an interrupt stops the workers and leaves no process or output", {
  # In a fresh R process, so that everything the workers might write is
  # seen: the first worker to fit sends that process SIGINT while the
  # others run, as a user's interrupt would reach it.
  script <- tempfile(fileext = ".R")
  flag <- tempfile()
  on.exit(unlink(c(script, flag), recursive = TRUE))
  writeLines(c(
    "suppressPackageStartupMessages(library(VORN))",
    "set.seed(503)",
    "X <- matrix(rnorm(60 * 400), 60, 400)",
    "y <- X[, 3] + rnorm(60)",
    "parent <- Sys.getpid()",
    sprintf("flag <- %s", deparse(flag)),
    "tracer <- bquote(if (Sys.getpid() != .(parent) &&",
    "                     dir.create(.(flag), showWarnings = FALSE)) {",
    "  tools::pskill(.(parent), tools::SIGINT)",
    "})",
    "ns <- asNamespace('VORN')",
    "invisible(suppressMessages(",
    "  trace('column_step', tracer, where = ns, print = FALSE)))",
    "stopped <- tryCatch({",
    "  cv.vorn(X, y, nfolds = 5, seed = 1, lambda2 = c(0, 0.5, 1, 2),",
    "          threads = 2)",
    "  FALSE",
    "}, interrupt = function(e) TRUE)",
    "children <- function() {",
    "  stat <- list.files('/proc', pattern = '^[0-9]+$', full.names = TRUE)",
    "  ppid <- vapply(stat, function(d) {",
    "    # a process may end while the list is read",
    "    s <- tryCatch(suppressWarnings(readLines(file.path(d, 'stat'))),",
    "                  error = function(e) '')",
    "    f <- strsplit(sub('^.*\\\\) ', '', s[1L]), ' ')[[1L]]",
    "    if (length(f) >= 2L) f[2L] else ''",
    "  }, character(1))",
    "  sum(ppid == as.character(parent))",
    "}",
    "left <- children()",
    "cat(sprintf('stopped %s, worker started %s, processes left %d\\n',",
    "            stopped, dir.exists(flag), left))"), script)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 stderr = TRUE, env = env)
  if (.Platform$OS.type == "unix" && dir.exists("/proc")) {
    expect_identical(out,
                     "stopped TRUE, worker started TRUE, processes left 0")
  } else {
    # serially there is no worker to start or to leave behind
    expect_identical(out,
                     "stopped FALSE, worker started FALSE, processes left 0")
  }
})
