# Shared helpers for comparing the compiled fit with a plain-R model of it.
#
# reference_fit() redoes the compiled coordinate descent one operation at a
# time, in the order the C++ code performs them. R rounds every scalar
# operation to double on its own, so for the same inputs the two must agree
# bit for bit. Only scalar arithmetic is used on purpose: sum(), cumsum(),
# mean() accumulate in long double, and crossprod() and %*% go to BLAS.
#
# The argument names below are the ones of the routine; a problem from
# random_problem() is a list with exactly these names, so both
# do.call(reference_fit, prob) and do.call(call_vorn, prob) work.

fit_arg_names <- c("y", "x", "nobs", "w", "a", "b", "lambda", "beta",
                   "gamma", "dims", "eps", "iter")

ref_sgn <- function(x) {
  if (isTRUE(x > 0)) return(1)
  if (isTRUE(x < 0)) return(-1)
  0
}

ref_s_func <- function(z, t) {
  if (isTRUE(z > 0 && abs(z) > t)) return(z - t)
  if (isTRUE(z < 0 && abs(z) > t)) return(z + t)
  0
}

# `trace`, when given, is an environment from new_branch_trace(): counters
# of the branches taken, and in `changes` the distance of every sweep.
ref_solve_eq <- function(A, B, C, trace = NULL, which = "") {
  d <- A + A
  if (isTRUE(C > 0)) {
    if (!is.null(trace)) bump(trace, paste0(which, "_pos"))
    return(ref_s_func((-B) / d, C / d))
  }
  # is.na(), not is.nan(): the C++ isnan() is also true for R's NA.
  if (is.na(C)) {
    if (!is.null(trace)) bump(trace, paste0(which, "_nan"))
    return(0)
  }
  if (!is.null(trace)) bump(trace, paste0(which, "_nonpos"))
  s <- ref_sgn(B)
  (C * s) / d + (-B) / d
}

ref_norm2 <- function(a, b, n) {
  total <- 0
  for (i in seq_len(n)) {
    diff <- a[i] - b[i]
    total <- total + diff * diff
  }
  total
}

new_branch_trace <- function() {
  trace <- new.env(parent = emptyenv())
  for (nm in c("inner_pos", "inner_nonpos", "inner_nan", "outer_pos",
               "outer_nonpos", "outer_nan", "keep_inner", "take_outer",
               "a1_nonpos")) {
    assign(nm, 0L, envir = trace)
  }
  assign("changes", numeric(0), envir = trace)
  trace
}

bump <- function(trace, name) {
  assign(name, get(name, envir = trace) + 1L, envir = trace)
}

# The branch counters, without the record of per-sweep changes.
branch_counts <- function(trace) {
  unlist(mget(setdiff(ls(trace), "changes"), envir = trace))
}

reference_fit <- function(y, x, nobs, w, a, b, lambda, beta, gamma, dims,
                          eps, iter, trace = NULL) {
  lambda1 <- lambda[1]
  lambda2 <- lambda[2]
  g <- gamma[1]
  p <- as.integer(dims[1])
  maxit <- as.integer(dims[2])
  eps <- eps[1]
  it <- as.integer(iter[1])
  beta <- as.double(beta)

  quad <- numeric(p)
  lin <- numeric(p)
  beta_old <- numeric(p)
  offset <- 0L
  for (j in seq_len(p)) {
    q <- 0
    l <- 0
    nj <- as.integer(nobs[j])
    if (nj > 0L) {
      n <- as.double(nj)
      for (k in seq_len(nj)) {
        W <- w[offset + k]
        X <- x[offset + k]
        Y <- y[offset + k]
        q <- q + (((W * X) * X) * 0.5) / n
        l <- l - ((Y * W) * X) / n
      }
    }
    offset <- offset + nj
    quad[j] <- q
    lin[j] <- l
  }

  outer_edge <- g * lambda1
  repeat {
    for (i in seq_len(p)) {
      if (p == 1L) {
        S <- 0
        M <- 0
      } else if (i == 1L) {
        S <- b[1]
        M <- abs(beta[2]) * b[1]
      } else if (i == p) {
        S <- b[p - 1L]
        M <- abs(beta[p - 1L]) * b[p - 1L]
      } else {
        S <- b[i - 1L] + b[i]
        M <- abs(beta[i + 1L]) * b[i] + abs(beta[i - 1L]) * b[i - 1L]
      }
      ai <- a[i]
      h <- (ai / g) * 0.5
      A1 <- ((S * lambda2) * 0.5 + quad[i]) - h
      C1 <- ai * lambda1 - M * lambda2
      if (!is.null(trace) && isTRUE(A1 <= 0)) bump(trace, "a1_nonpos")
      u <- ref_solve_eq(A1, lin[i], C1, trace, "inner")
      if (isTRUE(outer_edge > abs(u))) {
        if (!is.null(trace)) bump(trace, "keep_inner")
        beta[i] <- u
      } else {
        if (!is.null(trace)) bump(trace, "take_outer")
        beta[i] <- ref_solve_eq(h + A1, lin[i], M * (-lambda2), trace,
                                "outer")
      }
    }
    it <- it + 1L
    change <- ref_norm2(beta, beta_old, p)
    if (!is.null(trace)) trace$changes <- c(trace$changes, change)
    beta_old <- beta
    if (it > maxit) break
    if (!isTRUE(change > eps)) break
  }
  list(beta = beta, iter = it)
}

