# Covariates adjusted per marker over its own samples (Frisch-Waugh).

covariate_fixture <- function(n = 240, p = 12, seed = 23) {
  set.seed(seed)
  G <- matrix(sample(0:2, n * p, TRUE, prob = c(0.5, 0.35, 0.15)), n, p)
  G[sample(n * p, round(0.05 * n * p))] <- NA
  df <- data.frame(sex = sample(c("F", "M"), n, TRUE),
                   age = round(rnorm(n, 50, 12)),
                   batch = factor(sample(c("b1", "b2", "b3"), n, TRUE)),
                   pc1 = rnorm(n, 0, 1e-2))
  # genotypes that depend on the covariates, so that adjusting y alone
  # would not do
  G[, 2] <- ifelse(is.na(G[, 2]), NA, pmin(2, G[, 2] + (df$batch == "b3")))
  y <- 0.4 * ifelse(is.na(G[, 2]), 0, G[, 2]) + 0.03 * df$age +
    0.5 * (df$sex == "M") + 300 * df$pc1 + rnorm(n)
  list(G = G, df = df, y = y, w = runif(n, 0.5, 2), n = n, p = p)
}

# Per marker, the slope of x_j in lm(y ~ covariates + x_j) and that fit's
# weighted residual sum of squares at the slope 0 and at its own.
lm_reference <- function(G, y, df, w = NULL) {
  t(vapply(seq_len(ncol(G)), function(j) {
    d <- cbind(df, .x = G[, j], .y = y)
    fit <- lm(.y ~ ., data = d, weights = w)
    c(slope = unname(coef(fit)[".x"]),
      rss = sum(weighted.residuals(fit)^2), n = length(residuals(fit)))
  }, numeric(3)))
}

expect_lm_slopes <- function(s, ref, tol = 1e-10, label = "") {
  slope <- s$sums[, "sxy"] / s$sums[, "sxx"]
  rss <- s$sums[, "syy"] - s$sums[, "sxy"] * slope
  expect_lte(max(abs(slope / ref[, "slope"] - 1)), tol,
             label = paste(label, "slopes"))
  expect_lte(max(abs(rss / ref[, "rss"] - 1)), tol,
             label = paste(label, "residual sums of squares"))
  expect_identical(s$n, ref[, "n"], label = paste(label, "n"))
}

test_that("adjusted sums give lm()'s slopes from every source", {
  d <- covariate_fixture()
  dir <- tempfile("cov")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ref <- lm_reference(d$G, d$y, d$df, d$w)
  # bigmemory sets its option when it loads
  requireNamespace("bigmemory", quietly = TRUE)
  op <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(op), add = TRUE)
  sources <- list(
    matrix = d$G,
    doubles = d$G + 0,
    big.matrix = bigmemory::as.big.matrix(d$G, type = "char",
                                          backingfile = "g.bin",
                                          descriptorfile = "g.desc",
                                          backingpath = dir),
    bed = write_plink_set(d$G, dir),
    sparse = Matrix::Matrix(d$G + 0, sparse = TRUE))
  for (kind in names(sources)) {
    s <- vorn_stats(sources[[kind]], d$y, weights = d$w, covariates = d$df,
                    threads = 2)
    expect_lm_slopes(s, ref, label = kind)
  }
  expect_identical(s$covariates$names,
                   c("sexM", "age", "batchb2", "batchb3", "pc1"))
  expect_identical(s$covariates$q, 5L)
  expect_identical(s$covariates$rank, rep(5, d$p))
  # a numeric matrix of the expanded columns is the same adjustment
  Z <- model.matrix(~ ., d$df)[, -1]
  expect_lm_slopes(vorn_stats(d$G, d$y, weights = d$w, covariates = Z), ref,
                   label = "matrix of covariates")
  # without weights
  expect_lm_slopes(vorn_stats(d$G, d$y, covariates = d$df),
                   lm_reference(d$G, d$y, d$df), label = "unweighted")
})

