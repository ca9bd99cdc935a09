# The grid loop and the calls of the fitting library: fit_grid() over the
# lambda1 x lambda2 grid with warm starts, each lambda1 path in compiled
# memory (fit_column(), src/fits/column.cpp) with screening and the pattern
# steps of the data engine's helpers, and native_fit(), the fit of
# vorn_fit() (R/native.R holds the calls themselves).

# Fits every grid point from the block coefficients, each lambda1 path
# starting from zero and warm-started down the path. The lambda2 columns
# are independent paths and run side by side on `settings$threads`
# workers. `bar`, a progress stage (or NULL), counts the grid points.
fit_grid <- function(blocks, settings, lambda1, lambda2, markers,
                     bar = NULL) {
  # a double: the product passes 2^31 at genome scale
  size <- as.double(length(blocks$quad)) * length(lambda1) * length(lambda2)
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
# point. From settings$screen.min markers a grid point whose strong set
# (strong_set() of src/fits/screen.h) holds at most settings$screen.share
# of the markers is swept only there, the others held at zero: a pair with
# one side held adds lambda2 b / 2 to the other side's quadratic term
# (subset_problem()), and afterwards every marker held at zero is checked
# against its exact condition for zero given its neighbours (violators());
# violators join and the fit repeats from where it stopped, `iter`
# summing the sweeps of the repeats. The other grid points are swept
# whole. From settings$pattern.min markers the fits step between sweeps,
# and every fit is checked against its pattern's exact minimiser (as
# native_fit() describes).
# With `point`, a function of a grid point's `index` and `value`, the
# column keeps what it returns in their place (`point`, one per grid
# point), so that a fold's column holds its losses, not its slopes.
#
# The path's markers, slopes and work vectors stay in compiled memory
# (path_column(), src/fits/column.h) from the first grid point to the last,
# so that R allocates nothing of the markers' length per grid point, which
# would fill a worker's heap with garbage until R collects. Each grid
# point is one or more calls of column_step(), with a check for an
# interrupt between them.
fit_column <- function(blocks, settings, lambda1, lambda2, bar = NULL,
                       point = NULL) {
  p <- length(blocks$quad)
  q <- sum(!blocks$excluded)
  n1 <- length(lambda1)
  index <- rep(list(integer()), n1)
  value <- rep(list(numeric()), n1)
  kept <- if (!is.null(point)) rep(list(point(integer(), numeric())), n1)
  # with no marker to fit, every grid point is all zeros after no sweep
  iter <- integer(n1)
  converged <- rep(TRUE, n1)
  if (q > 0L) {
    column <- path_column(blocks, settings)
    on.exit(ffi_column_free(column), add = TRUE)
  }
  for (l in seq_len(n1)[q > 0L]) {
    allow_interrupt()
    lambda <- c(lambda1[l], lambda1[max(l - 1L, 1L)], lambda2)
    while (!(res <- column_step(column, lambda, p))$done) allow_interrupt()
    if (is.null(point)) {
      index[[l]] <- res$index
      value[[l]] <- res$value / blocks$scale[res$index]
    } else {
      kept[[l]] <- point(res$index, res$value / blocks$scale[res$index])
    }
    iter[l] <- res$iter
    converged[l] <- res$converged
    progress_tick(bar)
  }
  if (q == 0L) progress_tick(bar, n1)
  list(index = index, value = value, iter = iter, converged = converged,
       point = kept)
}

# The compiled state of a path of at least one marker (ffi_column_new()):
# the blocks' included markers as pseudo-observations with their ties
# (made there as pseudo_observations() and tie_break() make them, so that
# R allocates none of them), penalty factors and pair weights, and what
# its grid points read of `settings`, the stop test in units of the
# slopes' scale (tolerance_unit()).
path_column <- function(blocks, settings) {
  q <- sum(!blocks$excluded)
  unit <- blocks$tol.unit %||% 1
  tuning <- c(sqrt(unit), settings$gamma, settings$max.iter,
              settings$eps * unit, settings$sweep.work,
              if (q >= settings$pattern.min) settings$pattern.sweeps else 0L,
              verify_steps, q >= settings$screen.min,
              settings$screen.share * q)
  column <- ffi_column_new(as.double(blocks$quad), as.double(blocks$lin),
                           as.logical(blocks$excluded),
                           as.double(blocks$tie %||% 0),
                           as.double(blocks$mcp),
                           as.double(pair_weights(settings$smooth.weights,
                                                  blocks$excluded)),
                           as.double(tuning))
  if (is.null(column)) {
    vorn_abort("The fit could not allocate its work memory (", 12 * q,
               " doubles).", class = "vorn_memory_error")
  }
  column
}

# One call of the routine for the grid point at lambda = c(lambda1, the
# previous lambda1, lambda2) of a path_column() of p markers: `done`, and
# when done the positions among the p markers of the non-zero slopes
# (`index`), their slopes on the penalised scale (`value`), `iter` and
# `converged`; `swept`, the markers of each call of the routine made. A
# failure is raised here as native_fit() raises it.
column_step <- function(column, lambda, p) {
  res <- ffi_column_step(column, as.double(lambda))
  if (identical(res$status, "memory")) {
    vorn_abort("The fit could not allocate its work memory (", 3 * res$size,
               " doubles).", class = "vorn_memory_error")
  }
  if (identical(res$status, "nonfinite")) {
    vorn_abort("The fit gave coefficients that are not finite (",
               show_positions(seq_len(p) %in% res$at, "marker"), "): the ",
               "problem's scale exceeds double precision, for example ",
               "responses far larger than the covariates allow; rescale ",
               "`y` or `X`.", class = "vorn_nonfinite_error")
  }
  res$done <- identical(res$status, "done")
  res
}

# The screening helpers of the fits (src/fits/screen.h) on the q
# pseudo-observations of a path: linear terms `lin`, penalty factors `a`,
# pair weights `b`, and a solution given by its slopes `val` at the
# increasing positions `nz` (zero elsewhere). screen_strong() gives the
# positions of the sequential strong rule at lambda = c(lambda1, previous
# lambda1, lambda2), screen_violators() those held at zero (not in `nz`)
# that break their condition for zero at lambda = c(lambda1, lambda2), and
# screen_subset() the routine's input for the markers `keep`.
# screen_strong() gives NULL when the set holds more than `limit` markers.
# `lin`, `a` and `b` are doubles of lengths q, q and q - 1 (fit_column()).
screen_strong <- function(lin, a, b, nz, val, lambda, limit) {
  ffi_screen_strong(lin, a, b, as.integer(nz), as.double(val),
                    as.double(lambda), as.double(limit))
}

screen_violators <- function(lin, a, b, nz, val, lambda) {
  ffi_screen_violators(lin, a, b, as.integer(nz), as.double(val),
                       as.double(lambda))
}

screen_subset <- function(pseudo, a, b, keep, nz, val, lambda2) {
  ffi_screen_subset(pseudo$y, pseudo$w, pseudo$lin, a, b, as.integer(keep),
                    as.integer(nz), as.double(val), as.double(lambda2))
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

# A fit of vorn_fit() goes through here to the compiled routine
# (native_sweeps() is its one call); the grid points of fit_column() run
# the same steps in compiled code (src/fits/column.cpp, which test-column.R
# holds to this function and the R path it replaced). Arguments are
# validated; at most `max.iter` sweeps run because the routine stops once
# its counter exceeds its limit. A result that is not finite is refused,
# naming the positions `at` (of p) of the coefficients as `unit`s and the
# `data` to rescale.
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
#
# With `pattern` > 0 (pseudo-observations only: x and nobs all 1) the
# sweeps run `pattern` at a time, and between calls the coefficients step
# to the exact minimiser of their current pattern of signs and penalty
# regions (src/fits/pattern.h), as far as that pattern holds; the next
# call goes on from there. The fit still ends only when the routine's own
# stop test ends it, so it meets the same tolerance, in fewer sweeps where
# lambda2 couples long runs. A pattern on which no step can be taken turns
# the steps off for the rest of the fit.
#
# With `verify` > 0 (pseudo-observations only, as `pattern`), a fit that
# the stop test ends is checked against the exact minimiser of its final
# pattern, and goes on from there if that lies further than the tolerance
# (up to `verify` times: where lambda2 makes the problem so ill-conditioned
# that the sweeps' own fixed point lies further than rounding from that
# minimiser, the two would otherwise alternate with `eps` = 0).
native_fit <- function(y, x, nobs, w, a, b, lambda1, lambda2, beta, gamma,
                       max.iter, eps, unit = "coefficient",
                       at = seq_along(nobs), p = length(nobs),
                       data = "`y` or `x`", work = sweep_work,
                       pattern = 0L, verify = 0L) {
  q <- length(nobs)
  args <- list(as.double(y), as.double(x), as.integer(nobs), as.double(w),
               as.double(a), as.double(b), as.double(c(lambda1, lambda2)))
  per_work <- max(1, ceiling(max(work, length(y)) / max(q, 1L)))
  per_call <- if (pattern > 0L) min(pattern, per_work) else per_work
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
    if (stopped && verify > 0L && iter < max.iter) {
      # A stop on a small change is no proof of convergence where the
      # sweeps contract slowly (lambda2 far above the blocks' curvature: a
      # sweep from zero then moves every slope by about 1 / lambda2). The
      # exact minimiser of the current pattern must lie within the
      # tolerance and within a thousandth of the slopes' size (slopes that
      # have crept from zero are within the first, not the second), or
      # within rounding of them; if not, the fit steps there and sweeps on,
      # at most `verify` times.
      step <- ffi_pattern_step(args[[1L]], args[[4L]], args[[5L]],
                               args[[6L]], args[[7L]], as.double(gamma),
                               pattern_seed(args, beta, gamma))
      moved <- sum((step$beta - beta)^2)
      size <- sum(beta^2)
      if (step$step > 0 && (moved > eps || moved > 1e-6 * size) &&
          moved > (64 * .Machine$double.eps)^2 * size) {
        beta <- step$beta
        stopped <- FALSE
        verify <- verify - 1L
      }
    }
    if (stopped || iter >= max.iter) break
    allow_interrupt()
    if (pattern > 0L) {
      step <- ffi_pattern_step(args[[1L]], args[[4L]], args[[5L]],
                               args[[6L]], args[[7L]], as.double(gamma), beta)
      if (step$step > 0) {
        beta <- step$beta
      } else {
        # no step on this pattern: the sweeps alone from here
        pattern <- 0L
        per_call <- per_work
      }
    }
  }
  list(beta = beta, iter = iter)
}

# The slopes `beta` of a stopped fit as the start of the pattern step that
# checks it: every zero slope that breaks its condition for zero given its
# neighbours (screen_violators()) set to a tiny value of the sign of its
# covariance (positive in a tie), so that the step takes it into its run
# (with a huge lambda2 the first sweeps leave such zeros between tiny
# neighbours, and a pattern holding them at zero cuts every run short of
# its tied minimiser); and every slope within 1e-6 (relative) of the MCP's
# boundary gamma lambda1 put just outside it (a step that starts on the
# boundary cannot move, and the sweeps leave a tied run there).
pattern_seed <- function(args, beta, gamma) {
  edge <- gamma * args[[7L]][1L]
  near <- abs(abs(beta) - edge) <= 1e-6 * edge
  beta[near] <- sign(beta[near]) * edge * (1 + 2^-40)
  nz <- which(beta != 0)
  if (length(nz) == 0L || length(nz) == length(beta)) return(beta)
  lin <- -(args[[1L]] * args[[4L]])
  viol <- screen_violators(lin, args[[5L]], args[[6L]], nz, beta[nz],
                           args[[7L]])
  if (length(viol) == 0L) return(beta)
  beta[viol] <- ifelse(lin[viol] > 0, -1, 1) * (min(abs(beta[nz])) / 2)
  beta
}

# One call of the routine: the sweeps from counter `iter` up to at most
# `last`, starting from `beta`; the coefficients and the counter after them.
native_sweeps <- function(args, beta, gamma, q, last, eps, iter) {
  res <- ffi_engine_sweeps(args[[1L]], args[[2L]], args[[3L]], args[[4L]],
                           args[[5L]], args[[6L]], args[[7L]], beta,
                           as.double(gamma), as.integer(c(q, last - 1L)),
                           as.double(eps), as.integer(iter))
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
