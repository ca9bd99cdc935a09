# Argument checks shared by the exported functions. Every check raises a
# condition of class "vorn_error" that names the argument, says what it must
# be and, where short, shows what was given.

# The kinds of refusal, each a subclass of "vorn_error": an argument that
# is not what it must be, data that cannot be fitted as given, arithmetic
# that left double precision, a file that cannot be read as its format, a
# database that refused or returned what cannot be summarised. A narrower
# class raised by a call site sits under its kind here.
condition_kinds <- c(
  vorn_error_argument = "vorn_error", vorn_error_data = "vorn_error",
  vorn_error_numeric = "vorn_error", vorn_error_file = "vorn_error",
  vorn_error_database = "vorn_error",
  vorn_nonfinite_error = "vorn_error_numeric",
  vorn_changed_error = "vorn_error_file"
)

# The classes of a refusal of class `class` (NULL: an argument error with
# `arg`, a plain "vorn_error" without), down to "condition".
condition_classes <- function(class, arg) {
  if (is.null(class)) {
    class <- if (is.null(arg)) character() else "vorn_error_argument"
  }
  leaf <- class[length(class)]
  while (length(leaf) && leaf %in% names(condition_kinds) &&
         condition_kinds[[leaf]] != "vorn_error") {
    leaf <- condition_kinds[[leaf]]
    class <- c(class, leaf)
  }
  c(unique(c(class, "vorn_error")), "error", "condition")
}

# The call of the package's function that the user made: the outermost
# frame running a function of this namespace (an exported function or the
# method a generic dispatched to), as the user wrote it. NULL where none
# is on the stack.
user_call <- function() {
  ns <- topenv(environment(user_call))
  for (i in seq_len(sys.nframe() - 1L)) {
    f <- sys.function(i)
    if (is.function(f) && identical(environment(f), ns)) {
      call <- sys.call(i)
      # a method shows the generic's call as the user wrote it
      up <- if (i > 1L) sys.call(i - 1L)
      if (is.call(up) && is.name(up[[1L]]) && is.name(call[[1L]]) &&
          startsWith(as.character(call[[1L]]),
                     paste0(as.character(up[[1L]]), "."))) {
        call <- up
      }
      return(call)
    }
  }
  NULL
}

# Raises a refusal. `arg`: the name of the argument the message is about,
# kept as the condition's field `arg`; `call`: the call shown with the
# message, by default the user's call of the package (user_call());
# `class`: a narrower class than the kind the arguments imply.
vorn_abort <- function(..., arg = NULL, call = user_call(), class = NULL) {
  cond <- structure(class = condition_classes(class, arg),
                    list(message = paste0(...), call = call, arg = arg))
  stop(cond)
}

# Warnings carry a class of their own too, so that callers can muffle or
# catch one kind and let the others through, and name the user's call as
# refusals do.
vorn_warn <- function(..., call = user_call(), class = NULL) {
  cond <- structure(class = c(class, "vorn_warning", "warning", "condition"),
                    list(message = paste0(...), call = call))
  warning(cond)
}

# Names that users of glmnet and ncvreg reach for, with what VORN calls
# them or why it has none.
foreign_names <- c(
  foldid = "the folds are given as `fold`, one label per sample",
  penalty = paste0("the penalty is always the minimax concave penalty; ",
                   "`penalty.factor` scales it per marker"),
  lambda = "the penalty levels are `lambda1` (MCP) and `lambda2` (smoothing)",
  nlambda = "the number of lambda1 values is `nlambda1`",
  lambda.min.ratio = paste0("the smallest lambda1 as a fraction of ",
                            "lambda1.max is `lambda1.min.ratio`"),
  lambda.min = paste0("the cross-validation choice is `lambda1.min` of a ",
                      "cv.vorn result; the smallest lambda1 as a fraction ",
                      "of lambda1.max is `lambda1.min.ratio`"),
  maxit = "the most sweeps are `max.iter`",
  thresh = "the convergence tolerance is `eps`",
  nfold = "the number of folds is `nfolds`",
  alpha = "there is no elastic-net mixing; `lambda2` sets the smoothing",
  family = "the loss is always weighted least squares",
  s = "the MCP level is `lambda1`"
)

