# Real and simulated genotypes with rare variants and exact ties: the
# cross-validation scores against refits of every training set, and fits
# from a matrix against fits from a .bed file of the same genotypes.
# snpStats' for.exercise: 1000 samples x 28501 SNPs of chromosome 10 and a
# case/control trait, 81 SNPs with a covariance exactly zero with it and
# many rare variants whose few carriers can fall in one fold.

# X (samples x markers, counts of the first allele) as a .bed file written
# by genio, all on one chromosome; the path of the .bed.
write_genotypes <- function(X, dir, chr = "10") {
  stem <- file.path(dir, "geno")
  bim <- data.frame(chr = chr, id = colnames(X), posg = 0,
                    pos = seq_len(ncol(X)) * 100L, alt = "A", ref = "B")
  fam <- data.frame(fam = rownames(X), id = rownames(X), pat = "0",
                    mat = "0", sex = 1L, pheno = 0)
  genio::write_plink(stem, t(X), bim = bim, fam = fam, verbose = FALSE)
  paste0(stem, ".bed")
}

# The genotypes long, one row per sample and marker present, in SQLite.
sqlite_genotypes <- function(X, y, ids) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  long <- data.frame(marker = rep(seq_len(ncol(X)), each = nrow(X)),
                     sample = rep(ids, ncol(X)), x = as.vector(X),
                     y = rep(y, ncol(X)))
  DBI::dbWriteTable(con, "g", long[!is.na(long$x), ])
  con
}

# cv.vorn() without its notes on where the minimum lies.
quiet_cv <- function(...) {
  suppressWarnings(cv.vorn(..., warn = FALSE), classes = "vorn_grid_edge")
}

for_exercise <- function() {
  requireNamespace("snpStats", quietly = TRUE)
  e <- new.env()
  utils::data("for.exercise", package = "snpStats", envir = e)
  # snpStats counts the second allele; the .bed counts the first
  X <- 2 - methods::as(e$snps.10, "numeric")
  list(X = X, y = e$subject.support$cc)
}

test_that("for.exercise: CV equals refits from a matrix, a .bed and SQL", {
  d <- for_exercise()
  dir <- tempfile("fe")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_genotypes(d$X, dir)
  cv <- quiet_cv(d$X, d$y, nfolds = 5, seed = 1, threads = 2)
  ref <- refit_cve(d$X, d$y, cv$fold, cv)
  expect_lt(max_rel_diff(cv$cve, ref), 1e-8)
  expect_identical(cv$index.min,
                   unname(which(ref == min(ref), arr.ind = TRUE)[1, ]))
  from_bed <- quiet_cv(bed, d$y, fold = cv$fold, threads = 2)
  expect_lt(max_rel_diff(from_bed$cve, ref), 1e-8)
  expect_identical(from_bed$index.min, cv$index.min)

  # SQL on a stretch of 1500 SNPs with rare variants, 1.5 million rows
  j <- 21901:23400
  ids <- seq_len(nrow(d$X))
  con <- sqlite_genotypes(d$X[, j], d$y, ids)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  s <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", nfolds = 5,
                      seed = 3)
  fold <- sql_fold(ids, 5, 3)
  expect_gte(length(constant_in_training(s)), 3L)
  cs <- quiet_cv(s, nlambda1 = 30)
  expect_lt(max_rel_diff(cs$cve, refit_cve(d$X[, j], d$y, fold, cs)), 1e-8)
})

test_that("for.exercise: fits from a matrix and a .bed agree in every slope", {
  d <- for_exercise()
  dir <- tempfile("fe")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_genotypes(d$X, dir)
  fm <- vorn(d$X, d$y, threads = 2)
  fb <- vorn(bed, d$y, threads = 2)
  expect_equal(fb$lambda1, fm$lambda1, tolerance = 1e-12)
  expect_identical(fb$lambda2, fm$lambda2)
  expect_gt(fm$lambda2[2], 0)
  for (k in seq_along(fm$lambda2)[-1]) {
    expect_lt(max(abs(fb$beta[, , k] - fm$beta[, , k])), 1e-8)
  }
})

test_that("rare variants (MAF < 0.5%): CV equals refits from every source", {
  set.seed(41)
  n <- 1000
  p <- 300
  maf <- ifelse(seq_len(p) %% 3 == 0, runif(p, 0.0005, 0.005),
                runif(p, 0.05, 0.5))
  X <- sapply(maf, function(q) rbinom(n, 2, q))
  X[sample(n * p, 2000)] <- NA
  dimnames(X) <- list(sprintf("s%d", seq_len(n)), sprintf("m%d", seq_len(p)))
  effect <- ifelse(seq_len(p) %in% c(100:110, 200:205), 0.3, 0)
  y <- drop(replace(X, is.na(X), 0) %*% effect) + rnorm(n)
  fold <- rep_len(1:10, n)
  s <- vorn_stats(X, y, fold = fold)
  # some markers vary in the data and are constant in a training set
  expect_gte(length(constant_in_training(s)), 10L)

  dir <- tempfile("rare")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_genotypes(X, dir)
  ids <- seq_len(n) * 3
  con <- sqlite_genotypes(X, y, ids)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  cv <- quiet_cv(X, y, fold = fold, nlambda1 = 40)
  ref <- refit_cve(X, y, fold, cv)
  expect_lt(max_rel_diff(cv$cve, ref), 1e-8)
  cb <- quiet_cv(bed, y, fold = fold, nlambda1 = 40)
  expect_lt(max_rel_diff(cb$cve, ref), 1e-8)
  sql <- vorn_stats_sql(con, "g", "marker", "sample", "x", "y", nfolds = 10,
                        seed = 5)
  sql_folds <- sql_fold(ids, 10, 5)
  cs <- quiet_cv(sql, nlambda1 = 40)
  expect_lt(max_rel_diff(cs$cve, refit_cve(X, y, sql_folds, cs)), 1e-8)
})
