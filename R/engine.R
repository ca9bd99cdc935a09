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
#
# `range` (p x 2, each marker's smallest and largest x over its samples of
# positive weight, or NULL where the source does not give it) decides which
# markers are constant: those whose smallest and largest x are equal. Sums
# about a centre cannot tell that reliably: a training set's sums are the
# totals less a fold's, and a marker whose few carriers are all in that
# fold keeps rounding residue for its sum of squares. Without `range` a
# bound on that residue decides.
block_coefficients <- function(n, sums, center, standardize, scale = NULL,
                               noise = FALSE, range = NULL) {
  pos_n <- n > 0
  mean_w <- choose_where(pos_n & sums[, "sw"] > 0, sums[, "sw"] / n, 1)
  if (any(mean_w != 1)) sums <- sums / mean_w
  s <- scale %||% rep(1, length(n))
  sw <- sums[, "sw"]
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  safe <- choose_where(sw > 0, sw, 1)
  nn <- choose_where(pos_n, n, 1)
  cx <- center[, "x"]
  cy <- center[, "y"]
  if (standardize) {
    xbar <- cx + s * (sx / safe)
    ybar <- cy + sy / safe
    sxx <- pmax(sums[, "sxx"] - sx * (sx / safe), 0)
    sxy <- sums[, "sxy"] - sx * (sy / safe)
    flat <- if (is.null(range)) {
      # No variance beyond rounding: sums about a centre other than the
      # mean lose about eps of the second moment to cancellation, and a
      # constant column keeps about (n eps |x|)^2 from the rounding of its
      # mean.
      moment <- sums[, "sxx"] / safe
      eps <- .Machine$double.eps
      sxx / safe <= pmax(16 * eps * moment,
                         (n * eps * ((abs(cx) + abs(xbar)) / s))^2)
    } else {
      !(range[, 2L] > range[, 1L]) | !(sxx > 0)
    }
    excluded <- n < 2 | sw <= 0 | flat
    unit <- choose_where(excluded, 1, sqrt(sxx / nn))
    quad <- choose_where(excluded, 0, 0.5)
    lin <- choose_where(excluded, 0, -sxy / (nn * unit))
    scale <- choose_where(excluded, 1, unit * s)
  } else {
    xbar <- ybar <- numeric(length(n))
    scale <- rep(1, length(n))
    # the sums of x as given, from those of u about the centre
    sx <- s * sx
    sxx <- s * (s * sums[, "sxx"]) + 2 * cx * sx + cx * cx * sw
    sxy <- s * sums[, "sxy"] + cx * sy + cy * sx + cx * cy * sw
    excluded <- n < 1 | !(sxx > 0)
    quad <- choose_where(excluded, 0, sxx / (2 * nn))
    lin <- choose_where(excluded, 0, -sxy / nn)
  }
  # Without standardisation x is not rescaled: markers with spread whose
  # loss on x as given leaves the range of doubles are lost.
  lost <- !standardize & n >= 1 & sums[, "sxx"] > 0 &
    !(quad >= .Machine$double.xmin & quad <= .Machine$double.xmax / 2 &
        is.finite(lin))
  syy <- spread_y(sums, cy, standardize)
  list(quad = quad, lin = lin, scale = scale, xbar = xbar, ybar = ybar,
       excluded = excluded, lost = lost,
       noise = if (noise) slope_noise(nn, sums, cy, quad, standardize),
       tol.unit = tolerance_unit(nn, syy, quad, excluded),
       tie = tie_bound(nn, syy, quad))
}

# Each marker's sum of w (y - ybar)^2 over its samples (without
# `standardize`, of w y^2, as the fit without intercept sees it), from the
# sums about the centre `cy` after the weights' normalisation.
spread_y <- function(sums, cy, standardize) {
  sw <- sums[, "sw"]
  sy <- sums[, "sy"]
  syy <- if (standardize) {
    sums[, "syy"] - sy * (sy / choose_where(sw > 0, sw, 1))
  } else {
    sums[, "syy"] + 2 * cy * sy + cy * cy * sw
  }
  pmax(syy, 0)
}

