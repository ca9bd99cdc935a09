# An example analysis: marker-wise regressions along two simulated
# chromosomes, with missing genotypes, tuned by cross-validation.
#
#   Rscript inst/examples/analysis.R [output directory]
library(VORN)

out <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out)) out <- tempdir()

set.seed(2026)
n <- 600
chr <- rep(c("1", "2"), c(250, 150))
pos <- c(sort(runif(250, 0, 120)), sort(runif(150, 0, 80)))
p <- length(chr)

# Genotypes 0/1/2 with 5% missing calls.
X <- matrix(rbinom(n * p, 2, 0.35), n, p,
            dimnames = list(NULL, sprintf("m%03d", seq_len(p))))
X[sample(n * p, 0.05 * n * p)] <- NA

# Two regions of effect, one on each chromosome. Each marker's regression
# sees its own effect plus the others' as noise.
truth <- numeric(p)
truth[chr == "1" & pos > 45 & pos < 55] <- 0.5
truth[chr == "2" & pos > 22 & pos < 27] <- -0.45
geno <- ifelse(is.na(X), 0.7, X)
y <- drop(geno %*% truth) + rnorm(n)

# The smoothing grid reaches further than the default, to strong smoothing.
cv <- cv.vorn(X, y, chr = chr, pos = pos, lambda2 = c(0, 0.01 * 2^(0:10)),
              nfolds = 10, seed = 1)
print(cv)

beta <- coef(cv)
found <- beta != 0
cat("\nMarkers with a non-zero slope at the CV minimum:", sum(found), "of",
    p, "\n")
cat("of the", sum(truth != 0), "markers with an effect, found:",
    sum(found & truth != 0), "\n")
cat("markers without an effect given a slope:", sum(found & truth == 0),
    "\n")
ref <- which.min(cv$cve[, 1])
cat("squared error of the slopes: CV choice", round(sum((beta - truth)^2), 3),
    "; best fit without smoothing", round(sum((cv$fit$beta[, ref, 1] -
                                                 truth)^2), 3), "\n")

file <- file.path(out, "vorn-example.pdf")
grDevices::pdf(file, width = 8, height = 5)
plot(cv)
plot(cv$fit, type = "path", lambda2 = cv$lambda2.min)
plot(cv$fit, type = "position", lambda1 = cv$lambda1.min,
     lambda2 = cv$lambda2.min)
invisible(grDevices::dev.off())
cat("\nPlots written to", file, "\n")
