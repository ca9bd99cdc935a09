# Numbers and lines of text for printed output and messages.

# Numbers in messages and printed tables: three significant digits.
num <- function(x, digits = 3L) {
  trimws(formatC(signif(x, digits), digits = digits, format = "g"))
}

# A grid for messages: every value when short, else its range. Six digits,
# so that a value that misses the grid does not look like one on it.
grid_text <- function(grid, name) {
  if (length(grid) <= 10L) return(paste(num(grid, 6L), collapse = ", "))
  sprintf("%d values from %s to %s; see `$%s`", length(grid),
          num(grid[1L], 6L), num(grid[length(grid)], 6L), name)
}

# A vector of grid values in one line: all of them when short.
grid_line <- function(grid, digits) {
  n <- length(grid)
  shown <- if (n <= 6L) num(grid, digits) else
    c(num(grid[1:4], digits), "...", num(grid[n], digits))
  paste(shown, collapse = ", ")
}

# Names of some markers, for one line of output.
marker_line <- function(names, most = 6L) {
  shown <- paste(names[seq_len(min(most, length(names)))], collapse = ", ")
  if (length(names) > most) shown <- paste0(shown, ", ...")
  shown
}

# Up to `most` evenly spread indices of 1..n, ends included.
spread <- function(n, most) unique(round(seq(1, n, length.out = min(n, most))))

print_call <- function(call) {
  if (!is.null(call)) {
    cat("\nCall: ", paste(deparse(call), collapse = "\n"), "\n\n", sep = "")
  }
}

convergence_line <- function(converged, iter, max.iter) {
  bad <- sum(!converged)
  if (bad == 0L) {
    sprintf("All %d grid points converged (at most %d sweeps).",
            length(converged), max(iter))
  } else {
    unconverged_text(converged, max.iter)
  }
}

excluded_line <- function(excluded, markers) {
  if (length(excluded) == 0L) return(NULL)
  sprintf("Excluded markers (%d, slope 0): %s", length(excluded),
          marker_line(markers[excluded]))
}

fit_convergence_line <- function(x) {
  if (x$converged) {
    sprintf("Converged after %d sweep%s (eps = %s).", x$iter,
            if (x$iter == 1L) "" else "s", format(x$eps))
  } else {
    sprintf("Reached max.iter (%d sweeps) before converging.",
            as.integer(x$max.iter))
  }
}

# The numbers of a cross-validation table with `digits` significant
# digits, and `cve` with as many more as it takes to tell its distinct
# values apart: every marker is scored on the same held-out responses, so
# grid points often differ only in the 4th to 6th digit.
format_cv_table <- function(tab, digits) {
  for (col in intersect(c("lambda1", "lambda2", "cve", "cvse", "cvse.diff"),
                        names(tab))) {
    d <- if (col == "cve") distinct_digits(tab[[col]], digits) else digits
    tab[[col]] <- num(tab[[col]], d)
  }
  tab
}

# The fewest significant digits, at least `digits` and at most 15, that
# keep the distinct values of x distinct.
distinct_digits <- function(x, digits) {
  x <- x[is.finite(x)]
  want <- length(unique(x))
  d <- digits
  while (d < 15L && length(unique(signif(x, d))) < want) d <- d + 1L
  d
}

unconverged_text <- function(converged, max.iter) {
  sprintf("%d of %d grid points reached max.iter (%d) before converging.",
          sum(!converged), length(converged), as.integer(max.iter))
}