# The size of each marker's linear coefficient below which its covariance
# with y is zero to within the rounding of its sums: |lin_j| at most
# 64 eps sqrt(2 quad_j var_j(y)), a correlation below about 1.4e-14.
# Sums formed in another way (a training set's as the totals less a fold's,
# a .bed file's against a matrix's) leave such a covariance at 0 or at a
# residue of either sign; tie_break() treats them all as ties.
tie_bound <- function(nn, syy, quad) {
  64 * .Machine$double.eps * sqrt(2 * quad) * sqrt(syy / nn)
}

# The unit of the stop test of a path's sweeps: the square of the scale of
# its slopes on the penalised scale, the median over the included markers
# of var_j(y) / (2 quad_j), `syy` from spread_y() (with `standardize` the
# variance of y on the marker's samples, since 2 quad_j = 1; without it
# the mean square of y over that of x). `eps` is taken in these units, so
# that y * c gives the slopes times c, sweep for sweep. 1 where that scale
# is 0 or not finite (y constant on every marker: the slopes are then all
# zero).
tolerance_unit <- function(nn, syy, quad, excluded) {
  inc <- !excluded & quad > 0
  if (!any(inc)) return(1)
  unit <- stats::median(syy[inc] / nn[inc] / (2 * quad[inc]))
  if (unit > 0 && is.finite(unit)) unit else 1
}

# ifelse(test, yes, no) for a test without NA and `yes`, `no` each of the
# test's length or of length 1, without ifelse()'s copies and attribute
# handling, which took most of block_coefficients()'s time at 10^5 markers.
choose_where <- function(test, yes, no) {
  out <- if (length(no) == 1L) rep.int(no, length(test)) else no
  at <- which(test)
  out[at] <- if (length(yes) == 1L) yes else yes[at]
  as.double(out)
}

# The spread of each marker's linear coefficient when the marker has no
# effect, sqrt(2 quad_j) sd_j(y) / sqrt(n_j): the level of lambda1 below
# which markers without effect leave zero. sd_j(y) is the spread of y on
# the marker's samples about its mean (without `standardize`, about zero,
# as the fit without intercept sees it), from the sums about the centre
# `cy` after the weights' normalisation; `nn` the numbers of samples, 1
# where there are none.
slope_noise <- function(nn, sums, cy, quad, standardize) {
  sw <- sums[, "sw"]
  sy <- sums[, "sy"]
  syy <- if (standardize) {
    sums[, "syy"] - sy * (sy / choose_where(sw > 0, sw, 1))
  } else {
    sums[, "syy"] + 2 * cy * sy + cy * cy * sw
  }
  sqrt(2 * quad) * sqrt(pmax(syy, 0) / nn) / sqrt(nn)
}

# Each marker's term of the objective, its loss and its MCP, weighted
# against the smoothing: `mcp` are the MCP multipliers a_j the routine gets
# and `weight` the markers' weights (0 where excluded). "equal" leaves
# every marker's loss as block_coefficients() gives it, divided by its own
# n_j; "information" multiplies marker j's loss and MCP by n_j / mean(n)
# over the included markers, so that a marker with few samples yields to
# its neighbours and pulls on them less, in proportion to its data. Each
# marker alone keeps its problem up to that factor: its unpenalised
# estimate, its threshold for a non-zero slope and the concavity the MCP
# may have stay those of "equal", and so does the whole fit at lambda2 = 0.
weight_blocks <- function(blocks, n, scheme, a) {
  inc <- !blocks$excluded
  weight <- as.double(inc)
  # the default lambda2 grid is set by the curvatures before weighting,
  # whose weights have mean 1 (lambda2_unit())
  blocks$quad.equal <- blocks$quad
  if (identical(scheme, "information") && any(inc)) {
    weight[inc] <- n[inc] / mean(n[inc])
    blocks$quad <- blocks$quad * weight
    blocks$lin <- blocks$lin * weight
    # the noise of lin_j scales with it, so noise / a does not change
    if (!is.null(blocks$noise)) blocks$noise <- blocks$noise * weight
    if (!is.null(blocks$tie)) blocks$tie <- blocks$tie * weight
    a <- a * weight
  }
  blocks$mcp <- a
  blocks$weight <- weight
  blocks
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
  b <- choose_where(pair_ok, b, 0)
  if (keep) return(b)
  inc <- which(!excluded)
  if (length(inc) < 2L) return(numeric())
  # consecutive included markers that are not neighbours share no pair
  choose_where(diff(inc) == 1L, b[inc[-length(inc)]], 0)
}

