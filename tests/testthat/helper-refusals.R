# Runs a table of bad inputs. Each case is list(call, regexp), optionally
# with `reads = TRUE`: the call must raise a "vorn_error" whose message
# matches regexp, without reaching the compiled routine and, unless the
# fault is one only the data can show (`reads`), without reading any data:
# no chunk of a matrix and no sums query of a database.
expect_refusals <- function(cases, env = parent.frame()) {
  # the counters are tracers, which never fire while tracing is switched off
  stopifnot(tracingState())
  ns <- asNamespace("VORN")
  seen <- new.env(parent = emptyenv())
  watched <- c(native_fit = "native", chunk_sums = "data",
               sums_query = "data")
  count <- function(what) {
    bquote(assign(.(what), get(.(what), envir = .(seen)) + 1L,
                  envir = .(seen)))
  }
  suppressMessages(for (f in names(watched)) {
    trace(f, count(watched[[f]]), where = ns, print = FALSE)
  })
  on.exit(suppressMessages(for (f in names(watched)) {
    untrace(f, where = ns)
  }))
  # tryCatch() rather than expect_error(): it takes the condition before
  # testthat records a backtrace of it, which would dominate the run time
  for (case in cases) {
    seen$native <- 0L
    seen$data <- 0L
    got <- tryCatch({
      eval(case[[1]], env)
      NULL
    }, error = function(e) e)
    faults <- c(
      if (is.null(got)) "gave no error" else
        if (!inherits(got, "vorn_error") ||
            !grepl(case[[2]], conditionMessage(got))) {
          sprintf("gave <%s> \"%s\", not a vorn_error matching \"%s\"",
                  class(got)[1L], conditionMessage(got), case[[2]])
        },
      if (seen$native > 0L) "called the compiled routine",
      if (seen$data > 0L && !isTRUE(case$reads)) "read the data first")
    expect(length(faults) == 0L,
           sprintf("%s %s", paste(deparse(case[[1]]), collapse = " "),
                   paste(faults, collapse = "; ")))
  }
  invisible(length(cases))
}
