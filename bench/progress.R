# What the progress bars cost, and what they show.
#
#   Rscript bench/progress.R [--n=4000] [--p=25000] [--runs=7] [--capture=1]
#
# 1. The data pass: vorn_stats() on an in-memory n x p matrix (default
#    10^8 values, 800 MB, read in the default chunks) with progress = FALSE
#    and progress = TRUE, run alternately, `runs` times each. The bar is
#    cli's, as a user gets it; here its output goes to stderr.
# 2. The grid, where a tick comes most often: vorn() from the sums of
#    vorn_example (420 markers, 100 x 9 grid points of about 50
#    microseconds each, the worst case) and of a p = 10^4 simulation, with
#    and without the bar, alternately.
# 3. With --capture=1 (default), a long job in a pseudo-terminal (script
#    from util-linux): the pass with folds over the same matrix, then
#    cv.vorn() from the sums, progress = TRUE, as an interactive user sees
#    it. The raw output goes to results/progress-tty.txt and the frames of
#    the bars, escape codes removed, to results/progress-frames.txt.
#
# Run-to-run noise here is a few per cent, more than the bar costs, so the
# target is on the time spent in the bar's own calls, measured directly
# in one more pass: at most 1% of the pass. The on / off ratios, and the
# figures for the grid, are listed too.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(n = 4000, p = 25000, runs = 7, capture = 1,
                          child = ""))

simulate_plain <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  X[sample(length(X), length(X) %/% 100)] <- NA
  list(X = X, y = stats::rnorm(n))
}

# The pseudo-terminal job: output is what a user at a terminal would see.
if (nzchar(opt$child)) {
  d <- simulate_plain(opt$n, opt$p, seed = 16)
  fold <- rep_len(1:10, opt$n)
  cat("vorn_stats(X, y, fold = fold, progress = TRUE)\n")
  s <- vorn_stats(d$X, d$y, fold = fold, progress = TRUE)
  cat("cv.vorn(s, nlambda1 = 50, progress = TRUE)\n")
  cv <- suppressWarnings(cv.vorn(s, nlambda1 = 50, progress = TRUE))
  cat("done\n")
  quit(save = "no")
}

# Alternate runs of two expressions, the first of each pair taking turns;
# seconds of each run.
alternate <- function(off, on, runs) {
  off <- substitute(off)
  on <- substitute(on)
  env <- parent.frame()
  secs <- matrix(NA_real_, runs, 2L, dimnames = list(NULL, c("off", "on")))
  for (i in seq_len(runs)) {
    for (what in if (i %% 2L == 1L) c("off", "on") else c("on", "off")) {
      e <- if (what == "off") off else on
      gc(FALSE)
      t0 <- proc.time()[["elapsed"]]
      eval(e, env)
      secs[i, what] <- proc.time()[["elapsed"]] - t0
    }
  }
  secs
}

summarise <- function(secs, label) {
  ratio <- secs[, "on"] / secs[, "off"]
  say(label, ": off min ", format(min(secs[, "off"]), digits = 3),
      " s, median ", format(stats::median(secs[, "off"]), digits = 3),
      " s; on min ", format(min(secs[, "on"]), digits = 3), " s, median ",
      format(stats::median(secs[, "on"]), digits = 3),
      " s; on / off per run: min ", format(min(ratio), digits = 4),
      ", median ", format(stats::median(ratio), digits = 4))
  c(off_min = min(secs[, "off"]), off_median = stats::median(secs[, "off"]),
    on_min = min(secs[, "on"]), on_median = stats::median(secs[, "on"]),
    ratio_min = min(ratio), ratio_median = stats::median(ratio),
    ratio_of_medians = stats::median(secs[, "on"]) /
      stats::median(secs[, "off"]))
}

# Seconds spent drawing the bar while `expr` runs with progress on: the
# default reporter, each call of it timed.
bar_seconds <- function(expr) {
  inside <- 0
  report <- NULL
  timed <- function(event, name, done, total) {
    t0 <- proc.time()[["elapsed"]]
    if (event == "start") report <<- VORN:::cli_reporter()
    report(event, name, done, total)
    inside <<- inside + proc.time()[["elapsed"]] - t0
  }
  old <- options(VORN.progress.reporter = timed)
  on.exit(options(old))
  total <- elapsed(expr)
  c(bar = inside, total = total)
}

say("data pass: n = ", opt$n, ", p = ", opt$p, ", simulating")
d <- simulate_plain(opt$n, opt$p, seed = 16)
pass <- summarise(alternate(vorn_stats(d$X, d$y, progress = FALSE),
                            vorn_stats(d$X, d$y, progress = TRUE),
                            opt$runs), "data pass")
