# The boundary to compiled code (R/native.R): one wrapper ffi_<routine>()
# per registered routine of both libraries, each passing the registered
# number of arguments. .Call does not count them in byte-compiled code, so
# for the engine's routines this test is what does at run time.

ns <- asNamespace("VORN")
foreign_calls <- c(".C", ".Call", ".External", ".Fortran")
# arguments of .C that are options, not the routine's
call_options <- c("NAOK", "DUP", "PACKAGE", "ENCODING")

# The foreign calls in an expression, as calls.
find_foreign <- function(e) {
  if (is.call(e)) {
    head <- e[[1L]]
    here <- if (is.name(head) && as.character(head) %in% foreign_calls)
      list(e) else list()
    c(here, unlist(lapply(as.list(e)[-1L], find_foreign), recursive = FALSE))
  } else {
    list()
  }
}

# What a foreign call names: the kind, the routine (C_x or C_x$address) and
# the number of arguments it passes to it.
describe_call <- function(e) {
  target <- e[[2L]]
  if (is.call(target) && identical(target[[1L]], as.name("$"))) {
    target <- target[[2L]]
  }
  args <- as.list(e)[-(1:2)]
  named <- names(args) %||% rep("", length(args))
  list(kind = as.character(e[[1L]]),
       routine = sub("^C_", "", as.character(target)),
       symbol = as.character(target),
       nargs = sum(!(named %in% call_options)))
}

# Problems of wrappers against a table of registered routines (kind, name,
# numParameters): "" when a wrapper is as it should be.
wrapper_problems <- function(wrappers, registered) {
  vapply(names(wrappers), function(name) {
    calls <- find_foreign(body(wrappers[[name]]))
    if (length(calls) != 1L) return("not exactly one foreign call")
    d <- describe_call(calls[[1L]])
    reg <- registered[registered$name == d$routine, , drop = FALSE]
    if (nrow(reg) != 1L) return(paste("no registered routine", d$routine))
    if (name != paste0("ffi_", d$routine)) return("named for another routine")
    if (reg$kind != d$kind) return(paste("called with", d$kind))
    if (d$nargs != reg$numParameters) {
      return(sprintf("passes %d arguments, %d registered", d$nargs,
                     reg$numParameters))
    }
    if (length(formals(wrappers[[name]])) != reg$numParameters) {
      return("takes another number of arguments")
    }
    ""
  }, "")
}

registered_routines <- function() {
  rows <- list()
  for (dll in c("VORN", "VORNengine")) {
    reg <- getDLLRegisteredRoutines(dll)
    for (kind in names(reg)) {
      for (r in reg[[kind]]) {
        rows[[length(rows) + 1L]] <- data.frame(
          dll = dll, kind = kind, name = r$name,
          numParameters = r$numParameters)
      }
    }
  }
  do.call(rbind, rows)
}

test_that("every foreign call is a wrapper's, one per registered routine", {
  registered <- registered_routines()
  expect_setequal(registered$dll, c("VORN", "VORNengine"))
  expect_false(anyDuplicated(registered$name) > 0L)
  closures <- Filter(is.function, mget(ls(ns, all.names = TRUE), envir = ns))
  callers <- names(Filter(function(f) length(find_foreign(body(f))) > 0L,
                          closures))
  wrappers <- closures[grepl("^ffi_", names(closures))]
  expect_setequal(callers, names(wrappers))
  expect_setequal(names(wrappers), paste0("ffi_", registered$name))
  problems <- wrapper_problems(wrappers, registered)
  expect_identical(problems[problems != ""], setNames(character(), character()))
  # each symbol object is the routine of its own library
  for (w in names(wrappers)) {
    d <- describe_call(find_foreign(body(wrappers[[w]]))[[1L]])
    info <- get(d$symbol, envir = ns)
    expect_s3_class(info, "NativeSymbolInfo")
    expect_identical(info$dll[["name"]],
                     registered$dll[registered$name == d$routine])
    expect_identical(info$numParameters,
                     registered$numParameters[registered$name == d$routine])
  }
})

test_that("the wrapper check finds a wrong count or a misdirected call", {
  registered <- data.frame(dll = "VORNengine", kind = ".Call",
                           name = c("screen_violators", "engine_chunk"),
                           numParameters = c(6L, 8L))
  C_screen_violators <- NULL  # nolint: the names are only read, not called
  cases <- list(
    list(function(lin, a, b, nz, val) .Call(C_screen_violators, lin, a, b,
                                              nz, val),
         "passes 5 arguments, 6 registered"),
    list(function(lin, a, b, nz, val, lambda) .Call(C_screen_violators$address,
                                                      lin, a, b, nz, val,
                                                      lambda, lambda),
         "passes 7 arguments, 6 registered"),
    list(function(lin, a, b, nz, val, lambda, x) .Call(C_screen_violators, lin,
                                                         a, b, nz, val, lambda),
         "takes another number of arguments"),
    list(function(lin, a, b, nz, val, lambda) .C(C_screen_violators, lin, a, b,
                                                   nz, val, lambda),
         "called with .C"),
    list(function(lin) .Call(C_screen_strong, lin), "no registered routine")
  )
  for (case in cases) {
    got <- wrapper_problems(list(ffi_screen_violators = case[[1L]]),
                            registered)
    expect_match(got, case[[2L]], fixed = TRUE)
  }
  ok <- function(lin, a, b, nz, val, lambda) {
    .Call(C_screen_violators, lin, a, b, nz, val, lambda)
  }
  expect_identical(unname(wrapper_problems(list(ffi_screen_violators = ok),
                                           registered)), "")
})

test_that("the engine's call of the fit's routine equals .C's, inputs intact", {
  set.seed(11)
  q <- 57L
  y <- rnorm(q)
  w <- runif(q, 0.5, 2)
  a <- runif(q, 0.5, 1.5)
  b <- runif(q - 1L)
  x <- rep(1, q)
  nobs <- rep(1L, q)
  lambda <- c(0.05, 0.3)
  kept <- list(y, x, nobs, w, a, b, lambda)
  for (start in list(numeric(q), rnorm(q, sd = 0.1))) {
    for (last in c(0L, 2L, 40L)) {
      beta <- start
      direct <- VORN:::ffi_engine_sweeps(y, x, nobs, w, a, b, lambda, beta,
                                         3, c(q, last), 1e-10, 0L)
      dotc <- VORN:::ffi_VORN(y, x, nobs, w, a, b, lambda, beta, 3,
                              c(q, last), 1e-10, 0L)
      expect_identical(direct$beta, dotc$beta)
      expect_identical(direct$iter, dotc$iter)
      expect_identical(beta, start)
    }
  }
  expect_identical(list(y, x, nobs, w, a, b, lambda), kept)
})
