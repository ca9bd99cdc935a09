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
# With `group` (one label per element of X), the elements of one group
# run one after another on as few workers as the balance allows, so that
# what a group's elements share is built once per worker (worker_shares()).
#
# FUN(x, bar) is handed the progress stage `bar` (or NULL) when it runs in
# this process, and ticks it itself; a worker's copy of the stage would
# report nothing here, so with a stage the workers are handed stages that
# pass their ticks back as they go (map_with_progress()); once a worker's
# results are back, its elements count as their full `ticks`.
parallel_map <- function(X, FUN, threads, cost = rep(0, length(X)),
                         bar = NULL, ticks = rep(0, length(X)),
                         group = NULL) {
  if (threads <= 1L || length(X) <= 1L || .Platform$OS.type != "unix") {
    return(lapply(X, FUN, bar))
  }
  cores <- min(threads, length(X))
  shares <- worker_shares(cost, cores, group)
  failed <- FALSE
  # element i of X, or nothing for NA (the padding of a short share)
  job <- function(i, bar) {
    pid <- Sys.getpid()
    if (is.na(i)) return(list(pid = pid, pad = TRUE))
    if (failed) return(list(pid = pid, skipped = TRUE))
    tryCatch(list(pid = pid, value = FUN(X[[i]], bar)), error = function(e) {
      failed <<- TRUE
      list(pid = pid, error = e)
    })
  }
  previous <- claim_sigchld()
  on.exit(release_sigchld(previous), add = TRUE)
  if (!is.null(bar)) {
    # the workers report their ticks as they go (R/progress-workers.R)
    out <- sent <- map_with_progress(seq_along(X), job, shares, bar, ticks)
    ticks <- rep(0, length(X))
  } else {
    # mclapply() hands element j to worker (j - 1) %% cores + 1: the shares
    # side by side, the short ones padded with NA
    len <- max(lengths(shares))
    order <- as.vector(t(vapply(shares, function(s) {
      c(s, rep(NA_integer_, len - length(s)))
    }, integer(len))))
    # mclapply()'s own warning about failed workers is replaced by the error
    sent <- suppressWarnings(
      parallel::mclapply(order, job, NULL, mc.preschedule = TRUE,
                         mc.set.seed = FALSE, mc.silent = TRUE,
                         mc.cores = cores))
    out <- vector("list", length(X))
    if (length(sent) == length(order)) {
      out[order[!is.na(order)]] <- sent[!is.na(order)]
    }
  }
  reap_workers(sent, by_parallel = !is.null(previous) ||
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
  for (t in ticks[ticks > 0]) progress_tick(bar, t)
  lapply(out, `[[`, "value")
}

# The elements of 1..length(cost) that each of `cores` workers takes, in
# the order it runs them: every cores-th element in decreasing order of
# `cost`, which spreads the long ones over the workers. With `group`,
# elements of equal cost count as equally long, and the workers that hold
# elements of one cost trade them so that, in worker order, they take
# them in the order of their groups, each worker as many as before; each
# worker then runs its elements group by group (by decreasing cost within
# a group). A worker's load stays as it was, and it meets a few
# neighbouring groups in place of nearly all of them.
worker_shares <- function(cost, cores, group = NULL) {
  first <- order(cost, decreasing = TRUE)
  worker <- rep_len(seq_len(cores), length(first))
  if (!is.null(group)) {
    for (c in unique(cost[first])) {
      at <- which(cost[first] == c)
      el <- first[at]
      first[at] <- el[order(group[el])]
      worker[at] <- sort.int(worker[at])
    }
  }
  lapply(seq_len(cores), function(i) {
    s <- first[worker == i]
    if (is.null(group)) s else s[order(group[s], -cost[s])]
  })
}
