# How soon a user interrupt stops one long grid point: vorn_fit() on
# 2 x 10^5 blocks of one observation, lambda2 = 50, eps = 0, max.iter =
# 3000 (about 6 x 10^8 coordinate updates, run in calls of about 10^7).
#
#   Rscript bench/interrupt.R [--p=2e5] [--times=3]
#
# Each run starts a fresh Rscript that fits inside tryCatch(interrupt =),
# sends it SIGINT 1.5 s after the fit starts, and times the signal to the
# child's exit; the same fit uninterrupted, run in a child just before,
# is the baseline. Reported: the delay (min and median) and its ratio to
# the whole fit, and whether the caller's tryCatch() caught the interrupt.
# Then the cost of the split: the same fit in calls of 10^7 updates
# against one call, alternately in this process (min and median ratio).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(p = 2e5, times = 3))
code <- sprintf(paste(
  'suppressMessages(library(VORN)); set.seed(1); p <- %d; y <- rnorm(p);',
  'cat("ready\\n"); t0 <- proc.time()[[3]];',
  'r <- tryCatch(vorn_fit(y, rep(1, p), rep(1, p), lambda1 = 0.001,',
  'lambda2 = 50, eps = 0, max.iter = 3000),',
  'interrupt = function(e) "caught");',
  'cat(if (identical(r, "caught")) "caught" else "finished",',
  'proc.time()[[3]] - t0, "\\n")'), as.integer(opt$p))

# One child: the seconds from SIGINT (or from the start, with `signal` NULL)
# to its exit, and what it printed last.
child <- function(signal) {
  px <- processx::process$new(file.path(R.home("bin"), "Rscript"),
                              c("-e", code), stdout = "|", stderr = "2>&1",
                              env = c("current",
                                      R_LIBS = paste(.libPaths(),
                                                     collapse = ":")))
  repeat {
    px$poll_io(100L)
    if (any(px$read_output_lines() == "ready")) break
    if (!px$is_alive()) stop("the child died before the fit")
  }
  t0 <- Sys.time()
  if (!is.null(signal)) {
    Sys.sleep(signal)
    t0 <- Sys.time()
    px$signal(tools::SIGINT)
  }
  px$wait(600000L)
  list(secs = as.numeric(Sys.time() - t0, units = "secs"),
       said = paste(px$read_all_output_lines(), collapse = " "))
}

runs <- lapply(seq_len(opt$times), function(r) {
  whole <- child(NULL)
  stopped <- child(1.5)
  say(sprintf("run %d: whole fit %.2f s (%s); SIGINT to exit %.3f s (%s)",
              r, whole$secs, whole$said, stopped$secs, stopped$said))
  c(whole = whole$secs, delay = stopped$secs,
    caught = grepl("^caught", stopped$said))
})
runs <- do.call(rbind, runs)
ratio <- runs[, "delay"] / runs[, "whole"]
rows <- rbind(
  result_row("interrupt", "SIGINT to exit, min", min(runs[, "delay"]),
             direction = "info", unit = "s"),
  result_row("interrupt", "SIGINT to exit, median",
             stats::median(runs[, "delay"]), 1, "max", unit = "s"),
  result_row("interrupt", "delay / whole fit, median", stats::median(ratio),
             direction = "info", unit = "x"),
  result_row("interrupt", "runs caught by the caller's tryCatch",
             sum(runs[, "caught"]), nrow(runs), "min"))

set.seed(1)
p <- as.integer(opt$p)
y <- rnorm(p)
fit <- function(work) {
  VORN:::native_fit(y, rep(1, p), rep(1L, p), rep(1, p), rep(1, p),
                    rep(1, p - 1L), 0.001, 50, numeric(p), 3, 3000L, 0,
                    work = work)
}
secs <- matrix(NA_real_, opt$times, 2L, dimnames = list(NULL,
                                                        c("one", "split")))
for (r in seq_len(opt$times)) {
  for (how in if (r %% 2L) c("one", "split") else c("split", "one")) {
    secs[r, how] <- elapsed(res <- fit(if (how == "one") Inf else
                                         VORN:::sweep_work))
  }
}
say(sprintf("one call %s s, split %s s",
            paste(round(secs[, "one"], 2), collapse = "/"),
            paste(round(secs[, "split"], 2), collapse = "/")))
cost <- secs[, "split"] / secs[, "one"]
rows <- rbind(rows,
  result_row("interrupt", "split / one call, min", min(cost),
             direction = "info", unit = "x"),
  result_row("interrupt", "split / one call, median", stats::median(cost),
             1.05, "max", unit = "x"))
save_results("interrupt", rows, list(runs = runs, secs = secs))
