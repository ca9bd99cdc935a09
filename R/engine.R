# The model: how per-marker sums become the routine's input, and the grid
# loop around the one call of the compiled routine.
#
# vorn() never hands the routine the raw observations. Every marker's loss
# is a quadratic in its slope, quad_j t^2 + lin_j t + const, so each
# included marker enters as a single pseudo-observation that carries the
# same two coefficients (pseudo_observations()). The routine then runs its
# coordinate descent on p observations, whatever the number of samples.

# Per-marker quantities of one fit, from sums about a centre: the two loss
# coefficients of every block on the scale the penalty acts on, and what
# maps coefficients back to the data's scale. With `standardize`, x and y
# are centred at their weighted means within each block and x is scaled to
# sum(w x^2) / n = 1; without it the loss is on x and y as given.
#
# The sums of x are in units of `scale` (x = center + scale u, the sums of
# u; NULL: 1), so that columns of very small or very large spread keep
# their squares in range. The weights of each block are normalised to mean
# 1 over its observations first (dividing its sums by sw / n): only their
# ratios enter the fit, a block's coefficients depend on its own samples
# alone, and weights far from 1 cannot overflow in the products below.
block_coefficients <- function(n, sums, center, standardize, scale = NULL) {
  mean_w <- ifelse(n > 0 & sums[, "sw"] > 0, sums[, "sw"] / n, 1)
  if (any(mean_w != 1)) sums <- sums / mean_w
  s <- scale %||% rep(1, length(n))
  sw <- sums[, "sw"]
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  safe <- ifelse(sw > 0, sw, 1)
  cx <- center[, "x"]
  cy <- center[, "y"]
  if (standardize) {
    xbar <- cx + s * (sx / safe)
    ybar <- cy + sy / safe
    sxx <- pmax(sums[, "sxx"] - sx * (sx / safe), 0)
    sxy <- sums[, "sxy"] - sx * (sy / safe)
    # No variance beyond rounding: sums about a centre other than the mean
    # lose about eps of the second moment to cancellation, and a constant
    # column keeps about (n eps |x|)^2 from the rounding of its mean.
    moment <- sums[, "sxx"] / safe
    eps <- .Machine$double.eps
    flat <- sxx / safe <= pmax(16 * eps * moment,
                               (n * eps * ((abs(cx) + abs(xbar)) / s))^2)
    excluded <- n < 2 | sw <= 0 | flat
    unit <- ifelse(excluded, 1, sqrt(sxx / ifelse(n > 0, n, 1)))
    quad <- ifelse(excluded, 0, 0.5)
    lin <- ifelse(excluded, 0, -sxy / (ifelse(n > 0, n, 1) * unit))
    scale <- ifelse(excluded, 1, unit * s)
  } else {
    xbar <- ybar <- numeric(length(n))
    scale <- rep(1, length(n))
    # the sums of x as given, from those of u about the centre
    sx <- s * sx
    sxx <- s * (s * sums[, "sxx"]) + 2 * cx * sx + cx * cx * sw
    sxy <- s * sums[, "sxy"] + cx * sy + cy * sx + cx * cy * sw
    excluded <- n < 1 | !(sxx > 0)
    nn <- ifelse(n > 0, n, 1)
    quad <- ifelse(excluded, 0, sxx / (2 * nn))
    lin <- ifelse(excluded, 0, -sxy / nn)
  }
  # Without standardisation x is not rescaled: markers with spread whose
  # loss on x as given leaves the range of doubles are lost.
  lost <- !standardize & n >= 1 & sums[, "sxx"] > 0 &
    !(quad >= .Machine$double.xmin & quad <= .Machine$double.xmax / 2 &
        is.finite(lin))
  list(quad = quad, lin = lin, scale = scale, xbar = xbar, ybar = ybar,
       excluded = excluded, lost = lost)
}

# The numeric pair weights of a path: "equal" or "cor" made numbers, and
# pairs that straddle two chromosomes set to zero.
resolve_pair_weights <- function(settings, stats) {
  p <- length(stats$n)
  b <- settings$smooth.weights
  if (identical(b, "cor")) {
    if (is.null(stats$cor)) {
      vorn_abort("`smooth.weights` = \"cor\" needs neighbour correlations, ",
                 "which these summaries do not have: build them with ",
                 "vorn_stats(..., neighbour.cor = TRUE) or give numeric ",
                 "weights.")
    }
    b <- stats$cor
  } else if (identical(b, "equal")) {
    b <- rep(1, p - 1L)
  }
  chr <- settings$chr
  if (!is.null(chr) && p > 1L) b[chr[-1L] != chr[-p]] <- 0
  b
}

