# The settings of a fit, checked once and resolved into one list before any
# data are read. vorn() and cv.vorn() build it with path_settings();
# vorn_fit() uses the same per-argument checks for the settings it shares.
# Everything downstream reads the settings, never the raw arguments.

# The settings of a path for p markers: every argument of vorn() but the
# data, given by name in `args`. `markers` are the names per-marker
# arguments are held to (see marker_ref()). `lambda1` and `lambda2` stay
# NULL when the grids are to be built from the data; `smooth.weights`
# stays "equal" or "cor" until resolve_pair_weights() turns it into
# numbers.
path_settings <- function(p, markers, args) {
  do.call(check_path_settings, c(list(p = p, markers = markers), args))
}

check_path_settings <- function(p, markers, lambda1, nlambda1,
                                lambda1.min.ratio,
                                lambda2, gamma, penalty.factor,
                                smooth.weights, marker.weights, chr, pos,
                                standardize,
                                max.iter, eps, warn, progress,
                                threads = NULL, keep.data = TRUE,
                                pos.ties = FALSE) {
  for (grid in list(list(lambda1, "lambda1"), list(lambda2, "lambda2"))) {
    if (!is.null(grid[[1L]])) {
      check_numeric(grid[[1L]], grid[[2L]], lower = 0)
      if (length(grid[[1L]]) == 0L) {
        vorn_abort("`", grid[[2L]], "` must not be empty.", arg = grid[[2L]])
      }
    }
  }
  check_count(nlambda1, "nlambda1", lower = 1, upper = 1e6)
  if (!is.null(lambda1.min.ratio)) {
    check_numeric(lambda1.min.ratio, "lambda1.min.ratio", len = 1L,
                  lower = 0, strict = TRUE)
  }
  if (!is.null(lambda1.min.ratio) && lambda1.min.ratio > 1) {
    vorn_abort("`lambda1.min.ratio` must be in (0, 1]; got ",
               format(lambda1.min.ratio), ".", arg = "lambda1.min.ratio")
  }
  check_gamma(gamma)
  penalty.factor <- as.double(check_penalty_factor(penalty.factor, p,
                                                   markers, "marker"))
  smooth.weights <- check_smooth_weights(smooth.weights, p)
  if (is.numeric(smooth.weights)) smooth.weights <- as.double(smooth.weights)
  marker.weights <- check_choice(marker.weights, marker_weight_schemes,
                                 "marker.weights")
  check_chr(chr, p, markers)
  check_pos(pos, chr, p, markers, ties = pos.ties)
  check_flag(standardize, "standardize")
  check_sweeps(max.iter, eps)
  check_flag(warn, "warn")
  check_flag(keep.data, "keep.data")
  check_flag(progress, "progress")
  threads <- check_threads(threads)
  list(lambda1 = if (!is.null(lambda1)) sort(as.double(lambda1),
                                             decreasing = TRUE),
       nlambda1 = nlambda1, lambda1.min.ratio = lambda1.min.ratio,
       lambda2 = if (!is.null(lambda2)) sort(as.double(lambda2)),
       gamma = gamma, penalty.factor = penalty.factor,
       smooth.weights = smooth.weights, marker.weights = marker.weights,
       chr = chr, pos = pos,
       standardize = standardize, max.iter = max.iter, eps = eps,
       warn = warn, progress = progress, threads = threads,
       keep.data = keep.data, screen.min = screen_min,
       screen.share = screen_share, sweep.work = sweep_work,
       pattern.min = pattern_min, pattern.sweeps = pattern_sweeps)
}

# The path arguments that cv.vorn() passes on to vorn() in `...`: named
# and known, with vorn()'s defaults for the rest, and cv.vorn()'s own
# `progress`.
path_arguments <- function(args, progress) {
  known <- setdiff(names(formals(vorn)),
                   c("X", "y", "weights", "progress", "threads", "keep",
                     "extract", "covariates"))
  given <- names(args) %||% rep("", length(args))
  check_renamed(given, known)
  bad <- given == "" | !given %in% known
  for (nm in given[bad & given != ""]) {
    full <- known[startsWith(known, nm)]
    hint <- if (nm %in% names(foreign_names)) foreign_names[[nm]]
    if (length(full) == 1L) {
      vorn_abort("`", nm, "` must be written in full as `", full, "`: ",
                 "partial argument names are refused", if (!is.null(hint))
                   paste0(" (", hint, ")"), ".", arg = nm)
    }
    if (!is.null(hint)) {
      vorn_abort("`", nm, "` is not an argument of cv.vorn() or vorn(): ",
                 hint, ".", arg = nm)
    }
  }
  if (any(bad)) {
    shown <- ifelse(given[bad] == "", "(unnamed)", given[bad])
    vorn_abort("`...` must hold named arguments of vorn() (",
               paste(known, collapse = ", "), "); got ",
               paste(shown, collapse = ", "), ".", arg = "...")
  }
  defaults <- lapply(formals(vorn)[known], eval, envir = environment(vorn))
  c(utils::modifyList(defaults, args, keep.null = TRUE),
    list(progress = progress))
}

