# A user interrupt stops a long call between two grid points (or chunks of
# the data) and leaves nothing behind: no open file or connection, no
# temporary file, the options and the random number stream as they were.
#
# Each case runs in a child R process (interrupt-child.R) that receives a
# real SIGINT from this one while the k-th call of a VORN function is about
# to run, as a user's Ctrl-C would arrive. The interrupt is then pending,
# and the call must take it at its next check, before the next grid point,
# call of the routine or chunk starts. Nothing here traces functions: an
# interrupt taken inside trace()'s own machinery leaves tracing switched
# off for the session.

# Runs `expr` after the quoted expression `setup` in a child process, once
# for each element of `k`, interrupted at the k-th call of `fun`, and
# returns what the child recorded of each run.
interrupt_child <- function(setup, expr, fun, k) {
  case <- list(lib = dirname(getNamespaceInfo("VORN", "path")),
               setup = setup, expr = substitute(expr), fun = fun, k = k,
               out = tempfile("interrupt", fileext = ".rds"))
  input <- tempfile("case", fileext = ".rds")
  saveRDS(case, input)
  on.exit(unlink(c(input, case$out)))
  child <- processx::process$new(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", test_path("interrupt-child.R"), input),
    stdin = "|", stdout = "|", stderr = "2>&1",
    env = c("current", R_LIBS = paste(.libPaths(),
                                      collapse = .Platform$path.sep)))
  on.exit(child$kill(), add = TRUE)

  output <- character()
  signalled <- 0L
  deadline <- Sys.time() + 300
  while (child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000L)
    output <- c(output, child$read_output_lines())
    if (sum(output == "ready") > signalled) {
      child$signal(tools::SIGINT)
      # SIGINT is pending in the child before it can read this line
      child$write_input("go\n")
      signalled <- signalled + 1L
    }
  }
  child$wait(1000L)
  output <- c(output, child$read_all_output_lines())
  status <- child$get_exit_status()
  if (!identical(status, 0L) || signalled != length(k) ||
      !file.exists(case$out)) {
    stop("the child process was interrupted ", signalled, " of ",
         length(k), " times (exit status ", format(status), "):\n",
         paste(output, collapse = "\n"), call. = FALSE)
  }
  readRDS(case$out)
}

# Every run stopped at its k-th call and left the session as it found it.
expect_left_as_before <- function(runs) {
  for (run in runs) {
    info <- sprintf("interrupted at call %d", run$k)
    expect_true(run$stopped, info = info)
    expect_identical(run$calls, run$k, info = info)
    expect_identical(run$after, run$before, info = info)
  }
}

test_that("an interrupted path or cross-validation stops at a grid point", {
  fixture <- quote({
    set.seed(401)
    X <- matrix(rnorm(30 * 20), 30, 20)
    y <- X[, 5] + rnorm(30)
  })
  # 20 x 2 grid points; the signal arrives as the 5th starts, and as the
  # first of the second lambda2 path does
  runs <- interrupt_child(fixture, vorn(X, y, nlambda1 = 20,
                                        lambda2 = c(0, 0.5), threads = 1),
                          "column_step", k = c(5L, 21L))
  expect_left_as_before(runs)

  # full fit and 3 folds of 10 x 2 grid points; the signal comes in fold 1,
  # after the folds were drawn with the seed and the stream put back
  runs <- interrupt_child(fixture, cv.vorn(X, y, nfolds = 3, seed = 7,
                                           nlambda1 = 10, lambda2 = c(0, 0.5),
                                           threads = 1),
                          "column_step", k = c(21L, 30L))
  expect_left_as_before(runs)

  # the bar of the interrupted stage is closed
  runs <- interrupt_child(fixture, vorn(X, y, nlambda1 = 20,
                                        lambda2 = c(0, 0.5), progress = TRUE),
                          "column_step", k = 5L)
  expect_left_as_before(runs)
  expect_stages(runs[[1L]]$events, c("Summing markers", "Fitting the grid"),
                c(20, 40), finished = c(TRUE, FALSE))
})