# Pair weights among the markers that enter the fit: a pair keeps its
# weight when both markers are included and adjacent. With `keep`, the
# weights stay aligned with all p markers, zero where a marker is excluded.
pair_weights <- function(b, excluded, keep = FALSE) {
  p <- length(excluded)
  if (p < 2L) return(numeric())
  pair_ok <- !excluded[-1L] & !excluded[-p]
  b <- ifelse(pair_ok, b, 0)
  if (keep) return(b)
  inc <- which(!excluded)
  if (length(inc) < 2L) return(numeric())
  # consecutive included markers that are not neighbours share no pair
  ifelse(diff(inc) == 1L, b[inc[-length(inc)]], 0)
}

# The lambda1 and lambda2 grids of a path.
path_grid <- function(blocks, settings) {
  inc <- !blocks$excluded
  a <- settings$penalty.factor[inc]
  lambda1.max <- lambda1_max(pseudo_observations(blocks)$lin, a)
  lambda1 <- settings$lambda1
  if (is.null(lambda1)) {
    top <- if (lambda1.max > 0) lambda1.max else 1
    n1 <- settings$nlambda1
    lambda1 <- if (n1 == 1L) top else
      exp(seq(log(top), log(top * settings$lambda1.min), length.out = n1))
    lambda1[1L] <- top
  }
  lambda2 <- settings$lambda2
  if (is.null(lambda2)) {
    lambda2 <- c(0, 0.01 * 2^(0:7))
    if (!settings$standardize && any(inc)) {
      lambda2 <- lambda2 * 2 * stats::median(blocks$quad[inc])
    }
  }
  list(lambda1 = lambda1, lambda2 = lambda2, lambda1.max = lambda1.max)
}

# The smallest lambda1 at which the all-zero vector is a fixed point of a
# sweep for every penalised coefficient: with zero neighbours, coordinate j
# stays at zero when |lin_j| <= a_j * lambda1 as the routine rounds it.
lambda1_max <- function(lin, a) {
  pen <- a > 0
  if (!any(pen)) return(0)
  cand <- abs(lin[pen]) / a[pen]
  short <- a[pen] * cand < abs(lin[pen])
  while (any(short)) {
    cand[short] <- cand[short] * (1 + .Machine$double.eps)
    short <- a[pen] * cand < abs(lin[pen])
  }
  max(cand)
}

# Each included block enters the routine as one pseudo-observation with
# x = 1, w = 2 quad_j and y = -lin_j / (2 quad_j), which carries the same
# two loss coefficients: quad_j exactly, lin_j to within one rounding.
# `lin` is the linear coefficient as the routine will form it.
pseudo_observations <- function(blocks) {
  inc <- !blocks$excluded
  w <- 2 * blocks$quad[inc]
  y <- -blocks$lin[inc] / w
  list(y = y, w = w, lin = -(y * w))
}

# Every coordinate problem must be strictly convex: the MCP's concavity
# a_j / (2 gamma) must stay below the block's curvature plus the smoothing
# curvature, at the smallest lambda2 used. The coefficients are formed as
# the routine forms them.
check_convexity <- function(quad, a, b, lambda2, gamma) {
  p <- length(quad)
  S <- if (p > 1L) c(b, 0) + c(0, b) else 0
  curvature <- (S * min(lambda2)) * 0.5 + quad
  A1 <- curvature - (a / gamma) * 0.5
  if (all(A1 > 0)) return(invisible())
  flat <- curvature <= 0
  if (any(flat)) {
    vorn_abort("No `gamma` keeps the fit convex: ",
               show_positions(flat, "coefficient"), " without data ",
               "(or with only zero covariates) and without smoothing; ",
               "drop them or give them data.")
  }
  bound <- max((a / curvature) * 0.5)
  vorn_abort("`gamma` must be greater than ", format(bound, digits = 6),
             " so that every coordinate problem is strictly convex; got ",
             format(gamma), ".")
}

# Fits every grid point from the block coefficients, each lambda1 path
# starting from zero and warm-started down the path. The lambda2 columns
# are independent paths and run side by side on `settings$threads`
# workers. `bar`, a progress stage (or NULL), counts the grid points.
fit_grid <- function(blocks, settings, lambda1, lambda2, markers,
                     bar = NULL) {
  size <- length(blocks$quad) * length(lambda1) * length(lambda2)
  # more smoothing couples the markers more and takes more sweeps
  columns <- parallel_map(seq_along(lambda2), function(k, bar) {
    grid_column(fit_column(blocks, settings, lambda1, lambda2[k], bar),
                length(blocks$quad))
  }, grid_threads(settings$threads, size), cost = lambda2, bar = bar,
  ticks = rep(length(lambda1), length(lambda2)))
  grid_results(columns, markers, length(lambda1))
}