test_that("the sums do not depend on threads or chunks", {
  d <- covariate_fixture(n = 97, p = 41)
  fold <- rep(1:4, length.out = d$n)
  one <- vorn_stats(d$G, d$y, d$w, fold = fold, covariates = d$df,
                    threads = 1)
  for (t in c(2, 3, 4)) {
    expect_identical(vorn_stats(d$G, d$y, d$w, fold = fold,
                                covariates = d$df, threads = t,
                                chunk.size = 7), one)
  }
  # a .bed sums z'x from its codes, with folds from codes in fold order
  dir <- tempfile("cov")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(d$G, dir)
  for (f in list(NULL, fold)) {
    one <- vorn_stats(bed, d$y, d$w, fold = f, covariates = d$df,
                      threads = 1)
    for (t in c(2, 4)) {
      expect_identical(vorn_stats(bed, d$y, d$w, fold = f,
                                  covariates = d$df, threads = t,
                                  chunk.size = 7), one)
    }
  }
})

test_that("samples are matched by name, and missing covariates leave them out", {
  d <- covariate_fixture(n = 120, p = 6)
  X <- d$G
  rownames(X) <- sprintf("S%d", seq_len(d$n))
  df <- d$df
  rownames(df) <- rownames(X)
  df$age[c(3, 50)] <- NA
  ref <- lm_reference(d$G, d$y, df)
  shuffled <- df[rev(seq_len(d$n)), ]
  expect_message(s <- vorn_stats(X, d$y, covariates = shuffled),
                 "2 of 120 samples have a missing covariate")
  expect_lm_slopes(s, ref, label = "by name")
  expect_identical(s$covariates$dropped, 2L)
  # per-cell responses: a cell without y leaves its marker alone
  Y <- matrix(d$y, d$n, d$p)
  Y[sample(length(Y), 30)] <- NA
  s <- suppressMessages(vorn_stats(X, Y, covariates = df))
  for (j in seq_len(d$p)) {
    r <- lm_reference(d$G[, j, drop = FALSE], Y[, j], df)
    expect_equal(unname(s$sums[j, "sxy"] / s$sums[j, "sxx"]),
                 unname(r[, "slope"]), tolerance = 1e-10)
  }
})

test_that("a factor level absent from a marker's samples is aliased as lm() does", {
  d <- covariate_fixture(n = 90, p = 3)
  X <- d$G
  X[d$df$batch == "b3", 1] <- NA
  ref <- lm_reference(X, d$y, d$df)
  s <- vorn_stats(X, d$y, covariates = d$df)
  expect_lm_slopes(s, ref)
  expect_identical(s$covariates$rank, c(4, 5, 5))
})

test_that("unpenalised fits equal lm() per marker, and so do their predictions", {
  d <- covariate_fixture(n = 150, p = 8)
  fit <- vorn(d$G, d$y, d$w, lambda1 = 1e-12, lambda2 = 0, covariates = d$df)
  ref <- lm_reference(d$G, d$y, d$df, d$w)
  expect_equal(as.vector(coef(fit)), unname(ref[, "slope"]),
               tolerance = 1e-9)
  # unstandardised, the intercept and covariates stay in the model
  raw <- vorn(d$G, d$y, d$w, lambda1 = 1e-12, lambda2 = 0,
              standardize = FALSE, covariates = d$df)
  expect_equal(as.vector(coef(raw)), unname(ref[, "slope"]),
               tolerance = 1e-9)
  new <- covariate_fixture(n = 20, p = 8, seed = 5)
  pr <- predict(fit, new$G, covariates = new$df)
  f <- fitted(fit)
  for (j in c(1, 2, 7)) {
    m <- lm(.y ~ ., data = cbind(d$df, .x = d$G[, j], .y = d$y),
            weights = d$w)
    expect_equal(unname(pr[, j]),
                 unname(predict(m, cbind(new$df, .x = new$G[, j]))),
                 tolerance = 1e-8)
    expect_equal(unname(f[, j]),
                 unname(predict(m, cbind(d$df, .x = d$G[, j]))),
                 tolerance = 1e-8)
  }
  expect_equal(residuals(fit), d$y - f)
  expect_error(predict(fit, new$G), class = "vorn_error",
               regexp = "`covariates` must be given")
})

