# fit_column() as it was written in R before the path's state moved into
# compiled memory (src/fits/column.cpp), with the helpers it called then:
# the reference that test-column.R holds the compiled path to, bit for bit.
# The functions live in an environment of their own whose parent is the
# namespace, so that they call one another and the package's other
# helpers, among them native_fit() and pattern_seed(), which the package
# still has as they were.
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

  fit_column
}, envir = new.env(parent = asNamespace("VORN")))