# Arguments that were renamed: the old name is refused with the new one,
# never taken for it (R would match `lambda1.min` to `lambda1.min.ratio`).
renamed_arguments <- list(
  lambda1.min = c("lambda1.min.ratio", paste0(
    "the smallest lambda1 as a fraction of lambda1.max, as glmnet's ",
    "`lambda.min.ratio`; `lambda1.min` is the cross-validation choice of a ",
    "cv.vorn result"))
)

# `given`: the argument names of a call to a function that takes the
# arguments `accepted`.
check_renamed <- function(given, accepted) {
  for (nm in setdiff(intersect(given, names(renamed_arguments)), accepted)) {
    new <- renamed_arguments[[nm]]
    if (!new[1L] %in% accepted) next
    vorn_abort("`", nm, "` is now called `", new[1L], "` (", new[2L], ").",
               arg = nm)
  }
  invisible()
}

# Partial argument names are refused: R would match `penalty = "SCAD"` to
# `penalty.factor`, and a misspelt name to whatever it is the start of.
# match.call() shows the names after matching, so the names as written
# are read from the call itself (sys.call() of `fun`), with a `...` in it
# expanded from `env`, the caller's frame. A wrapper that passes its own
# `...` on is seen through; names are only checked, never evaluated.
check_full_names <- function(fun, call, env) {
  formal <- names(formals(fun))
  args <- as.list(call)[-1L]
  given <- names(args) %||% rep("", length(args))
  for (i in seq_along(args)) {
    if (identical(args[[i]], quote(...)) &&
        exists("...", envir = env, inherits = FALSE)) {
      dots <- as.list(do.call(substitute, list(quote(list(...)), env)))[-1L]
      given <- c(given, names(dots) %||% rep("", length(dots)))
    }
  }
  check_renamed(given, formal)
  exact <- given[given %in% formal]
  given <- given[given != "" & !given %in% formal]
  # R matches partially only the formals before `...`, and only those not
  # already matched by their full name
  open <- formal[seq_len(match("...", formal, nomatch = length(formal) + 1L)
                         - 1L)]
  open <- setdiff(open, exact)
  for (nm in given) {
    full <- open[startsWith(open, nm)]
    if (length(full) != 1L) next
    vorn_abort("`", nm, "` must be written in full as `", full, "`: ",
               "partial argument names are refused, so that a misspelt ",
               "or foreign name is not taken for another argument",
               if (nm %in% names(foreign_names))
                 paste0(" (", foreign_names[[nm]], ")"), ".", arg = nm)
  }
  invisible()
}

# A short description of a value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.list(x)) return(if (is.data.frame(x)) "a data frame" else "a list")
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1L && is.atomic(x)) {
    val <- if (is.character(x)) sprintf('"%s"', x) else format(x)
    return(sprintf("%s (%s)", val, typeof(x)))
  }
  if (!is.null(dim(x))) {
    return(sprintf("a %s %s", paste(dim(x), collapse = " x "),
                   class(x)[1L]))
  }
  sprintf("%s %s vector of length %d", if (is.integer(x)) "an" else "a",
          typeof(x), length(x))
}

# Double or integer storage without a class: rejects factors, dates,
# logicals, characters, complex numbers and lists.
is_plain_numeric <- function(x) {
  (is.double(x) || is.integer(x)) && !is.object(x)
}

# Positions of the first few offending elements, for messages.
show_positions <- function(bad, what = "element") {
  idx <- which(bad)
  shown <- paste(utils::head(idx, 5L), collapse = ", ")
  if (length(idx) > 5L) shown <- paste0(shown, ", ...")
  sprintf("%s%s %s", what, if (length(idx) > 1L) "s" else "", shown)
}

