# Simulates the example data set `vorn_example` and saves it to
# data/vorn_example.rda. Run from the package root:
#
#   Rscript data-raw/vorn_example.R
#
# Genotypes are drawn independently at every marker, so the slope of each
# marker's own regression of y on its genotype is, in the population,
# exactly the marker's effect in `beta`: the truth the fits are compared
# with.
set.seed(20240601, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n <- 1000
sizes <- c(180, 140, 100)            # markers per chromosome
lengths <- c(150, 110, 80)           # chromosome lengths in Mb
chr <- rep(as.character(seq_along(sizes)), sizes)
pos <- unlist(Map(function(m, len) round(sort(runif(m, 0.5, len)), 3),
                  sizes, lengths), use.names = FALSE)
p <- length(chr)
markers <- sprintf("m%03d", seq_len(p))

# Genotypes 0/1/2: the number of copies of each marker's minor allele.
maf <- runif(p, 0.1, 0.5)
G <- matrix(rbinom(n * p, 2, rep(maf, each = n)), n, p)

# Three regions of effect, in each of which neighbouring markers have
# effects of similar size:
#   chromosome 1, 40-46 Mb: all +0.4;
#   chromosome 2, 70-75 Mb: size 0.35, the sign set by which allele the
#     marker counts, so that sizes are shared but signs are not;
#   chromosome 3, 30-40 Mb: a smooth bump rising to 0.5.
beta <- numeric(p)
r1 <- chr == "1" & pos > 40 & pos < 46
r2 <- chr == "2" & pos > 70 & pos < 75
r3 <- chr == "3" & pos > 30 & pos < 40
beta[r1] <- 0.4
beta[r2] <- 0.35 * sample(c(-1, 1), sum(r2), replace = TRUE)
beta[r3] <- 0.5 * sin(pi * (pos[r3] - 30) / 10)
beta <- round(beta, 4)
names(beta) <- markers

y <- 10 + drop(sweep(G, 2, 2 * maf) %*% beta) + rnorm(n, sd = 0.7)

# Missing genotype calls, completely at random, at a rate drawn for each
# marker between 0 and 12%. The response was made from the full genotypes.
X <- G
rate <- runif(p, 0, 0.12)
X[matrix(runif(n * p), n, p) < rep(rate, each = n)] <- NA
storage.mode(X) <- "integer"
dimnames(X) <- list(sprintf("s%04d", seq_len(n)), markers)

vorn_example <- list(X = X, y = round(y, 4), chr = chr, pos = pos,
                     beta = beta)
save(vorn_example, file = file.path("data", "vorn_example.rda"),
     compress = "xz")
