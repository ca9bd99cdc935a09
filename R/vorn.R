#' Fit smooth sparse marker-wise regressions along a grid of penalties
#'
#' Fits one weighted least-squares regression of `y` on each marker (each
#' column of `X`, on that marker's available samples), with the minimax
#' concave penalty (MCP) on every slope and a smoothing penalty that pulls
#' the magnitudes of neighbouring slopes together. The fit runs along a
#' grid of MCP levels `lambda1` for each smoothing level `lambda2`, from
#' the largest `lambda1` down, each fit starting from the previous one.
#'
#' On the scale the penalty acts on (standardised, by default), the fit
#' minimises
#' \deqn{\sum_j m_j \left(L_j(\beta_j) + a_j \rho(\beta_j)\right) +
#'   \frac{\lambda_2}{2} \sum_j b_j (|\beta_j| - |\beta_{j+1}|)^2}{
#'   sum_j m_j (L_j(beta_j) + a_j rho(beta_j)) +
#'   lambda2/2 sum_j b_j (|beta_j| - |beta_(j+1)|)^2}
#' with \eqn{L_j} marker j's weighted least-squares loss (weights scaled
#' to mean 1 over its samples) divided by its number of samples
#' \eqn{n_j}, \eqn{\rho}{rho} the MCP with level `lambda1` and concavity
#' `gamma`, \eqn{a_j} = `penalty.factor[j]`,
#' \eqn{b_j} = `smooth.weights[j]` and \eqn{m_j} the marker's weight
#' (`marker.weights`, see Marker weights).
#'
#' The data are reduced once to per-marker sums (see [vorn_stats()]), and
#' every grid point is fitted from those: the cost of a grid point does not
#' grow with the number of samples.
#'
#' With 10^4 markers or more, a grid point whose sequential strong rule
#' (from the slopes of the previous grid point) keeps at most 70% of the
#' markers is swept only where a slope can move: the markers the rule
#' keeps, the others held at zero, after which every marker held at zero
#' is checked against its exact condition for zero given its neighbours
#' and the fit repeats with any that fail it. Such grid points agree with sweeping every marker to
#' within what `eps` allows (the stop test may end after other sweeps), not
#' to the last digit; `iter` counts the sweeps of the repeats together.
#'
#' With 10^4 markers or more, every fourth sweep is followed by a step to
#' the exact minimiser of the objective on the current pattern (which
#' slopes are zero, the signs of the others and the region of the MCP each
#' lies in), as far along the way as that pattern holds; the sweeps go on
#' from there and the stop test still ends the fit. Where the smoothing
#' couples long runs of markers, coordinate descent needs hundreds of
#' sweeps per grid point while the pattern settles in a few, so the steps
#' save most of them (5 to 8 times the time at the top of the default
#' `lambda2` grid on 10^5 markers) and leave the slopes closer to the
#' minimiser than the sweeps alone; on a grid point that converges in a
#' few sweeps they cost a few more.
#'
#' @section Convergence:
#' `eps` bounds the change of the whole vector of standardised slopes over
#' a sweep, not the change per marker. That bounds the distance of the
#' slopes from the point the sweeps converge to, and so the distance of
#' every single slope, whatever the number of markers: read per marker (the
#' mean squared change), the stop test would come a little sooner at large
#' p, but the worst slope would drift further, about \eqn{\sqrt{10}}{sqrt(10)}
#' times per tenfold number of markers. With the sum the sweeps grow a
#' little with p instead (by 5-20% per tenfold p where we measured it).
#' The change is measured in units of the slopes' squared scale (see
#' `eps`): for a trait of unit variance that is the change itself.
#'
#' The distance shrinks like \eqn{\sqrt{eps}}{sqrt(eps)} and grows with the
#' smoothing. Measured against the same path run with `eps = 0` on a
#' backcross (250 samples x 174 markers, half the genotypes missing) and an
#' outbred mouse panel (1814 x 10346 markers), with equal marker weights:
#' with the default `1e-18` every standardised slope ended within 7e-10 of
#' that point for `lambda2` up to 1.28, and within 6e-9 at `lambda2 = 10`,
#' about the top of the default grid (on the backcross with information
#' weights, 8e-10 at 0.64 and 6e-9 at 10.24); with `1e-10` (the default of
#' earlier versions) within 7e-6 and 6e-5. Over `lambda2` up to 1.28 and
#' `lambda2 = 10` the default took 1.9 (backcross) and 3.2 (panel) times
#' the sweeps of `1e-10`, and 2.2 times the time on the panel. Where four
#' to five digits are enough, `eps = 1e-10` is the cheaper choice.
#'
#' A small change over a sweep is no proof of convergence where a large
#' `lambda2` makes the sweeps contract slowly (each then moves the slopes by
#' about 1 / `lambda2`). A grid point that the stop test ends is therefore
#' compared with the exact minimiser of its final pattern (which slopes are
#' zero, the signs and penalty regions of the others); where that lies
#' further than the tolerance, the fit steps there and sweeps on.
#'
#' A marker whose covariance with y is zero (to within the rounding of its
#' sums, a correlation below about 1.4e-14) has an objective even in its
#' slope: where its neighbours' smoothing pulls it away from zero, the
#' slopes t and -t are equally good, and the fit takes the positive one.
#' Its magnitude is what a tiny change of the data would give; its sign is
#' that rule's.
#'
#' A grid point whose sweeps could take more than about 10^7 coordinate
#' updates (markers x `max.iter`) runs them in several calls of the compiled
#' routine, with a check for a user interrupt between calls, so that a long
#' fit stops soon after Ctrl-C. The counter and the slopes carry on from one
#' call to the next; the one difference from a single call is that a call
#' measures its first sweep's change from zero rather than from the slopes
#' it starts with, so a grid point that would have stopped at exactly that
#' sweep stops a sweep or two later, within the tolerance, and reports
#' those sweeps in `iter`.
#'
#' @section Grids:
#' `lambda1` defaults to `nlambda1` values spaced evenly on the log scale
#' from `lambda1.max`, the smallest value at which every penalised slope is
#' exactly zero, down to `lambda1.min.ratio * lambda1.max` (from 1 down when no
#' marker is penalised, where `lambda1` has no effect).
#'
#' By default the path ends at the noise level of the marginal slopes,
#' where markers without effect begin to leave zero: on the standardised
#' scale a marker's slope without effect varies by about
#' \eqn{sd(y) / \sqrt{n_j}}{sd(y) / sqrt(n_j)}, so at that `lambda1` about a
#' third of such markers are non-zero, and nearly all a decade lower.
#' Paths that go further add little but noise, and their slopes grow dense.
#' The default `lambda1.min.ratio` is that level (the median over the
#' penalised markers, each divided by its `penalty.factor`) as a fraction of
#' `lambda1.max`, but at most `r VORN:::lambda1_ratio_range[2]`, so that the
#' path spans at least one decade, and at least
#' `r VORN:::lambda1_ratio_range[1]` (the fixed default of earlier versions,
#' like ncvreg's `lambda.min`). [cv.vorn()] warns when its minimum lies at
#' the end of such a path; give `lambda1.min.ratio` to go lower. (With
#' unpenalised markers, `penalty.factor` 0, and `lambda2 > 0`, their
#' neighbours can leave zero slightly above `lambda1.max`.)
#'
#' `lambda2` defaults to `r paste(VORN:::default_lambda2_grid, collapse = ", ")`
#' units, the top being `lambda2.max`. A unit is the `lambda2` at which
#' the typical marker's smoothing curvature is twice its loss curvature:
#' \eqn{2 \mathrm{median}(c_j) / \mathrm{median}(S_j)}{2 median(c_j) /
#' median(S_j)} over the included markers, with \eqn{c_j} the curvature
#' of marker j's loss (before marker weights, which have mean 1) and
#' \eqn{S_j} the sum of its pair weights, the smoothing curvature it
#' receives per unit of `lambda2`. On the standardised scale every loss has
#' curvature 1 (it is \eqn{\frac12 t^2}{t^2/2} plus a linear term) and a
#' marker inside a chromosome with pair weights 1 has \eqn{S_j = 2}, so
#' the unit is 1 and the grid is those numbers. With
#' `standardize = FALSE` the curvatures, and the grid, scale with the
#' square of `X`; with weaker pair weights (`"cor"`, or numbers) the grid
#' is higher by as much as they are weaker, so that it smooths alike.
#'
#' At `lambda2.max` the smoothing's curvature is 20 times the loss's: a
#' difference between neighbouring magnitudes is damped by a factor of up
#' to 42 against no smoothing, the neighbours' magnitudes are effectively
#' tied, and larger `lambda2` only flatten the profile over longer
#' stretches of markers, while the sweeps a grid point needs grow about in
#' proportion to `lambda2` (some 270 at `lambda2.max` on a backcross
#' of 174 markers, about 1000 at four times that). Given `lambda2` values are
#' used as given; [cv.vorn()] says what a minimum at either end of the grid
#' means.
#'
#' @section Marker weights:
#' Each marker's loss is divided by its own number of samples \eqn{n_j},
#' so that on its own every marker has a loss of the same curvature.
#' Summed with equal weights (`marker.weights = "equal"`), a marker typed
#' on 20 samples then pulls on its neighbours through the smoothing as
#' hard as one typed on 250 pulls on it, and a well-typed marker can be
#' dragged far from its own estimate by poorly typed neighbours. With
#' `"information"` (the default), marker j's loss and MCP are multiplied
#' by \eqn{m_j = n_j / \bar n}{m_j = n_j / mean(n)}, the mean over the
#' included markers: a marker with fewer samples yields more to its
#' neighbours and pulls on them less, in proportion to its data, so that
#' a poorly typed marker takes the size of its effect from well-typed
#' neighbours rather than the other way round. Each
#' marker on its own keeps its problem: its unpenalised estimate, the
#' `lambda1` at which its slope leaves zero and the bound on `gamma` are
#' those of `"equal"`, and so is the whole fit at `lambda2 = 0`; when
#' every marker has the same number of samples the weights are all 1 and
#' the fits identical. In [cv.vorn()] each training set weighs its markers
#' by its own numbers of samples.
#'
#' Information weights are the default because they estimate the slopes
#' better where markers are typed on very different numbers of samples:
#' on simulated data with a third of the markers typed on all samples, a
#' third on 40% and a third on 10% (`studies/2026-12-24-marker-weights` in
#' the sources, 200 replicates, 180 markers, 400 samples), they lowered the
#' squared error of the slopes at the cross-validated choice by 28% in the
#' median of the replicates' ratios (mean error 1.28 against 1.85; lower in
#' 97% of the replicates), and at the best grid point by 25%; with every
#' marker typed on 88% to 100% of the samples the two schemes did alike
#' (median ratio 0.999, mean error 0.481 against 0.482).
#'
#' @section Missing values and excluded markers:
#' `NA` in `X` drops that sample from that marker only; `n` reports each
#' marker's number of samples. The fit does not depend on the scale of a
#' marker's values: a column of `X` multiplied by 1e-170 or 1e160 gets the
#' same standardised fit and slopes divided by that factor. (With
#' `standardize = FALSE`, columns whose squares leave the range of doubles
#' are refused.) Markers with fewer than two samples or no
#' variance (with `standardize = FALSE`: no sample or only zero
#' covariates) get slope 0, take no part in the smoothing, and are listed
#' in `excluded`.
#'
#' @section Names:
#' A named `y` and named `weights` are matched to the samples by id (the
#' `.fam`'s ids or `rownames(X)`), samples without a value left out; see
#' Samples by id in [vorn_stats()]. Per-marker arguments
#' (`penalty.factor`, `chr`, `pos`) are matched to the columns of `X` by
#' position. Where such an argument and `X` both carry names
#' (`colnames(X)` or the markers of a `"vorn_stats"` object; without row
#' names of `X` the weights are held to `names(y)`), the names must agree
#' in order, or the call is refused.
#'
#' Marker names (`colnames(X)`) must be distinct: a marker twice in genome
#' order would be smoothed with itself. Argument names must be written in
#' full, in every function and method of the package: R would match
#' `penalty = "SCAD"` to `penalty.factor`, so a partial name is refused
#' with the full one (and names from glmnet or ncvreg, such as `foldid` or
#' `maxit`, with the argument that does their job here).
#'
#' @param X A numeric matrix, samples in rows and markers in columns in the
#'   markers' order (a single column works; with `standardize = TRUE` at
#'   least two rows), any other source that [vorn_stats()] reads (a sparse
#'   or file-backed matrix, the path of a PLINK `.bed` file, whose `.bim`
#'   then gives `chr` and `pos` unless they are given), or a
#'   `"vorn_stats"` object from [vorn_stats()], in which case `y` and
#'   `weights` are not given.
#' @param y Numeric responses, one per row of `X`, without `NA`, or a
#'   matrix like `X` of one response per cell (see [vorn_stats()]).
#' @param weights Non-negative observation weights, one per row of `X` (or
#'   per cell, see [vorn_stats()]), at least one positive; `NULL` (default)
#'   gives every sample weight 1. Only their ratios matter: each marker's
#'   weights are scaled to mean 1 over its samples before the fit. A sample
#'   of weight 0 still counts in each
#'   marker's n (see [vorn_stats()]).
#' @param lambda1 MCP levels; `NULL` (default) builds the grid described
#'   under Grids. A given grid is sorted into decreasing order.
#' @param nlambda1 Number of values in the default `lambda1` grid (default
#'   `r VORN:::default_nlambda1`).
#' @param lambda1.min.ratio Smallest default `lambda1` as a fraction of
#'   `lambda1.max`, in (0, 1], as glmnet's `lambda.min.ratio` (called
#'   `lambda1.min` in earlier versions; `lambda1.min` is now only the
#'   cross-validation choice of [cv.vorn()]); `NULL` (default) ends the
#'   path at the noise level of the marginal slopes, between
#'   `r VORN:::lambda1_ratio_range[1]` and `r VORN:::lambda1_ratio_range[2]`
#'   (see Grids).
#' @param lambda2 Smoothing levels, \eqn{\ge 0}{>= 0}; `NULL` (default)
#'   gives the grid described under Grids. Sorted into increasing order.
#' @param gamma MCP concavity (default `r VORN:::default_gamma`). Each coordinate problem must be
#'   strictly convex; a `gamma` that breaks this is refused with the bound
#'   it must exceed (on the standardised scale that bound is
#'   `max(penalty.factor)` at the smallest `lambda2`).
#' @param penalty.factor Non-negative multipliers of each marker's MCP,
#'   length p; `NULL` (default) means 1 for all, 0 leaves a marker
#'   unpenalised.
#' @param smooth.weights Weights of the neighbouring pairs: a numeric
#'   vector of length p - 1 (non-negative), `"equal"` (all 1; also what the
#'   default `NULL` gives) or `"cor"` (the absolute correlation of
#'   neighbouring markers over their common samples).
#' @param marker.weights How each marker's term is weighted against the
#'   others' and the smoothing: `"information"` (the default) weighs its
#'   loss and MCP by its number of samples relative to the mean,
#'   `"equal"` weighs every marker alike; see Marker weights.
#' @param chr Chromosome (or any group) label of each marker, or `NULL`
#'   (default) for one group; pairs that straddle two labels get smoothing
#'   weight 0.
#' @param pos Numeric position of each marker, increasing within each
#'   `chr`, or `NULL` (default); used by [plot.vorn()]. Positions read from
#'   a `.bim` may also stay equal (see PLINK files in [vorn_stats()]).
#' @param standardize If `TRUE` (default), within each marker's samples x
#'   and y are centred at their weighted means and x is scaled to unit
#'   weighted mean square, so the penalty acts on the standardised scale;
#'   slopes and intercepts are reported on the original scale. If `FALSE`,
#'   the loss is on x and y as given, without intercept.
#' @param max.iter Most sweeps of coordinate descent per grid point, a
#'   whole number \eqn{\ge 1}{>= 1} (default 10000).
#' @param eps Tolerance \eqn{\ge 0}{>= 0} of the stop test (default
#'   `r format(VORN:::default_eps)`), relative to the scale of the slopes: the sweeps of a grid
#'   point stop once the squared change of the standardised slopes over one
#'   sweep, summed over all markers, is at most `eps` times their squared
#'   scale, the median over the fitted markers of the variance of y on the
#'   marker's samples (without `standardize`, of the mean square of y over
#'   that of x). Rescaling y rescales the slopes and leaves the test alike.
#'   See the section Convergence for what it means in accuracy.
#' @param warn If `TRUE` (default), warn once if any grid point reached
#'   `max.iter`.
#' @param keep.data If `TRUE` (default), the fit keeps the training data
#'   for [fitted()] and [residuals()]: `X`, `y` and `weights` as given, by
#'   reference (R copies nothing while they are unchanged), for a base or
#'   sparse matrix, and the path with the file's size and time for a
#'   `.bed` file. A saved fit ([saveRDS()]) then holds the matrix too; with
#'   `FALSE` it holds only the results, and [predict.vorn()] gives the
#'   fitted values from the data. Fits from sums or a `big.matrix` keep no
#'   data (see [fitted.vorn()]).
#' @param keep,extract The samples and markers of `X` to use (sample and
#'   marker ids, or a range of positions of PLINK data), `NULL` (default)
#'   for all; see [vorn_stats()].
#' @param threads Threads of the pass over the data (see [vorn_stats()])
#'   and worker processes of the fits, a whole number \eqn{\ge 1}{>= 1}:
#'   the `lambda2` columns of the grid (and in [cv.vorn()] also the folds)
#'   are independent paths and run side by side, forked with
#'   [parallel::mclapply()] where the platform allows (not on Windows,
#'   where they run one after another). Grids of fewer than 10^5 marker
#'   fits (markers x grid points, with the folds) run in this process,
#'   where starting workers would cost more than it saves. Results are the
#'   same for every number. Default: the option `"VORN.threads"`, or 2 (1
#'   on a single core), since such machines are often shared.
#' @param covariates Covariates to adjust every marker for (see
#'   [vorn_stats()]): marker j's slope is then that of x_j in
#'   y ~ 1 + covariates + x_j over its samples, penalised and smoothed as
#'   without covariates; the covariates are unpenalised. Predictions and
#'   fitted values of such a fit include the covariates' part, and
#'   [predict.vorn()] needs the new samples' covariates. The intercept is
#'   then always in the model, also with `standardize = FALSE` (which only
#'   leaves the residualised genotypes unscaled), and a fit's `xbar`,
#'   `ybar` are each marker's x and y at the covariates' means. Not with
#'   summaries as `X` (give them to [vorn_stats()]).
#' @param progress If `TRUE`, show a progress bar for each stage that runs
#'   longer than about two seconds (the pass over the data, the grid);
#'   default `interactive()`, or the option `VORN.progress` when set.
#'   Grid points fitted by worker processes (see `threads`) are counted
#'   as the workers fit them.
#' @return An object of class `"vorn"`, a list with
#'   * `beta`: slopes on the original scale, a `"vorn_slopes"` object
#'     that indexes like an array p x `length(lambda1)` x
#'     `length(lambda2)` with the marker names as first dimnames
#'     (`fit$beta[, l, k]`, `dim(fit$beta)`, `fit$beta != 0`) and stores
#'     only the non-zero slopes, one sparse matrix per `lambda2` (see
#'     [vorn_slopes]; `as.array()` gives the array);
#'   * `xbar`, `ybar`: each marker's centres, the weighted means of its x
#'     and y (zero with `standardize = FALSE`);
#'   * `intercept`: the per-marker intercepts `ybar - beta * xbar`,
#'     computed when read (not stored) and indexed like `beta` (zero with
#'     `standardize = FALSE`);
#'   * `lambda1`, `lambda2`, `lambda1.max`: the grids;
#'   * `lambda2.max`: the `lambda2` from which neighbouring magnitudes are
#'     effectively tied, the top of the default grid (see Grids);
#'   * `iter`, `converged`: matrices `length(lambda1)` x `length(lambda2)`
#'     of sweeps run and whether the change test stopped them (every
#'     repeat of a screened grid point);
#'   * `n`: each marker's number of samples; `excluded`: the indices of
#'     excluded markers;
#'   * `marginal`: a data frame of each marker's marginal statistics
#'     `beta.marginal`, `se.marginal`, `p.marginal` and `freq` (see
#'     [as.data.frame.vorn_stats()]);
#'   * `entry`: each marker's level of entry without smoothing, the
#'     `lambda1` below which its slope leaves zero at `lambda2 = 0`
#'     (`Inf` for a marker without penalty, 0 for excluded markers; see
#'     [lambda1_bh()]);
#'   * `marker.weights`: each marker's weight \eqn{m_j} as used (1 with
#'     `"equal"`, 0 for excluded markers);
#'   * `gamma`, `penalty.factor`, `smooth.weights` (as used, after `chr`
#'     and exclusions), `chr`, `pos`, `standardize`, `max.iter`, `eps`,
#'     `markers` (the marker names) and `call`;
#'   * from PLINK data, `a1` and `a2`, each marker's alleles from the
#'     `.bim` (the slope is per copy of `a1`);
#'   * `training`: the training data kept for [fitted()] (see `keep.data`),
#'     or why there are none.
#'
#'   A grid point counts as converged when the sweeps stopped because the
#'   squared change fell to `eps`; one that used all `max.iter` sweeps
#'   counts as not converged even if its last sweep met `eps`.
#' @seealso [cv.vorn()] to choose the penalties by cross-validation,
#'   [coef.vorn()], [predict.vorn()], [plot.vorn()], [vorn_stats()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, pos = d$pos)
#' fit
#' # the slopes at one grid point, against the true effects
#' b <- coef(fit, lambda1 = fit$lambda1[25], lambda2 = 0.64)
#' table(truth = d$beta != 0, fit = b != 0)
#'
#' # observation weights, for example inverse variances: here every second
#' # sample counts twice as much, with weights scaled to mean 1
#' w <- rep(c(2, 4), length.out = nrow(d$X)) / 3
#' fit_w <- vorn(d$X, d$y, weights = w, chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.64))
#' @export
vorn <- function(X, y, weights = NULL, lambda1 = NULL,
                 nlambda1 = default_nlambda1, lambda1.min.ratio = NULL,
                 lambda2 = NULL, gamma = default_gamma,
                 penalty.factor = NULL, smooth.weights = NULL,
                 marker.weights = c("information", "equal"), chr = NULL,
                 pos = NULL, standardize = TRUE, max.iter = 10000L,
                 eps = default_eps, warn = TRUE, keep.data = TRUE,
                 progress = getOption("VORN.progress", interactive()),
                 threads = getOption("VORN.threads", default_threads()),
                 keep = NULL, extract = NULL, covariates = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  call <- match.call()
  X <- resolve_x(X)
  check_X(X)
  X <- select_data(X, keep, extract)
  check_covariates_with(X, covariates)
  at <- marker_positions(X, chr, pos)
  settings <- path_settings(marker_count(X), marker_ref(X), list(
    lambda1 = lambda1, nlambda1 = nlambda1,
    lambda1.min.ratio = lambda1.min.ratio,
    lambda2 = lambda2, gamma = gamma, penalty.factor = penalty.factor,
    smooth.weights = smooth.weights, marker.weights = marker.weights,
    chr = at$chr, pos = at$pos, pos.ties = attr(at, "ties"),
    standardize = standardize, max.iter = max.iter, eps = eps, warn = warn,
    keep.data = keep.data, progress = progress, threads = threads))
  stats <- input_sums(X, y, weights, missing(y), settings, covariates)
  fit <- covariate_fit(fit_path(prepare_path(stats, settings), call), stats)
  train <- training_response(X, y, weights)
  fit$training <- training_data(X, train$y, train$weights,
                                settings$keep.data)
  if (!is.null(covariates)) fit$training$covariates <- covariates
  if (settings$warn) warn_unconverged(fit$converged, settings$max.iter)
  fit
}

