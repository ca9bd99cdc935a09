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

# Named samples and markers with missing calls scattered over X, a path
# with two lambda2 values, and new samples with missing calls of their own.
predict_fixture <- function() {
  set.seed(311)
  n <- 30
  p <- 6
  X <- matrix(rnorm(n * p, mean = 1), n, p,
              dimnames = list(paste0("s", 1:n), paste0("m", 1:p)))
  X[sample(n * p, 40)] <- NA
  y <- 2 + ifelse(is.na(X[, 2]), 1, X[, 2]) + rnorm(n)
  new <- matrix(rnorm(5 * p), 5, p, dimnames = list(NULL, colnames(X)))
  new[c(2, 9, 23)] <- NA
  list(X = X, y = y, new = new,
       fit = vorn(X, y, nlambda1 = 5, lambda1.min.ratio = 0.001,
                  lambda2 = c(0, 0.2),
                  chr = rep(1:2, each = 3), pos = c(1, 5, 9, 2, 4, 8)))
}