# The lambda1 and lambda2 grids of a path. lambda2 acts through the
# smoothing curvature lambda2 S_j that a marker receives (S_j the sum of
# its pair weights, 2 inside a chromosome with equal weights) against its
# block's own curvature 2 quad_j (1 on the standardised scale), so the
# default grid is in units of 2 median(2 quad) / median(S) over the
# included markers (lambda2_unit()): 1 on the standardised scale with
# equal weights. It grows fourfold from 0.01 unit up to lambda2.max
# (default_lambda2_grid, lambda2_tied), where at 10.24 units the
# smoothing's curvature is 20 times the block's: a
# difference between neighbouring magnitudes that alternates along the
# chromosome is damped by a factor 1 + 41, and smooth ones least, so
# neighbours are effectively tied and more smoothing only flattens the
# profile over longer stretches, at the cost of more sweeps (about in
# proportion to lambda2).
path_grid <- function(blocks, settings) {
  inc <- !blocks$excluded
  a <- blocks$mcp[inc]
  lambda1.max <- lambda1_max(pseudo_observations(blocks)$lin, a)
  lambda1 <- settings$lambda1
  if (is.null(lambda1)) {
    top <- if (lambda1.max > 0) lambda1.max else 1
    n1 <- settings$nlambda1
    ratio <- settings$lambda1.min.ratio %||%
      noise_ratio(blocks$noise[inc], a, lambda1.max)
    lambda1 <- if (n1 == 1L) top else
      exp(seq(log(top), log(top * ratio), length.out = n1))
    lambda1[1L] <- top
  }
  unit <- lambda2_unit(blocks, settings$smooth.weights)
  if (is.null(settings$lambda2) && !(unit > 0 && is.finite(lambda2_tied *
                                                           unit))) {
    # pair weights near the smallest doubles, or the squares of X near the
    # largest, put the grid's unit out of range
    vorn_abort("The default `lambda2` grid leaves the range of doubles ",
               "(its unit is ", format(unit, digits = 3), "): ",
               if (settings$standardize) "the pair weights " else
                 "the pair weights or the squares of `X` ",
               "are too far from 1; give `lambda2`, or rescale ",
               if (settings$standardize) "`smooth.weights`." else
                 "`smooth.weights` or `X`.")
  }
  lambda2 <- settings$lambda2 %||% (default_lambda2_grid * unit)
  list(lambda1 = lambda1, lambda2 = lambda2, lambda1.max = lambda1.max,
       lambda2.max = lambda2_tied * unit)
}

# The default lambda2 grid in units of lambda2_unit(), and its top.
default_lambda2_grid <- c(0, 0.01 * 4^(0:5))
lambda2_tied <- max(default_lambda2_grid)

# The lambda2 at which the median smoothing curvature is twice the median
# block curvature, among the included markers with pair weights `b` (1
# where no marker is included; S taken as 2 where no pair is smoothed,
# when lambda2 does nothing). The curvatures are those before marker
# weights: information weights spread them about the same mean, and the
# grid stays the same for both schemes.
lambda2_unit <- function(blocks, b) {
  inc <- !blocks$excluded
  if (!any(inc)) return(1)
  b <- pair_weights(b, blocks$excluded, keep = TRUE)
  S <- if (length(b)) (c(b, 0) + c(0, b))[inc] else 0
  s <- stats::median(S)
  4 * stats::median(blocks$quad.equal[inc]) / (if (s > 0) s else 2)
}

