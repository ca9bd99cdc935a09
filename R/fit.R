#' One fit at one pair of penalty levels on raw observation blocks
#'
#' Calls the compiled coordinate-descent routine (once, or for a long fit
#' several times in a row: see `eps`), on data laid out as
#' the routine takes them: the observations of every coefficient's block,
#' concatenated block by block. Most users want [vorn()], which fits a whole
#' grid from a sample-by-marker matrix; `vorn_fit()` is the building block
#' beneath it and gives direct access to the routine.
#'
#' The fit minimises
#' \deqn{\sum_j L_j(\beta_j) + \sum_j a_j \rho(\beta_j) +
#'   \frac{\lambda_2}{2} \sum_j b_j (|\beta_j| - |\beta_{j+1}|)^2}{
#'   sum_j L_j(beta_j) + sum_j a_j rho(beta_j) +
#'   lambda2/2 sum_j b_j (|beta_j| - |beta_(j+1)|)^2}
#' where \eqn{L_j(t) = \frac{1}{2 n_j}\sum_k w_{jk}(y_{jk} - x_{jk} t)^2}{
#' L_j(t) = sum_k w_jk (y_jk - x_jk t)^2 / (2 n_j)} is block j's weighted
#' least-squares loss (no intercept), \eqn{\rho}{rho} is the minimax concave
#' penalty with level `lambda1` and concavity `gamma`, \eqn{a_j} is
#' `penalty.factor[j]` and \eqn{b_j} is `smooth.weights[j]`.
#'
#' Each block's loss coefficients are formed in double precision, term by
#' term; data whose terms overflow, or whose weighted squares underflow
#' below the smallest normal double, are refused naming `x`, `y` or
#' `weights`, since the routine would return infinities, NaN or a zero that
#' looks like a fit. A fit whose coefficients come out not finite is an
#' error of class `"vorn_nonfinite_error"` (also a `"vorn_error"`), never a
#' result marked converged.
#'
#' @param y,x Numeric vectors of the same length `sum(nobs)`: responses and
#'   covariate values, block 1 first, then block 2, and so on.
#' @param nobs Whole numbers: the number of observations in each block. Its
#'   length is the number of coefficients p. Blocks may be empty.
#' @param weights Non-negative observation weights, laid out like `y`;
#'   `NULL` (default) gives every observation weight 1.
#' @param lambda1 Level of the minimax concave penalty, a single number
#'   \eqn{\ge 0}{>= 0}.
#' @param lambda2 Level of the smoothing penalty, a single number
#'   \eqn{\ge 0}{>= 0}; default 0 (no smoothing).
#' @param gamma Concavity of the minimax concave penalty; default
#'   `r VORN:::default_gamma`. Every coordinate problem must stay strictly
#'   convex, which bounds `gamma` from below; a smaller value is refused with the bound in the message.
#' @param penalty.factor Non-negative multipliers \eqn{a_j} of each
#'   coefficient's penalty, length p; `NULL` (default) means 1 for all. A
#'   zero leaves that coefficient unpenalised.
#' @param smooth.weights Non-negative weights \eqn{b_j} of the neighbouring
#'   pairs (j, j + 1), length p - 1; `NULL` (default) means 1 for all.
#' @param beta Start values, length p; `NULL` (default) starts from zero.
#'   Named `beta` and `penalty.factor` must agree with `names(nobs)` where
#'   it has names: they are matched to the blocks by position.
#' @param max.iter The most coordinate-descent sweeps to run, a whole number
#'   \eqn{\ge 1}{>= 1}; default 1000.
#' @param eps Tolerance \eqn{\ge 0}{>= 0} on the squared Euclidean change of
#'   the coefficients over one sweep, summed over all of them (not per
#'   coefficient); default `r format(VORN:::default_eps)` (see the section Convergence of
#'   [vorn()] for what it means in accuracy). The first sweep's change is
#'   measured from zero, not from `beta`, so at least two sweeps run from
#'   non-zero start values unless `max.iter` is 1. A fit whose
#'   coefficients x `max.iter` (the most coordinate updates it can take)
#'   exceed both about 10^7 and the number of observations runs its sweeps
#'   in several calls of the routine, with an interrupt check between
#'   them; each call measures its first sweep from zero too, so such a fit
#'   may stop a sweep or two later than one call would, within the
#'   tolerance.
#' @return An object of class `"vorn_fit"`: a list with `beta` (the fitted
#'   coefficients, named after `nobs`), `iter` (sweeps run), `converged`
#'   (`TRUE` when the sweeps stopped because the change fell to `eps`,
#'   `FALSE` when they used all `max.iter` sweeps, even if the last one
#'   met `eps`), the settings used (`lambda1`,
#'   `lambda2`, `gamma`, `penalty.factor`, `smooth.weights`, `nobs`,
#'   `max.iter`, `eps`) and the `call`.
#' @seealso [vorn()] for a whole grid of fits from a marker matrix.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' # The blocks of markers 360 to 376 (the region of effect on chromosome 3):
#' # each marker's available samples, with x and y centred within the block
#' # since the fit has no intercept.
#' j <- 360:376
#' blocks <- lapply(j, function(k) {
#'   ok <- !is.na(d$X[, k])
#'   list(x = d$X[ok, k] - mean(d$X[ok, k]), y = d$y[ok] - mean(d$y[ok]))
#' })
#' nobs <- setNames(lengths(lapply(blocks, `[[`, "x")), colnames(d$X)[j])
#' x <- unlist(lapply(blocks, `[[`, "x"))
#' y <- unlist(lapply(blocks, `[[`, "y"))
#' fit <- vorn_fit(y, x, nobs, lambda1 = 0.06, lambda2 = 0.2)
#' fit
#' round(cbind(fit = coef(fit), truth = d$beta[j]), 3)
#' @export
vorn_fit <- function(y, x, nobs, weights = NULL, lambda1, lambda2 = 0,
                     gamma = default_gamma, penalty.factor = NULL,
                     smooth.weights = NULL, beta = NULL, max.iter = 1000L,
                     eps = default_eps) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  call <- match.call()
  check_nobs(nobs)
  if (length(nobs) == 0L) {
    vorn_abort("`nobs` must have at least one block, not ", describe(nobs),
               ".", arg = "nobs")
  }
  check_total_obs(sum(nobs))
  p <- length(nobs)
  total <- sum(nobs)
  check_numeric(y, "y", len = total)
  check_numeric(x, "x", len = total)
  if (is.null(weights)) weights <- rep(1, total)
  check_numeric(weights, "weights", len = total, lower = 0)
  if (missing(lambda1)) vorn_abort("`lambda1` must be given.", arg = "lambda1")
  check_numeric(lambda1, "lambda1", len = 1L, lower = 0)
  check_numeric(lambda2, "lambda2", len = 1L, lower = 0)
  blocks <- list(names = names(nobs), from = "names(nobs)")
  penalty.factor <- check_penalty_factor(penalty.factor, p, blocks, "block")
  smooth.weights <- check_smooth_weights(smooth.weights, p, choices = FALSE)
  if (is.null(beta)) beta <- rep(0, p)
  check_numeric(beta, "beta", len = p)
  check_same_names(beta, "beta", blocks, "block")
  check_sweeps(max.iter, eps)
  check_gamma(gamma)

  check_loss_terms(y, x, weights, nobs)
  quad <- block_sums(weights * x * x, nobs) / (2 * pmax(nobs, 1))
  check_convexity(quad, penalty.factor, smooth.weights, lambda2, gamma)

  res <- native_fit(y, x, nobs, weights, penalty.factor, smooth.weights,
                    lambda1, lambda2, beta, gamma, max.iter, eps)
  names(res$beta) <- names(nobs)
  structure(list(beta = res$beta, iter = res$iter,
                 converged = res$iter < max.iter,
                 lambda1 = lambda1, lambda2 = lambda2, gamma = gamma,
                 penalty.factor = penalty.factor,
                 smooth.weights = smooth.weights, nobs = nobs,
                 max.iter = max.iter, eps = eps, call = call),
            class = "vorn_fit")
}