# A numeric vector of a given length (NULL length: any), finite, and at
# least `lower` (or above it with `strict`). Offending positions are named
# as `unit`s.
check_numeric <- function(x, name, len = NULL, lower = -Inf, strict = FALSE,
                          what = NULL, unit = "element") {
  need <- what %||% "a numeric vector"
  if (!is.null(len) && len == 1L && is.null(what)) need <- "a single number"
  if (!is_plain_numeric(x)) {
    vorn_abort("`", name, "` must be ", need, ", not ", describe(x), ".",
               arg = name)
  }
  if (!is.null(len) && length(x) != len) {
    vorn_abort("`", name, "` must have length ", len, ", not ", length(x),
               ".", arg = name)
  }
  # A finite sum rules out NA, NaN and infinities in one pass without
  # allocating; only a vector that fails it is searched.
  finite <- if (is.integer(x)) !anyNA(x) else is.finite(sum(x))
  if (!finite && any(!is.finite(x))) {
    vorn_abort("`", name, "` must not contain missing or infinite values (",
               show_positions(!is.finite(x), unit), ").", arg = name)
  }
  low <- if (lower == -Inf || length(x) == 0L) Inf else min(x)
  if (low < lower || strict && low == lower) {
    below <- if (strict) x <= lower else x < lower
    rel <- if (strict) "greater than" else "at least"
    val <- if (length(x) == 1L) sprintf("; got %s", format(x)) else
      sprintf(" (%s)", show_positions(below, unit))
    vorn_abort("`", name, "` must be ", rel, " ", format(lower), val, ".",
               arg = name)
  }
  invisible(x)
}

# Block sizes, `nobs` of vorn_fit() and predict(): whole numbers >= 0.
check_nobs <- function(nobs, len = NULL) {
  check_numeric(nobs, "nobs", len = len, lower = 0,
                what = "a vector of whole numbers")
  if (any(nobs != round(nobs))) {
    vorn_abort("`nobs` must hold whole numbers (",
               show_positions(nobs != round(nobs)), " are not).", arg = "nobs")
  }
  invisible(nobs)
}

# A single whole number within [lower, upper].
check_count <- function(x, name, lower = 0, upper = .Machine$integer.max - 1L) {
  ok <- is_plain_numeric(x) && length(x) == 1L &&
    is.finite(x) && x == round(x)
  if (!ok) {
    vorn_abort("`", name, "` must be a single whole number, not ",
               describe(x), ".", arg = name)
  }
  if (x < lower || x > upper) {
    vorn_abort("`", name, "` must be between ", format(lower), " and ",
               format(upper), "; got ", format(x), ".", arg = name)
  }
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    vorn_abort("`", name, "` must be TRUE or FALSE, not ", describe(x), ".",
               arg = name)
  }
  invisible(x)
}

# The routine indexes observations with 32-bit signed offsets.
check_total_obs <- function(total, name = "nobs") {
  if (total > .Machine$integer.max) {
    vorn_abort("The total number of observations (sum of `", name, "`, ",
               format(total, big.mark = ","), ") must not exceed ",
               format(.Machine$integer.max, big.mark = ","),
               ", the routine's 32-bit limit; summarise the data with ",
               "vorn_stats() and fit from the summaries instead.",
               arg = name, class = "vorn_error_data")
  }
  invisible(total)
}

check_matrix_like <- function(X, name) {
  d <- dim(X)
  if (length(d) != 2L) {
    vorn_abort("`", name, "` must be a matrix (samples in rows, markers in ",
               "columns) or a \"vorn_stats\" object, not ", describe(X), ".",
               arg = name)
  }
  kind <- value_kind(X)
  if (is.data.frame(X) || is.list(X) && !is.object(X) ||
      kind %in% c("character", "complex")) {
    vorn_abort("`", name, "` must be a numeric matrix, not ", describe(X),
               if (!is.na(kind)) paste0(" of type ", kind),
               genotype_hint(X), ".", arg = name)
  }
  # plink_data() has made the ids of PLINK markers distinct
  markers <- if (!inherits(X, "vorn_bed")) colnames(X)
  if (anyDuplicated(markers)) {
    dup <- markers[duplicated(markers)][1L]
    vorn_abort("`", name, "` must have distinct column (marker) names; \"",
               dup, "\" is repeated (", show_positions(markers == dup,
                                                     "column"),
               "). A marker twice in genome order would be smoothed with ",
               "itself: drop the repeat, or rename with make.unique().",
               arg = name)
  }
  if (d[2L] < 1L || d[1L] < 1L) {
    vorn_abort("`", name, "` must have at least one row and one column; ",
               "got ", d[1L], " x ", d[2L], ".", arg = name)
  }
  invisible(X)
}

