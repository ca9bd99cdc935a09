#' Plot coefficient paths or coefficients along the genome
#'
#' `type = "path"` draws one line per marker: its slope against
#' \eqn{\log(\lambda_1)}{log(lambda1)} along the path of one `lambda2`,
#' with the largest `lambda1` on the left so that the path reads in the
#' order it was fitted. Grid points with `lambda1 = 0` have no place on
#' the log scale and are left out. With `selected = TRUE`, the number of
#' non-zero slopes at up to ten of the grid points is written along the
#' top of the plot.
#'
#' `type = "position"` draws the slopes of one grid point (vertical bars
#' from zero) against the markers' positions `x$pos`, or their index when
#' the fit has no positions. With chromosome labels `x$chr`, each run of
#' markers with the same label is drawn side by side in its own segment,
#' separated by dotted lines and labelled on the horizontal axis.
#'
#' `type = "manhattan"` draws each marker's marginal p-value
#' (`p.marginal` of [as.data.frame.vorn()], from its unpenalised line) as
#' \eqn{-\log_{10} p}{-log10(p)} along the genome: chromosomes side by
#' side in alternating colours, ticks in Mb within each (positions read as
#' base pairs where the largest is above 10^4, as those of a `.bim` are,
#' and as given otherwise, a map in Mb or cM; the index where the fit has
#' no positions), and the markers
#' with a non-zero slope at the chosen grid point marked by orange discs.
#' With `threshold`, a dashed line at that p-value. It stays readable at a
#' million markers (small solid points, one call per colour).
#'
#' @param x A `"vorn"` object from [vorn()].
#' @param type `"path"` (default), `"position"` or `"manhattan"`.
#' @param lambda1 For `"position"` and `"manhattan"`: the MCP level of the
#'   grid point (for `"manhattan"`, the fit whose selected markers are
#'   marked), taken
#'   as in [coef.vorn()] (a value between grid points is interpolated);
#'   `NULL` (default) takes the middle value of the grid,
#'   `x$lambda1[ceiling(length(x$lambda1) / 2)]`. For `"path"`: optional;
#'   a value within the grid's range is marked by a dotted vertical line.
#' @param lambda2 The smoothing level, one of `x$lambda2`; `NULL` (default)
#'   takes the first, `x$lambda2[1]` (usually 0, no smoothing).
#' @param ... Further graphical arguments, passed to
#'   [graphics::matplot()] for `"path"` and to [graphics::plot()] for
#'   `"position"`; they override the defaults (for example `xlab`, `main`,
#'   `col`, `lwd`). The graphical `type` cannot be changed: `type` names
#'   the kind of plot. `se`, an argument of [plot.cv.vorn()], is refused
#'   rather than handed to the graphics.
#' @param selected For `"path"`: `TRUE` (default) writes the number of
#'   non-zero slopes (selected markers) above the plot, `FALSE` leaves it
#'   out. Refused with `"position"` and `"manhattan"`.
#' @param threshold For `"manhattan"`: a p-value in (0, 1) at which a dashed
#'   line is drawn (for example `5e-8`, or a Bonferroni level
#'   `0.05 / length(x$markers)`); `NULL` (default) for none. Refused with
#'   the other types.
#' @return `x`, invisibly.
#' @seealso [vorn()], [coef.vorn()], [plot.cv.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, pos = d$pos, nlambda1 = 50,
#'             lambda2 = c(0, 0.64))
#' plot(fit, lambda2 = 0.64)
#' plot(fit, lambda2 = 0.64, selected = FALSE)
#' plot(fit, type = "position", lambda1 = fit$lambda1[20], lambda2 = 0.64)
#' plot(fit, type = "manhattan", lambda1 = fit$lambda1[20], lambda2 = 0.64,
#'      threshold = 0.05 / ncol(d$X))
#' @export
plot.vorn <- function(x, type = c("path", "position", "manhattan"),
                      lambda1 = NULL, lambda2 = NULL, ..., selected = TRUE,
                      threshold = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  type <- check_choice(type, c("path", "position", "manhattan"), "type")
  check_flag(selected, "selected")
  check_plot_dots(list(...), c(se = paste0(
    "error bars belong to plot() of a \"cv.vorn\" object")))
  check_threshold(threshold, type)
  if (type != "path" && !missing(selected)) no_counts_above(type)
  if (is.null(lambda2)) lambda2 <- x$lambda2[1L]
  k <- lambda2_index(x$lambda2, lambda2)
  if (type == "manhattan") {
    if (is.null(lambda1)) lambda1 <- x$lambda1[ceiling(length(x$lambda1) / 2)]
    plot_manhattan(x, lambda1, x$lambda2[k], threshold, ...)
  } else if (type == "path") {
    if (!is.null(lambda1)) lambda1_position(x$lambda1, lambda1)
    plot_path(x, k, lambda1, selected, ...)
  } else {
    if (is.null(lambda1)) lambda1 <- x$lambda1[ceiling(length(x$lambda1) / 2)]
    plot_position(x, lambda1, x$lambda2[k], ...)
  }
  invisible(x)
}