pass_bar <- bar_seconds(vorn_stats(d$X, d$y, progress = TRUE))
say("data pass: ", format(pass_bar[["bar"]], digits = 3), " s of ",
    format(pass_bar[["total"]], digits = 3), " s in the bar")
rm(d)
invisible(gc(FALSE))

say("grid from the sums of vorn_example (p = 420, 100 x 9)")
s_small <- vorn_stats(vorn_example$X, vorn_example$y)
small <- summarise(alternate(vorn(s_small, lambda2 = lambda2_9,
                                  progress = FALSE),
                             vorn(s_small, lambda2 = lambda2_9,
                                  progress = TRUE),
                             max(opt$runs, 9)), "grid, p = 420")
say("grid from the sums of a simulation, p = 10^4, n = 1000 (100 x 9)")
sim <- simulate_markers(1000, 1e4, seed = 3)
s_large <- vorn_stats(sim$X, sim$y)
rm(sim)
large <- summarise(alternate(vorn(s_large, lambda2 = lambda2_9,
                                  progress = FALSE),
                             vorn(s_large, lambda2 = lambda2_9,
                                  progress = TRUE),
                             opt$runs), "grid, p = 10^4")
large_bar <- bar_seconds(vorn(s_large, lambda2 = lambda2_9, progress = TRUE))
say("grid, p = 10^4: ", format(large_bar[["bar"]], digits = 3), " s of ",
    format(large_bar[["total"]], digits = 3), " s in the bar")

if (opt$capture == 1) {
  if (!nzchar(Sys.which("script"))) {
    say("no `script` command: the capture is skipped")
  } else {
    out_dir <- Sys.getenv("VORN_BENCH_OUT", file.path(bench_home(),
                                                      "results"))
    dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
    raw <- file.path(out_dir, "progress-tty.txt")
    cmd <- paste(shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(this_script()), paste0("--n=", opt$n),
                 paste0("--p=", opt$p), "--child=1")
    say("capturing a long job in a pseudo-terminal: ", cmd)
    t_job <- elapsed(system2("script", c("-q", "-e", "-c", shQuote(cmd),
                                         shQuote(raw)), stdout = FALSE))
    bytes <- readBin(raw, "raw", file.size(raw))
    text <- rawToChar(bytes[bytes != as.raw(0)])
    Encoding(text) <- "UTF-8"
    # every redraw starts with a carriage return; keep the text of each
    frames <- unlist(strsplit(text, "[\r\n]+"))
    frames <- gsub("\033\\[[0-9;?]*[A-Za-z]", "", frames)
    frames <- trimws(frames, "right")
    frames <- frames[nzchar(frames) & !startsWith(frames, "Script ")]
    writeLines(frames, file.path(out_dir, "progress-frames.txt"),
               useBytes = TRUE)
    say("job: ", format(t_job, digits = 3), " s, ", length(frames),
        " lines; frames in ", file.path(out_dir, "progress-frames.txt"))
  }
}

rows <- rbind(
  result_row("progress", "data pass, share of the time in the bar",
             100 * pass_bar[["bar"]] / pass_bar[["total"]], 1, "max", "%"),
  result_row("progress", "data pass, bar on / off (median of per-run ratios)",
             pass[["ratio_median"]], direction = "info", unit = "x"),
  result_row("progress", "data pass, bar on / off (min of per-run ratios)",
             pass[["ratio_min"]], direction = "info", unit = "x"),
  result_row("progress", "data pass, on / off (ratio of medians)",
             pass[["ratio_of_medians"]], direction = "info", unit = "x"),
  result_row("progress", "data pass off, median seconds",
             pass[["off_median"]], direction = "info", unit = "s"),
  result_row("progress", "data pass off, min seconds", pass[["off_min"]],
             direction = "info", unit = "s"),
  result_row("progress", "grid p = 420, on / off (median of ratios)",
             small[["ratio_median"]], direction = "info", unit = "x"),
  result_row("progress", "grid p = 420 off, median seconds",
             small[["off_median"]], direction = "info", unit = "s"),
  result_row("progress", "grid p = 10^4, on / off (median of ratios)",
             large[["ratio_median"]], direction = "info", unit = "x"),
  result_row("progress", "grid p = 10^4, share of the time in the bar",
             100 * large_bar[["bar"]] / large_bar[["total"]],
             direction = "info", unit = "%"),
  result_row("progress", "grid p = 10^4 off, median seconds",
             large[["off_median"]], direction = "info", unit = "s"))
save_results("progress", rows, extra = list(pass = pass, small = small,
                                            large = large, pass_bar = pass_bar,
                                            large_bar = large_bar))