# Everything a path needs before its first fit, every check done: the
# settings with the pair weights resolved, the data's sums, the block
# coefficients and the grids.
prepare_path <- function(stats, settings) {
  settings$smooth.weights <- resolve_pair_weights(settings, stats)
  blocks <- weight_blocks(block_coefficients(stats$n, stats$sums,
                                             stats$center,
                                             settings$standardize,
                                             stats$scale, noise = TRUE,
                                             range = stats$range),
                          stats$n, settings$marker.weights,
                          settings$penalty.factor)
  if (any(blocks$lost)) {
    vorn_abort("`X` has values too ", if (any(blocks$quad[blocks$lost] > 0))
                 "large" else "small", " for a fit with `standardize` = ",
               "FALSE: the squares of ", show_positions(blocks$lost, "column"),
               " leave the range of doubles; rescale `X` or standardise.",
               arg = "X")
  }
  grid <- path_grid(blocks, settings)
  check_convexity(blocks$quad[!blocks$excluded],
                  blocks$mcp[!blocks$excluded],
                  pair_weights(settings$smooth.weights, blocks$excluded),
                  grid$lambda2, settings$gamma)
  list(settings = settings, stats = stats, blocks = blocks, grid = grid)
}

# Fits the grid of a prepared path: the "vorn" object. `fitted` is the grid
# when it was fitted already (by cv.vorn(), alongside the folds).
fit_path <- function(path, call, fitted = NULL) {
  settings <- path$settings
  blocks <- path$blocks
  grid <- path$grid
  markers <- path$stats$markers
  if (is.null(fitted)) {
    bar <- progress_stage("Fitting the grid",
                          length(grid$lambda1) * length(grid$lambda2),
                          settings$progress)
    on.exit(progress_close(bar), add = TRUE)
    fitted <- fit_grid(blocks, settings, grid$lambda1, grid$lambda2,
                       markers, bar)
    progress_close(bar)
  }
  fit <- structure(list(beta = fitted$beta, xbar = blocks$xbar,
                 ybar = blocks$ybar,
                 lambda1 = grid$lambda1, lambda2 = grid$lambda2,
                 lambda1.max = grid$lambda1.max,
                 lambda2.max = grid$lambda2.max,
                 iter = fitted$iter, converged = fitted$converged,
                 n = path$stats$n, excluded = which(blocks$excluded),
                 marginal = stats_marginal(path$stats),
                 entry = entry_levels(blocks),
                 gamma = settings$gamma,
                 penalty.factor = settings$penalty.factor,
                 smooth.weights = pair_weights(settings$smooth.weights,
                                               blocks$excluded, keep = TRUE),
                 marker.weights = blocks$weight,
                 chr = settings$chr, pos = settings$pos,
                 standardize = settings$standardize,
                 max.iter = settings$max.iter, eps = settings$eps,
                 markers = markers, call = call),
            class = "vorn")
  # the alleles of a .bim: the slopes are per copy of a1
  fit$a1 <- path$stats$a1
  fit$a2 <- path$stats$a2
  fit
}

