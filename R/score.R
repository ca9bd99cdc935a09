# predict(type = "score"): one value per sample, summed over the markers
# of non-zero slope as their columns are read, a chunk at a time.

# The score of the samples of `newx` (NULL: the training data) for the
# slopes `b` of coef() (a vector, or markers x values).
predict_score <- function(object, b, newx = NULL) {
  src <- if (is.null(newx)) {
    data <- training_samples(object, "predict() without `newx`")
    X <- data$X
    list(X = X, columns = seq_len(ncol(X)), n = nrow(X),
         rows = rownames(X) %||% row_names(data$y))
  } else {
    # new .bed files are held to the fit's alleles, as predict() holds them
    match_alleles(new_samples(newx, object$markers), object)
  }
  marker_score(src, b, object$xbar)
}

# sum_j b_j (x_ij - xbar_j) over the markers j of non-zero slope, a
# missing x_ij adding 0, for every sample i of `src` (from new_samples()):
# a vector named after the samples, or samples x values for a matrix `b`.
# Only the columns of selected markers are read, `width` at a time, so no
# more than a chunk of them is dense at once.
marker_score <- function(src, b, xbar,
                         width = max(1, floor(chunk_values_copied / max(src$n, 1)))) {
  B <- if (is.null(dim(b))) matrix(c(b), ncol = 1L) else unclass(b)
  attr(B, "intercept") <- NULL
  n <- src$n
  out <- matrix(0, n, ncol(B), dimnames = list(src$rows, colnames(B)))
  used <- which(rowSums(B != 0) > 0)
  for (start in seq(1, length(used), by = width)[length(used) > 0L]) {
    allow_interrupt()
    j <- used[start:min(length(used), start + width - 1)]
    dx <- centred_columns(src, j, xbar)
    dx[is.na(dx)] <- 0
    out <- out + dx %*% B[j, , drop = FALSE]
  }
  if (is.null(dim(b))) return(stats::setNames(out[, 1L], src$rows))
  out
}
