# The pass over the data that vorn_stats() made in R before the compiled
# engine, kept as the reference the engine is held to: r_pass_stats() on a
# base matrix X (NA where absent) with one weight and response per sample
# gives n, sums, center, cor and the fold sums as vorn_stats() did.
r_pass_stats <- function(X, y, weights = NULL, fold = NULL, chunk.size = 64L,
                         neighbour.cor = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  w <- if (is.null(weights)) rep(1, n) else as.double(weights)
  y <- as.double(y)
  f <- if (!is.null(fold)) factor(fold)
  K <- if (is.null(f)) 1L else nlevels(f)
  groups <- if (is.null(f)) matrix(1, n, 1L) else
    outer(as.integer(f), seq_len(K), `==`) + 0
  by_sample <- sample_terms(w, y, groups)
  group.sums <- array(0, c(p, 6L, K),
                      dimnames = list(NULL, VORN:::sum_columns, NULL))
  group.n <- matrix(0, p, K)
  center <- matrix(0, p, 2L, dimnames = list(NULL, c("x", "y")))
  cor <- if (neighbour.cor) numeric(max(p - 1L, 0L))
  prev <- NULL
  for (start in seq(1, p, by = chunk.size)) {
    j <- start:min(p, start + chunk.size - 1)
    m <- length(j)
    part <- r_chunk_sums(X, j, by_sample, keep_mask = neighbour.cor)
    group.n[j, ] <- part$n
    group.sums[j, , ] <- part$sums
    center[j, ] <- part$center
    if (neighbour.cor) {
      dx <- part$dx
      mask <- part$mask
      for (first in seq_len(m - 1L)[seq_len(m - 1L) %% 64L == 1L]) {
        k <- first:min(m - 1L, first + 63L)
        cor[j[k]] <- neighbour_cor(dx[, k, drop = FALSE],
                                   dx[, k + 1L, drop = FALSE],
                                   mask[, k, drop = FALSE],
                                   mask[, k + 1L, drop = FALSE], w)
      }
      if (!is.null(prev)) {
        cor[j[1L] - 1L] <- neighbour_cor(prev$dx, dx[, 1L, drop = FALSE],
                                         prev$mask,
                                         mask[, 1L, drop = FALSE], w)
      }
      prev <- list(dx = dx[, m, drop = FALSE], mask = mask[, m, drop = FALSE])
    }
  }
  list(n = rowSums(group.n),
       sums = matrix(rowSums(group.sums, dims = 2L), p, 6L,
                     dimnames = list(NULL, VORN:::sum_columns)),
       center = center, cor = cor, fold.n = if (K > 1L) group.n,
       fold.sums = if (K > 1L) group.sums)
}

# What every chunk needs of the samples: the weights, the response, the
# K groups (folds, or one group of all) as 0/1 columns, and per sample the
# terms of n, sum(w), sum(w yc) and sum(w yc^2) of each group, with yc the
# response about its overall weighted mean y0.
sample_terms <- function(w, y, groups) {
  y0 <- sum(w * y) / (if (sum(w) > 0) sum(w) else 1)
  yc <- y - y0
  wg <- groups * w
  terms <- cbind(groups, wg, wg * yc, wg * yc * yc)
  list(w = w, y = y, y0 = y0, yc = yc, wg = wg, K = ncol(groups),
       terms = terms, totals = colSums(terms))
}

# The sums of columns j of the base matrix X,
# per group: `n` (m x K), `sums` (m x 6 x K) about `center` (m x 2, each
# marker's weighted means), and, with `keep_mask`, the centred columns `dx`
# and the 0/1 mask of present cells (NULL when none is missing) for the
# neighbour correlations.
r_chunk_sums <- function(X, j, s, keep_mask) {
  chunk <- X[, j, drop = FALSE]
  storage.mode(chunk) <- "double"
  n <- nrow(chunk)
  m <- ncol(chunk)
  K <- s$K
  na <- which(is.na(chunk))
  present <- NULL
  if (length(na) > 0L) {
    chunk[na] <- 0
    present <- matrix(1, n, m)
    present[na] <- 0
    # the last column, sum(w y) over each marker's samples, centres y
    avail <- t(crossprod(cbind(s$terms, s$w * s$y), present))
    if (!keep_mask) present <- NULL
  } else {
    avail <- matrix(s$totals, m, 4L * K, byrow = TRUE)
  }
  sw <- avail[, K + seq_len(K), drop = FALSE]
  syc <- avail[, 2L * K + seq_len(K), drop = FALSE]
  sw_all <- rowSums(sw)
  safe <- ifelse(sw_all > 0, sw_all, 1)
  cx <- drop(crossprod(s$w, chunk)) / safe
  dx <- chunk - rep(cx, each = n)
  rm(chunk)
  if (length(na) > 0L) dx[na] <- 0
  sx <- t(crossprod(s$wg, dx))
  if (length(na) == 0L) {
    # every marker has every sample: its centre is the overall one, up to
    # rounding
    shift <- rowSums(syc) / safe
    cy <- s$y0 + shift
    sy <- syc - shift * sw
    sxy <- t(crossprod(s$wg * s$yc, dx)) - shift * sx
    syy <- avail[, 3L * K + seq_len(K), drop = FALSE] - 2 * shift * syc +
      shift * shift * sw
  } else {
    # centred at each marker's own mean of y, so that samples a marker
    # lacks cannot cancel
    cy <- avail[, 4L * K + 1L] / safe
    dy <- s$y - rep(cy, each = n)
    dim(dy) <- c(n, m)
    dy[na] <- 0
    sy <- t(crossprod(s$wg, dy))
    sxy <- t(crossprod(s$wg, dx * dy))
    syy <- t(crossprod(s$wg, dy * dy))
    rm(dy)
  }
  sums <- array(0, c(m, 6L, K))
  sums[, 1L, ] <- sw
  sums[, 2L, ] <- sx
  sums[, 3L, ] <- sy
  sums[, 4L, ] <- t(crossprod(s$wg, dx * dx))
  sums[, 5L, ] <- sxy
  sums[, 6L, ] <- syy
  list(n = avail[, seq_len(K), drop = FALSE], sums = sums,
       center = cbind(cx, ifelse(sw_all > 0, cy, 0)),
       dx = if (keep_mask) dx, mask = present)
}

# Absolute weighted correlation of the columns of L and R, pair by pair,
# over the rows both have. L and R are centred at their own means and zero
# where absent; `ml` and `mr` are their 0/1 masks (NULL: nothing absent).
# 0 where the correlation is undefined.
neighbour_cor <- function(L, R, ml, mr, w) {
  slr <- drop(crossprod(w, L * R))
  if (is.null(ml) && is.null(mr)) {
    sll <- drop(crossprod(w, L * L))
    srr <- drop(crossprod(w, R * R))
  } else {
    if (is.null(ml)) ml <- matrix(1, nrow(L), ncol(L))
    if (is.null(mr)) mr <- matrix(1, nrow(R), ncol(R))
    # over the common rows the columns are off their own means: recentre
    swc <- drop(crossprod(w, ml * mr))
    safe <- ifelse(swc > 0, swc, 1)
    sl <- drop(crossprod(w, L * mr))
    sr <- drop(crossprod(w, R * ml))
    sll <- drop(crossprod(w, L * L * mr)) - sl * sl / safe
    srr <- drop(crossprod(w, R * R * ml)) - sr * sr / safe
    slr <- slr - sl * sr / safe
  }
  r <- abs(slr) / sqrt(sll * srr)
  r[!is.finite(r) | !(sll > 0) | !(srr > 0)] <- 0
  pmin(r, 1)
}

