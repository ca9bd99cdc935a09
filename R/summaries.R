# What users see of summaries: print() of "vorn_stats", and the note on a
# response that takes only the values 0 and 1.

#' Print summaries
#'
#' A few lines about a `"vorn_stats"` object: its numbers of markers and
#' samples, its folds, where its sums came from (for a `.bed` file) and
#' what else it holds. The per-marker sums themselves are in `x$sums`;
#' [as.data.frame.vorn_stats()] gives one row per marker with its marginal
#' statistics.
#'
#' @param x A `"vorn_stats"` object from [vorn_stats()],
#'   [vorn_stats_sql()] or [as_vorn_stats()].
#' @param ... Must be empty.
#' @return `x`, invisibly.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' s <- vorn_stats(d$X, d$y, fold = rep(1:5, length.out = nrow(d$X)))
#' s
#' @export
print.vorn_stats <- function(x, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  validate_vorn_stats(x, "x")
  count <- function(v) format(v, big.mark = ",", scientific = FALSE)
  p <- length(x$n)
  cat("Per-marker sums (\"vorn_stats\"): ", count(p), " marker",
      if (p != 1L) "s", "\n", sep = "")
  per <- range(x$n)
  per <- if (per[1L] == per[2L]) count(per[1L]) else
    paste(count(per[1L]), "to", count(per[2L]))
  cat("Samples: ", if (!is.na(x$nsamples)) paste0(count(x$nsamples), "; "),
      per, " per marker\n", sep = "")
  if (is.null(x$fold.sums)) {
    cat("Folds: none (cv.vorn() needs sums taken with `fold`)\n")
  } else {
    cat("Folds: ", length(x$fold.levels), " (",
        marker_line(x$fold.levels), ")\n", sep = "")
  }
  if (identical(x$source$kind, "bed")) {
    cat("Source: PLINK file ", x$source$path, "\n", sep = "")
  }
  held <- c(if (!is.null(x$chr)) paste(length(unique(x$chr)),
                                        "chromosomes"),
            if (!is.null(x$pos)) "positions",
            if (!is.null(x$cor)) "neighbour correlations")
  if (length(held) > 0L) {
    cat("With: ", paste(held, collapse = ", "), "\n", sep = "")
  }
  invisible(x)
}

# A response of only 0s and 1s (both present) is fitted as it is, by least
# squares: say so once per fit, as a message that suppressMessages() takes.
note_binary_response <- function(y) {
  if (!is.numeric(y) && !is.logical(y)) return(invisible())
  # a value other than 0 and 1 among the first settles it without a copy
  # of every value (a per-cell y has n x p of them)
  first <- y[seq_len(min(length(y), 64L))]
  if (any(!is.na(first) & first != 0 & first != 1)) return(invisible())
  v <- y[!is.na(y)]
  if (length(v) > 0L && all(v == 0 | v == 1) && any(v == 0) && any(v == 1)) {
    cond <- structure(class = c("vorn_binary_response", "vorn_message",
                                "message", "condition"),
                      list(message = paste0(
                        "`y` takes only the values 0 and 1: it is fitted ",
                        "as a linear (probability) model, each slope the ",
                        "change in the probability of a 1 per unit of x ",
                        "(no logistic link).\n"), call = NULL))
    message(cond)
  }
  invisible()
}