check_gamma <- function(gamma) {
  check_numeric(gamma, "gamma", len = 1L, lower = 0, strict = TRUE)
}

# Multipliers of each coefficient's MCP: 1 for all by default. The checks
# return the argument with its default filled in.
check_penalty_factor <- function(x, p, ref, unit) {
  if (is.null(x)) x <- rep(1, p)
  check_numeric(x, "penalty.factor", len = p, lower = 0)
  check_same_names(x, "penalty.factor", ref, unit)
}

# Weights of the p - 1 neighbouring pairs: numbers, or with `choices`
# "equal" (also the default) or "cor". vorn_fit() takes numbers only, 1 by
# default.
check_smooth_weights <- function(x, p, choices = TRUE) {
  if (is.null(x)) return(if (choices) "equal" else rep(1, p - 1L))
  if (choices && is.character(x)) {
    if (length(x) != 1L || !x %in% c("equal", "cor")) {
      vorn_abort("`smooth.weights` must be \"equal\", \"cor\" or a numeric ",
                 "vector of length p - 1 (", p - 1L, "), not ", describe(x),
                 ".", arg = "smooth.weights")
    }
    return(x)
  }
  check_numeric(x, "smooth.weights", len = p - 1L, lower = 0)
}

# How the markers' terms are weighted against each other and against the
# smoothing (see weight_blocks()); the first is the default.
marker_weight_schemes <- c("information", "equal")

check_chr <- function(chr, p, markers) {
  if (is.null(chr)) return(invisible())
  if (!is.atomic(chr) || length(chr) != p) {
    vorn_abort("`chr` must hold one label per marker (", p, "), not ",
               describe(chr), ".", arg = "chr")
  }
  if (anyNA(chr)) {
    vorn_abort("`chr` must not contain missing values (",
               show_positions(is.na(chr)), ").", arg = "chr")
  }
  check_same_names(chr, "chr", markers, "marker")
}

# Positions increase within each chromosome; with `ties`, positions from a
# .bim, they may also stay equal (split multi-allelic sites, indels keep the
# file's order). Markers are named where they have names.
check_pos <- function(pos, chr, p, markers, ties = FALSE) {
  if (is.null(pos)) return(invisible())
  check_numeric(pos, "pos", len = p)
  check_same_names(pos, "pos", markers, "marker")
  group <- if (is.null(chr)) rep(1L, p) else chr
  same <- if (p > 1L) group[-1L] == group[-p] else logical()
  back <- same & if (ties) diff(pos) < 0 else diff(pos) <= 0
  if (any(back)) {
    names <- markers$names
    at <- if (is.null(names)) show_positions(c(FALSE, back), "marker") else
      paste0("marker", if (sum(back) > 1L) "s" else "", " ",
             marker_line(names[which(back) + 1L], 5L))
    vorn_abort("`pos` must increase within each chromosome; it does not ",
               "at ", at, ".", arg = "pos")
  }
}

# The stop rule of the sweeps.
check_sweeps <- function(max.iter, eps) {
  check_count(max.iter, "max.iter", lower = 1)
  check_numeric(eps, "eps", len = 1L, lower = 0)
}

# Paths of this many markers or more are swept only where a slope can move
# while few are non-zero (fit_column()); smaller ones are swept whole at
# every grid point, where the rule's own work would cost more than it saves.
screen_min <- 1e4

# Paths of this many markers or more step to the exact minimiser of the
# current pattern of signs and penalty regions every `pattern_sweeps`
# sweeps (native_fit()). Where lambda2 couples long runs of markers the
# sweeps converge slowly and such a step saves most of them; on smaller
# paths it stays off, so that they follow the sweeps alone.
pattern_min <- 1e4
pattern_sweeps <- 4L

# The most checks of a stopped fit against its pattern's exact minimiser
# (native_fit()), each followed by more sweeps where that lies further than
# the tolerance: a few where lambda2 is huge, none on most grid points.
verify_steps <- 32L

# The coordinate updates (coefficients x sweeps) of one call of the
# routine, about a fifth of a second's work: a grid point that may take more
# runs its sweeps in several calls with an interrupt check between them
# (native_fit()), and one that may not stays a single call.
sweep_work <- 1e7

# A grid point is screened when its strong set holds at most this share of
# the markers. Per grid point at 10^5 markers (bench/screening.R), the
# screened fit took 1/14 of the full sweep's time below 1% non-zero
# slopes, 1/2.6 at 10-30%, 1/1.1-1/1.5 at 40-80%, and 1.2 times as long
# beyond 80%. On the whole default path the share mattered little (full /
# screened, median of 3: 1.28x at 0.3, 1.22x at 0.5, 1.35x at 0.7, 1.41x
# at 0.9, within the noise of the machine); 0.7 stays below the 80% at
# which screening loses, as the strong set holds more than the non-zeros.
screen_share <- 0.7

# The number of workers when neither `threads` nor the option
# "VORN.threads" says: two, or one on a single core. Machines that run
# these fits are often shared (and R CMD check allows two cores), so more
# is the user's choice, not the default.
default_threads <- function() {
  cores <- parallel::detectCores()
  if (is.na(cores)) 1L else as.integer(min(2L, cores))
}