test_that("held-out losses with covariates match refits on each training set", {
  d <- covariate_fixture(n = 120, p = 6)
  fold <- rep(1:3, length.out = d$n)
  l1 <- c(0.2, 0.05)
  l2 <- c(0, 0.5)
  # a sample without its age takes part in no fold
  d$df$age[7] <- NA
  cv <- suppressMessages(suppressWarnings(
    cv.vorn(d$G, d$y, d$w, fold = fold, lambda1 = l1, lambda2 = l2,
            covariates = d$df),
    classes = "vorn_grid_edge"))
  loss <- array(0, c(2, 2, 3))
  held <- numeric(3)
  for (f in 1:3) {
    tr <- fold != f
    fit <- suppressMessages(
      vorn(d$G[tr, ], d$y[tr], d$w[tr], lambda1 = l1, lambda2 = l2,
           covariates = d$df[tr, ]))
    te <- !tr
    held[f] <- sum(!is.na(d$G[te & !is.na(d$df$age), ]))
    for (l in 1:2) for (m in 1:2) {
      pr <- predict(fit, d$G[te, ], lambda1 = l1[l], lambda2 = l2[m],
                    covariates = d$df[te, ])
      loss[l, m, f] <- sum(d$w[te] * (d$y[te] - pr)^2, na.rm = TRUE)
    }
  }
  err <- sweep(loss, 3, held, "/")
  wt <- held / sum(held)
  expect_equal(cv$cve, apply(err, 1:2, function(e) sum(wt * e)),
               tolerance = 1e-8)
  expect_equal(predict(cv, d$G, covariates = d$df), fitted(cv))
  expect_true(all(is.na(fitted(cv)[7, ])))
})

test_that("a .bed gives the matrix's sums with folds and samples left out", {
  d <- covariate_fixture(n = 121, p = 9)
  dir <- tempfile("cov")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  d$df$pc1[c(2, 60)] <- NA
  fold <- rep(1:4, length.out = d$n)
  args <- list(y = d$y, weights = d$w, fold = fold, covariates = d$df)
  s_mat <- suppressMessages(do.call(vorn_stats, c(list(d$G), args)))
  s_bed <- suppressMessages(do.call(vorn_stats, c(list(
    write_plink_set(d$G, dir)), args)))
  for (f in c("n", "sums", "fold.n", "fold.sums", "train.sums")) {
    expect_equal(unname(s_bed[[f]]), unname(s_mat[[f]]), tolerance = 1e-12,
                 label = f)
  }
  expect_equal(s_bed$covariates$coef.y, s_mat$covariates$coef.y,
               tolerance = 1e-12)
  expect_identical(sum(s_mat$fold.n[1, ]), s_mat$n[1])
  # without folds, z'x comes from the codes (121 samples: a part byte)
  args$fold <- NULL
  s_mat <- suppressMessages(do.call(vorn_stats, c(list(d$G), args)))
  s_bed <- suppressMessages(do.call(vorn_stats, c(list(
    write_plink_set(d$G, dir)), args)))
  for (f in c("n", "sums", "center")) {
    expect_equal(unname(s_bed[[f]]), unname(s_mat[[f]]), tolerance = 1e-12,
                 label = paste(f, "without folds"))
  }
  expect_equal(s_bed$covariates$coef.x, s_mat$covariates$coef.x,
               tolerance = 1e-12)
})

