# Run by test-interrupts.R in a child R process:
#
#   Rscript interrupt-child.R CASE.rds
#
# CASE holds the library to load VORN from, a `setup` expression, the call
# `expr`, the name `fun` of a VORN function and counts `k`. `expr` runs
# once per element of `k`, with `fun` replaced by a wrapper that counts its
# calls; at the k-th it prints "ready" and waits for a line on standard
# input, which the parent sends after SIGINT, so the interrupt is pending
# when the call goes on. For each run the child saves to CASE$out how many
# calls were made, whether the interrupt ended `expr`, the session's state
# before and after, and the progress events reported (a data frame with
# columns event, name, done and total, NULL if there were none).
case <- readRDS(commandArgs(trailingOnly = TRUE)[1L])
suppressPackageStartupMessages(library(VORN, lib.loc = case$lib))

# The process's open files: R's connections and, where the system lists
# them, the file descriptors (compiled readers open files without a
# connection).
open_files <- function() {
  fd <- if (dir.exists("/proc/self/fd")) {
    links <- Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))
    sort(links[nzchar(links) & !grepl("^/proc/", links)])
  }
  list(connections = getAllConnections(), fd = fd)
}
session_state <- function() {
  list(open = open_files(), options = options(),
       files = list.files(tempdir(), all.files = TRUE, recursive = TRUE,
                          no.. = TRUE),
       seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

eval(case$setup, globalenv())

ns <- asNamespace("VORN")
original <- get(case$fun, envir = ns)
calls <- 0L
k <- 0L
events <- list()
options(VORN.progress.reporter = function(event, name, done, total) {
  events[[length(events) + 1L]] <<- data.frame(
    event = event, name = name, done = done, total = total,
    stringsAsFactors = FALSE)
})
input <- file("stdin", open = "r")
wrapper <- function(...) {
  calls <<- calls + 1L
  if (calls == k) {
    cat("ready\n")
    flush(stdout())
    readLines(input, n = 1L)
  }
  original(...)
}
unlockBinding(case$fun, ns)
assign(case$fun, wrapper, envir = ns)
lockBinding(case$fun, ns)

runs <- lapply(case$k, function(at) {
  calls <<- 0L
  k <<- at
  events <<- list()
  before <- session_state()
  stopped <- tryCatch({
    eval(case$expr, globalenv())
    FALSE
  }, interrupt = function(cond) TRUE)
  list(k = at, calls = calls, stopped = stopped, before = before,
       after = session_state(), events = do.call(rbind, events))
})
saveRDS(runs, case$out)