# A fitted column as the grid keeps it: the slopes as one sparse matrix
# (made where the column was fitted, so that a worker sends back only
# that) and the sweeps.
grid_column <- function(column, p) {
  list(slice = column_slice(column, p), iter = column$iter,
       converged = column$converged)
}

# The lambda1 path of one lambda2: for every grid point the markers of
# non-zero slope (`index`) and their slopes on the data's scale (`value`),
# and the sweeps run (`iter`). `bar` (or NULL) is ticked once per grid
# point.
fit_column <- function(blocks, settings, lambda1, lambda2, bar = NULL) {
  p <- length(blocks$quad)
  inc <- which(!blocks$excluded)
  pseudo <- pseudo_observations(blocks)
  w <- pseudo$w
  y <- pseudo$y
  x <- rep(1, length(inc))
  a <- settings$penalty.factor[inc]
  b <- pair_weights(settings$smooth.weights, blocks$excluded)
  n1 <- length(lambda1)
  index <- rep(list(integer()), n1)
  value <- rep(list(numeric()), n1)
  # with no marker to fit, every grid point is all zeros after no sweep
  iter <- integer(n1)
  converged <- rep(TRUE, n1)
  nobs <- rep(1L, length(inc))
  start <- numeric(length(inc))
  nz <- integer()
  for (l in seq_len(n1)[length(inc) > 0L]) {
    allow_interrupt()
    if (length(inc) >= settings$screen.min &&
        length(nz) <= 0.05 * length(inc)) {
      res <- fit_screened(pseudo, a, b, lambda1[l],
                          lambda1[max(l - 1L, 1L)], lambda2, start, nz,
                          settings, inc, p)
    } else {
      res <- native_fit(y, x, nobs, w, a, b, lambda1[l], lambda2, start,
                        settings$gamma, settings$max.iter, settings$eps,
                        unit = "marker", at = inc, p = p,
                        data = "`y` or `X`", work = settings$sweep.work)
      res$converged <- res$iter < settings$max.iter
    }
    start <- res$beta
    nz <- which(res$beta != 0)
    index[[l]] <- inc[nz]
    value[[l]] <- res$beta[nz] / blocks$scale[inc[nz]]
    iter[l] <- res$iter
    converged[l] <- res$converged
    progress_tick(bar)
  }
  if (length(inc) == 0L) progress_tick(bar, n1)
  list(index = index, value = value, iter = iter, converged = converged)
}

# One grid point swept only where a slope can move: the markers of the
# sequential strong rule (non-zero at the previous grid point `prev`,
# unpenalised, or |lin_j| + lambda2 sum_nb b |beta_nb| at least
# a_j (2 lambda1 - lambda1_prev)), the others held at zero. A pair with one
# side held at zero adds lambda2 b / 2 to the other side's quadratic term,
# which that marker's pseudo-observation carries (w grows by lambda2 b),
# and the pair leaves the chain. Afterwards every marker held at zero is
# checked against its exact condition for zero given its neighbours,
# |lin_j| <= a_j lambda1 - lambda2 sum_nb b |beta_nb|; violators join and
# the fit repeats from where it stopped. Pays where few slopes are
# non-zero (bench/screening.R): fit_column() uses it from 10^4 markers
# (settings$screen.min) while at most 5% of the slopes are non-zero.
# `iter` sums the sweeps of the repeats. `inc` are the positions among
# the p markers of the pseudo-observations, named if a fit is not finite.
fit_screened <- function(pseudo, a, b, lambda1, prev, lambda2, start, nz,
                         settings, inc, p) {
  lin <- pseudo$lin
  alin <- abs(lin)
  q <- length(lin)
  bl <- c(0, b)
  br <- c(b, 0)
  keep <- alin + neighbour_pull(start, nz, b, lambda2) >=
    a * (2 * lambda1 - prev) | a == 0
  keep[nz] <- TRUE
  beta <- start
  iter <- 0L
  converged <- TRUE
  repeat {
    A <- which(keep)
    nA <- length(A)
    out_l <- A > 1L
    out_l[out_l] <- !keep[A[out_l] - 1L]
    out_r <- A < q
    out_r[out_r] <- !keep[A[out_r] + 1L]
    held <- out_l | out_r
    w <- pseudo$w[A]
    y <- pseudo$y[A]
    w[held] <- w[held] + lambda2 * (bl[A][held] * out_l[held] +
                                      br[A][held] * out_r[held])
    y[held] <- -lin[A][held] / w[held]
    bA <- if (nA > 1L) br[A[-nA]] * (A[-1L] - A[-nA] == 1L) else numeric()
    res <- native_fit(y, rep(1, nA), rep(1L, nA), w, a[A], bA, lambda1,
                      lambda2, beta[A], settings$gamma, settings$max.iter,
                      settings$eps, unit = "marker", at = inc[A], p = p,
                      data = "`y` or `X`", work = settings$sweep.work)
    iter <- iter + res$iter
    converged <- converged && res$iter < settings$max.iter
    beta[nz] <- 0
    beta[A] <- res$beta
    nz <- A[res$beta != 0]
    viol <- alin > a * lambda1 - neighbour_pull(beta, nz, b, lambda2)
    viol[A] <- FALSE
    if (!any(viol)) break
    keep <- keep | viol
  }
  list(beta = beta, iter = iter, converged = converged)
}

