# An example analysis: marker-wise regressions along three simulated
# chromosomes with missing genotypes (the data set `vorn_example`), tuned
# by cross-validation and compared with the true effects.
#
#   Rscript analysis.R [output directory]
#
# The two figures go to the directory given as the argument, else to the
# one named by the environment variable VORN_EXAMPLE_OUTPUT, else to
# ./vorn-example-output; it is created if need be.
library(VORN)

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) > 0L) args[1L] else
  Sys.getenv("VORN_EXAMPLE_OUTPUT", "vorn-example-output")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

data(vorn_example, package = "VORN")
X <- vorn_example$X
y <- vorn_example$y
chr <- vorn_example$chr
pos <- vorn_example$pos
truth <- vorn_example$beta
effect <- truth != 0

cat(sprintf(paste0("vorn_example: %d samples, %d markers on %d ",
                   "chromosomes,\n%.1f%% of genotypes missing, %d markers ",
                   "with an effect.\n\n"),
            nrow(X), ncol(X), length(unique(chr)), 100 * mean(is.na(X)),
            sum(effect)))

# Ten-fold cross-validation over the default grid: 100 values of lambda1
# for each of 8 values of lambda2 (0, and 0.01 to 40.96 in fourfold steps).
cv <- cv.vorn(X, y, chr = chr, pos = pos, nfolds = 10, seed = 1)
print(cv)
cat(sprintf("\nChosen by cross-validation: lambda1 = %.4g, lambda2 = %.4g\n",
            cv$lambda1.min, cv$lambda2.min))
cat(sprintf(paste0("(The one-standard-error rule, row 1se, would choose",
                   "\nlambda1 = %.4g and keep %d markers.)\n"),
            cv$lambda1.1se, sum(coef(cv, lambda1 = "lambda1.1se") != 0)))

beta <- coef(cv)
selected <- beta != 0
# Unpenalised marginal estimates: each marker's least-squares slope on its
# own samples, the fit with no penalty at all.
marginal <- coef(vorn(X, y, lambda1 = 0, lambda2 = 0))
# The best fit without smoothing, for comparison.
k0 <- which.min(cv$cve[, 1L])
unsmoothed <- coef(cv, lambda1 = cv$lambda1[k0], lambda2 = 0)

cat(sprintf("\nSelected markers (non-zero slope): %d of %d\n", sum(selected),
            length(beta)))
print(table(truth = ifelse(effect, "effect", "no effect"),
            fit = ifelse(selected, "selected", "not selected")))

cat("\nThe markers with an effect:\n")
print(data.frame(chr = chr[effect], pos = pos[effect],
                 truth = truth[effect], estimate = round(beta[effect], 3),
                 marginal = round(marginal[effect], 3)))

extra <- selected & !effect
if (any(extra)) {
  cat(sprintf(paste0("\n%d markers without an effect have a non-zero ",
                     "slope, all small:\n  median |slope| %.3f, largest ",
                     "%.3f (%s); the smallest true effect is %.3f.\n"),
              sum(extra), stats::median(abs(beta[extra])),
              max(abs(beta[extra])),
              names(beta)[extra][which.max(abs(beta[extra]))],
              min(abs(truth[effect]))))
}
sse <- function(b) sum((b - truth)^2)
cat(sprintf(paste0("\nSquared error of the slopes, sum((estimate - truth)^2):",
                   "\n  chosen fit                       %.3f",
                   "\n  best fit without smoothing       %.3f",
                   "\n  unpenalised marginal estimates   %.3f\n"),
            sse(beta), sse(unsmoothed), sse(marginal)))

# Figure 1: the cross-validation curves, with room above them for the
# legend.
cv_png <- file.path(out, "cv-curves.png")
grDevices::png(cv_png, width = 8, height = 5, units = "in", res = 150)
op <- graphics::par(mar = c(7, 4.5, 4, 1))
k <- cv$index.min[2]
span <- range(cv$cve, cv$cve[, k] - cv$cvse.diff[, k],
              cv$cve[, k] + cv$cvse.diff[, k])
plot(cv, ylim = span + c(0, 1) * diff(span),
     main = "10-fold cross-validation error, one curve per lambda2")
