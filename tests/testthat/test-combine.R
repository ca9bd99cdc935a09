# vorn_stats_combine() against the summaries of the whole, and vorn_folds()
# against the fold rule of vorn_stats_sql().

# Samples with missing calls, weights and folds from their ids.
combine_data <- function(seed, n = 90, p = 12) {
  set.seed(seed)
  X <- matrix(rnorm(n * p, mean = 3), n, p,
              dimnames = list(NULL, sprintf("m%02d", seq_len(p))))
  X[sample(n * p, 60)] <- NA
  y <- 10 + X[, 3] %|% 0 - 0.5 * X[, 7] %|% 0 + rnorm(n)
  ids <- sample(1e6, n)
  list(X = X, y = y, w = runif(n, 0.5, 2), ids = ids,
       fold = vorn_folds(ids, nfolds = 4, seed = 5))
}
`%|%` <- function(a, b) ifelse(is.na(a), b, a)

expect_same_stats <- function(s, ref, tol) {
  for (f in c("n", "nsamples", "fold", "fold.levels", "fold.n", "markers")) {
    expect_equal(s[[f]], ref[[f]], tolerance = 0, label = f)
  }
  for (f in c("sums", "center", "fold.sums")) {
    expect_equal(unname(s[[f]]), unname(ref[[f]]), tolerance = tol,
                 label = f)
  }
}

expect_same_cv <- function(s, ref, tol, ...) {
  a <- suppressWarnings(cv.vorn(s, nlambda1 = 8, lambda2 = c(0, 0.5), ...))
  b <- suppressWarnings(cv.vorn(ref, nlambda1 = 8, lambda2 = c(0, 0.5), ...))
  expect_equal(a$cve, b$cve, tolerance = tol)
  expect_equal(a$fit$lambda1, b$fit$lambda1, tolerance = tol)
  expect_equal(as.matrix(coef(a, lambda1 = a$lambda1[6], lambda2 = 0.5)),
               as.matrix(coef(b, lambda1 = b$lambda1[6], lambda2 = 0.5)),
               tolerance = 1e-8)
}

test_that("sample shards merge into the summaries of the whole, folds too", {
  d <- combine_data(1)
  n <- nrow(d$X)
  halves <- rep(1:2, length.out = n)
  # labels a, b in the first shard, b, c in the second
  labels <- ifelse(halves == 1, sample(c("a", "b"), n, TRUE),
                   sample(c("b", "c"), n, TRUE))
  cases <- list(
    # three shards of unequal size, folds from the ids
    list(shard = rep(1:3, c(10, 50, 30)), fold = d$fold),
    # shards that each lack some fold labels, in no order of the samples
    list(shard = halves, fold = labels, order = sample(n)),
    # a shard of three samples (of two folds)
    list(shard = c(1, 1, 1, rep(2, n - 3)), fold = d$fold))
  for (case in cases) {
    o <- case$order %||% seq_len(n)
    X <- d$X[o, ]
    y <- d$y[o]
    w <- d$w[o]
    fold <- case$fold[o]
    shard <- case$shard
    whole <- vorn_stats(X, y, w, fold = fold)
    pieces <- lapply(split(seq_len(n), shard), function(i) {
      vorn_stats(X[i, , drop = FALSE], y[i], w[i], fold = fold[i])
    })
    # the whole's samples in the order of the shards
    by_shard <- unlist(split(seq_len(n), shard))
    ref <- vorn_stats(X[by_shard, ], y[by_shard], w[by_shard],
                      fold = fold[by_shard])
    s <- vorn_stats_combine(pieces, by = "samples")
    expect_same_stats(s, ref, 1e-12)
    expect_equal(unname(s$sums), unname(whole$sums), tolerance = 1e-12)
    expect_same_cv(s, whole, 1e-10)
  }
  # neighbour correlations cannot be merged: dropped, with a message
  i <- seq_len(40)
  expect_message(
    s <- vorn_stats_combine(vorn_stats(d$X[i, ], d$y[i], neighbour.cor = TRUE),
                            vorn_stats(d$X[-i, ], d$y[-i]), by = "samples"),
    class = "vorn_message", regexp = "`cor`")
  expect_null(s$cor)
})

