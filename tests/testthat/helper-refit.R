# Cross-validation checked against its definition: every training set
# refitted with vorn() on its own rows (the grid of `cv`, the arguments
# `args`), each grid point scored on the held-out samples, marker by
# marker, and the losses pooled over folds by held-out observations.
# X is a matrix (NA missing) and `fold` the fold of each row. Returns the
# refits' cve (length(lambda1) x length(lambda2)).
refit_cve <- function(X, y, fold, cv, args = list()) {
  n1 <- length(cv$lambda1)
  n2 <- length(cv$lambda2)
  loss <- matrix(0, n1, n2)
  held <- 0
  for (f in sort(unique(fold))) {
    train <- fold != f
    fit <- do.call(vorn, c(list(X[train, , drop = FALSE], y[train],
                                lambda1 = cv$lambda1, lambda2 = cv$lambda2,
                                warn = FALSE, threads = 1), args))
    # each marker's sums over its held-out samples
    Xh <- X[!train, , drop = FALSE]
    ok <- !is.na(Xh)
    Xh[!ok] <- 0
    yh <- y[!train]
    s <- list(n = colSums(ok), sx = colSums(Xh), sy = colSums(ok * yh),
              sxx = colSums(Xh^2), sxy = colSums(Xh * yh),
              syy = colSums(ok * yh^2))
    held <- held + sum(s$n)
    for (k in seq_len(n2)) for (l in seq_len(n1)) {
      b <- fit$beta[, l, k]
      a <- fit$ybar - b * fit$xbar
      loss[l, k] <- loss[l, k] + sum(s$syy - 2 * a * s$sy - 2 * b * s$sxy +
                                       s$n * a^2 + 2 * a * b * s$sx +
                                       b^2 * s$sxx)
    }
  }
  loss / held
}

# The largest relative difference between two arrays of positive values.
max_rel_diff <- function(a, b) max(abs(a - b) / abs(b))

# Genotypes with rare variants whose carriers all fall in one of three
# folds (rows in turn): markers 4, 6, 8 and 10 are constant in one training
# set each, between associated markers.
rare_fixture <- function(seed, n = 300, p = 12) {
  set.seed(seed)
  X <- matrix(rbinom(n * p, 2, 0.3), n, p)
  fold <- rep(1:3, length.out = n)
  for (j in c(4, 6, 8, 10)) {
    X[, j] <- 0
    X[sample(which(fold == j %% 3 + 1), j %/% 4), j] <- 1
  }
  y <- X[, 3] + X[, 5] + X[, 7] + X[, 9] + rnorm(n)
  list(X = X, y = y, fold = fold)
}

# The markers of "vorn_stats" with folds that vary in the data and are
# constant in at least one training set (all folds but one).
constant_in_training <- function(s) {
  K <- dim(s$fold.range)[3]
  flat <- vapply(seq_len(K), function(f) {
    lo <- apply(s$fold.range[, 1, -f, drop = FALSE], 1, min)
    hi <- apply(s$fold.range[, 2, -f, drop = FALSE], 1, max)
    lo == hi
  }, logical(length(s$n)))
  which(s$range[, 2] > s$range[, 1] & rowSums(flat) > 0)
}
