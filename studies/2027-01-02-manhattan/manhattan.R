# Study: is plot(type = "manhattan") readable at a million markers? Draws
# a fit of 10^6 markers on 22 chromosomes (made-up sums: 2000 samples, 20
# causal regions of smoothly decaying marginal signal) and one chromosome
# of it into PNG files, to be looked at.
#
#   Rscript studies/2027-01-02-manhattan/manhattan.R [--dir=bench/results]

suppressPackageStartupMessages(library(VORN))
arg <- grep("^--dir=", commandArgs(TRUE), value = TRUE)
dir <- if (length(arg)) sub("^--dir=", "", arg) else file.path("bench", "results")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
set.seed(1)
p <- 1e6
n <- 2000
chr <- sort(rep(1:22, length.out = p))
len <- table(chr)
pos <- unname(unlist(lapply(len, function(m) {
  sort(sample.int(2.5e8 * m / max(len), m))
})))
z <- rnorm(p)
for (c in sample(p, 20)) {
  idx <- max(1, c - 300):min(p, c + 300)
  z[idx] <- z[idx] + 7 * exp(-abs(idx - c) / 80)
}
r <- z / sqrt(n)
sums <- data.frame(marker = paste0("rs", 1:p), n = n, sw = n, sx = 0, sy = 0,
                   sxx = n, sxy = r * n, syy = n)
fit <- vorn(as_vorn_stats(sums), chr = chr, pos = pos, nlambda1 = 5,
            lambda2 = c(0, 1), threads = 1)
l <- fit$lambda1[3]
files <- file.path(dir, c("manhattan-1e6.png", "manhattan-chr3.png"))
secs <- system.time({
  grDevices::png(files[1], width = 1600, height = 600, res = 120)
  plot(fit, type = "manhattan", lambda1 = l, lambda2 = 1, threshold = 5e-8)
  grDevices::dev.off()
})[["elapsed"]]
keep <- chr == 3
f3 <- vorn(as_vorn_stats(sums[keep, ]), chr = chr[keep], pos = pos[keep],
           nlambda1 = 5, lambda2 = c(0, 1))
grDevices::png(files[2], width = 1200, height = 500, res = 120)
plot(f3, type = "manhattan", lambda1 = f3$lambda1[3], lambda2 = 1,
     threshold = 5e-8)
grDevices::dev.off()
cat(sprintf("%d markers, %d selected; drawn in %.1f s\n%s\n", p,
            sum(coef(fit, l, 1) != 0), secs, paste(files, collapse = "\n")))
