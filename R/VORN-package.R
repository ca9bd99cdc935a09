#' VORN: smooth sparse marker-wise regression
#'
#' VORN fits one weighted least-squares regression of a shared response on
#' each of many ordered features (typically genetic markers along a
#' genome), each on its own samples, so that missing values in one marker
#' cost only that marker's samples. The slopes are penalised jointly by the
#' minimax concave penalty (MCP), which sets most of them exactly to zero,
#' and by a smoothing term that pulls the magnitudes of neighbouring slopes
#' together, so that markers in one region share effects of similar size
#' whatever their signs.
#'
#' @section The model:
#' With \eqn{\beta_j} the slope of marker j, the fit minimises
#' \deqn{F(\beta) = \sum_j L_j(\beta_j) + \sum_j a_j \rho(\beta_j) +
#'   \frac{\lambda_2}{2} \sum_j b_j (|\beta_j| - |\beta_{j+1}|)^2}{
#'   F(beta) = sum_j L_j(beta_j) + sum_j a_j rho(beta_j) +
#'   lambda2/2 sum_j b_j (|beta_j| - |beta_(j+1)|)^2}
#' where \eqn{L_j} is marker j's weighted least-squares loss over its
#' \eqn{n_j} samples, divided by \eqn{2 n_j}; \eqn{\rho}{rho} is the MCP
#' with level \eqn{\lambda_1}{lambda1} and concavity \eqn{\gamma}{gamma};
#' \eqn{a_j} (`penalty.factor`) scales marker j's MCP and \eqn{b_j}
#' (`smooth.weights`) weights the pair (j, j + 1) in the smoothing term.
#' The fit is computed by cyclic coordinate descent in compiled code.
#'
#' @section Functions:
#' * [vorn()] fits a grid of both penalty levels, with warm starts, from a
#'   sample-by-marker matrix or from per-marker sums;
#' * [cv.vorn()] chooses the levels by K-fold cross-validation;
#' * [coef.vorn()], [print.vorn()], [summary.vorn()], [plot.vorn()],
#'   [plot.cv.vorn()] read the results;
#' * [vorn_stats()] reduces a matrix, sparse matrix or file-backed
#'   matrix to the per-marker sums a fit needs, [vorn_stats_sql()] computes
#'   them inside a database and [as_vorn_stats()] takes sums computed
#'   elsewhere, so data larger than memory fit as easily as a matrix;
#' * [vorn_fit()] runs the compiled routine once on raw observation blocks.
#'
#' [vorn_example] is a simulated data set with a known effect profile. The
#' vignette, `vignette("vorn", package = "VORN")`, explains the model and
#' the tuning and works through an analysis of it.
#'
#' @section Options:
#' * `VORN.progress`: the default of the `progress` argument of
#'   [vorn_stats()], [vorn()] and [cv.vorn()] (else `interactive()`):
#'   `FALSE` keeps interactive calls quiet, `TRUE` shows the bars in batch
#'   jobs too. The bars are \pkg{cli} progress bars, which appear once a
#'   stage has run for 0.2 s plus `getOption("cli.progress_show_after", 2)`
#'   seconds and are redrawn at most once a second.
#' * `VORN.progress.reporter`: a function `(event, name, done, total)` to
#'   call in place of the bars, for example to log progress: `event` is
#'   `"start"` when a stage begins, `"tick"` after each step (`done` of
#'   `total` markers or grid points) and `"close"` when it ends, also by
#'   an error or an interrupt.
#'
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, pos = d$pos, nfolds = 5, seed = 1)
#' cv
#' plot(cv)
#' plot(cv, type = "position")
#' @useDynLib VORN, .registration = TRUE, .fixes = "C_"
#' @useDynLib "VORNengine", .registration = TRUE, .fixes = "C_"
#' @importFrom Matrix sparseMatrix
"_PACKAGE"
