# Study: which markers the choices of the penalties select, on simulated
# genomes with known causal regions. For each genome, cv.vorn() (5 folds,
# the default lambda2 grid) and, at its lambda2.min, the CV choice
# (lambda1.min), the one-standard-error choice (lambda1.1se) and
# lambda1_bh() at 5%; the rule also without smoothing (lambda2 = 0, the
# Benjamini-Hochberg set of the marginal scan), and the CV choice of a
# cross-validation repeated over 3 fold assignments. Per choice: the
# markers selected, the causal regions found (a selection within `near`
# markers of one of the region's causal markers) and the share of the
# selections more than `near` markers from every causal marker.
#
#   Rscript studies/2027-01-02-selection/selection.R [--genomes=4] [--n=1500] [--p=20000]
#     [--threads=2] [--seeds=5]
#
# Then, on the first genome, the CV choice for `seeds` fold seeds, with one
# assignment and with the mean of 3 (nrepeats = 3).
#
# Genotypes: two haplotypes per sample, each a latent Gaussian AR(1) along
# the chromosome (correlation `rho` between neighbours) cut at the allele
# frequency; 4 chromosomes. 10 regions of 3 causal markers within 6
# markers of each other; the response explains `h2` of its variance.

suppressPackageStartupMessages(library(VORN))
opt <- function(name, default) {
  arg <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(arg)) as.numeric(sub("^[^=]+=", "", arg[1L])) else default
}
genomes <- opt("genomes", 4)
n <- opt("n", 1500)
p <- opt("p", 20000)
threads <- opt("threads", 2)
rho <- 0.95
h2 <- 0.25
near <- 10
nchr <- 4

simulate <- function(seed) {
  set.seed(seed)
  freq <- runif(p, 0.1, 0.5)
  cut <- qnorm(1 - freq)
  G <- matrix(0L, n, p)
  for (h in 1:2) {
    z <- rnorm(n)
    for (j in seq_len(p)) {
      if ((j - 1) %% (p / nchr) == 0) z <- rnorm(n) else
        z <- rho * z + sqrt(1 - rho^2) * rnorm(n)
      G[, j] <- G[, j] + (z > cut[j])
    }
  }
  centres <- sort(sample(seq(50, p - 50), 10))
  causal <- unlist(lapply(centres, function(c) c + sample(-3:3, 3)))
  region <- rep(seq_along(centres), each = 3)
  b <- numeric(p)
  b[causal] <- rnorm(length(causal), sd = 1) * sample(c(-1, 1), 30, TRUE)
  g <- drop(G[, causal] %*% b[causal])
  y <- g + rnorm(n, sd = sqrt(var(g) * (1 - h2) / h2))
  list(G = G, y = y, causal = causal, region = region,
       chr = rep(seq_len(nchr), each = p / nchr))
}

score_choice <- function(sel, d) {
  s <- which(sel)
  dist <- vapply(s, function(j) min(abs(j - d$causal)), numeric(1))
  found <- vapply(unique(d$region), function(r) {
    any(vapply(d$causal[d$region == r], function(c) any(abs(s - c) <= near),
               logical(1)))
  }, logical(1))
  c(selected = length(s), regions = sum(found),
    far = if (length(s)) mean(dist > near) else NA)
}

rows <- list()
for (g in seq_len(genomes)) {
  d <- simulate(1000 + g)
  t0 <- proc.time()[["elapsed"]]
  cv <- suppressWarnings(cv.vorn(d$G, d$y, chr = d$chr, nfolds = 5,
                                 nlambda1 = 50, seed = g, threads = threads,
                                 progress = FALSE))
  secs <- proc.time()[["elapsed"]] - t0
  cv3 <- suppressWarnings(cv.vorn(d$G, d$y, chr = d$chr, nfolds = 5,
                                  nlambda1 = 50, seed = g, nrepeats = 3,
                                  threads = threads, progress = FALSE))
  bh <- lambda1_bh(cv, level = 0.05)
  choices <- list(
    "CV (lambda1.min)" = coef(cv),
    "CV, 3 repeats" = coef(cv3),
    "1se (lambda1.1se)" = coef(cv, lambda1 = "lambda1.1se"),
    "lambda1_bh(0.05) at lambda2.min" = coef(cv, lambda1 = bh),
    "lambda1_bh(0.05), lambda2 = 0" = coef(cv, lambda1 = bh, lambda2 = 0))
  for (nm in names(choices)) {
    rows[[length(rows) + 1L]] <- data.frame(
      genome = g, choice = nm, t(score_choice(choices[[nm]] != 0, d)),
      lambda2 = if (grepl("lambda2 = 0", nm)) 0 else
        if (nm == "CV, 3 repeats") cv3$lambda2.min else cv$lambda2.min,
      check.names = FALSE)
  }
  cat(sprintf("genome %d: cv.vorn() %.0f s, lambda2.min %g (3 repeats: %g)\n",
              g, secs, cv$lambda2.min, cv3$lambda2.min))
}
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
cat("\nMeans over genomes:\n")
agg <- aggregate(cbind(selected, regions, far) ~ choice, tab, mean)
agg <- agg[match(unique(tab$choice), agg$choice), ]
print(agg, row.names = FALSE, digits = 3)

# How the choice moves with the fold seed, on the first genome: one
# assignment against the mean of 3, for `seeds` seeds each.
seeds <- opt("seeds", 5)
d <- simulate(1001)
moves <- do.call(rbind, lapply(seq_len(seeds), function(s) {
  do.call(rbind, lapply(c(1, 3), function(R) {
    cv <- suppressWarnings(cv.vorn(d$G, d$y, chr = d$chr, nfolds = 5,
                                   nlambda1 = 50, seed = s, nrepeats = R,
                                   threads = threads, progress = FALSE))
    data.frame(seed = s, nrepeats = R, lambda1.min = cv$lambda1.min,
               lambda2.min = cv$lambda2.min, selected = sum(coef(cv) != 0),
               selected.1se = sum(coef(cv, lambda1 = "lambda1.1se") != 0))
  }))
}))
cat("\nThe choice across fold seeds (genome 1):\n")
print(moves, row.names = FALSE, digits = 4)
cat("\nRange of the markers selected across seeds:\n")
print(aggregate(cbind(selected, selected.1se) ~ nrepeats, moves,
                function(v) paste(range(v), collapse = "-")),
      row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
saveRDS(list(choices = tab, seeds = moves),
        file.path("bench", "results", "selection-study.rds"))
