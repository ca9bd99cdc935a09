# An independent statement of the model, for checking fits by their
# optimality rather than by repeating the algorithm.

# Standardised blocks of a sample-by-marker matrix: per marker, the
# available samples' weights scaled to mean 1, x centred and scaled to
# sum(w x^2) / n = 1 and y centred, both at weighted means.
standardised_blocks <- function(X, y, w = rep(1, nrow(X))) {
  lapply(seq_len(ncol(X)), function(j) {
    ok <- !is.na(X[, j])
    x <- X[ok, j]
    yy <- y[ok]
    ww <- w[ok] / mean(w[ok])
    xc <- x - sum(ww * x) / sum(ww)
    yc <- yy - sum(ww * yy) / sum(ww)
    s <- sqrt(sum(ww * xc^2) / length(x))
    list(x = xc / s, y = yc, w = ww, n = length(x), scale = s)
  })
}

mcp <- function(t, lambda, gamma) {
  ifelse(abs(t) <= gamma * lambda, lambda * abs(t) - t^2 / (2 * gamma),
         gamma * lambda^2 / 2)
}

# The objective on the standardised scale. Marker j's loss and MCP are
# multiplied by m_j: 1 for equal weights, n_j / mean(n) for information
# weights (information_weights()).
objective <- function(beta, blocks, lambda1, lambda2, gamma,
                      a = rep(1, length(beta)),
                      b = rep(1, length(beta) - 1L),
                      m = rep(1, length(beta))) {
  loss <- vapply(seq_along(blocks), function(j) {
    bl <- blocks[[j]]
    sum(bl$w * (bl$y - bl$x * beta[j])^2) / (2 * bl$n)
  }, numeric(1))
  p <- length(beta)
  smooth <- if (p > 1L) sum(b * (abs(beta[-p]) - abs(beta[-1L]))^2) else 0
  sum(m * (loss + a * mcp(beta, lambda1, gamma))) + lambda2 / 2 * smooth
}

# Each marker's number of samples relative to their mean.
information_weights <- function(blocks) {
  n <- vapply(blocks, `[[`, numeric(1), "n")
  n / mean(n)
}

# The best value of coordinate j with the others held, by a dense grid
# around the current value refined with optimize() on each side of zero.
coordinate_minimum <- function(beta, j, f, radius = 3) {
  g <- function(t) {
    beta[j] <- t
    f(beta)
  }
  grid <- beta[j] + seq(-radius, radius, length.out = 2001)
  vals <- vapply(grid, g, numeric(1))
  t0 <- grid[which.min(vals)]
  lo <- optimize(g, c(t0 - 2 * radius / 2000, t0 + 2 * radius / 2000),
                 tol = 1e-12)
  min(lo$objective, g(0), min(vals))
}
