#' Folds as a function of each sample's id
#'
#' Assigns every sample to one of `nfolds` folds from its integer id alone,
#' by the rule that [vorn_stats_sql()] applies inside the database. A
#' sample's fold depends on nothing but its id, `nfolds` and `seed`: not on
#' the other samples, their order or the machine, so summaries computed
#' apart (files of a few samples each, shards on several machines, a
#' database and a matrix) agree on the folds of the samples they share, and
#' [vorn_stats_combine()] puts together the folds of the whole.
#'
#' With \eqn{M = 2^{31} - 1}{M = 2^31 - 1}, sample \eqn{s} goes to fold
#' \deqn{((s \bmod M) A + C) \bmod M \bmod K + 1}{
#'   ((s mod M) A + C) mod M mod K + 1}
#' with \eqn{K} = `nfolds`, where \eqn{A} and \eqn{C} are the third and
#' fourth values of the generator
#' \eqn{u_{i+1} = 48271 u_i \bmod M}{u[i+1] = 48271 u[i] mod M} started at
#' \eqn{u_0 = (seed \bmod (M - 1)) + 1}{u[0] = (seed mod (M - 1)) + 1},
#' and \eqn{s \bmod M}{s mod M} lies in \eqn{[0, M)} also for negative ids
#' (the section Folds of [vorn_stats_sql()]). Every step is exact in double
#' precision: the product is formed from 16-bit halves of \eqn{A}.
#'
#' The folds are not of equal size, as those that [cv.vorn()] draws are,
#' but each holds about `1 / nfolds` of the samples.
#'
#' @param ids Integer sample ids, one per sample: whole numbers (integer or
#'   double vectors, or text such as a PLINK `.fam` file's individual ids)
#'   between \eqn{-(2^{53} - 1)}{-(2^53 - 1)} and \eqn{2^{53} - 1}, which R
#'   holds exactly, without `NA`.
#' @param nfolds Number of folds, a whole number \eqn{\ge 2}{>= 2}
#'   (default 10).
#' @param seed A whole number that selects the assignment (default 1, as
#'   for [vorn_stats_sql()]).
#' @return A factor with one element per id and the levels `"1"` to
#'   `nfolds` (all of them, also where no id falls into some), to be given
#'   as `fold` to [vorn_stats()] or [cv.vorn()].
#' @seealso [vorn_stats_combine()], [vorn_stats_sql()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' ids <- seq_len(nrow(d$X)) + 1000
#' f <- vorn_folds(ids, nfolds = 5)
#' table(f)
#' # the fold of a sample does not depend on the others
#' identical(vorn_folds(ids[1:20], nfolds = 5), f[1:20])
#' cv <- cv.vorn(d$X, d$y, fold = f, nlambda1 = 20, lambda2 = c(0, 0.64))
#' @export
vorn_folds <- function(ids, nfolds = 10, seed = 1) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  s <- check_sample_ids(ids)
  check_count(nfolds, "nfolds", lower = 2)
  check_count(seed, "seed", lower = -.Machine$integer.max)
  k <- as.double(sql_fold_constants(seed))
  fold <- fold_of_ids(s, k[[1L]], k[[2L]], k[[3L]], nfolds)
  factor(fold, levels = seq_len(nfolds), labels = as.character(seq_len(nfolds)))
}

# The fold rule of vorn_folds() on ids `s` (doubles, whole, |s| < 2^53)
# with the constants M, A, C of sql_fold_constants(): (r A) mod M is formed
# from the 16-bit halves of A, so that no intermediate value reaches 2^53.
fold_of_ids <- function(s, M, A, C, nfolds) {
  hi <- A %/% 65536
  lo <- A %% 65536
  r <- s %% M
  r <- ((r * hi) %% M * 65536 + r * lo) %% M
  as.integer(((r + C) %% M) %% nfolds + 1)
}

# Sample ids as doubles: whole numbers that doubles hold exactly.
check_sample_ids <- function(ids) {
  if (is.factor(ids)) ids <- as.character(ids)
  if (!(is_plain_numeric(ids) || is.character(ids)) || length(ids) == 0L) {
    vorn_abort("`ids` must be a vector of integer sample ids, not ",
               describe(ids), ".", arg = "ids")
  }
  if (anyNA(ids)) {
    vorn_abort("`ids` must not contain missing values (",
               show_positions(is.na(ids)), ").", arg = "ids")
  }
  s <- if (is.character(ids)) {
    suppressWarnings(as.double(ifelse(grepl("^[-+]?[0-9]+$", trimws(ids)),
                                      trimws(ids), NA)))
  } else {
    as.double(ids)
  }
  bad <- is.na(s) | !is.finite(s) | s != round(s) | abs(s) > 2^53 - 1
  if (any(bad)) {
    vorn_abort("`ids` must hold whole numbers between -(2^53 - 1) and ",
               "2^53 - 1 (", show_positions(bad), ").", arg = "ids")
  }
  s
}
