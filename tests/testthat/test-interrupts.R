# A user interrupt stops a long call between two grid points (or chunks of
# the data) and leaves nothing behind: no open connection, no temporary
# file, the options and the random number stream as they were.

# Evaluates `expr` with `fun` of the VORN namespace traced so that its k-th
# call sends this process SIGINT, at the step `at` of its body (its start
# by default). `before` runs in the tracer just before the signal, `then`
# after it; R may act on the pending interrupt as soon as kill() returns,
# so `then` may not run and must not record anything. Returns how many
# calls were made in all and whether the interrupt ended the evaluation.
interrupt_at <- function(expr, fun, k, at = numeric(), before = NULL,
                         then = NULL) {
  seen <- new.env(parent = emptyenv())
  seen$calls <- 0L
  tracer <- bquote({
    assign("calls", get("calls", envir = .(seen)) + 1L, envir = .(seen))
    if (get("calls", envir = .(seen)) == .(k)) {
      .(before)
      tools::pskill(Sys.getpid(), tools::SIGINT)
      .(then)
    }
  })
  ns <- asNamespace("VORN")
  suppressMessages(trace(fun, tracer, at = at, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(fun, where = ns)))
  stopped <- tryCatch({
    force(expr)
    FALSE
  }, interrupt = function(cond) TRUE)
  list(calls = seen$calls, stopped = stopped)
}

session_state <- function() {
  list(connections = getAllConnections(), options = options(),
       files = list.files(tempdir(), all.files = TRUE, recursive = TRUE,
                          no.. = TRUE),
       seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

test_that("an interrupted path or cross-validation stops at a grid point", {
  set.seed(401)
  X <- matrix(rnorm(30 * 20), 30, 20)
  y <- X[, 5] + rnorm(30)
  before <- session_state()
  # 20 x 2 grid points; the signal arrives as the 5th starts
  run <- interrupt_at(vorn(X, y, nlambda1 = 20, lambda2 = c(0, 0.5),
                           threads = 1),
                      "native_fit", k = 5L)
  expect_true(run$stopped)
  expect_identical(run$calls, 5L)
  expect_identical(session_state(), before)

  # full fit and 3 folds of 10 x 2 grid points; the signal comes in fold 1,
  # after the folds were drawn with the seed and the stream put back
  run <- interrupt_at(cv.vorn(X, y, nfolds = 3, seed = 7, nlambda1 = 10,
                              lambda2 = c(0, 0.5), threads = 1),
                      "native_fit", k = 30L)
  expect_true(run$stopped)
  expect_identical(run$calls, 30L)
  expect_identical(session_state(), before)

  # the bar of the interrupted stage is closed
  shown <- record_progress(interrupt_at(
    vorn(X, y, nlambda1 = 20, lambda2 = c(0, 0.5), progress = TRUE),
    "native_fit", k = 5L))
  expect_true(shown$value$stopped)
  expect_stages(shown$events, c("Summing markers", "Fitting the grid"),
                c(20, 40), finished = c(TRUE, FALSE))
})

test_that("an interrupted data pass stops at a chunk and closes its file", {
  set.seed(402)
  n <- 20
  p <- 12
  X <- matrix(rnorm(n * p), n, p)
  y <- rnorm(n)
  run <- interrupt_at(vorn_stats(X, y, chunk.size = 2), "chunk_sums",
                      k = 2L)
  expect_true(run$stopped)
  expect_identical(run$calls, 2L)
  shown <- record_progress(interrupt_at(
    vorn_stats(X, y, chunk.size = 2, progress = TRUE), "chunk_sums", k = 2L))
  expect_true(shown$value$stopped)
  expect_stages(shown$events, "Summing markers", p, finished = FALSE)

  name <- basename(tempfile("vorn"))
  B <- bigmemory::filebacked.big.matrix(
    n, p, type = "double", backingfile = paste0(name, ".bin"),
    backingpath = tempdir(), descriptorfile = paste0(name, ".desc"))
  on.exit(unlink(file.path(tempdir(), paste0(name, c(".bin", ".desc")))))
  B[, ] <- X
  before <- session_state()
  # the engine reads the backing file itself, one chunk per call, and
  # releases it before it returns: interrupted as chunk 3 starts, it
  # leaves nothing open
  run <- interrupt_at(vorn_stats(B, y, chunk.size = 2), "chunk_sums",
                      k = 3L)
  expect_true(run$stopped)
  expect_identical(run$calls, 3L)
  expect_identical(session_state(), before)
})
