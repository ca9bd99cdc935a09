# Progress of the long loops: the data pass (markers, by chunks), the grid
# (grid points) and the folds of a cross-validation (grid points of every
# fold). A loop starts a stage, ticks it between two steps on the main R
# thread and closes it on exit, so that an error or an interrupt also
# closes it:
#
#   bar <- progress_stage("Summing markers", p, show)
#   on.exit(progress_close(bar), add = TRUE)
#   for (...) { ...; progress_tick(bar, m) }
#
# With `show = FALSE` a stage is NULL and the other two calls do nothing.
# A stage hands every event to its reporter, a function
# (event, name, done, total) with event "start", "tick" or "close": the
# option VORN.progress.reporter when set (tests record the events with
# it), else a cli progress bar.

progress_stage <- function(name, total, show) {
  if (!show) return(NULL)
  report <- getOption("VORN.progress.reporter") %||% cli_reporter()
  stage <- new.env(parent = emptyenv())
  stage$name <- name
  stage$total <- total
  stage$done <- 0
  stage$report <- report
  stage$open <- TRUE
  report("start", name, 0, total)
  stage
}

progress_tick <- function(stage, by = 1) {
  if (is.null(stage)) return(invisible())
  stage$done <- stage$done + by
  stage$report("tick", stage$name, stage$done, stage$total)
  invisible()
}

progress_close <- function(stage) {
  if (is.null(stage) || !stage$open) return(invisible())
  stage$open <- FALSE
  stage$report("close", stage$name, stage$done, stage$total)
  invisible()
}

# The default reporter: one cli progress bar with the stage's name, the
# fraction done and the time left. cli shows it only once the stage has
# run for two seconds (its option cli.progress_show_after), writes plain
# lines where the output cannot be redrawn, and clears it when the stage
# closes. What it costs is kept from the work:
# * the bar is made only once the stage has run for 0.2 s (making one
#   takes about 1 ms, a fortieth of a whole grid on a few hundred
#   markers), which moves its start, and so its first estimate of the
#   time left, by as much;
# * it is redrawn at most once a second: a redraw takes about 10 ms, which
#   at cli's own five a second would slow the work by 5%;
# * the clock (a few microseconds, as much as a short grid point) is read
#   about four times a second at the rate so far, and at least once every
#   hundredth of the stage in case the steps slow down.
cli_reporter <- function() {
  id <- NULL
  start <- 0
  due <- 0
  redraw <- 0
  env <- environment()
  function(event, name, done, total) {
    if (event == "start") {
      start <<- proc.time()[[3L]]
    } else if (event == "tick") {
      if (done < due && done < total) return(invisible())
      now <- proc.time()[[3L]]
      rate <- done / max(now - start, 1e-3)
      due <<- done + min(max(1, rate / 4), total / 100)
      if (now - start < 0.2) return(invisible())
      if (is.null(id)) {
        load_cli()
        id <<- cli::cli_progress_bar(name, total = total, clear = TRUE,
                                     auto_terminate = FALSE,
                                     current = FALSE, .auto_close = FALSE,
                                     .envir = env)
      }
      if (now >= redraw || done >= total) {
        cli::cli_progress_update(set = done, id = id, .envir = env)
        redraw <<- now + 1
      }
    } else if (!is.null(id)) {
      cli::cli_progress_done(id = id, .envir = env)
    }
    invisible()
  }
}

# Loads cli for the bars without the task callback its .onLoad installs on
# a terminal, which writes the show-cursor escape after every later
# top-level call (before every line of a script under `script`). The bar
# hides the cursor while it is drawn and shows it again once, when it is
# done. A cli loaded before (by the user or another package) is left as
# it is.
load_cli <- function() {
  if (isNamespaceLoaded("cli")) return(invisible())
  old <- Sys.getenv("R_CLI_HIDE_CURSOR", unset = NA)
  Sys.setenv(R_CLI_HIDE_CURSOR = "false")
  on.exit(if (is.na(old)) Sys.unsetenv("R_CLI_HIDE_CURSOR") else
    Sys.setenv(R_CLI_HIDE_CURSOR = old))
  loadNamespace("cli")
  invisible()
}
