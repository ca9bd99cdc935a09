# An example analysis: marker-wise regressions along two simulated
# chromosomes, with missing genotypes, tuned by cross-validation.
#
#   Rscript inst/examples/analysis.R [output directory]
library(VORN)

out <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out)) out <- tempdir()

set.seed(2026)
n <- 300
chr <- rep(c("1", "2"), c(250, 150))
pos <- c(sort(runif(250, 0, 120)), sort(runif(150, 0, 80)))
p <- length(chr)

# Genotypes 0/1/2 with 5% missing calls.
X <- matrix(rbinom(n * p, 2, 0.35), n, p,
            dimnames = list(NULL, sprintf("m%03d", seq_len(p))))
X[sample(n * p, 0.05 * n * p)] <- NA

# Two smooth regions of effect, one on each chromosome.
truth <- numeric(p)
truth[chr == "1" & pos > 40 & pos < 60] <- 0.35
truth[chr == "2" & pos > 20 & pos < 30] <- -0.3
y <- drop(ifelse(is.na(X), 0.7, X) %*% truth) + rnorm(n)

cv <- cv.vorn(X, y, chr = chr, pos = pos, nfolds = 10, seed = 1)
print(cv)

beta <- coef(cv)
cat("\nMarkers with a non-zero slope at the CV minimum:",
    sum(beta != 0), "of", p, "\n")
cat("True effect regions: chr 1 at 40-60, chr 2 at 20-30\n")
print(round(utils::head(beta[beta != 0], 10), 3))

file <- file.path(out, "vorn-example.pdf")
grDevices::pdf(file, width = 8, height = 5)
plot(cv)
plot(cv$fit, type = "path", lambda2 = cv$lambda2.min)
plot(cv$fit, type = "position", lambda1 = cv$lambda1.min,
     lambda2 = cv$lambda2.min)
invisible(grDevices::dev.off())
cat("\nPlots written to", file, "\n")