# The default lambda1.min.ratio: the path ends where markers without effect
# leave zero, at their noise level (the median over the penalised markers
# of slope_noise() / penalty factor) as a fraction of lambda1.max, or
# lower: it spans at least one decade (at most lambda1_ratio_range[2]), and
# ends no lower than lambda1_ratio_range[1] lambda1.max. Below the noise
# level a fit of one regression per marker mostly adds noise, and its slopes grow dense (a third of the
# markers without effect are non-zero at the level itself, nearly all a
# decade below), which takes memory and time.
noise_ratio <- function(noise, a, lambda1.max) {
  pen <- a > 0
  level <- if (any(pen)) stats::median(noise[pen] / a[pen]) else NA
  lo <- lambda1_ratio_range[1L]
  if (!(lambda1.max > 0) || !is.finite(level)) return(lo)
  min(lambda1_ratio_range[2L], max(lo, level / lambda1.max))
}

# The bounds of the default lambda1.min.ratio.
lambda1_ratio_range <- c(0.001, 0.1)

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

# A marker whose covariance with y is zero (lin_j = 0, or within the
# rounding of its sums, `bound` (tie_bound())) has a loss even in its
# slope, and so has the whole objective: t and -t are equally good. Where
# smoothing pulls such a slope away from zero (its neighbours' pull
# lambda2 sum b |beta_nb| beyond a_j lambda1), zero is the worst point
# of its coordinate problem, yet the routine's one-dimensional solver
# returns zero in that tie (B = 0, C < 0) and the slope would stay there.
# The rule here: such a marker takes the positive slope. Its
# pseudo-observation gets the response `size` 2^-600 (size: the scale of
# the slopes), a covariance too small to move any slope by more than its
# own size but enough to make the solver pick +|C| / (2 A), the tied
# minimiser; tie_clean() then sets back to zero the slopes that it alone
# made non-zero (at most about size 2^-600 where the marker's problem
# keeps zero). `tie` marks those markers among the q pseudo-observations.
tie_break <- function(pseudo, size, bound = 0) {
  tie <- abs(pseudo$lin) <= bound
  attr(tie, "bound") <- size * 2^-500
  pseudo$tie <- tie
  if (!any(tie)) return(pseudo)
  pseudo$y[tie] <- (size * 2^-600) / pseudo$w[tie]
  pseudo$lin[tie] <- -(pseudo$y[tie] * pseudo$w[tie])
  pseudo
}

# Slopes `val` of the pseudo-observations `at` with the slopes that only
# tie_break()'s nudge made non-zero (below its bound) set to zero.
tie_clean <- function(val, tie, at) {
  if (!any(tie)) return(val)
  small <- tie[at] & abs(val) < attr(tie, "bound")
  val[small] <- 0
  val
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
# (screen_strong()) holds at most settings$screen.share of the markers is
# swept only there (fit_screened()); the others are swept whole. From
# settings$pattern.min markers the fits step between sweeps (native_fit()).
fit_column <- function(blocks, settings, lambda1, lambda2, bar = NULL) {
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
    index[[l]] <- inc[nz]
    value[[l]] <- val / blocks$scale[inc[nz]]
    iter[l] <- res$iter
    converged[l] <- res$converged
    progress_tick(bar)
  }
  if (q == 0L) progress_tick(bar, n1)
  list(index = index, value = value, iter = iter, converged = converged)
}

# One grid point swept only where a slope can move: the markers `keep` of
# the strong set, the others held at zero. The previous slopes (`val` at
# positions `nz`) start the fit. A pair with one side held at zero adds
# lambda2 b / 2 to the other side's quadratic term, which that marker's
# pseudo-observation carries, and the pair leaves the chain
# (screen_subset()). Afterwards every marker held at zero is checked
# against its exact condition for zero given its neighbours,
# |lin_j| <= a_j lambda1 - lambda2 sum_nb b |beta_nb| (screen_violators());
# violators join and the fit repeats from where it stopped. `iter` sums
# the sweeps of the repeats. `inc` are the positions among the p markers
# of the pseudo-observations, named if a fit is not finite; `pattern` as
# in native_fit().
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