test_that("marker sets concatenate in genome order, samples checked", {
  d <- combine_data(2)
  chr <- rep(c("1", "2", "10"), each = 4)
  pos <- rep(c(300, 100, 200, 400), 3)
  whole <- vorn_stats(d$X, d$y, d$w, fold = d$fold, neighbour.cor = TRUE)
  genome <- order(c(1, 2, 10)[match(chr, c("1", "2", "10"))], pos)
  piece <- function(j) {
    s <- vorn_stats(d$X[, j], d$y, d$w, fold = d$fold, neighbour.cor = TRUE)
    s$chr <- chr[j]
    s$pos <- pos[j]
    s
  }
  # chromosomes 10 and 2 in one piece, 1 in another, each in genome order
  a <- piece(genome[genome > 4])
  b <- piece(genome[genome <= 4])
  s <- vorn_stats_combine(a, b)
  ref <- vorn_stats(d$X[, genome], d$y, d$w, fold = d$fold,
                    neighbour.cor = TRUE)
  expect_same_stats(s, ref, 0)
  expect_identical(s$chr, chr[genome])
  expect_identical(s$pos, pos[genome])
  # pairs within a piece keep their correlation; the pair across the
  # pieces spans two chromosomes and takes none
  expect_identical(s$cor[-4], ref$cor[-4])
  expect_identical(s$cor[4], 0)
  # without positions, the pieces' order; a pair of one chromosome split
  # between pieces has no correlation, so none are kept
  expect_message(s2 <- vorn_stats_combine(vorn_stats(d$X[, 1:5], d$y,
                                                     neighbour.cor = TRUE),
                                          vorn_stats(d$X[, 6:12], d$y,
                                                     neighbour.cor = TRUE)),
                 class = "vorn_message", regexp = "pair 5")
  expect_null(s2$cor)
  expect_identical(s2$sums, vorn_stats(d$X, d$y)$sums)

  # other samples are refused
  full <- d$X
  full[is.na(full)] <- 0
  other <- list(
    list(vorn_stats(d$X[-1, 1:3], d$y[-1]), "number of samples"),
    list(vorn_stats(full[, 1:3], d$y + 1), "mean of y"),
    list(vorn_stats(full[, 1:3], d$y, rev(d$w)), "sum of weights"),
    list(vorn_stats(full[, 1:3], d$y, fold = rev(d$fold)), "fold"))
  for (case in other) {
    folds <- if (case[[2]] == "fold") d$fold
    expect_error(vorn_stats_combine(vorn_stats(full[, 4:6], d$y, fold = folds),
                                    case[[1]]),
                 class = "vorn_error", regexp = case[[2]])
  }
  expect_error(vorn_stats_combine(vorn_stats(full[, 4:6], d$y),
                                  vorn_stats(full[, 4:6], d$y)),
               class = "vorn_error", regexp = "\"m04\" is in more than one")
})

