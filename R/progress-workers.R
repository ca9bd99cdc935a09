# Progress from forked workers: each worker appends a byte per grid point
# to a file of its own, and this process counts the files' sizes while it
# waits for the results, so the bar moves while the workers fit.

# A progress stage for a worker (see progress_stage()): its ticks go to
# the file `feed`, one byte per unit done.
worker_stage <- function(feed) {
  stage <- new.env(parent = emptyenv())
  stage$name <- "worker"
  stage$total <- NA_real_
  stage$done <- 0
  stage$open <- TRUE
  sent <- 0
  stage$report <- function(event, name, done, total) {
    if (event == "tick" && done > sent) {
      cat(strrep(".", done - sent), file = feed, append = TRUE)
      sent <<- done
    }
    invisible()
  }
  stage
}

# lapply(X, FUN) on one forked worker per element of `shares`, each taking
# the elements of X its share lists, in that order, with `bar`
# ticked by what the workers report as they go. A worker's count is
# raised to the `ticks` of its elements once its results are back, so the
# stage ends where it would have ended without reports. An element that
# fails is a "try-error", a worker that returned nothing leaves NULL, and
# workers still running on exit (an error or an interrupt here) are
# signalled and collected.
map_with_progress <- function(X, FUN, shares, bar, ticks) {
  cores <- length(shares)
  feeds <- vapply(seq_len(cores), function(i) tempfile("vorn-progress-"),
                  character(1))
  file.create(feeds)
  on.exit(unlink(feeds), add = TRUE)
  jobs <- vector("list", cores)
  running <- rep(FALSE, cores)
  on.exit(stop_workers(jobs[running]), add = TRUE)
  for (i in seq_len(cores)) {
    jobs[[i]] <- parallel::mcparallel({
      stage <- worker_stage(feeds[i])
      lapply(X[shares[[i]]], function(x) try(FUN(x, stage), silent = TRUE))
    }, silent = TRUE, mc.set.seed = FALSE)
    running[i] <- TRUE
  }
  pids <- vapply(jobs, function(j) j$pid, integer(1))
  results <- vector("list", cores)
  counted <- rep(0, cores)
  count <- function() {
    now <- pmax(counted, file.size(feeds), na.rm = TRUE)
    now[!running] <- counted[!running]
    progress_tick_to(bar, now, counted)
    counted <<- now
  }
  while (any(running)) {
    allow_interrupt()
    back <- suppressWarnings(parallel::mccollect(jobs[running], wait = FALSE,
                                                 timeout = 0.1))
    count()
    for (pid in as.integer(names(back))) {
      i <- match(pid, pids)
      results[i] <- list(back[[as.character(pid)]])
      running[i] <- FALSE
      # the ticks of every element, whether or not it reported them all
      done <- max(counted[i], sum(ticks[shares[[i]]]))
      progress_tick_to(bar, replace(counted, i, done), counted)
      counted[i] <- done
    }
  }
  out <- vector("list", length(X))
  for (i in seq_len(cores)) {
    if (is.list(results[[i]]) && length(results[[i]]) == length(shares[[i]])) {
      out[shares[[i]]] <- results[[i]]
    }
  }
  out
}

# Ticks `bar` by the growth of the workers' counts from `before` to `now`.
progress_tick_to <- function(bar, now, before) {
  by <- sum(now) - sum(before)
  if (by > 0) progress_tick(bar, by)
  invisible()
}

# Signals the forked jobs still running and collects them, so that none
# runs on after an error or an interrupt.
stop_workers <- function(jobs) {
  if (length(jobs) == 0L) return(invisible())
  for (j in jobs) tools::pskill(j$pid, tools::SIGTERM)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}