# lambda2 times the sum over each marker's neighbours of b |beta|, from
# the non-zero slopes `nz` only.
neighbour_pull <- function(beta, nz, b, lambda2) {
  q <- length(beta)
  pull <- numeric(q)
  if (lambda2 > 0 && length(nz) > 0L) {
    m <- lambda2 * abs(beta[nz])
    lo <- nz > 1L
    up <- nz[lo] - 1L
    pull[up] <- pull[up] + b[up] * m[lo]
    hi <- nz < q
    pull[nz[hi] + 1L] <- pull[nz[hi] + 1L] + b[nz[hi]] * m[hi]
  }
  pull
}

# The fitted columns as the slopes of the grid (stored by their non-zeros,
# see new_vorn_slopes()) and the sweeps run, matrices length(lambda1) x
# length(lambda2).
grid_results <- function(columns, markers, n1) {
  iter <- vapply(columns, `[[`, integer(n1), "iter")
  converged <- vapply(columns, `[[`, logical(n1), "converged")
  dim(iter) <- dim(converged) <- c(n1, length(columns))
  list(beta = new_vorn_slopes(lapply(columns, `[[`, "slice"), markers, n1),
       iter = iter, converged = converged)
}

# The workers for `size` marker fits (markers x grid points, over all
# paths): starting and collecting a worker costs milliseconds, more than a
# small grid takes, so those run in this process.
grid_threads <- function(threads, size) if (size < 1e5) 1L else threads

# lapply(X, FUN) on `threads` forked workers where the platform forks
# (serially with one thread and on Windows), with the results in the order
# of X. Each worker is forked once and takes every threads-th element in
# decreasing order of the expected `cost`, which spreads the long tasks
# over the workers (a worker forked per element, started as another ended,
# made a 10-fold cross-validation at 10^5 markers about 1.5 times slower).
# The random number stream is left alone and the workers write nothing.
# An error in a worker is raised here again with its class. A user
# interrupt reaches the workers and this process alike; mclapply() then
# stops and collects every worker.
#
# FUN(x, bar) is handed the progress stage `bar` (or NULL) when it runs in
# this process, and ticks it itself; a worker's copy of the stage would
# report nothing here, so workers are handed NULL and each element's
# `ticks` are counted here when its result has come back.
parallel_map <- function(X, FUN, threads, cost = rep(0, length(X)),
                         bar = NULL, ticks = rep(0, length(X))) {
  if (threads <= 1L || length(X) <= 1L || .Platform$OS.type != "unix") {
    return(lapply(X, FUN, bar))
  }
  first <- order(cost, decreasing = TRUE)
  # mclapply()'s own warning about failed workers is replaced by the error
  out <- suppressWarnings(
    parallel::mclapply(X[first], FUN, NULL, mc.preschedule = TRUE,
                       mc.set.seed = FALSE, mc.silent = TRUE,
                       mc.cores = min(threads, length(X))))
  out[first] <- out
  for (res in out) {
    if (inherits(res, "try-error") && inherits(attr(res, "condition"),
                                               "condition")) {
      stop(attr(res, "condition"))
    }
  }
  if (length(out) != length(X) ||
      any(vapply(out, function(r) is.null(r) || inherits(r, "try-error"),
                 logical(1)))) {
    vorn_abort("A worker process stopped without a result (interrupted, ",
               "killed or out of memory); `threads` = 1 runs the fits in ",
               "this process.", class = "vorn_worker_error")
  }
  for (t in ticks[first][ticks[first] > 0]) progress_tick(bar, t)
  out
}