# For genotypes written as letters ("AA", "AB", "BB" or "A/G"), in a
# character matrix or the character and factor columns of a data frame:
# how to code them as numbers, with a few of the values seen.
genotype_hint <- function(X) {
  seen <- if (is.character(X)) X[seq_len(min(length(X), 1000L))] else
    if (is.data.frame(X)) unlist(lapply(utils::head(X, 200L), function(v)
      if (is.character(v) || is.factor(v)) as.character(v)))
  seen <- unique(seen[!is.na(seen)])
  letters_only <- "^[A-Za-z]{1,2}$|^[A-Za-z][/|][A-Za-z]$"
  if (length(seen) == 0L || !all(grepl(letters_only, seen))) {
    return(if (is.data.frame(X)) "; as.matrix() turns a numeric one")
  }
  paste0("; genotypes written as letters (here ",
         paste0("\"", utils::head(seen, 3L), "\"", collapse = ", "),
         ") must be coded as numbers first, for example the count of one ",
         "allele (\"AA\" 0, \"AB\" 1, \"BB\" 2) with NA where missing")
}

# The type of the values a matrix-like object holds, one rule for every
# storage: a base matrix's type, "logical" or "pattern" for the logical
# and pattern sparse matrices of Matrix, a big.matrix's type; NA where it
# cannot tell. check_matrix_like() takes numbers ("double", "integer", a
# big.matrix's "char", "short" and "float"), bytes ("raw") and logicals
# (TRUE counts 1, as a stored entry of a pattern matrix does), and refuses
# text and complex numbers.
value_kind <- function(X) {
  if (is.atomic(X)) return(typeof(X))
  if (isS4(X) && inherits(X, "lMatrix")) return("logical")
  if (isS4(X) && inherits(X, "nMatrix")) return("pattern")
  if (inherits(X, "big.matrix") && requireNamespace("bigmemory",
                                                    quietly = TRUE)) {
    return(bigmemory::typeof(X))
  }
  NA_character_
}

# The number of threads of the data pass, NULL for the default.
check_threads <- function(threads) {
  threads <- threads %||% vorn_threads()
  check_count(threads, "threads", lower = 1)
  as.integer(threads)
}

# The data argument of vorn() and cv.vorn(): a numeric matrix-like object,
# or summaries that hold together.
check_X <- function(X) {
  if (inherits(X, "vorn_stats")) validate_vorn_stats(X) else
    check_matrix_like(X, "X")
}

# The response and weights of n samples of an X with p markers. `samples`
# are the names of the rows of X, or NULL: a named y and named weights are
# held to them, and without them named weights to the names of y. With `p`,
# y and weights may also be n x p matrices, one value per cell, NA where
# the cell is absent, and a y as long as X has columns shows a likely
# transposed X. Such matrices are held to `samples` by their row names and
# to `markers` (the column names of X, or NULL) by their column names.
check_response <- function(y, weights, n, samples = NULL, p = NULL,
                           markers = NULL) {
  if (is_cell_matrix(y, n, p)) {
    check_cells(y, "y", n, p)
    check_cell_names(y, "y", list(names = samples, from = "rownames(X)"),
                     markers)
  } else {
    if (!is.null(dim(y)) && NCOL(y) != 1L) {
      vorn_abort("`y` must be a numeric vector",
                 if (!is.null(p)) paste0(" or a matrix of the dimensions ",
                                         "of `X` (", n, " x ", p, ")"),
                 ", not ", describe(y), ".", arg = "y")
    }
    if (is_plain_numeric(y) && length(y) != n && identical(length(y), p)) {
      vorn_abort("`y` must have one value per row of `X` (", n, "), not ",
                 length(y), ", which is the number of columns: `X` looks ",
                 "transposed. It must have samples in rows and markers in ",
                 "columns; t(X) turns it.", arg = "y")
    }
    check_numeric(y, "y", len = n, unit = "row")
    check_same_names(y, "y", list(names = samples, from = "rownames(X)"))
  }
  if (!is.null(weights)) {
    if (is_cell_matrix(weights, n, p)) {
      check_cells(weights, "weights", n, p, lower = 0)
      check_cell_names(weights, "weights", sample_names(samples, y),
                       markers %||% if (is_cell_matrix(y, n, p)) colnames(y))
    } else {
      check_numeric(weights, "weights", len = n, lower = 0, unit = "row")
      check_same_names(weights, "weights", sample_names(samples, y))
    }
    # (max() passes over per-cell weights without a copy of them)
    if (!isTRUE(suppressWarnings(max(weights, na.rm = TRUE)) > 0)) {
      vorn_abort("`weights` must have at least one positive value: with ",
                 "all weights 0 there is nothing to fit.", arg = "weights")
    }
  }
  invisible()
}

