# Runs a table of bad inputs. Each case is list(call, regexp), optionally
# with `reads = TRUE`: the call must raise a "vorn_error" whose message
# matches regexp, without reaching the compiled routine and, unless the
# fault is one only the data can show (`reads`), without reading any data:
# no chunk of a matrix and no sums query of a database.
# The condition must also be of one of the kinds of refusal (argument,
# data, numeric, file, database; `class =` in a case names the one it must
# be), carry as `arg` the argument the regexp names first (`arg =` in a
# case overrides it, NA for none) and as `call` the user's call of an
# exported function or generic of the package.
expect_refusals <- function(cases, env = parent.frame()) {
  # the counters are tracers, which never fire while tracing is switched off
  stopifnot(tracingState())
  ns <- asNamespace("VORN")
  seen <- new.env(parent = emptyenv())
  watched <- c(native_fit = "native", column_step = "native",
               chunk_sums = "data", sums_query = "data")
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
  kinds <- paste0("vorn_error_", c("argument", "data", "numeric", "file",
                                   "database"))
  entries <- c(getNamespaceExports(ns),
               getNamespaceInfo(ns, "S3methods")[, 1L])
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
      if (inherits(got, "vorn_error")) refusal_faults(got, case, kinds,
                                                      entries),
      if (seen$native > 0L) "called the compiled routine",
      if (seen$data > 0L && !isTRUE(case$reads)) "read the data first")
    expect(length(faults) == 0L,
           sprintf("%s %s", paste(deparse(case[[1]]), collapse = " "),
                   paste(faults, collapse = "; ")))
  }
  invisible(length(cases))
}

# What a refusal `got` lacks of its class, its argument and its call.
refusal_faults <- function(got, case, kinds, entries) {
  arg <- if ("arg" %in% names(case)) case$arg else {
    named <- regmatches(case[[2]], regexpr("`[A-Za-z_.][A-Za-z0-9_.]*`",
                                           case[[2]]))
    if (length(named)) gsub("`", "", named) else NULL
  }
  class <- case$class %||% kinds
  call <- conditionCall(got)
  head <- if (is.call(call)) call[[1L]]
  if (is.call(head) && identical(head[[1L]], as.name("::"))) {
    head <- head[[3L]]
  }
  c(if (!inherits(got, class)) {
      sprintf("is <%s>, not one of <%s>", paste(class(got), collapse = "/"),
              paste(class, collapse = "/"))
    },
    if (!is.null(arg) && !identical(got$arg %||% NA, arg)) {
      sprintf("carries arg %s, not %s", format(got$arg %||% "NULL"),
              format(arg))
    },
    if (!is.name(head) || !as.character(head) %in% entries) {
      sprintf("names the call %s, not a call of the package",
              paste(deparse(call), collapse = " "))
    })
}
