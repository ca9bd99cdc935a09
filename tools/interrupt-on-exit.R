# Shows how an interrupt can leave R's tracing switched off, the fault that
# made test-interrupts.R fail at random while it traced functions:
#
#   Rscript tools/interrupt-on-exit.R
#
# A tracer runs with tracing switched off and switches it back on in an
# on.exit() handler. A pending interrupt is taken at R's next check, and
# the evaluator checks every so many steps; when that check falls inside
# the handler, the rest of the handler is skipped and tracing stays off
# for the rest of the session. Here a tracer sends this process SIGINT,
# after each shift of the step count in 0..1100, so that the check falls
# at every point once. Where it lands in a test suite depends on all that
# ran before, so on timing too (testthat's reporter redraws on a timer).
traced <- function() 1
invisible(trace(traced, quote(tools::pskill(Sys.getpid(), tools::SIGINT)),
                print = FALSE))
off <- integer()
where <- character()
for (n in 0:1100) {
  for (step in seq_len(n)) NULL
  tryCatch(withCallingHandlers({
    traced()
    Sys.sleep(0)
  }, interrupt = function(cond) {
    calls <- vapply(sys.calls(), function(cl) deparse(cl, nlines = 1L)[1L],
                    "")
    if (!tracingState()) where <<- c(where, paste(calls, collapse = " > "))
  }), interrupt = function(cond) NULL)
  if (!tracingState()) off <- c(off, n)
  tracingState(TRUE)
}
cat(sprintf("tracing left off after %d of 1101 shifts (%s)\n", length(off),
            paste(off, collapse = " ")))
cat("where the interrupt was taken then:\n")
print(table(sub("^.*traced\\(\\) > ", "", where)))