no_counts_above <- function(type = "position") {
  vorn_abort("`selected` must not be given with type = \"", type, "\": ",
             "the counts of non-zero slopes go above the plots along ",
             "log(lambda1).", arg = "selected")
}

# `threshold` of a plot: NULL, or a p-value in (0, 1) for type "manhattan".
check_threshold <- function(threshold, type) {
  if (is.null(threshold)) return(invisible())
  if (type != "manhattan") {
    vorn_abort("`threshold` must not be given with type = \"", type,
               "\": it is a line of p-values on type = \"manhattan\".",
               arg = "threshold")
  }
  check_numeric(threshold, "threshold", len = 1L, lower = 0, strict = TRUE)
  if (threshold >= 1) {
    vorn_abort("`threshold` must be a p-value below 1, not ",
               format(threshold), ".", arg = "threshold")
  }
  invisible()
}

# Calls `fun(x, y, ...)` with the defaults of the plot overridden by the
# user's arguments. The data go in by name and the options quoted, so that
# labels given as expressions stay expressions and no data are deparsed.
# With `main_line`, the title is drawn that many lines above the plot
# instead, clear of an axis on top.
draw_with <- function(fun, x, y, defaults, dots, main_line = NULL) {
  opts <- c(dots, defaults[setdiff(names(defaults), names(dots))])
  title <- opts[intersect(names(opts), c("main", "cex.main", "col.main",
                                         "font.main", "family"))]
  if (!is.null(main_line)) opts$main <- NULL
  draw <- function(...) fun(x, y, ...)
  do.call(draw, opts, quote = TRUE)
  if (!is.null(main_line) && !is.null(title$main)) {
    do.call(graphics::title, c(title, line = main_line), quote = TRUE)
  }
  invisible()
}

# The number of non-zero slopes at up to ten of the grid points `lx`,
# written above the plot, with `label` in the margin over them. The grid
# points `marks` (the CV choices, whose lines are drawn) always get their
# own count, ahead of the others: axis() leaves out a label that would
# overlap one drawn before it, so an evenly spread neighbour would
# otherwise stand over a choice's line with its own count.
count_axis <- function(lx, counts, label, marks = integer()) {
  at <- spread(length(lx), 10L)
  marks <- unique(marks[!is.na(marks)])
  if (length(marks) > 0L) {
    ends <- at[c(1L, length(at))]
    inner <- setdiff(at, ends)
    room <- 1.2 * max(abs(graphics::strwidth(format(counts[c(at, marks)]))))
    near <- vapply(inner, function(i) any(abs(lx[i] - lx[marks]) < room),
                   logical(1))
    inner <- inner[!near]
    at <- unique(c(marks, ends, inner))
    at <- at[seq_len(min(10L, length(at)))]
  }
  graphics::axis(3, at = lx[at], labels = counts[at], tick = FALSE,
                 line = -0.5)
  graphics::mtext(label, side = 3, line = 1.5, cex = 0.8)
}

