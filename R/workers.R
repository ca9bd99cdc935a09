# The forked workers of parallel_map() and the SIGCHLD handler that reaps
# them. parallel's handler reaps its workers as they end and marks them
# done in its list of children. Once another package has installed a
# handler of its own (processx does, when it first starts a process, and
# with it callr), nobody reaps them: every finished worker stays a zombie
# until R exits, and parallel's clean-up at exit then reports "unable to
# terminate some child processes". So the action of parallel's handler is
# kept from any moment it is the current one (before and after each
# map), reinstalled for the time of a map's workers, and the action found
# then restored. Each worker sends its
# process id back with its results, and reap_workers() waits until those
# are reaped, by parallel's handler or, where it was never seen, here.

worker_signals <- new.env(parent = emptyenv())

# parallel's action is noted also after every top-level call of the
# session (a task callback installed when the package is loaded): the
# user's own mclapply() installs parallel's handler, and a process started
# by processx in a later call replaces it, with no call of this package in
# between to see it. Without it, workers forked then stay in parallel's
# list of children unreaped by parallel; reap_workers() reaps them, but at
# exit parallel sends SIGKILL to those process ids (long free, perhaps
# taken by another process), warns that they do not exist and reports
# "unable to terminate some child processes". Where both happen within one
# top-level call, before any call of this package, parallel's action stays
# unknown and that remains (as it does for mclapply() itself then).
sigchld_callback <- "VORN: parallel's SIGCHLD action"

watch_sigchld <- function() {
  if (.Platform$OS.type != "unix") return(invisible())
  note_sigchld()
  if (!sigchld_callback %in% getTaskCallbackNames()) {
    addTaskCallback(function(...) {
      # an error would remove the callback with a warning; FALSE removes it
      tryCatch({
        note_sigchld()
        TRUE
      }, error = function(e) FALSE)
    }, name = sigchld_callback)
  }
  invisible()
}

unwatch_sigchld <- function() {
  if (sigchld_callback %in% getTaskCallbackNames()) {
    removeTaskCallback(sigchld_callback)
  }
  invisible()
}

# Notes the current SIGCHLD action where it is parallel's; returns it.
note_sigchld <- function() {
  now <- ffi_engine_sigchld(NULL)
  if (isTRUE(now$parallel)) worker_signals$parallel <- now$action
  now
}

# Before the workers are forked: parallel's action installed where another
# one is current and parallel's is known. Returns the action to restore
# afterwards, or NULL.
claim_sigchld <- function() {
  if (.Platform$OS.type != "unix") return(NULL)
  now <- note_sigchld()
  if (now$parallel || is.null(worker_signals$parallel)) return(NULL)
  ffi_engine_sigchld(worker_signals$parallel)
  now$action
}

# After the workers: the action found before them back in place.
release_sigchld <- function(previous) {
  if (.Platform$OS.type != "unix") return(invisible())
  if (!is.null(previous)) {
    ffi_engine_sigchld(previous)
  } else {
    note_sigchld()
  }
  invisible()
}

# Waits until the workers that sent results (`out` of parallel_map()'s
# mclapply()) are reaped: by parallel's handler where it is installed
# (`by_parallel`), which also marks them done in its list, else here.
reap_workers <- function(out, by_parallel) {
  pids <- unique(unlist(lapply(out, function(r) if (is.list(r)) r$pid),
                        use.names = FALSE))
  if (length(pids) > 0L) {
    ffi_engine_reap(as.integer(pids), 5,
          if (by_parallel) 1 else 0)
  }
  invisible()
}