# A matrix of one value per cell of an n x p X. With one marker an n x 1
# matrix is its cells too (NA where a sample is absent), which as a vector
# it would be alike; with more a one-column matrix is a vector.
is_cell_matrix <- function(v, n, p) {
  !is.null(p) && p >= 1L && is.matrix(v) && nrow(v) == n && ncol(v) == p
}

# The cells are matched to X by position, so row and column names must
# agree with those of X (`rows` as for check_same_names(), `markers` the
# column names of X or NULL) where both have them. The column of an n x 1
# matrix may be named for the response, as a one-column y usually is.
check_cell_names <- function(v, name, rows, markers) {
  check_same_names(v, name, rows)
  if (ncol(v) == 1L) return(invisible(v))
  cols <- stats::setNames(seq_len(ncol(v)), colnames(v))
  check_same_names(cols, name, list(names = markers, from = "colnames(X)"),
                   unit = "column")
}

# Cells of y or weights: numbers, NA where absent, none infinite (nor
# below `lower`).
check_cells <- function(v, name, n, p, lower = -Inf) {
  if (!(is.double(v) || is.integer(v)) || is.object(v)) {
    vorn_abort("`", name, "` must be numeric, not ", describe(v), ".",
               arg = name)
  }
  # min() and max() pass over the cells without copying them; the cells
  # at fault are looked for only when they show that there are some (all
  # missing: min() is Inf and max() -Inf)
  lo <- suppressWarnings(min(v, na.rm = TRUE))
  hi <- suppressWarnings(max(v, na.rm = TRUE))
  if ((lo == Inf && hi == -Inf) || (lo > -Inf && lo >= lower && hi < Inf)) {
    return(invisible(v))
  }
  bad <- !is.na(v) & (is.infinite(v) | v < lower)
  if (any(bad)) {
    k <- which(bad)[1L] - 1L
    vorn_abort("`", name, "` must hold finite values",
               if (lower > -Inf) paste0(" >= ", lower), " or NA (row ",
               k %% n + 1L, ", column ", k %/% n + 1L, ").", arg = name)
  }
  invisible(v)
}

# The names per-sample arguments are held to, and where they come from.
sample_names <- function(samples, y) {
  if (!is.null(samples)) return(list(names = samples, from = "rownames(X)"))
  list(names = row_names(y), from = "names(y)")
}

# Names of a vector, or row names of a matrix.
row_names <- function(x) if (is.null(dim(x))) names(x) else rownames(x)

# Arguments are matched by position, so when an argument and what it is
# matched against both carry names, the names must agree: names in another
# order point at rows or markers out of order. `ref` holds the expected
# `names` and where they come `from`; positions are named as `unit`s.
check_same_names <- function(x, name, ref, unit = "row") {
  have <- row_names(x)
  expected <- ref$names
  if (is.null(have) || is.null(expected) || identical(have, expected)) {
    return(invisible(x))
  }
  differ <- xor(is.na(have), is.na(expected)) |
    (!is.na(have) & !is.na(expected) & have != expected)
  k <- which(differ)[1L]
  vorn_abort("`", name, "` must be in the order of ", ref$from, ": the ",
             "names differ at ", unit, " ", k, " (\"", have[k], "\" in `",
             name, "`, \"", expected[k], "\" in ", ref$from, ").", arg = name)
}