test_that("cohorts merge into the adjustment for a cohort factor", {
  d <- combine_data(3, n = 120)
  n <- nrow(d$X)
  p <- ncol(d$X)
  cohort <- rep(1:3, c(30, 50, 40))
  # cohorts differ in the mean of x and y
  X <- d$X + cohort
  y <- d$y + 2 * cohort
  pieces <- lapply(1:3, function(k) {
    i <- cohort == k
    vorn_stats(X[i, ], y[i], d$w[i], fold = d$fold[i])
  })
  s <- vorn_stats_combine(pieces, by = "cohorts")

  # each marker's x and y, less their cohort's weighted means over the
  # marker's samples, plus the pooled means
  wmean <- function(v, ok) sum((d$w * v)[ok]) / sum(d$w[ok])
  Xa <- X
  Ya <- matrix(y, n, p)
  for (j in seq_len(p)) {
    ok <- !is.na(X[, j])
    for (k in 1:3) {
      in_k <- cohort == k
      Xa[in_k, j] <- X[in_k, j] - wmean(X[, j], ok & in_k) +
        wmean(X[, j], ok)
      Ya[in_k, j] <- y[in_k] - wmean(y, ok & in_k) + wmean(y, ok)
    }
  }
  ref <- vorn_stats(Xa, Ya, d$w, fold = d$fold)
  expect_same_stats(s, ref, 1e-10)
  slope <- s$sums[, "sxy"] / s$sums[, "sxx"]
  by_lm <- vapply(seq_len(p), function(j) {
    coef(lm(y ~ factor(cohort) + X[, j], weights = d$w))[[4L]]
  }, numeric(1))
  expect_equal(unname(slope), by_lm, tolerance = 1e-10)
  expect_same_cv(s, ref, 1e-10)
})

test_that("vorn_folds() is the fold rule of vorn_stats_sql()", {
  set.seed(7)
  ids <- c(0, 1, -1, 2^31 - 2, 2^31 - 1, 2^31, -(2^31 - 1), 2^53 - 1,
           -(2^53 - 1), 4.5e15, sample(1e9, 200))
  # one marker per sample: each marker's fold counts name its sample's fold
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbWriteTable(db, "g", data.frame(marker = seq_along(ids), sample = ids,
                                        x = 1, y = rnorm(length(ids))))
  for (case in list(c(nfolds = 5, seed = 1), c(nfolds = 7, seed = -3),
                    c(nfolds = 10, seed = 2^31 - 2))) {
    s <- vorn_stats_sql(db, "g", "marker", "sample", "x", "y",
                        nfolds = case[["nfolds"]], seed = case[["seed"]])
    in_sql <- max.col(s$fold.n[order(as.integer(s$markers)), ])
    f <- vorn_folds(ids, case[["nfolds"]], case[["seed"]])
    expect_identical(as.integer(f), in_sql)
    expect_identical(levels(f), as.character(seq_len(case[["nfolds"]])))
    expect_identical(as.integer(f), sql_fold(ids, case[["nfolds"]],
                                             case[["seed"]]))
    # the same from text ids and integer ids
    expect_identical(vorn_folds(format(ids, scientific = FALSE, trim = TRUE),
                                case[["nfolds"]], case[["seed"]]), f)
  }
  small <- ids[abs(ids) < .Machine$integer.max]
  expect_identical(vorn_folds(as.integer(small), 5), vorn_folds(small, 5))
  # a sample's fold depends on its id alone
  expect_identical(vorn_folds(rev(ids), 5), rev(vorn_folds(ids, 5)))
})

test_that("pieces summed by separate R processes combine into the whole", {
  set.seed(11)
  n <- 80
  p <- 30
  G <- matrix(sample(0:2, n * p, replace = TRUE), n, p)
  G[sample(n * p, 40)] <- NA
  y <- rnorm(n) + G[, 5] %|% 1
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ids <- 1000 + sample(1e4, n)
  write_set <- function(rows, name) {
    stem <- file.path(dir, name)
    bim <- data.frame(chr = rep(c("1", "2"), each = p / 2),
                      id = sprintf("rs%d", seq_len(p)), posg = 0,
                      pos = seq_len(p) * 100L, alt = "A", ref = "G")
    fam <- data.frame(fam = "F", id = as.character(ids[rows]), pat = "0",
                      mat = "0", sex = 1L, pheno = y[rows])
    genio::write_plink(stem, t(G[rows, ]), bim = bim, fam = fam,
                       verbose = FALSE)
    paste0(stem, ".bed")
  }
  whole <- write_set(seq_len(n), "whole")
  beds <- c(write_set(1:35, "a"), write_set(36:n, "b"))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())),
                        dirname(find.package("VORN")))
  pieces <- parallel::parLapply(cl, beds, function(bed) {
    fam <- utils::read.table(sub("bed$", "fam", bed))
    list(pid = Sys.getpid(),
         stats = VORN::vorn_stats(bed, fam$V6, threads = 1,
                                  fold = VORN::vorn_folds(fam$V2, 5)))
  })
  pids <- vapply(pieces, `[[`, 1, "pid")
  expect_false(any(pids == Sys.getpid()) || pids[1] == pids[2])
  s <- vorn_stats_combine(lapply(pieces, `[[`, "stats"), by = "samples")
  ref <- vorn_stats(whole, y, fold = vorn_folds(ids, 5))
  expect_same_stats(s, ref, 1e-12)
  expect_identical(s$chr, ref$chr)
  expect_identical(s$pos, ref$pos)
  expect_same_cv(s, ref, 1e-10)
})