# The data of vorn() as sufficient statistics: either a "vorn_stats"
# object given as X, or the sums of X, y and weights.
input_sums <- function(X, y, weights, y_missing, settings,
                       covariates = NULL) {
  if (inherits(X, "vorn_stats")) {
    if (!y_missing || !is.null(weights)) {
      vorn_abort("`y` and `weights` must not be given when `X` is a ",
                 "\"vorn_stats\" object: its sums already include them.",
                 arg = "y")
    }
    return(X)
  }
  if (nrow(X) < 2L && settings$standardize) {
    vorn_abort("`X` must have at least 2 rows (samples) with `standardize` ",
               "= TRUE, not 1: each marker is centred over its samples, ",
               "which leaves nothing to fit from one.", arg = "X")
  }
  if (y_missing) vorn_abort("`y` must be given when `X` is a matrix.",
                            arg = "y")
  vorn_stats(X, y, weights,
             neighbour.cor = identical(settings$smooth.weights, "cor"),
             progress = settings$progress, threads = settings$threads,
             covariates = covariates)
}

# The number of markers of a matrix or of summaries (both checked by
# check_X()), before reading data.
marker_count <- function(X) {
  if (inherits(X, "vorn_stats")) length(X$n) else ncol(X)
}

# The names per-marker arguments are held to, and where they come from:
# the column names of a matrix (none if it has none), or the markers of
# summaries.
marker_ref <- function(X) {
  if (inherits(X, "vorn_stats")) {
    # vorn_stats() names the columns of an unnamed matrix V1, V2, ...;
    # such names say nothing about the order the user meant.
    made_up <- identical(X$markers, paste0("V", seq_along(X$markers)))
    return(list(names = if (!made_up) X$markers, from = "X$markers"))
  }
  list(names = colnames(X), from = "colnames(X)")
}