# Fold labels as integer codes 1..K (levels kept), at least two folds.
check_fold <- function(fold, n, ref = NULL) {
  if (!(is_plain_numeric(fold) || is.factor(fold) || is.character(fold)) ||
      length(fold) != n) {
    vorn_abort("`fold` must be a vector of fold labels, one per row of ",
               "`X` (", n, "), not ", describe(fold), ".", arg = "fold")
  }
  check_same_names(fold, "fold", ref)
  if (anyNA(fold)) {
    vorn_abort("`fold` must not contain missing values (",
               show_positions(is.na(fold), "row"), ").", arg = "fold")
  }
  codes <- fold_codes(fold)
  if (length(attr(codes, "levels")) < 2L) {
    vorn_abort("`fold` must have at least 2 distinct folds; got ",
               length(attr(codes, "levels")), ".", arg = "fold")
  }
  codes
}

# Fold labels as integer codes 1..K, the labels kept as "levels".
fold_codes <- function(fold) {
  f <- factor(fold)
  structure(as.integer(f), levels = levels(f))
}

# A single string out of `choices`; the default vector of choices gives its
# first element.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    vorn_abort("`", name, "` must be one of ",
               paste0("\"", choices, "\"", collapse = ", "), ", not ",
               describe(x), ".", arg = name)
  }
  x
}

# `...` of the coef methods takes nothing: a misspelt argument name would
# otherwise vanish into it.
check_no_dots <- function(...) {
  if (...length() > 0L) {
    nm <- names(list(...))
    shown <- if (is.null(nm) || all(nm == "")) paste(...length(),
                                                     "unnamed") else
      paste0("`", nm[nm != ""], "`", collapse = ", ")
    vorn_abort("`...` must be empty; got ", shown, " argument",
               if (...length() > 1L) "s", ".", arg = "...")
  }
  invisible()
}

# The loss coefficients of every block as the routine forms them, term by
# term in its order: quad_j from w x^2 / 2 and lin_j from y w x, each term
# divided by n_j. Blocks whose terms or sums leave the range of doubles
# would come back as infinities, NaN or zeros that look like a fit, so they
# are refused here, naming the arguments that are too large or too small.
check_loss_terms <- function(y, x, weights, nobs) {
  nn <- rep(as.double(nobs), nobs)
  quad <- (((weights * x) * x) * 0.5) / nn
  lin <- ((y * weights) * x) / nn
  sq <- block_sums(quad, nobs)
  sl <- block_sums(abs(lin), nobs)
  # The weights are to blame where the data alone stay in range. `fine`
  # says of every observation whether its data alone are in range.
  refuse <- function(bad, data, fine, what, how) {
    who <- if (all(fine[rep(bad, nobs)])) "`weights`" else data
    vorn_abort(who, if (who == "`weights`") " are" else " is", " too ", how,
               ": the weighted ", what, " of ", show_positions(bad, "block"),
               if (how == "large") " overflow double precision" else
                 " underflow below the smallest normal double",
               "; rescale ", who, ".",
               arg = gsub("`", "", who), class = "vorn_error_numeric")
  }
  # half the largest double, so that rounding in the routine's running sums
  # cannot overflow either
  top <- .Machine$double.xmax / 2
  if (any(!(sq <= top))) {
    refuse(!(sq <= top), "`x`", abs(x * x) <= top, "squares w x^2", "large")
  }
  if (any(!(sl <= top))) {
    refuse(!(sl <= top), "`y`", abs(y * x) <= top, "products w x y",
           "large")
  }
  # a block with data whose curvature is zero or subnormal has lost its
  # precision to underflow
  tiny <- .Machine$double.xmin
  small_q <- block_sums(weights * (x != 0), nobs) > 0 & sq < tiny
  if (any(small_q)) {
    refuse(small_q, "`x`", x == 0 | x * x >= tiny, "squares w x^2", "small")
  }
  small_l <- sl > 0 & sl < tiny
  if (any(small_l)) {
    refuse(small_l, "`y`", y * x == 0 | abs(y * x) >= tiny,
           "products w x y", "small")
  }
  invisible()
}