plot_path <- function(x, k, lambda1, selected, ...) {
  # no counts above a plot drawn without axes
  selected <- selected && !isFALSE(list(...)$axes)
  keep <- x$lambda1 > 0
  if (!any(keep)) {
    vorn_abort("`x` has no positive lambda1 value to draw on the log scale.",
               arg = "x")
  }
  lx <- log(x$lambda1[keep])
  beta <- matrix(x$beta[, keep, k], nrow = dim(x$beta)[1L])
  defaults <- list(type = if (length(lx) > 1L) "l" else "p", lty = 1,
                   pch = 20, xlim = rev(range(lx)),
                   xlab = expression(log(lambda[1])), ylab = "Slope",
                   main = bquote(lambda[2] == .(num(x$lambda2[k]))))
  draw_with(graphics::matplot, lx, t(beta), defaults, list(...),
            main_line = if (selected) 2.8)
  graphics::abline(h = 0, col = "grey60", lty = 3)
  if (!is.null(lambda1) && lambda1 > 0) {
    graphics::abline(v = log(lambda1), lty = 3)
  }
  if (selected) {
    count_axis(lx, nonzero_counts(x$beta)[keep, k], "Non-zero slopes")
  }
}

plot_position <- function(x, lambda1, lambda2, ...) {
  check_numeric(lambda1, "lambda1", len = 1L)
  beta <- coef.vorn(x, lambda1 = lambda1, lambda2 = lambda2)
  p <- length(beta)
  lay <- position_layout(x$pos, x$chr, p)
  xlab <- if (!is.null(x$chr)) "Chromosome" else
    if (!is.null(x$pos)) "Position" else "Marker"
  defaults <- list(type = "h", xlab = xlab, ylab = "Slope",
                   xaxt = if (is.null(x$chr)) "s" else "n",
                   ylim = range(0, beta),
                   main = bquote(list(lambda[1] == .(num(lambda1)),
                                      lambda[2] == .(num(lambda2)))))
  draw_with(graphics::plot, lay$x, unname(beta), defaults,
            list(...))
  graphics::abline(h = 0, col = "grey60")
  if (length(lay$breaks) > 0L) {
    graphics::abline(v = lay$breaks, col = "grey60", lty = 3)
  }
  if (!is.null(x$chr) && is.null(list(...)$xaxt)) {
    graphics::axis(1, at = lay$centres, labels = lay$labels, tick = FALSE)
  }
}

# Horizontal coordinates of the markers: `pos` (or the index), with each
# run of equal `chr` labels shifted to sit to the right of the previous
# run. Returns the coordinates, the separators between runs and the centre
# and label of each run.
position_layout <- function(pos, chr, p) {
  index <- is.null(pos)
  if (index) pos <- seq_len(p)
  if (is.null(chr)) {
    return(list(x = pos, breaks = numeric(), centres = NULL, labels = NULL))
  }
  runs <- rle(as.character(chr))
  run <- rep(seq_along(runs$lengths), runs$lengths)
  lo <- unname(vapply(split(pos, run), min, numeric(1)))
  hi <- unname(vapply(split(pos, run), max, numeric(1)))
  width <- hi - lo
  gap <- if (index || sum(width) == 0) 1 else 0.03 * sum(width)
  offset <- lo[1L] + c(0, cumsum(width + gap)[-length(width)])
  x <- pos - lo[run] + offset[run]
  list(x = x, breaks = offset[-1L] - gap / 2,
       centres = offset + width / 2, labels = runs$values)
}

