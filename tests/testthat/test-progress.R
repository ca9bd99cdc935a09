# Progress of the long loops, recorded through the reporter option
# (helper-progress.R): each stage reports fractions rising to 1 and is
# closed, also when the work stops early; nothing is reported or printed
# with progress off; the results do not depend on it.

# the fit without its call, which records the progress argument
strip_call <- function(fit) {
  fit$call <- NULL
  if (!is.null(fit$fit)) fit$fit$call <- NULL
  fit
}

test_that("the data pass, the grid and the folds report their progress", {
  set.seed(1601)
  n <- 40
  p <- 10
  X <- matrix(rnorm(n * p), n, p)
  X[sample(n * p, 30)] <- NA
  y <- 0.5 * ifelse(is.na(X[, 4]), 0, X[, 4]) + rnorm(n)
  fold <- rep(1:4, length.out = n)

  # chunks of 3 markers: 3, 6, 9 and the last one
  on <- record_progress(vorn_stats(X, y, fold = fold, chunk.size = 3,
                                   neighbour.cor = TRUE, progress = TRUE))
  expect_stages(on$events, "Summing markers", p)
  expect_identical(on$events$done[on$events$event == "tick"], c(3, 6, 9, 10))
  expect_identical(on$value, vorn_stats(X, y, fold = fold, chunk.size = 3,
                                        neighbour.cor = TRUE,
                                        progress = FALSE))

  grid <- list(nlambda1 = 4, lambda2 = c(0, 0.1, 1))
  on <- record_progress(do.call(vorn, c(list(X, y, progress = TRUE,
                                             smooth.weights = "cor"), grid)))
  expect_stages(on$events, c("Summing markers", "Fitting the grid"),
                c(p, 12))
  off <- do.call(vorn, c(list(X, y, progress = FALSE,
                              smooth.weights = "cor"), grid))
  expect_identical(strip_call(on$value), strip_call(off))

  # from summaries there is no pass
  S <- vorn_stats(X, y)
  on <- record_progress(vorn(S, nlambda1 = 4, progress = TRUE))
  expect_stages(on$events, "Fitting the grid", 4 * 7)

  on <- record_progress(suppressWarnings(do.call(cv.vorn, c(
    list(X, y, nfolds = 3, seed = 5, progress = TRUE), grid))))
  # the full fit's grid runs side by side with the folds, in their stage
  expect_stages(on$events, c("Summing markers", "Fitting 3 folds"),
                c(p, (1 + 3) * 12))
  off <- suppressWarnings(do.call(cv.vorn, c(
    list(X, y, nfolds = 3, seed = 5, progress = FALSE), grid)))
  expect_identical(strip_call(on$value), strip_call(off))

  # with every marker constant nothing is fitted, and the grid still ends
  on <- record_progress(vorn(matrix(1, n, 3), y, nlambda1 = 2, lambda2 = 0,
                             progress = TRUE))
  expect_stages(on$events, c("Summing markers", "Fitting the grid"),
                c(3, 2))
})

test_that("grid points fitted by workers are counted, ending where serial runs end", {
  set.seed(1604)
  # 2000 markers x 15 x 4 grid points: large enough for workers
  n <- 40
  p <- 2000
  X <- matrix(rnorm(n * p), n, p)
  y <- 0.8 * X[, 5] + rnorm(n)
  grid <- list(nlambda1 = 15, lambda2 = c(0, 0.1, 1, 4))
  run <- function(threads, progress) {
    old <- options(VORN.threads = threads)
    on.exit(options(old))
    record_progress(list(
      fit = do.call(vorn, c(list(X, y, progress = progress), grid)),
      cv = suppressWarnings(do.call(cv.vorn, c(
        list(X, y, nfolds = 3, seed = 7, progress = progress), grid)))))
  }
  serial <- run(1L, TRUE)
  workers <- run(2L, TRUE)
  names <- c("Summing markers", "Fitting the grid", "Summing markers",
             "Fitting 3 folds")
  totals <- c(p, 60, p, (1 + 3) * 60)
  expect_stages(serial$events, names, totals)
  expect_stages(workers$events, names, totals)
  # serially every grid point is ticked; from workers, the grid points
  # they reported by the time they were counted, to the end
  ticks <- function(events, stage) {
    events$done[events$name == stage & events$event == "tick"]
  }
  expect_identical(ticks(serial$events, "Fitting the grid"), as.double(1:60))
  expect_identical(max(ticks(workers$events, "Fitting the grid")), 60)
  expect_identical(max(ticks(workers$events, "Fitting 3 folds")), 240)
  off <- run(2L, FALSE)
  expect_null(off$events)
  for (value in list(serial$value, workers$value)) {
    expect_identical(strip_call(value$fit), strip_call(off$value$fit))
    expect_identical(strip_call(value$cv), strip_call(off$value$cv))
  }
})