# `...` of the plot methods goes to the graphics functions, which only
# warn about arguments they do not know; the arguments of VORN's other
# plot method are refused here with what to do instead. `why` is a named
# character vector: argument name -> the advice.
check_plot_dots <- function(dots, why) {
  nm <- names(dots) %||% character()
  hit <- intersect(nm[nm != ""], names(why))
  if (length(hit) > 0L) {
    vorn_abort("`", hit[1L], "` is not an argument of this plot method: ",
               why[[hit[1L]]], ".", arg = hit[1L])
  }
  invisible()
}

# Sums that no data could give: sums over no sample that are not zero,
# squares below what the first-order sums imply (by Cauchy-Schwarz,
# sx^2 <= sw sxx) and cross products above what the squares imply (the
# same about the means), allowing for rounding.
check_sums_consistent <- function(data) {
  empty <- data$n == 0 & (data$sw != 0 | data$sx != 0 | data$sy != 0 |
                            data$sxx != 0 | data$sxy != 0 | data$syy != 0)
  if (any(empty)) {
    vorn_abort("`data` has non-zero sums where `data$n` is 0 (",
               show_positions(empty, "row"), ").", arg = "data")
  }
  for (v in c("x", "y")) {
    first <- data[[paste0("s", v)]]
    square <- data[[paste0("s", v, v)]]
    short <- first * first > data$sw * square * (1 + 1e-8)
    if (any(short)) {
      vorn_abort("`data$s", v, v, "` must be at least `s", v, "`^2 / `sw` ",
                 "(", show_positions(short, "row"), ").", arg = "data")
    }
  }
  # About the weighted means, |sxy| <= sqrt(sxx syy). Centring loses up to
  # about 1e-8 of the raw squares to rounding, which the bound allows.
  safe <- ifelse(data$sw > 0, data$sw, 1)
  cxx <- pmax(data$sxx - data$sx * (data$sx / safe), 0)
  cyy <- pmax(data$syy - data$sy * (data$sy / safe), 0)
  cxy <- data$sxy - data$sx * (data$sy / safe)
  slack <- 1e-8 * sqrt(data$sxx) * sqrt(data$syy)
  bound <- sqrt(cxx + 1e-8 * data$sxx) * sqrt(cyy + 1e-8 * data$syy)
  over <- abs(cxy) > bound + slack
  if (any(over)) {
    vorn_abort("`data$sxy` must be within the bound the squares allow: ",
               "about the means, sxy^2 <= sxx syy (",
               show_positions(over, "row"), ").", arg = "data")
  }
  invisible(data)
}

# A marker or fold label column: atomic, one value per row, no NA.
check_label_column <- function(x, name) {
  if (!(is.atomic(x) && (is.character(x) || is_plain_numeric(x)) ||
        is.factor(x))) {
    vorn_abort("`data$", name, "` must be a character, factor or numeric ",
               "column, not ", describe(x), ".", arg = "data")
  }
  if (anyNA(x)) {
    vorn_abort("`data$", name, "` must not contain missing values (",
               show_positions(is.na(x), "row"), ").", arg = "data")
  }
  invisible(x)
}

is_name <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
}

# A table argument of vorn_stats_sql(): a name (quoted as an identifier)
# or a DBI::Id(). DBI::SQL() is refused: it is text the driver would send
# as it is, which no argument of the package ever is.
check_sql_table <- function(table, arg) {
  if (inherits(table, "SQL")) {
    vorn_abort("`", arg, "` must be a table name (a single non-empty ",
               "string) or a DBI::Id(), not DBI::SQL(): it is quoted as an ",
               "identifier, never sent as SQL. For a query, create a view ",
               "and name it.", arg = arg)
  }
  if (!(is_name(table) || inherits(table, "Id"))) {
    vorn_abort("`", arg, "` must be a table name (a single non-empty ",
               "string) or a DBI::Id(), not ", describe(table), ".", arg = arg)
  }
}