test_that("an interrupted long grid point stops between calls of the routine", {
  # one grid point of 20 coefficients that would take 3000 sweeps, run
  # 10 sweeps per call; the signal arrives as the 3rd call starts
  fixture <- quote({
    set.seed(403)
    y <- rnorm(20)
    ns <- asNamespace("VORN")
    unlockBinding("sweep_work", ns)
    assign("sweep_work", 200, envir = ns)
  })
  runs <- interrupt_child(fixture, vorn_fit(y, rep(1, 20), rep(1, 20),
                                            lambda1 = 0.001, lambda2 = 50,
                                            eps = 0, max.iter = 3000),
                          "native_sweeps", k = 3L)
  expect_left_as_before(runs)

  # a path's grid points of 30 markers coupled by a large lambda2, run one
  # sweep per call of the routine: the signal arrives as the 40th call of
  # the path starts, within a grid point
  fixture <- quote({
    set.seed(406)
    X <- matrix(rnorm(40 * 30), 40, 30)
    y <- rowSums(X[, 10:20]) + rnorm(40)
    ns <- asNamespace("VORN")
    unlockBinding("sweep_work", ns)
    assign("sweep_work", 1, envir = ns)
  })
  runs <- interrupt_child(fixture, vorn(X, y, nlambda1 = 10, lambda2 = 50,
                                        eps = 0, max.iter = 500,
                                        threads = 1),
                          "column_step", k = 40L)
  expect_left_as_before(runs)
})

test_that("an interrupted data pass stops at a chunk and closes its file", {
  fixture <- quote({
    set.seed(402)
    X <- matrix(rnorm(20 * 12), 20, 12)
    y <- rnorm(20)
  })
  # 6 chunks of 2 columns
  runs <- interrupt_child(fixture, vorn_stats(X, y, chunk.size = 2),
                          "chunk_sums", k = c(2L, 4L))
  expect_left_as_before(runs)
  runs <- interrupt_child(fixture, vorn_stats(X, y, chunk.size = 2,
                                              progress = TRUE),
                          "chunk_sums", k = 2L)
  expect_left_as_before(runs)
  expect_stages(runs[[1L]]$events, "Summing markers", 12, finished = FALSE)

  # the same data in a file-backed matrix, read from its backing file: no
  # connection or file descriptor may stay open
  backed <- bquote({
    .(fixture)
    name <- basename(tempfile("vorn"))
    B <- bigmemory::filebacked.big.matrix(
      20, 12, type = "double", backingfile = paste0(name, ".bin"),
      backingpath = tempdir(), descriptorfile = paste0(name, ".desc"))
    B[, ] <- X
  })
  runs <- interrupt_child(backed, vorn_stats(B, y, chunk.size = 2),
                          "chunk_sums", k = c(1L, 3L))
  expect_left_as_before(runs)
})

test_that("an interrupted read of a .bed file closes the file", {
  # fitted() of a fit from a .bed file reads it in chunks of 2 columns; the
  # signal comes as the 1st and the 3rd chunk is read
  set.seed(404)
  dir <- tempfile("bed")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(matrix(sample(0:2, 30 * 12, TRUE), 30, 12), dir)
  fixture <- bquote({
    set.seed(405)
    fit <- vorn(.(bed), rnorm(30), lambda1 = 0.05, lambda2 = 0.1,
                threads = 1)
    ns <- asNamespace("VORN")
    lines <- get("marker_lines", ns)
    formals(lines)$width <- 2
    unlockBinding("marker_lines", ns)
    assign("marker_lines", lines, envir = ns)
  })
  runs <- interrupt_child(fixture, fitted(fit), "read_bed_columns",
                          k = c(1L, 3L))
  expect_left_as_before(runs)
})
