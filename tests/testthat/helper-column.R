# fit_column() as it was written in R before the path's state moved into
# compiled memory (src/fits/column.cpp), with the helpers it called then:
# the reference that test-column.R holds the compiled path to, bit for bit.
# The functions live in an environment of their own whose parent is the
# namespace, so that they call one another and the package's other
# helpers.
reference_column <- local({
  fit_column <- function(blocks, settings, lambda1, lambda2, bar = NULL,
                         point = NULL) {
    p <- length(blocks$quad)
    inc <- which(!blocks$excluded)
    q <- length(inc)
    # the stop test in units of the slopes' scale (tolerance_unit())
    unit <- blocks$tol.unit %||% 1
    settings$eps <- settings$eps * unit
    pseudo <- tie_break(pseudo_observations(blocks), sqrt(unit),
                        (blocks$tie %||% 0)[inc])
    w <- pseudo$w
    y <- pseudo$y
    x <- rep(1, q)
    a <- as.double(blocks$mcp[inc])
    b <- as.double(pair_weights(settings$smooth.weights, blocks$excluded))
    n1 <- length(lambda1)
    index <- rep(list(integer()), n1)
    value <- rep(list(numeric()), n1)
    kept <- if (!is.null(point)) rep(list(point(integer(), numeric())), n1)
    # with no marker to fit, every grid point is all zeros after no sweep
    iter <- integer(n1)
    converged <- rep(TRUE, n1)
    nobs <- rep(1L, q)
    screen <- q >= settings$screen.min
    pattern <- if (q >= settings$pattern.min) settings$pattern.sweeps else 0L
    room <- settings$screen.share * q
    # the slopes of the last grid point: `val` at positions `nz` of inc, and
    # all q of them in `start` after a whole sweep (NULL after a screened one)
    nz <- integer()
    val <- numeric()
    start <- numeric(q)
    for (l in seq_len(n1)[q > 0L]) {
      allow_interrupt()
      keep <- if (screen && length(nz) <= room) {
        screen_strong(pseudo$lin, a, b, nz, val,
                      c(lambda1[l], lambda1[max(l - 1L, 1L)], lambda2), room)
      }
      if (!is.null(keep)) {
        res <- fit_screened(pseudo, a, b, lambda1[l], lambda2, keep, nz, val,
                            settings, inc, p, pattern)
        val <- tie_clean(res$val, pseudo$tie, res$nz)
        nz <- res$nz[val != 0]
        val <- val[val != 0]
        start <- NULL
      } else {
        if (is.null(start)) {
          start <- numeric(q)
          start[nz] <- val
        }
        res <- native_fit(y, x, nobs, w, a, b, lambda1[l], lambda2, start,
                          settings$gamma, settings$max.iter, settings$eps,
                          unit = "marker", at = inc, p = p,
                          data = "`y` or `X`", work = settings$sweep.work,
                          pattern = pattern, verify = verify_steps)
        res$converged <- res$iter < settings$max.iter
        start <- tie_clean(res$beta, pseudo$tie, seq_len(q))
        nz <- which(start != 0)
        val <- start[nz]
      }
      if (is.null(point)) {
        index[[l]] <- inc[nz]
        value[[l]] <- val / blocks$scale[inc[nz]]
      } else {
        kept[[l]] <- point(inc[nz], val / blocks$scale[inc[nz]])
      }
      iter[l] <- res$iter
      converged[l] <- res$converged
      progress_tick(bar)
    }
    if (q == 0L) progress_tick(bar, n1)
    list(index = index, value = value, iter = iter, converged = converged,
         point = kept)
  }

  fit_screened <- function(pseudo, a, b, lambda1, lambda2, keep, nz, val,
                           settings, inc, p, pattern = 0L) {
    iter <- 0L
    converged <- TRUE
    repeat {
      sub <- screen_subset(pseudo, a, b, keep, nz, val, lambda2)
      m <- length(keep)
      res <- native_fit(sub$y, rep(1, m), rep(1L, m), sub$w, sub$a, sub$b,
                        lambda1, lambda2, sub$beta, settings$gamma,
                        settings$max.iter, settings$eps, unit = "marker",
                        at = inc[keep], p = p, data = "`y` or `X`",
                        work = settings$sweep.work, pattern = pattern,
                        verify = verify_steps)
      iter <- iter + res$iter
      converged <- converged && res$iter < settings$max.iter
      nz <- keep
      val <- res$beta
      viol <- screen_violators(pseudo$lin, a, b, nz, val, c(lambda1, lambda2))
      if (length(viol) == 0L) break
      keep <- sort.int(c(keep, viol))
    }
    moved <- val != 0
    list(nz = nz[moved], val = val[moved], iter = iter, converged = converged)
  }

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
  fit_column
}, envir = new.env(parent = asNamespace("VORN")))