graphics::mtext(c(paste("dashed line: lambda1 of the smallest error;",
                        "dotted line and open circle: one-standard-error rule"),
                  paste("grey line: the smallest error; bars: standard",
                        "error of each point's difference from it")),
                side = 1, line = c(4.5, 5.5), cex = 0.85)
graphics::par(op)
invisible(grDevices::dev.off())

# Figure 2: the slopes along the genome (top) and around each region of
# effect (bottom). In the top panel the chromosomes are laid side by side,
# each from 0 to its last marker, separated by dotted lines.
col_est <- "#1f5fa8"
col_true <- "#d7301f"
col_marg <- "grey55"
draw_slopes <- function(x, on, lwd) {
  graphics::abline(h = 0, col = "grey75")
  graphics::points(x[on], marginal[on], pch = 16, cex = 0.55, col = col_marg)
  nz <- on & beta != 0
  graphics::segments(x[nz], 0, x[nz], beta[nz], lwd = lwd, col = col_est,
                     lend = 1)
  hit <- on & effect
  graphics::points(x[hit], truth[hit], pch = 18, cex = 1.1, col = col_true)
}
ylim <- range(marginal, beta, truth)

ends <- tapply(pos, chr, max)[unique(chr)]
gap <- 0.04 * sum(ends)
offset <- stats::setNames(c(0, cumsum(ends + gap)[-length(ends)]),
                          names(ends))
at <- pos + offset[chr]

coef_png <- file.path(out, "coefficients.png")
grDevices::png(coef_png, width = 10, height = 8, units = "in", res = 150)
graphics::layout(matrix(c(1, 1, 1, 2, 3, 4), 2, byrow = TRUE),
                 heights = c(1.15, 1))
op <- graphics::par(mar = c(4.5, 4.5, 4, 1), oma = c(0, 0, 0, 0))
graphics::plot(at, marginal, type = "n", xaxt = "n", xaxs = "i",
               xlim = c(-gap / 2, sum(ends + gap) - gap / 2),
               ylim = ylim + c(0, 0.25) * diff(ylim),
               xlab = "Position (Mb) within each chromosome", ylab = "Slope",
               main = sprintf(paste0("Slopes at the chosen fit, lambda1 = ",
                                     "%.3g, lambda2 = %.3g"),
                              cv$lambda1.min, cv$lambda2.min))
graphics::abline(v = offset[-1L] - gap / 2, lty = 3, col = "grey40")
draw_slopes(at, rep(TRUE, length(at)), lwd = 1.5)
ticks <- lapply(ends, function(e) seq(0, e - 10, by = 50))
graphics::axis(1, at = unlist(Map(`+`, ticks, offset)),
               labels = unlist(ticks))
graphics::mtext(paste("chromosome", names(ends)), side = 3, line = 0.2,
                at = offset + ends / 2, cex = 0.85)
graphics::legend("top", horiz = TRUE, bty = "n", cex = 0.9,
                 legend = c("estimate", "true effect (where not zero)",
                            "unpenalised marginal estimate"),
                 col = c(col_est, col_true, col_marg), lwd = c(2, NA, NA),
                 pch = c(NA, 18, 16), pt.cex = c(1, 1.3, 0.8))

# One panel per region: the markers within 6 Mb of its ends.
# A region is a run of neighbouring markers with an effect.
hits <- which(effect)
region <- cumsum(c(TRUE, diff(hits) > 1L |
                     chr[hits[-1L]] != chr[hits[-length(hits)]]))
for (r in unique(region)) {
  idx <- hits[region == r]
  ch <- chr[idx[1L]]
  win <- range(pos[idx]) + c(-6, 6)
  on <- chr == ch & pos >= win[1L] & pos <= win[2L]
  graphics::plot(pos[on], beta[on], type = "n", xlim = win, ylim = ylim,
                 xlab = sprintf("Position (Mb) on chromosome %s", ch),
                 ylab = "Slope",
                 main = sprintf("Chromosome %s, %.0f-%.0f Mb", ch, win[1L],
                                win[2L]))
  draw_slopes(pos, on, lwd = 3)
}
graphics::par(op)
invisible(grDevices::dev.off())

cat("\nFigures written:\n")
cat("  ", normalizePath(cv_png), "\n", sep = "")
cat("  ", normalizePath(coef_png), "\n", sep = "")