test_that("ranges, alleles and covariates combine, or are refused by name", {
  dir <- tempfile("comb")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(3)
  G <- matrix(sample(c(0:2, NA), 90 * 6, TRUE, prob = c(5, 3, 1, 0.5)), 90,
              6)
  d <- list(y = G[, 1] %|% 1 + rnorm(90))
  # marker 2 varies only through one sample of the second half
  G[, 2] <- 0
  G[50, 2] <- 1
  bed <- write_plink_set(G, dir)
  half <- rep(1:2, each = 45)
  fold <- rep(1:3, length.out = 90)
  whole <- vorn_stats(bed, d$y, fold = fold)
  shards <- lapply(1:2, function(h) {
    suppressMessages(vorn_stats(bed, stats::setNames(
      ifelse(half == h, d$y, NA), sprintf("S%d", 1:90)), fold = fold))
  })
  for (by in c("samples", "cohorts")) {
    s <- vorn_stats_combine(shards, by = by)
    expect_identical(s$range, whole$range)
    expect_identical(s$fold.range, whole$fold.range)
    expect_identical(s[c("a1", "a2")], whole[c("a1", "a2")])
  }
  expect_identical(shards[[1]]$range[2, ], c(min = 0, max = 0))
  # marker sets: concatenated
  parts <- lapply(list(1:3, 4:6), function(j) {
    vorn_stats(bed, d$y, fold = fold, extract = sprintf("rs%d", j))
  })
  s <- vorn_stats_combine(parts)
  for (f in c("range", "fold.range", "a1", "a2")) {
    expect_identical(s[[f]], whole[[f]], label = f)
  }
  # alleles that disagree between samples are refused naming the marker
  other <- shards[[2]]
  other$a1[4] <- whole$a2[4]
  other$a2[4] <- whole$a1[4]
  expect_error(vorn_stats_combine(shards[[1]], other, by = "samples"),
               class = "vorn_combine_alleles_error", regexp = "rs4 \\(A/G")
  # covariates: marker sets of the same adjustment combine exactly,
  # samples cannot
  df <- data.frame(age = rnorm(90), sex = rep(c("F", "M"), 45))
  whole <- vorn_stats(bed, d$y, fold = fold, covariates = df)
  parts <- lapply(list(4:6, 1:3), function(j) {
    vorn_stats(bed, d$y, fold = fold, covariates = df,
               extract = sprintf("rs%d", j))
  })
  s <- vorn_stats_combine(parts)
  for (f in c("n", "sums", "fold.sums", "train.sums", "fold.range",
              "covariates")) {
    expect_identical(s[[f]], whole[[f]], label = f)
  }
  expect_error(vorn_stats_combine(parts[[1]], vorn_stats(bed, d$y,
    fold = fold, extract = "rs1")), class = "vorn_combine_covariates_error",
    regexp = "piece 2 has no covariates")
  for (by in c("samples", "cohorts")) {
    expect_error(vorn_stats_combine(whole, whole, by = by),
                 class = "vorn_combine_covariates_error",
                 regexp = "without covariates")
  }
})
