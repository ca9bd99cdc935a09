# The worker pool: the lambda2 columns and the folds of a fit run side by
# side on forked workers (parallel_map()), which are reaped however
# SIGCHLD is handled in the session (R/workers.R) and report their
# progress as they go (R/progress-workers.R).

# lapply(X, FUN) on `threads` forked workers where the platform forks
# (serially with one thread and on Windows), with the results in the order
# of X. Each worker is forked once and takes every threads-th element in
# decreasing order of the expected `cost`, which spreads the long tasks
# over the workers (a worker forked per element, started as another ended,
# made a 10-fold cross-validation at 10^5 markers about 1.5 times slower).
# The random number stream is left alone and the workers write nothing.
# An error in a worker is raised here again with its class. A user
# interrupt reaches the workers and this process alike; mclapply() then
# stops and collects every worker.
#
# No worker runs on after the call: mclapply() signals any that is left
# when it returns, by an error or an interrupt alike. Its workers end in
# mcexit(), by _exit(), which runs no exit handlers and leaves every stdio
# stream alone, so they cannot move the offset of the script that Rscript
# is reading through a buffered stream they share. (Under valgrind they
# do: valgrind's exit runs glibc's clean-up of stdio streams, which seeks
# the script's descriptor back from the end of the stream's buffer to the
# point R had read to, and R then reads part of the script again;
# valgrind's --run-libc-freeres=no prevents it.) Once processx has started
# a process in the session, its SIGCHLD handler takes over from
# parallel's and nobody reaps the finished workers (mclapply() alone
# leaves them as zombies then too): parallel's handler is put back for the
# time of the call, each worker sends its process id with its results, and
# reap_workers() waits for exactly those (R/workers.R). A worker stops at
# its first error and sends that back with its id.
#
# FUN(x, bar) is handed the progress stage `bar` (or NULL) when it runs in
# this process, and ticks it itself; a worker's copy of the stage would
# report nothing here, so with a stage the workers are handed stages that
# pass their ticks back as they go (map_with_progress()); once a worker's
# results are back, its elements count as their full `ticks`.
parallel_map <- function(X, FUN, threads, cost = rep(0, length(X)),
                         bar = NULL, ticks = rep(0, length(X))) {
  if (threads <= 1L || length(X) <= 1L || .Platform$OS.type != "unix") {
    return(lapply(X, FUN, bar))
  }
  first <- order(cost, decreasing = TRUE)
  failed <- FALSE
  job <- function(x, bar) {
    pid <- Sys.getpid()
    if (failed) return(list(pid = pid, skipped = TRUE))
    tryCatch(list(pid = pid, value = FUN(x, bar)), error = function(e) {
      failed <<- TRUE
      list(pid = pid, error = e)
    })
  }
  previous <- claim_sigchld()
  on.exit(release_sigchld(previous), add = TRUE)
  if (!is.null(bar)) {
    # the workers report their ticks as they go (R/progress-workers.R)
    out <- map_with_progress(X, job, min(threads, length(X)), first, bar,
                             ticks)
    ticks <- rep(0, length(X))
  } else {
    # mclapply()'s own warning about failed workers is replaced by the error
    out <- suppressWarnings(
      parallel::mclapply(X[first], job, NULL, mc.preschedule = TRUE,
                         mc.set.seed = FALSE, mc.silent = TRUE,
                         mc.cores = min(threads, length(X))))
    out[first] <- out
  }
  reap_workers(out, by_parallel = !is.null(previous) ||
                 isTRUE(note_sigchld()$parallel))
  for (res in out) {
    if (inherits(res, "try-error") && inherits(attr(res, "condition"),
                                               "condition")) {
      stop(attr(res, "condition"))
    }
    if (is.list(res) && !is.null(res$error)) stop(res$error)
  }
  done <- vapply(out, function(r) is.list(r) && "value" %in% names(r), NA)
  if (length(out) != length(X) || !all(done)) {
    vorn_abort("A worker process stopped without a result (interrupted, ",
               "killed or out of memory); `threads` = 1 runs the fits in ",
               "this process.", class = "vorn_worker_error")
  }
  for (t in ticks[first][ticks[first] > 0]) progress_tick(bar, t)
  lapply(out, `[[`, "value")
}
