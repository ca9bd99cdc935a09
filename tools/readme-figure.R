# Draws the figure of the minimal example in README.md, with the same code,
# into man/figures/README-position.png. Run from the package root with the
# package installed:
#
#   Rscript tools/readme-figure.R
library(VORN)
data(vorn_example)
d <- vorn_example
cv <- cv.vorn(d$X, d$y, chr = d$chr, pos = d$pos, nfolds = 10, seed = 1)
grDevices::png(file.path("man", "figures", "README-position.png"),
               width = 8, height = 3.6, units = "in", res = 110)
graphics::par(mar = c(4.5, 4.5, 3, 1))
plot(cv, type = "position")
invisible(grDevices::dev.off())
