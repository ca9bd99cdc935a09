# A small path with two chromosomes, positions and one constant marker
# (excluded), on a grid small enough to reason about.
methods_fixture <- function() {
  set.seed(301)
  n <- 40
  p <- 8
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("m", 1:p)))
  X[, 6] <- 2
  y <- X[, 3] - 0.8 * X[, 4] + rnorm(n)
  list(X = X, y = y,
       fit = vorn(X, y, nlambda1 = 6, lambda2 = c(0, 0.1, 0.4),
                  chr = rep(c("1", "2"), each = 4),
                  pos = c(10, 20, 35, 50, 5, 15, 30, 60)))
}