# The .C call with every argument coerced to the type the routine reads.
# `full = TRUE` returns all twelve copies .C hands back, not just the two
# the routine writes.
call_vorn <- function(y, x, nobs, w, a, b, lambda, beta, gamma, dims, eps,
                      iter, full = FALSE) {
  res <- .C("VORN", as.double(y), as.double(x), as.integer(nobs),
            as.double(w), as.double(a), as.double(b), as.double(lambda),
            as.double(beta), as.double(gamma), as.integer(dims),
            as.double(eps), as.integer(iter), NAOK = TRUE, PACKAGE = "VORN")
  if (full) return(res)
  list(beta = res[[8]], iter = res[[12]])
}

# Positions of negative zeros: identical() takes -0 and +0 as equal, the
# fit's output does not.
negative_zeros <- function(v) which(v == 0 & 1 / v < 0)

fits_identical <- function(actual, expected) {
  identical(actual, expected) &&
    identical(negative_zeros(actual$beta), negative_zeros(expected$beta))
}

show_bits <- function(v) {
  if (length(v) == 0L) return("<none>")
  paste(sprintf("%a", v), collapse = " ")
}

# identical() on list(beta, iter), also telling -0 from +0, with both bit
# patterns in the failure message.
expect_fit_identical <- function(actual, expected, info = NULL) {
  ok <- fits_identical(actual, expected)
  msg <- if (ok) "" else {
    sprintf(paste0("fits differ%s\n  actual:   iter %s, beta %s\n",
                   "  expected: iter %s, beta %s"),
            if (is.null(info)) "" else paste0(" (", info, ")"),
            format(actual$iter), show_bits(actual$beta),
            format(expected$iter), show_bits(expected$beta))
  }
  testthat::expect(ok, msg)
  invisible(actual)
}

# A random problem, as a named list of the twelve arguments. Coefficients
# are drawn so that some blocks carry a strong signal (the MCP's outer,
# flat region) and some a weak one (its inner region). The knobs:
#   p            number of coefficients
#   n_max        block sizes are drawn from 0..n_max
#   empty        probability that a block is forced empty
#   lambda1/2    penalty levels; lambda2 = 0 turns smoothing off
#   gamma        MCP concavity; values below about 1 make A1 <= 0 likely
#   smooth       "pos", "neg" or "mixed" signs of the pair weights b
#   zero_a       probability that a coefficient's MCP weight is 0
#   start        "zero", "random" or "nan" (random with some NaN)
#   bad_data     fraction of y, x, w entries replaced by NaN or +-Inf
#   eps, maxit, iter   tolerance, sweep limit and start counter
random_problem <- function(p, n_max = 6L, empty = 0.15,
                           lambda1 = stats::rexp(1, 2),
                           lambda2 = stats::rexp(1),
                           gamma = 1 + stats::rexp(1, 0.5),
                           smooth = "pos", zero_a = 0.1, start = "zero",
                           bad_data = 0, eps = 1e-8, maxit = 30L,
                           iter = 0L) {
  p <- as.integer(p)
  nobs <- sample.int(n_max + 1L, p, replace = TRUE) - 1L
  nobs[stats::runif(p) < empty] <- 0L
  total <- sum(nobs)
  truth <- stats::rnorm(p, sd = 1.5) * (stats::runif(p) < 0.7)
  x <- stats::rnorm(total)
  y <- rep(truth, nobs) * x + stats::rnorm(total, sd = 0.5)
  w <- stats::runif(total, 0.2, 2)
  if (bad_data > 0 && total > 0) {
    bad <- c(NaN, Inf, -Inf, NaN)
    for (v in c("y", "x", "w")) {
      val <- get(v)
      hit <- stats::runif(total) < bad_data
      val[hit] <- sample(bad, sum(hit), replace = TRUE)
      assign(v, val)
    }
  }
  a <- stats::runif(p, 0, 2)
  a[stats::runif(p) < zero_a] <- 0
  np <- max(p - 1L, 0L)
  b <- switch(smooth,
    pos = stats::runif(np, 0, 2),
    neg = -stats::runif(np, 0, 2),
    mixed = stats::runif(np, -2, 2),
    stop("unknown smooth sign ", smooth))
  beta <- switch(start,
    zero = numeric(p),
    random = stats::rnorm(p),
    nan = ifelse(stats::runif(p) < 0.3, NaN, stats::rnorm(p)),
    stop("unknown start ", start))
  list(y = y, x = x, nobs = nobs, w = w, a = a, b = b,
       lambda = c(lambda1, lambda2), beta = beta, gamma = gamma,
       dims = c(p, as.integer(maxit)), eps = eps, iter = as.integer(iter))
}