#' Plot cross-validation curves, or the slopes at the CV choice
#'
#' `type = "cve"` (default) draws the cross-validation error `cve` against
#' \eqn{\log(\lambda_1)}{log(lambda1)}, one curve per `lambda2` in its own
#' colour (legend with the `lambda2` values), with the largest `lambda1` on
#' the left as in [plot.vorn()]. Error bars show `cve` \eqn{\pm}{+/-}
#' `cvse.diff`, the standard error of the difference from the minimum on
#' which the one-standard-error rule rests (see [cv.vorn()]), at about 25
#' grid points per curve, and a horizontal grey line the minimum's `cve`:
#' `lambda1.1se` is the largest `lambda1` on the curve of `lambda2.min`
#' whose bar would reach that line. The minimum is marked by a filled point
#' and a dashed vertical line, `lambda1.1se` by an open point and a dotted
#' vertical line. Grid points with `lambda1 = 0` are left out. With
#' `selected = TRUE`, the number of non-zero slopes at up to ten grid points
#' is written along the top. The curves of different `lambda2` select
#' different numbers of markers at the same `lambda1`; the counts shown are
#' those of the full-data fit on the curve of `lambda2.min`, the curve on
#' which `lambda1.min` and `lambda1.1se` are chosen, and the label says
#' which `lambda2` that is.
#'
#' `type = "position"` draws the slopes of the full-data fit `x$fit` along
#' the genome at one grid point, by default the CV choice (`lambda1.min`,
#' `lambda2.min`): the same plot as `plot(x$fit, type = "position", ...)`
#' at that point (see [plot.vorn()]).
#'
#' `type = "manhattan"` draws the marginal p-values of the markers along
#' the genome with those selected at the CV choice (or the grid point
#' given) marked, as [plot.vorn()] describes.
#'
#' @param x A `"cv.vorn"` object from [cv.vorn()].
#' @param type `"cve"` (default), `"position"` or `"manhattan"`.
#' @param lambda1,lambda2 For `"position"` and `"manhattan"`: the grid
#'   point, taken as in
#'   [coef.cv.vorn()]. `lambda1` is a number or one of `"lambda1.min"`
#'   (the default) and `"lambda1.1se"`; `lambda2` is one of `x$lambda2`,
#'   by default `x$lambda2.min`. Refused with `"cve"`, whose curves show
#'   the whole grid.
#' @param se For `"cve"`: which curves get error bars: `"min"` (default)
#'   only the curve of `lambda2.min`, on which `lambda1.1se` is chosen;
#'   `"all"` every curve; `"none"` no bars. Refused with `"position"`.
#' @param ... Further graphical arguments passed to [graphics::plot()]
#'   (for example `main`, `ylim`, `xlab`); they override the defaults.
#' @param selected For `"cve"`: `TRUE` (default) writes the number of
#'   non-zero slopes along the curve of `lambda2.min` above the plot,
#'   `FALSE` leaves it out. Refused with `"position"` and `"manhattan"`.
#' @param threshold For `"manhattan"`: a p-value at which a dashed line is
#'   drawn, or `NULL` (default) for none, as in [plot.vorn()].
#' @return `x`, invisibly.
#' @seealso [cv.vorn()], [coef.cv.vorn()], [plot.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, nlambda1 = 50,
#'               lambda2 = c(0, 0.16, 0.64, 2.56), nfolds = 5, seed = 1)
#' plot(cv)
#' plot(cv, se = "none", selected = FALSE)
#' # the slopes at the CV choice, and at the sparser one-standard-error one
#' plot(cv, type = "position")
#' plot(cv, type = "position", lambda1 = "lambda1.1se")
#' plot(cv, type = "manhattan", threshold = 0.05 / ncol(d$X))
#' @export
plot.cv.vorn <- function(x, type = c("cve", "position", "manhattan"),
                         lambda1 = NULL, lambda2 = NULL,
                         se = c("min", "all", "none"), ...,
                         selected = TRUE, threshold = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  type <- check_choice(type, c("cve", "position", "manhattan"), "type")
  check_threshold(threshold, type)
  if (type != "cve") {
    if (!missing(se)) {
      vorn_abort("`se` must not be given with type = \"", type, "\": ",
                 "error bars belong to the curves of type = \"cve\".",
                 arg = "se")
    }
    if (!missing(selected)) no_counts_above(type)
    at <- cv_choice(x, lambda1, lambda2)
    if (type == "manhattan") {
      lambda2_index(x$fit$lambda2, at$lambda2)
      plot_manhattan(x$fit, at$lambda1, at$lambda2, threshold, ...)
    } else {
      plot_position(x$fit, at$lambda1, at$lambda2, ...)
    }
    return(invisible(x))
  }
  given <- c("lambda1", "lambda2")[!c(is.null(lambda1), is.null(lambda2))]
  if (length(given) > 0L) {
    vorn_abort("`", given[1L], "` must not be given with type = \"cve\": ",
               "the curves show the whole grid; type = \"position\" ",
               "draws the slopes at one grid point.", arg = given[1L])
  }
  se <- check_choice(se, c("min", "all", "none"), "se")
  check_flag(selected, "selected")
  plot_cve(x, se, selected, ...)
  invisible(x)
}