test_that("a .bed's pass over many tiles of samples gives the matrix's sums", {
  # 20 covariates: tables of 16 groups of 4 samples, so 701 samples span
  # eleven tiles, the last one short and its last byte in part; zero
  # weights and samples without covariates take part in no range
  set.seed(41)
  n <- 701
  Z <- matrix(rnorm(n * 20), n, 20)
  Z[c(5, 300), 3] <- NA
  G <- matrix(sample(0:2, n * 12, TRUE, prob = c(0.3, 0.5, 0.2)), n, 12)
  G[sample(n * 12, round(0.04 * n * 12))] <- NA
  G[, 1] <- 2L
  G[, 2] <- c(1L, rep(2L, n - 1))
  G[, 3] <- NA
  G[1:2, 3] <- 0L
  G[, 4] <- ifelse(seq_len(n) %% 7 == 0, NA, 1L)
  w <- runif(n, 0.5, 2)
  w[c(1, 2, 17)] <- 0
  y <- drop(Z[, 1:3] %*% c(1, -1, 0.5)) + 0.3 * ifelse(is.na(G[, 5]), 0,
                                                       G[, 5]) + rnorm(n)
  y[is.na(y)] <- 0
  dir <- tempfile("cov")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(G, dir)
  s_mat <- suppressMessages(vorn_stats(G, y, w, covariates = Z,
                                       threads = 1))
  s_bed <- suppressMessages(vorn_stats(bed, y, w, covariates = Z,
                                       threads = 1))
  for (f in c("n", "sums", "center", "range")) {
    expect_equal(unname(s_bed[[f]]), unname(s_mat[[f]]), tolerance = 1e-12,
                 label = f)
  }
  expect_identical(s_bed$range[1:4, ], s_mat$range[1:4, ])
  expect_equal(unname(s_bed$range[3, ]), c(Inf, -Inf))
  for (f in c("coef.x", "coef.y", "rank")) {
    expect_equal(s_bed$covariates[[f]], s_mat$covariates[[f]],
                 tolerance = 1e-12, label = f)
  }
  for (t in c(2, 3)) {
    expect_identical(suppressMessages(vorn_stats(bed, y, w, covariates = Z,
                                                 threads = t,
                                                 chunk.size = 5)), s_bed)
  }
  # folds of sizes that leave each fold's last group of 4 in part
  fold <- sample(rep(1:5, c(141, 139, 140, 142, 139)))
  s_mat <- suppressMessages(vorn_stats(G, y, w, fold = fold, covariates = Z,
                                       threads = 1))
  s_bed <- suppressMessages(vorn_stats(bed, y, w, fold = fold,
                                       covariates = Z, threads = 2))
  for (f in c("n", "sums", "fold.n", "fold.sums", "train.sums",
              "fold.range")) {
    expect_equal(unname(s_bed[[f]]), unname(s_mat[[f]]), tolerance = 1e-12,
                 label = paste(f, "with folds"))
  }
  # the loops that other CPUs take, on this one: AVX2 without AVX-512, and
  # the portable ones
  on.exit(Sys.unsetenv("VORN_COVARIATES_VECTORS"), add = TRUE)
  s_tot <- suppressMessages(vorn_stats(G, y, w, covariates = Z, threads = 1))
  for (level in c("avx2", "none")) {
    Sys.setenv(VORN_COVARIATES_VECTORS = level)
    s_lvl <- suppressMessages(vorn_stats(bed, y, w, fold = fold,
                                         covariates = Z, threads = 2))
    for (f in c("n", "sums", "fold.n", "fold.sums", "train.sums")) {
      expect_equal(unname(s_lvl[[f]]), unname(s_mat[[f]]),
                   tolerance = 1e-12, label = paste(f, level))
    }
    s_lvl <- suppressMessages(vorn_stats(bed, y, w, covariates = Z,
                                         threads = 1))
    expect_equal(unname(s_lvl$sums), unname(s_tot$sums), tolerance = 1e-12,
                 label = paste("sums without folds", level))
  }
})

test_that("bad covariates are refused naming the columns", {
  d <- covariate_fixture(n = 60, p = 3)
  df <- d$df
  cases <- list(
    list(cbind(df, age2 = 2 * df$age), "\"age2\" is a linear combination"),
    list(cbind(df, one = 1), "\"one\" is constant"),
    list(cbind(df, near = df$age + 1e-5 * rnorm(60)), "nearly collinear"),
    list(df[1:59, ], "one row per sample"),
    list(list(a = 1), "numeric matrix or a data frame"),
    list(cbind(df, bad = I(as.list(1:60))), "column \"bad\""),
    list(matrix(c(1, Inf), 60, 1), "infinite"))
  for (case in cases) {
    expect_error(vorn_stats(d$G, d$y, covariates = case[[1]]),
                 class = "vorn_error", regexp = case[[2]])
  }
  expect_error(vorn_stats(d$G, d$y, weights = matrix(1, 60, 3),
                          covariates = df),
               class = "vorn_error", regexp = "per cell")
  s <- vorn_stats(d$G, d$y, covariates = df)
  expect_error(vorn(s, covariates = df), class = "vorn_error",
               regexp = "covariates")
})