test_that("progress is off unless asked for, and silent when off", {
  set.seed(1602)
  X <- matrix(rnorm(60), 12, 5)
  y <- rnorm(12)
  quiet <- record_progress(vorn(X, y, nlambda1 = 3, progress = FALSE))
  expect_null(quiet$events)
  quiet <- record_progress(cv.vorn(X, y, nfolds = 3, nlambda1 = 3,
                                   lambda2 = 0, progress = FALSE))
  expect_null(quiet$events)

  # the default follows the option, else interactive()
  old <- options(VORN.progress = NULL, cli.progress_show_after = NULL)
  on.exit(options(old))
  by_default <- record_progress(vorn_stats(X, y))
  expect_identical(!is.null(by_default$events), interactive())
  options(VORN.progress = TRUE)
  asked <- record_progress(cv.vorn(X, y, nfolds = 3, nlambda1 = 3,
                                   lambda2 = 0))
  expect_identical(unique(asked$events$name),
                   c("Summing markers", "Fitting 3 folds"))
  options(VORN.progress = FALSE)
  expect_null(record_progress(vorn(X, y, nlambda1 = 3))$events)

  # the cli bars print nothing when off, nor before their delay when on
  options(VORN.progress = NULL)
  expect_silent(cv.vorn(X, y, nfolds = 3, nlambda1 = 3, lambda2 = 0,
                        progress = FALSE))
  options(cli.progress_show_after = 3600)
  expect_silent(cv.vorn(X, y, nfolds = 3, nlambda1 = 3, lambda2 = 0,
                        progress = TRUE))
})

test_that("a stage that stops on an error is closed", {
  set.seed(1603)
  X <- matrix(rnorm(48), 8, 6)
  y <- rnorm(8)
  X[3, 5] <- Inf
  # chunks of 2 markers: the third holds the infinite value
  stopped <- record_progress(vorn_stats(X, y, chunk.size = 2,
                                        progress = TRUE))
  expect_s3_class(stopped$value, "vorn_error")
  expect_stages(stopped$events, "Summing markers", 6, finished = FALSE)
  expect_identical(stopped$events$done, c(0, 2, 4, 4))
})

test_that("workers report their grid points while they fit", {
  set.seed(1605)
  n <- 40
  p <- 2000
  X <- matrix(rnorm(n * p), n, p)
  y <- 0.8 * X[, 5] + rnorm(n)
  old <- options(VORN.threads = 2L)
  on.exit(options(old))
  # every grid point a little slow, in the workers (forked with the trace)
  # as here, so that the job outlasts many of this process's looks
  ns <- asNamespace("VORN")
  suppressMessages(trace("progress_tick", quote(Sys.sleep(0.06)), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace("progress_tick", where = ns)), add = TRUE)
  run <- record_progress(vorn(X, y, nlambda1 = 15, lambda2 = c(0, 0.1, 1, 4),
                              progress = TRUE))
  expect_s3_class(run$value, "vorn")
  ticks <- run$events$done[run$events$name == "Fitting the grid" &
                             run$events$event == "tick"]
  # the first ticks arrive before half the grid is done, and more often
  # than once per lambda2 column
  expect_lt(ticks[1L], 30)
  expect_gt(length(ticks), 4L)
  expect_identical(max(ticks), 60)
  expect_stages(run$events, c("Summing markers", "Fitting the grid"),
                c(p, 60))
})

test_that("on a terminal, the bars leave no cursor escape after every call", {
  # a child R on a pseudo-terminal: cli loaded as the bars load it, then
  # three top-level calls; cli loaded plainly writes the show-cursor escape
  # after each of them
  run <- function(load) {
    code <- sprintf(paste0("suppressMessages(library(VORN, lib.loc = '%s'))",
                           "; %s; cat('a\\n'); cat('b\\n'); cat('c\\n')"),
                    dirname(getNamespaceInfo("VORN", "path")), load)
    child <- processx::process$new(
      file.path(R.home("bin"), "R"),
      c("--vanilla", "--quiet", "--no-echo"), pty = TRUE,
      env = c("current", R_CLI_HIDE_CURSOR = ""))
    on.exit(child$kill())
    child$write_input(paste0(code, "\nq('no')\n"))
    # a pseudo-terminal whose other end has closed reads as an error
    read <- function() tryCatch(child$read_output(), error = function(e) "")
    out <- character()
    deadline <- Sys.time() + 60
    while (child$is_alive() && Sys.time() < deadline) {
      child$poll_io(500L)
      out <- c(out, read())
    }
    out <- paste(c(out, read()), collapse = "")
    lengths(regmatches(out, gregexpr("\033[?25h", out, fixed = TRUE)))
  }
  expect_gte(run("loadNamespace('cli')"), 3L)
  expect_identical(run("VORN:::load_cli()"), 0L)
})