# The screening helpers of the data engine (src/engine/screen.h) on the q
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
# No worker runs on after the call: mclapply() signals any that is left
# when it returns, by an error or an interrupt alike. Its workers end in
# mcexit(), by _exit(), which runs no exit handlers and leaves every stdio
# stream alone, so they cannot move the offset of the script that Rscript
# is reading through a buffered stream they share. (Under valgrind they
# do: valgrind's exit runs glibc's clean-up of stdio streams, which seeks
# the script's descriptor back from the end of the stream's buffer to the
# point R had read to, and R then reads part of the script again;
# valgrind's --run-libc-freeres=no prevents it.) Once processx has started
# a process in the session, its SIGCHLD handler takes over from
# parallel's and nobody reaps the finished workers (mclapply() alone
# leaves them as zombies then too): parallel's handler is put back for the
# time of the call, each worker sends its process id with its results, and
# reap_workers() waits for exactly those (R/workers.R). A worker stops at
# its first error and sends that back with its id.
#
# FUN(x, bar) is handed the progress stage `bar` (or NULL) when it runs in
# this process, and ticks it itself; a worker's copy of the stage would
# report nothing here, so with a stage the workers are handed stages that
# pass their ticks back as they go (map_with_progress()); once a worker's
# results are back, its elements count as their full `ticks`.
parallel_map <- function(X, FUN, threads, cost = rep(0, length(X)),
                         bar = NULL, ticks = rep(0, length(X))) {
  if (threads <= 1L || length(X) <= 1L || .Platform$OS.type != "unix") {
    return(lapply(X, FUN, bar))
  }
  first <- order(cost, decreasing = TRUE)
  failed <- FALSE
  job <- function(x, bar) {
    pid <- Sys.getpid()
    if (failed) return(list(pid = pid, skipped = TRUE))
    tryCatch(list(pid = pid, value = FUN(x, bar)), error = function(e) {
      failed <<- TRUE
      list(pid = pid, error = e)
    })
  }
  previous <- claim_sigchld()
  on.exit(release_sigchld(previous), add = TRUE)
  if (!is.null(bar)) {
    # the workers report their ticks as they go (R/progress-workers.R)
    out <- map_with_progress(X, job, min(threads, length(X)), first, bar,
                             ticks)
    ticks <- rep(0, length(X))
  } else {
    # mclapply()'s own warning about failed workers is replaced by the error
    out <- suppressWarnings(
      parallel::mclapply(X[first], job, NULL, mc.preschedule = TRUE,
                         mc.set.seed = FALSE, mc.silent = TRUE,
                         mc.cores = min(threads, length(X))))
    out[first] <- out
  }
  reap_workers(out, by_parallel = !is.null(previous) ||
                 isTRUE(note_sigchld()$parallel))
  for (res in out) {
    if (inherits(res, "try-error") && inherits(attr(res, "condition"),
                                               "condition")) {
      stop(attr(res, "condition"))
    }
    if (is.list(res) && !is.null(res$error)) stop(res$error)
  }
  done <- vapply(out, function(r) is.list(r) && "value" %in% names(r), NA)
  if (length(out) != length(X) || !all(done)) {
    vorn_abort("A worker process stopped without a result (interrupted, ",
               "killed or out of memory); `threads` = 1 runs the fits in ",
               "this process.", class = "vorn_worker_error")
  }
  for (t in ticks[first][ticks[first] > 0]) progress_tick(bar, t)
  lapply(out, `[[`, "value")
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
#
# With `pattern` > 0 (pseudo-observations only: x and nobs all 1) the
# sweeps run `pattern` at a time, and between calls the coefficients step
# to the exact minimiser of their current pattern of signs and penalty
# regions (src/engine/pattern.h), as far as that pattern holds; the next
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
  res <- ffi_VORN(args[[1L]], args[[2L]], args[[3L]], args[[4L]],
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