# Every fit goes through here to the compiled routine (native_sweeps() is
# its one call). Arguments are validated; at most `max.iter` sweeps run
# because the routine stops once its counter exceeds its limit. A result
# that is not finite is refused, naming the positions `at` (of p) of the
# coefficients as `unit`s and the `data` to rescale.
#
# A long fit runs its sweeps in several calls, with a check for a user
# interrupt between them (the routine itself never returns to R): each
# call does about `work` coordinate updates (coefficients x sweeps, and
# never fewer than the observations its set-up pass reads), so a fit of
# at most that many updates in all is one call. The next call starts from
# the last coefficients with the counter where it stood, but measures its
# first sweep's change from zero, not from those coefficients. Where that
# sweep is the call's only one (a call of one sweep, or a stop on a
# squared size of the coefficients at most `eps`), its true change is
# measured here (to rounding: sum() adds in another order) and decides.
# Otherwise the call goes on past that sweep, and a fit that would have
# stopped at exactly that sweep stops at a later test: the one place where
# the split fit differs from one call, usually a sweep or two late, within
# the tolerance.
native_fit <- function(y, x, nobs, w, a, b, lambda1, lambda2, beta, gamma,
                       max.iter, eps, unit = "coefficient",
                       at = seq_along(nobs), p = length(nobs),
                       data = "`y` or `x`", work = sweep_work) {
  q <- length(nobs)
  args <- list(as.double(y), as.double(x), as.integer(nobs), as.double(w),
               as.double(a), as.double(b), as.double(c(lambda1, lambda2)))
  per_call <- max(1, ceiling(max(work, length(y)) / max(q, 1L)))
  beta <- as.double(beta)
  iter <- 0L
  repeat {
    last <- as.integer(min(max.iter, iter + per_call))
    res <- native_sweeps(args, beta, gamma, q, last, eps, iter)
    if (res$iter == iter && q > 0L) {
      vorn_abort("The fit could not allocate its work memory (", 3 * q,
                 " doubles).", class = "vorn_memory_error")
    }
    # The routine stops on a NaN change as on a small one, and a NaN change
    # needs a coefficient that is NaN or infinite; such a fit is no fit.
    if (!all(is.finite(res$beta))) {
      vorn_abort("The fit gave coefficients that are not finite (",
                 show_positions(seq_len(p) %in% at[!is.finite(res$beta)],
                                unit), "): the ",
                 "problem's scale exceeds double precision, for example ",
                 "responses far larger than the covariates allow; rescale ",
                 data, ".", class = "vorn_nonfinite_error")
    }
    stopped <- if (iter > 0L && res$iter == iter + 1L) {
      !(sum((res$beta - beta)^2) > eps)
    } else {
      res$iter < last
    }
    beta <- res$beta
    iter <- res$iter
    if (stopped || iter >= max.iter) break
    allow_interrupt()
  }
  list(beta = beta, iter = iter)
}

# One call of the routine: the sweeps from counter `iter` up to at most
# `last`, starting from `beta`; the coefficients and the counter after them.
native_sweeps <- function(args, beta, gamma, q, last, eps, iter) {
  res <- .C("VORN", args[[1L]], args[[2L]], args[[3L]], args[[4L]],
            args[[5L]], args[[6L]], args[[7L]], beta = beta,
            as.double(gamma), as.integer(c(q, last - 1L)), as.double(eps),
            iter = as.integer(iter), NAOK = TRUE, PACKAGE = "VORN")
  list(beta = res$beta, iter = res$iter)
}

# Sums of v over consecutive blocks of the given lengths, each block
# summed on its own. Blocks of one length, the common case, are the
# columns of a matrix, which is much faster than grouping.
block_sums <- function(v, nobs) {
  if (length(v) > 0L && all(nobs == nobs[1L])) {
    dim(v) <- c(nobs[1L], length(nobs))
    return(colSums(v))
  }
  out <- numeric(length(nobs))
  has <- nobs > 0
  out[has] <- rowsum(v, rep.int(seq_along(nobs), nobs), reorder = FALSE)[, 1L]
  out
}

warn_unconverged <- function(converged, max.iter) {
  if (!all(converged)) {
    vorn_warn(unconverged_text(converged, max.iter),
              class = "vorn_unconverged")
  }
}