# The phenotype table, marker subset and dry.run of vorn_stats_sql():
# `markers` ids without NA, `region` a data frame of chromosome ranges
# (`chr`, and `start`, `end` where `pos` is given).
check_sql_subset <- function(phenotypes, markers, region, columns, dry.run) {
  if (!is.null(phenotypes)) check_sql_table(phenotypes, "phenotypes")
  if (!is.null(markers)) {
    if (!(is.character(markers) || is.numeric(markers)) ||
        length(markers) == 0L || anyNA(markers) || is.factor(markers)) {
      vorn_abort("`markers` must be a non-empty vector of marker ids ",
                 "(text or numbers) without NA, or NULL; not ",
                 describe(markers), ".", arg = "markers")
    }
  }
  if (!is.null(region)) {
    if (!is.data.frame(region) || nrow(region) == 0L ||
        !"chr" %in% names(region) ||
        !all(names(region) %in% c("chr", "start", "end"))) {
      vorn_abort("`region` must be a data frame with a column `chr` and ",
                 "optional columns `start` and `end`, one row per range, ",
                 "or NULL.", arg = "region")
    }
    if (!"chr" %in% names(columns)) {
      vorn_abort("`region` needs `chr`, the column of chromosomes.",
                 arg = "region")
    }
    if (anyNA(region$chr) || !(is.character(region$chr) ||
                               is.numeric(region$chr))) {
      vorn_abort("`region$chr` must hold chromosomes (text or numbers) ",
                 "without NA.", arg = "region")
    }
    for (b in intersect(c("start", "end"), names(region))) {
      v <- region[[b]]
      if (!is.numeric(v) || any(is.nan(v) | is.infinite(v))) {
        vorn_abort("`region$", b, "` must hold finite positions (NA for ",
                   "none).", arg = "region")
      }
      if (any(!is.na(v)) && !"pos" %in% names(columns)) {
        vorn_abort("`region$", b, "` needs `pos`, the column of positions.",
                   arg = "region")
      }
    }
    if (all(c("start", "end") %in% names(region)) &&
        any(region$start > region$end, na.rm = TRUE)) {
      vorn_abort("`region$start` must not exceed `region$end`.", arg = "region")
    }
  }
  check_flag(dry.run, "dry.run")
}

# The arguments of vorn_stats_sql() that need no query: an open DBI
# connection, a table name and distinct column names (`columns`, NULL
# weights allowed), folds and seed. Returns the column names as a named
# character vector.
check_sql_arguments <- function(con, table, columns, nfolds, seed,
                                check.duplicates) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    vorn_abort("`con` needs the DBI package, which is not installed.",
               arg = "con")
  }
  if (!inherits(con, "DBIConnection")) {
    vorn_abort("`con` must be a DBI connection, not ", describe(con), ".",
               arg = "con")
  }
  # drivers that do not implement dbIsValid() get the benefit of the doubt
  if (isFALSE(tryCatch(DBI::dbIsValid(con), error = function(e) NA))) {
    vorn_abort("`con` must be an open connection; this one is closed.",
               arg = "con")
  }
  check_sql_table(table, "table")
  optional <- c("weights", "chr", "pos")
  for (arg in names(columns)) {
    if (arg %in% optional && is.null(columns[[arg]])) next
    if (!is_name(columns[[arg]])) {
      vorn_abort("`", arg, "` must be a column name (a single non-empty ",
                 "string)", if (arg %in% optional) " or NULL", ", not ",
                 describe(columns[[arg]]), ".", arg = arg)
    }
  }
  columns <- unlist(columns)
  if (anyDuplicated(columns)) {
    dup <- names(columns)[duplicated(columns) | duplicated(columns,
                                                           fromLast = TRUE)]
    vorn_abort("`", paste(dup, collapse = "` and `"), "` must name ",
               "different columns.", arg = dup[1L])
  }
  if (!is.null(nfolds)) check_count(nfolds, "nfolds", lower = 2)
  check_count(seed, "seed", lower = -.Machine$integer.max)
  check_flag(check.duplicates, "check.duplicates")
  columns
}
