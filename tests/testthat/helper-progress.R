# Evaluates `expr` with a reporter that records every progress event in
# place of the bars. Returns the value (or the condition that stopped the
# evaluation, an error or an interrupt) and the events, a data frame with
# columns event, name, done and total (NULL if there were none).
record_progress <- function(expr) {
  events <- list()
  old <- options(VORN.progress.reporter = function(event, name, done, total) {
    events[[length(events) + 1L]] <<- data.frame(
      event = event, name = name, done = done, total = total,
      stringsAsFactors = FALSE)
  })
  on.exit(options(old))
  value <- tryCatch(expr, error = identity, interrupt = identity)
  list(value = value, events = do.call(rbind, events))
}

# Checks that `events` are the given stages one after the other, each
# started at 0, ticked to fractions that increase strictly and closed
# once, at the count of its last tick or past it (an interrupt can arrive
# while a tick is being reported): at 1 for the stages that `finished`,
# below 1 for the others.
expect_stages <- function(events, names, totals,
                          finished = rep(TRUE, length(names))) {
  starts <- which(events$event == "start")
  expect_identical(events$name[starts], names)
  expect_equal(events$total[starts], totals)
  ends <- c(starts[-1L] - 1L, nrow(events))
  for (i in seq_along(starts)) {
    stage <- events[starts[i]:ends[i], ]
    last <- nrow(stage)
    label <- sprintf("stage \"%s\"", names[i])
    expect_true(all(stage$name == names[i]), label = label)
    expect_identical(stage$event, c("start", rep("tick", last - 2L), "close"),
                     label = label)
    expect_identical(stage$done[1L], 0, label = label)
    ticks <- stage$done[-c(1L, last)] / totals[i]
    expect_true(all(diff(c(0, ticks)) > 0), label = label)
    closed <- stage$done[last] / totals[i]
    expect_gte(closed, max(0, ticks), label = label)
    if (finished[i]) expect_equal(closed, 1, label = label) else
      expect_lt(closed, 1, label = label)
  }
}