test_that("samples left out by id, several .bed files and `keep` take no part in the adjustment", {
  d <- covariate_fixture(n = 90, p = 6)
  dir <- tempfile("cov")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ids <- sprintf("S%d", seq_len(d$n))
  G <- d$G
  rownames(G) <- ids
  rownames(d$df) <- ids
  y <- stats::setNames(d$y, ids)
  w <- stats::setNames(d$w, ids)
  # y NA for one sample, no weight for another, a third without its age
  y[3] <- NA
  w <- w[-5]
  d$df$age[8] <- NA
  left <- c(3, 5, 8)
  ref <- lm_reference(d$G[-left, ], d$y[-left], d$df[-left, ], d$w[-left])
  one <- write_plink_set(G, dir)
  halves <- c(write_plink_set(G[, 1:3], dir, "a"),
              write_plink_set(G[, 4:6], dir, "b"))
  for (X in list(matrix = G, bed = one, beds = halves)) {
    s <- suppressMessages(vorn_stats(X, y, weights = w, covariates = d$df))
    expect_lm_slopes(s, ref, label = class(X)[1L])
  }
  # `keep` on one file and on two, and with folds
  keep <- ids[-(1:20)]
  kept <- setdiff(21:d$n, left)
  ref <- lm_reference(d$G[kept, ], d$y[kept], d$df[kept, ], d$w[kept])
  for (X in list(one, halves)) {
    s <- suppressMessages(vorn_stats(X, y, weights = w, covariates = d$df,
                                     keep = keep))
    expect_lm_slopes(s, ref, label = "keep")
  }
  fold <- rep(1:3, length.out = length(keep))
  s_bed <- suppressMessages(vorn_stats(halves, y, weights = w,
                                       covariates = d$df, keep = keep,
                                       fold = fold))
  s_mat <- suppressMessages(vorn_stats(G[keep, ], y, weights = w,
                                       covariates = d$df, fold = fold))
  for (f in c("n", "sums", "fold.n", "fold.sums", "train.sums", "range",
              "fold.range")) {
    expect_equal(unname(s_bed[[f]]), unname(s_mat[[f]]), tolerance = 1e-12,
                 label = f)
  }
})

test_that("a marker constant in a training set is excluded there with covariates", {
  d <- rare_fixture(1, n = 150, p = 10)
  set.seed(4)
  df <- data.frame(age = rnorm(150, 50, 10), sex = sample(c("F", "M"), 150,
                                                          TRUE))
  s <- vorn_stats(d$X, d$y, fold = d$fold, covariates = df)
  expect_identical(unname(s$range), unname(r_ranges(d$X, rep(1, 150))[, , 1]))
  expect_identical(unname(s$fold.range), unname(r_ranges(d$X, rep(1, 150),
                                                         d$fold)))
  expect_true(length(constant_in_training(s)) >= 3L)
  l2 <- c(0, 0.64, 10.24)
  cv <- suppressWarnings(
    cv.vorn(d$X, d$y, fold = d$fold, nlambda1 = 12, lambda2 = l2,
            covariates = df, threads = 1),
    classes = "vorn_grid_edge")
  loss <- 0
  held <- 0
  for (f in 1:3) {
    tr <- d$fold != f
    fit <- vorn(d$X[tr, ], d$y[tr], lambda1 = cv$lambda1, lambda2 = l2,
                covariates = df[tr, ], warn = FALSE, threads = 1)
    te <- !tr
    held <- held + sum(!is.na(d$X[te, ]))
    loss <- loss + vapply(seq_along(l2), function(k) {
      vapply(cv$lambda1, function(l1) {
        pr <- predict(fit, d$X[te, ], lambda1 = l1, lambda2 = l2[k],
                      covariates = df[te, ])
        sum((d$y[te] - pr)^2)
      }, numeric(1))
    }, numeric(length(cv$lambda1)))
  }
  expect_lte(max_rel_diff(cv$cve, loss / held), 1e-8)
})

test_that("marginal statistics with covariates are lm()'s, df n - 2 - rank", {
  d <- covariate_fixture(n = 80, p = 5)
  # one marker that no sample of batch b3 has: the batch is aliased there
  d$G[d$df$batch == "b3", 4] <- NA
  ref <- t(vapply(seq_len(d$p), function(j) {
    fit <- lm(y ~ ., data = cbind(d$df, x = d$G[, j], y = d$y),
              weights = d$w)
    summary(fit)$coefficients["x", c(1, 2, 4)]
  }, numeric(3)))
  fit <- vorn(d$G, d$y, d$w, covariates = d$df, lambda1 = 0.1,
              lambda2 = 0, warn = FALSE)
  s <- vorn_stats(d$G, d$y, d$w, covariates = d$df)
  expect_identical(s$covariates$rank[4], 4)
  for (m in list(fit$marginal, as.data.frame(s))) {
    got <- as.matrix(m[, c("beta.marginal", "se.marginal", "p.marginal")])
    expect_equal(unname(got), unname(ref), tolerance = 1e-9)
  }
})
