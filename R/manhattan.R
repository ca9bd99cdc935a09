# plot(type = "manhattan"): each marker's marginal p-value along the genome,
# with the markers a fit selects marked.

# Draws -log10(p.marginal) of the fit `x` against the genome, the markers of
# non-zero slope at (lambda1, lambda2) marked, and a line at `threshold`
# (a p-value, or NULL for none).
plot_manhattan <- function(x, lambda1, lambda2, threshold, ...) {
  check_numeric(lambda1, "lambda1", len = 1L)
  p <- length(x$markers)
  pval <- x$marginal$p.marginal
  if (is.null(pval)) {
    vorn_abort("`x` has no marginal p-values (it was made by a version ",
               "that kept none); refit it to draw type = \"manhattan\".",
               arg = "x")
  }
  beta <- coef.vorn(x, lambda1 = lambda1, lambda2 = lambda2)
  lay <- manhattan_layout(x$pos, x$chr, p)
  # p = 0 (a perfect line) is drawn at the top of the others
  score <- -log10(pval)
  finite <- is.finite(score)
  top <- max(c(score[finite], 1))
  score[!is.na(score) & score == Inf] <- top
  shown <- !is.na(score)
  if (!any(shown)) {
    vorn_abort("`x` has no marker with a marginal p-value to draw.", arg = "x")
  }
  sel <- which(shown & beta != 0)
  ylim <- c(0, max(top, if (!is.null(threshold)) -log10(threshold)) * 1.04)
  band <- lay$run %% 2L == 1L
  dots <- list(...)
  defaults <- list(type = "n", xlab = lay$xlab,
                   ylab = expression(-log[10](italic(p)[marginal])),
                   xaxt = "n", ylim = ylim, xaxs = "i", yaxs = "i",
                   xlim = range(lay$x) + c(-1, 1) * lay$gap / 2,
                   main = bquote(list(lambda[1] == .(num(lambda1)),
                                      lambda[2] == .(num(lambda2)),
                                      .(length(sel)) ~ "markers selected")))
  draw_with(graphics::plot, lay$x[shown], score[shown], defaults, dots)
  col <- dots$col %||% c("#1F4E79", "#7DA7D9")
  cex <- dots$cex %||% 0.45
  for (b in c(TRUE, FALSE)) {
    at <- which(shown & band == b)
    # pch 20 stays readable when a million points overlap: a solid disc
    # whose size does not grow with the line width
    graphics::points(lay$x[at], score[at], pch = 20, cex = cex,
                     col = col[if (b) 1L else min(2L, length(col))])
  }
  if (length(sel) > 0L) {
    graphics::points(lay$x[sel], score[sel], pch = 21, cex = 0.75,
                     col = "#B22222", bg = "#FF8C00", lwd = 0.6)
  }
  if (!is.null(threshold)) {
    graphics::abline(h = -log10(threshold), lty = 2, col = "grey30")
  }
  if (is.null(dots$xaxt)) manhattan_axis(lay)
  # in the top margin, clear of the peaks
  graphics::legend("bottomright", bty = "n", cex = 0.8, pch = 21,
                   col = "#B22222", pt.bg = "#FF8C00", xpd = NA,
                   inset = c(0, 1), legend = "selected")
}

# Horizontal coordinates of the markers: with positions, in Mb (positions
# read as base pairs where the largest is above 10^4, as a .bim's are, and
# as Mb already otherwise, as a map in Mb or cM is), each run of equal
# `chr` labels placed right of the previous one with a gap of 1% of the
# genome's length between runs; else the markers' index. Returns the coordinates `x`, each marker's `run`, and
# for every run its start, end, offset and label.
manhattan_layout <- function(pos, chr, p) {
  mb <- !is.null(pos)
  bp <- mb && max(abs(pos)) > 1e4
  pos <- if (!mb) as.double(seq_len(p)) else if (bp) pos / 1e6 else
    as.double(pos)
  unit <- if (bp) "Mb" else "position"
  chr <- if (is.null(chr)) rep("", p) else as.character(chr)
  runs <- rle(chr)
  run <- rep(seq_along(runs$lengths), runs$lengths)
  if (!mb) {
    lo <- unname(vapply(split(pos, run), min, numeric(1)))
    hi <- unname(vapply(split(pos, run), max, numeric(1)))
    gap <- max(1, 0.01 * p)
    # the index is already in marker order: runs keep their own span
    offset <- lo
    return(list(x = pos, run = run, lo = lo, hi = hi, offset = offset,
                gap = gap, labels = runs$values, mb = FALSE,
                xlab = if (length(runs$values) > 1L) "Chromosome" else
                  "Marker"))
  }
  lo <- unname(vapply(split(pos, run), min, numeric(1)))
  hi <- unname(vapply(split(pos, run), max, numeric(1)))
  width <- pmax(hi - lo, 0)
  gap <- max(0.01 * sum(width), 1e-6)
  offset <- c(0, cumsum(width + gap)[-length(width)])
  list(x = pos - lo[run] + offset[run], run = run, lo = lo, hi = hi,
       offset = offset, gap = gap, labels = runs$values, mb = TRUE,
       xlab = if (length(runs$values) > 1L)
         paste0("Chromosome (ticks: ", unit, ")") else
         paste0(if (nzchar(runs$values[1L])) paste("Chromosome",
                                                  runs$values[1L], "") else
                  "", "(", unit, ")"))
}

# The horizontal axis of a Manhattan plot: ticks in Mb within each
# chromosome (about twelve along the genome, at least none in a short one)
# and the chromosome labels beneath, or the index where there are no
# positions.
manhattan_axis <- function(lay) {
  many <- length(lay$labels) > 1L
  if (!lay$mb) {
    if (many) {
      graphics::axis(1, at = (lay$lo + lay$hi) / 2, labels = lay$labels,
                     tick = FALSE)
    } else {
      graphics::axis(1)
    }
    return(invisible())
  }
  total <- sum(lay$hi - lay$lo)
  for (r in seq_along(lay$labels)) {
    share <- (lay$hi[r] - lay$lo[r]) / max(total, 1e-12)
    ticks <- pretty(c(lay$lo[r], lay$hi[r]), n = max(1, round(12 * share)))
    ticks <- ticks[ticks >= lay$lo[r] & ticks <= lay$hi[r]]
    if (length(ticks) > 0L) {
      graphics::axis(1, at = ticks - lay$lo[r] + lay$offset[r],
                     labels = format(ticks), cex.axis = 0.7, tcl = -0.3,
                     mgp = c(3, 0.4, 0))
    }
  }
  if (many) {
    graphics::mtext(lay$labels, side = 1, line = 1.6, cex = 0.8,
                    at = lay$offset + (lay$hi - lay$lo) / 2)
  }
  invisible()
}