plot_cve <- function(x, se, selected, ...) {
  # no counts above a plot drawn without axes
  selected <- selected && !isFALSE(list(...)$axes)
  keep <- x$lambda1 > 0
  if (!any(keep)) {
    vorn_abort("`x` has no positive lambda1 value to draw on the log scale.",
               arg = "x")
  }
  lx <- log(x$lambda1[keep])
  cve <- x$cve[keep, , drop = FALSE]
  se_diff <- x$cvse.diff[keep, , drop = FALSE]
  n2 <- length(x$lambda2)
  k <- x$index.min[2L]
  col <- grDevices::hcl(seq(240, 0, length.out = n2), c = 80, l = 50)
  bars <- switch(se, min = k, all = seq_len(n2), none = integer())
  lo <- cve - se_diff
  hi <- cve + se_diff
  span <- if (length(bars) > 0L) range(lo[, bars], hi[, bars], cve) else
    range(cve)
  defaults <- list(type = "n", xlim = rev(range(lx)),
                   xlab = expression(log(lambda[1])),
                   ylab = "Cross-validation error",
                   main = sprintf("%d-fold cross-validation", x$nfolds))
  draw_with(graphics::plot, range(lx), span, defaults, list(...),
            main_line = if (selected) 2.8)
  # About 25 bars per curve, so that a long path stays readable; none
  # where the bar has no length (at the minimum itself).
  at <- spread(length(lx), 25L)
  for (j in bars) {
    a <- at[hi[at, j] > lo[at, j]]
    graphics::arrows(lx[a], lo[a, j], lx[a], hi[a, j], col = col[j],
                     angle = 90, code = 3, length = 0.03)
  }
  for (j in seq_len(n2)) {
    if (length(lx) > 1L) {
      graphics::lines(lx, cve[, j], col = col[j], lwd = if (j == k) 2 else 1)
    } else {
      graphics::points(lx, cve[, j], col = col[j], pch = 20)
    }
  }
  l <- x$index.min[1L]
  graphics::abline(h = x$cve[l, k], col = "grey80")
  if (x$lambda1.min > 0) {
    graphics::abline(v = log(x$lambda1.min), lty = 2, col = "grey40")
    graphics::points(log(x$lambda1.min), x$cve[l, k], pch = 19, col = col[k])
  }
  l1se <- grid_match(x$lambda1.1se, x$lambda1)
  if (x$lambda1.1se > 0 && !is.na(l1se)) {
    graphics::abline(v = log(x$lambda1.1se), lty = 3, col = "grey40")
    graphics::points(log(x$lambda1.1se), x$cve[l1se, k], pch = 1, cex = 1.5,
                     col = col[k])
  }
  # The legend goes to the top corner the curves leave freer.
  third <- max(1L, floor(length(lx) / 3))
  left <- max(cve[seq_len(third), ])
  right <- max(cve[seq(length(lx) - third + 1L, length(lx)), ])
  graphics::legend(if (left > right) "topright" else "topleft",
                   legend = num(x$lambda2), col = col,
                   lwd = ifelse(seq_len(n2) == k, 2, 1),
                   title = expression(lambda[2]), bty = "n", cex = 0.8)
  if (selected) {
    count_axis(lx, nonzero_counts(x$fit$beta)[keep, k],
               bquote("Non-zero slopes at" ~ lambda[2] ==
                        .(num(x$lambda2[k]))),
               marks = match(c(l, l1se), which(keep)))
  }
}
