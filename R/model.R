# The model: how per-marker sums become the routine's input. Every marker's
# loss is a quadratic in its slope, quad_j t^2 + lin_j t + const, so each
# included marker enters the routine as a single pseudo-observation that
# carries the same two coefficients (pseudo_observations()): the routine
# then runs its coordinate descent on p observations, whatever the number
# of samples. Here are the blocks' coefficients, the weights of markers and
# pairs, the lambda grids and the convexity check; R/path.R fits them.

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
# bound on that residue decides. `range` may also be given as a logical
# vector, TRUE where the smallest and largest x are equal.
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
      constant <- if (is.logical(range)) range else
        !(range[, 2L] > range[, 1L])
      constant | !(sxx > 0)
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
  sqrt(2 * quad) * sqrt(spread_y(sums, cy, standardize) / nn) / sqrt(nn)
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
                 "weights.", arg = "smooth.weights")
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
                 "`smooth.weights` or `X`.",
               arg = "lambda2", class = "vorn_error_numeric")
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
               "drop them or give them data.", arg = "gamma")
  }
  bound <- max((a / curvature) * 0.5)
  vorn_abort("`gamma` must be greater than ", format(bound, digits = 6),
             " so that every coordinate problem is strictly convex; got ",
             format(gamma), ".", arg = "gamma")
}
