# PLINK data sets as X: one or several .bed files read as one data set,
# their .bim tidied (chromosome names, unmapped markers, missing and
# repeated ids), samples and markers selected (`keep`, `extract`) without
# rewriting any file, and per-sample arguments matched to the samples by
# their ids.

# A message of the package's own class, so that callers can muffle it.
vorn_inform <- function(...) {
  cond <- structure(class = c("vorn_message", "message", "condition"),
                    list(message = paste0(..., "\n"), call = NULL))
  message(cond)
}

# The .bed files X names: a vector of .bed paths, or of prefixes as
# PLINK's --bfile takes them (the .bed beside them existing); NULL when X
# names none.
plink_paths <- function(X) {
  if (!is.character(X) || is.object(X) || !is.null(dim(X)) ||
      length(X) == 0L || anyNA(X)) {
    return(NULL)
  }
  bed <- grepl("\\.bed$", X, ignore.case = TRUE)
  prefix <- !bed & file.exists(paste0(X, ".bed"))
  if (!all(bed | prefix)) return(NULL)
  ifelse(bed, X, paste0(X, ".bed"))
}

# PLINK's names of the chromosomes it numbers past the autosomes, by their
# codes and spellings: each marker's chromosome is given by its name.
chr_synonyms <- c("23" = "X", "24" = "Y", "25" = "XY", "26" = "MT",
                  "M" = "MT", "X" = "X", "Y" = "Y", "XY" = "XY", "MT" = "MT")

# Chromosome labels as PLINK reads them: a leading "chr" dropped, X, Y,
# XY and MT whether written so (any case) or as 23, 24, 25, 26 (M for MT),
# leading zeros of numbers dropped. Each distinct label is looked at once;
# `labels`, where given, are those of chr.
normalise_chr <- function(chr, labels = NULL) {
  # the distinct labels as the reader saw them (some perhaps twice) spare
  # a pass over chr where none changes
  if (!is.null(labels) && identical(normalise_labels(labels), labels)) {
    return(chr)
  }
  labels <- unique(chr)
  named <- normalise_labels(labels)
  if (identical(named, labels)) return(chr)
  named[match(chr, labels)]
}

normalise_labels <- function(chr) {
  out <- sub("^chr", "", chr, ignore.case = TRUE)
  up <- toupper(out)
  known <- up %in% names(chr_synonyms)
  out[known] <- chr_synonyms[up[known]]
  num <- !known & grepl("^[0-9]+$", out)
  out[num] <- as.character(as.integer(out[num]))
  known2 <- num & out %in% names(chr_synonyms)
  out[known2] <- chr_synonyms[out[known2]]
  out
}

# The data set of one or several .bed files (`paths`, with their .bim and
# .fam beside them) as one samples x markers source: the markers of the
# files one after another, the samples those of the first .fam, which
# every other .fam must repeat. The .bim is tidied by the rules documented
# under "PLINK files" in ?vorn_stats; each step that changes anything says
# so. Errors name the argument `arg`.
plink_data <- function(paths, arg = "X") {
  parts <- lapply(unname(paths), plink_input, arg = arg)
  first <- parts[[1L]]
  for (k in seq_along(parts)[-1L]) {
    q <- parts[[k]]
    if (q$n != first$n || !identical(q$samples, first$samples) ||
        !identical(q$fid, first$fid)) {
      bad <- if (q$n == first$n) which(q$samples != first$samples |
                                       q$fid != first$fid)[1L]
      vorn_abort("`", arg, "`: the .fam of ", q$bed, " must list the ",
                 "samples of ", first$bed, " in the same order (", first$n,
                 " samples); ", if (is.null(bad)) paste0("it lists ", q$n) else
                   paste0("line ", bad, " differs"), ".", arg = arg,
                 class = "vorn_error_file")
    }
  }
  cat_field <- function(f) {
    if (length(parts) == 1L) return(first[[f]])
    unlist(lapply(parts, `[[`, f), use.names = FALSE)
  }
  part <- rep(seq_along(parts), vapply(parts, `[[`, numeric(1), "p"))
  local <- if (length(parts) == 1L) seq_len(first$p) else
    unlist(lapply(parts, function(q) seq_len(q$p)))
  # one file whose reader found nothing to do spares the rules their
  # passes over the columns (and leaves its ids to be made in the pass)
  facts <- if (length(parts) == 1L) first$facts
  bim <- list(markers = cat_field("markers"),
              chr = normalise_chr(cat_field("chr"), facts$chr_labels),
              pos = cat_field("pos"), a1 = cat_field("a1"),
              a2 = cat_field("a2"))
  files <- vapply(parts, function(q) sub("\\.bed$", ".bim", q$bed),
                  character(1))

  mapped <- !is.null(facts) && facts$nonpositive == 0 &&
    !("0" %in% normalise_labels(facts$chr_labels))
  unmapped <- if (mapped) FALSE else bim$chr == "0" | bim$pos <= 0
  if (all(unmapped)) {
    vorn_abort("`", arg, "`: every marker of ", paste(files, collapse = ", "),
               " is unmapped (chromosome 0 or position 0): none can be ",
               "placed beside its neighbours.", arg = arg,
               class = "vorn_error_data")
  }
  if (any(unmapped)) {
    vorn_inform(sum(unmapped), " unmapped marker",
                if (sum(unmapped) > 1L) "s" else "", " (chromosome 0 or ",
                "position 0 in the .bim) left out: ",
                marker_line(bim$markers[unmapped]), ".")
  }
  if (any(unmapped)) {
    keep <- !unmapped
    bim <- lapply(bim, `[`, keep)
    part <- part[keep]
    local <- local[keep]
  }

  if (!mapped || facts$repeats || facts$dot) {
    bim$markers <- unique_marker_ids(bim)
  }
  check_bim_order(bim, files, part, if (mapped) facts$down)
  structure(list(bed = first$bed, n = first$n, p = length(part),
                 samples = first$samples, fid = first$fid,
                 markers = bim$markers, chr = bim$chr, pos = bim$pos,
                 a1 = bim$a1, a2 = bim$a2,
                 files = vapply(parts, `[[`, character(1), "bed"),
                 size = vapply(parts, `[[`, numeric(1), "size",
                               USE.NAMES = FALSE),
                 mtime = do.call(c, unname(lapply(parts, `[[`, "mtime"))),
                 file_p = vapply(parts, `[[`, numeric(1), "p"),
                 file_n = first$n, part = part, local = local, rows = NULL),
            class = "vorn_bed")
}

# Marker ids "." (none) and ids used more than once are replaced by
# chromosome:position:a1:a2 (with _2, _3, ... should that repeat too).
unique_marker_ids <- function(bim) {
  ids <- bim$markers
  if (!anyDuplicated(ids) && !any(ids == ".")) return(ids)
  bad <- ids == "." | duplicated(ids) | duplicated(ids, fromLast = TRUE)
  made <- paste(bim$chr, format(bim$pos, scientific = FALSE, trim = TRUE),
                bim$a1, bim$a2, sep = ":")
  ids[bad] <- made[bad]
  if (anyDuplicated(ids)) ids <- make.unique(ids, sep = "_")
  vorn_inform(sum(bad), " marker", if (sum(bad) > 1L) "s" else "", " with ",
              "the id \".\" or an id used more than once renamed ",
              "chromosome:position:a1:a2: ", marker_line(ids[bad]), ".")
  ids
}

# Positions must not decrease within a chromosome; equal positions (split
# multi-allelic sites, indels) keep the file's order. Marker j is of
# files[part[j]]; `down`, where known, lists the markers j whose next
# position is smaller.
check_bim_order <- function(bim, files, part, down = NULL) {
  p <- length(bim$pos)
  if (p < 2L) return(invisible())
  pos <- bim$pos
  down <- down %||% which(pos[-1L] < pos[-p])
  chr <- bim$chr
  back <- down[chr[down] == chr[down + 1L]]
  if (length(back) > 0L) {
    j <- back[1L] + 1L
    vorn_abort("`X`: the positions of ", files[part[j]], " must not ",
               "decrease within a chromosome; marker ", bim$markers[j],
               " (chromosome ", bim$chr[j], ", position ",
               format(bim$pos[j]), ") follows ",
               bim$markers[j - 1L], " (position ", format(bim$pos[j - 1L]),
               ")", if (length(back) > 1L) paste0(", and ",
                                                length(back) - 1L,
                                                " more such pairs"), ".",
               arg = "X", class = "vorn_error_file")
  }
  invisible()
}

# The samples of X as ids: the .fam's individual and family ids, or the
# row names of a matrix (no family ids); NULL where X names none.
sample_ids <- function(X) {
  if (inherits(X, c("vorn_bed", "vorn_pgen"))) {
    rows <- X$rows %||% seq_len(X$file_n)
    return(list(iid = X$samples, fid = X$fid[rows],
                from = if (inherits(X, "vorn_bed")) "the .fam" else
                  "the .psam"))
  }
  ids <- rownames(X)
  if (is.null(ids)) return(NULL)
  list(iid = ids, fid = NULL, from = "rownames(X)")
}

# The column of a table holding family (`what` "FID") or individual
# ("IID") ids: by name (any case, "#FID" too), else column 1 or 2 of a
# table whose columns are unnamed (V1, V2, ...).
id_column <- function(tab, what) {
  nm <- toupper(sub("^#", "", names(tab)))
  at <- match(what, nm)
  if (is.na(at) && ncol(tab) >= 2L &&
      identical(names(tab)[1:2], c("V1", "V2"))) {
    at <- if (what == "FID") 1L else 2L
  }
  if (is.na(at) || at > ncol(tab)) NULL else at
}

#' Match per-sample values to the samples of a data set by id
#'
#' The rule [vorn_stats()], [vorn()] and [cv.vorn()] match a named `y` or
#' `weights` (or a table of them) to the samples by: by the individual id
#' (IID) of the `.fam` when those are distinct, else by family and
#' individual id together (`FID` and `IID` columns of a table, or names
#' `"FID_IID"` of a vector); by `rownames(X)` for a matrix.
#'
#' @param values A named vector, or a data frame whose `FID` and `IID`
#'   columns (or, unnamed, its first two: the layout of PLINK's phenotype
#'   and covariate files read with `read.table()`) or row names give the
#'   ids, its other columns the values.
#' @param X The data: a matrix with row names, or the path of a `.bed`
#'   file (or several, or a prefix) as [vorn_stats()] takes it.
#' @param arg The argument name used in messages.
#' @return A list with `values` (the values, or the table's value columns,
#'   in the samples' order, `NA` for samples without one), `found` (a
#'   logical per sample), `rule` (a sentence saying which ids were
#'   matched) and `unused` (the number of values that matched no sample).
#' @examples
#' X <- matrix(0:2, 4, 3, dimnames = list(c("a", "b", "c", "d"), NULL))
#' match_samples(c(d = 1.5, b = 2, z = 0), X)$values
#' @export
match_samples <- function(values, X, arg = "values") {
  if (is.character(X)) X <- resolve_x(X)
  ids <- sample_ids(X)
  if (is.null(ids)) {
    vorn_abort("`", arg, "` carries sample ids, but `X` names no samples ",
               "(it has no row names).", arg = arg)
  }
  match_to_ids(values, ids, arg)
}

# match_samples() on ids from sample_ids().
match_to_ids <- function(values, ids, arg) {
  table <- is.data.frame(values)
  if (table) {
    iid_col <- id_column(values, "IID")
    fid_col <- id_column(values, "FID")
    if (is.null(iid_col)) {
      if (is.null(rownames(values)) ||
          identical(rownames(values), as.character(seq_len(nrow(values))))) {
        vorn_abort("`", arg, "` must name the samples: a table with ",
                   "columns FID and IID (or unnamed, the first two), or ",
                   "row names.", arg = arg)
      }
      key_iid <- rownames(values)
      key_fid <- NULL
      rest <- values
    } else {
      key_iid <- as.character(values[[iid_col]])
      key_fid <- if (!is.null(fid_col)) as.character(values[[fid_col]])
      rest <- values[setdiff(seq_along(values), c(iid_col, fid_col))]
    }
  } else {
    key_iid <- row_names(values)
    key_fid <- NULL
    rest <- values
  }
  repeated <- anyDuplicated(ids$iid) > 0L
  if (repeated && is.null(ids$fid)) {
    vorn_abort("`", arg, "` is matched by ", ids$from, ", which repeats ",
               "\"", ids$iid[anyDuplicated(ids$iid)], "\": the names of the ",
               "samples must be distinct.", arg = arg)
  }
  if (repeated) {
    sample_key <- paste(ids$fid, ids$iid, sep = "_")
    key <- if (!is.null(key_fid)) paste(key_fid, key_iid, sep = "_") else
      key_iid
    rule <- paste0("by family and individual id (", ids$from, " repeats ",
                   "individual ids)")
  } else {
    sample_key <- ids$iid
    key <- key_iid
    rule <- paste0("by individual id (", ids$from, ")")
  }
  if (anyNA(key) || anyDuplicated(key)) {
    dup <- key[duplicated(key) | is.na(key)][1L]
    vorn_abort("`", arg, "` must name each sample once; \"", dup, "\" ",
               if (is.na(dup)) "(a missing name) " else "", "is ",
               if (is.na(dup)) "there" else "repeated", ".", arg = arg)
  }
  at <- match(sample_key, key)
  found <- !is.na(at)
  if (!any(found)) {
    vorn_abort("`", arg, "` names none of the ", length(sample_key),
               " samples of `X` (matched ", rule, "; for example \"",
               sample_key[1L], "\" and \"", key[1L], "\").", arg = arg)
  }
  out <- if (table) rest[at, , drop = FALSE] else unname(rest)[at]
  if (table) rownames(out) <- NULL
  list(values = out, found = found, rule = rule,
       unused = length(key) - sum(found))
}

# y and weights of vorn_stats() and cv.vorn() for the samples of X, in
# their order: a named y (or one in a table FID IID trait) and named
# weights matched by id, samples without a value or with NA left out of
# every marker. Returns y and weights one per sample of X (NaN where left
# out) and `kept`; NULL where neither is named or X names no samples
# (the arguments are then checked as they are, by position).
sample_response <- function(X, y, weights, quiet = FALSE) {
  named <- function(v) {
    is.data.frame(v) || (is.null(dim(v)) && !is.null(names(v)) &&
                           !is.list(v)) ||
      (is.matrix(v) && ncol(v) == 1L && !is.null(rownames(v)))
  }
  # per-cell values are held to the rows and columns of X by their names
  if ((is.matrix(y) && ncol(y) > 1L) ||
      (is.matrix(weights) && ncol(weights) > 1L)) {
    return(NULL)
  }
  ids <- sample_ids(X)
  y_named <- named(y)
  w_named <- !is.null(weights) && named(weights)
  if (is.null(ids) || (!y_named && !w_named)) return(NULL)
  n <- length(ids$iid)
  take <- function(v, arg) {
    if (!named(v)) {
      check_numeric(v, arg, len = n, lower = if (arg == "weights") 0 else
                      -Inf, unit = "row")
      return(list(values = v, found = rep(TRUE, n)))
    }
    if (is.matrix(v)) v <- stats::setNames(v[, 1L], rownames(v))
    m <- match_to_ids(v, ids, arg)
    if (is.data.frame(m$values)) {
      if (ncol(m$values) != 1L) {
        vorn_abort("`", arg, "` must hold one column of values beside its ",
                   "ids; it has ", ncol(m$values), " (",
                   paste(names(m$values), collapse = ", "), ").", arg = arg)
      }
      m$values <- m$values[[1L]]
    }
    m
  }
  my <- take(y, "y")
  mw <- if (!is.null(weights)) take(weights, "weights")
  yv <- my$values
  check_numeric(yv[!is.na(yv)], "y")
  wv <- mw$values
  if (!is.null(wv)) {
    check_numeric(wv[!is.na(wv)], "weights", lower = 0)
  }
  kept <- my$found & !is.na(yv)
  if (!is.null(wv)) kept <- kept & mw$found & !is.na(wv)
  if (!any(kept)) {
    vorn_abort("`y` leaves no sample of `X`: every sample lacks a value ",
               "(or has NA).", arg = "y")
  }
  if (!is.null(wv) && !any(wv[kept] > 0)) {
    vorn_abort("`weights` must have at least one positive value among the ",
               "samples used: with all weights 0 there is nothing to fit.",
               arg = "weights")
  }
  changed <- !all(kept) || (y_named && !identical(names(y), ids$iid))
  if (changed && !quiet) {
    rule <- (if (y_named) my$rule) %||% mw$rule
    vorn_inform("Samples matched to `", if (y_named) "y" else "weights",
                "` ", rule, ": ", sum(kept), " of ", n, " used",
                if (!all(kept)) paste0(", ", sum(!kept), " left out of ",
                                       "every marker (no value or NA)"),
                if (isTRUE(my$unused > 0)) paste0("; ", my$unused, " values ",
                                                  "matched no sample"), ".")
  }
  yv <- as.double(yv)
  yv[!kept] <- NaN
  if (!is.null(wv)) {
    wv <- as.double(wv)
    wv[!kept] <- NaN
  }
  list(y = yv, weights = wv, kept = kept)
}

# `keep` (samples) and `extract` (markers) applied to X: a PLINK data set
# keeps its files and records which samples and markers to read; any
# other matrix is subset. `keep` holds sample ids (individual ids, or a
# table with FID and IID columns as PLINK's --keep reads); `extract`
# marker ids, or a list with `chr` and optionally `from` and `to`
# (positions, inclusive).
select_data <- function(X, keep = NULL, extract = NULL) {
  if (is.null(keep) && is.null(extract)) return(X)
  if (inherits(X, "vorn_stats")) {
    vorn_abort("`keep` and `extract` must not be given when `X` is a ",
               "\"vorn_stats\" object: its samples are summed already.",
               arg = "keep")
  }
  rows <- cols <- NULL
  if (!is.null(keep)) {
    ids <- sample_ids(X)
    if (is.null(ids)) {
      vorn_abort("`keep` names samples, but `X` names none (it has no row ",
                 "names).", arg = "keep")
    }
    if (is.data.frame(keep)) {
      keep$.keep <- TRUE
    } else {
      if (!is.character(keep) || anyNA(keep) || length(keep) == 0L) {
        vorn_abort("`keep` must be sample ids (a character vector) or a ",
                   "table with FID and IID columns, not ", describe(keep),
                   ".", arg = "keep")
      }
      keep <- stats::setNames(rep(TRUE, length(keep)), unique(keep))
    }
    found <- match_to_ids(keep, ids, "keep")$found
    rows <- which(found)
  }
  if (!is.null(extract)) {
    markers <- colnames(X)
    if (is.list(extract)) {
      chr <- if (inherits(X, c("vorn_bed", "vorn_pgen"))) X$chr
      pos <- if (inherits(X, c("vorn_bed", "vorn_pgen"))) X$pos
      if (is.null(chr) || is.null(extract$chr)) {
        vorn_abort("`extract` as a range must be a list with `chr` (and ",
                   "optionally `from`, `to`), for PLINK data whose .bim ",
                   "gives the positions.", arg = "extract")
      }
      from <- extract$from %||% 0
      to <- extract$to %||% max(pos)
      check_numeric(from, "extract$from", len = 1L)
      check_numeric(to, "extract$to", len = 1L)
      want <- normalise_chr(as.character(extract$chr))
      cols <- which(chr %in% want & pos >= from & pos <= to)
      what <- "the range"
    } else {
      if (!is.character(extract) || anyNA(extract) ||
          length(extract) == 0L) {
        vorn_abort("`extract` must be marker ids (a character vector) or ",
                   "a list(chr =, from =, to =), not ", describe(extract),
                   ".", arg = "extract")
      }
      if (is.null(markers)) {
        vorn_abort("`extract` names markers, but `X` names none (it has no ",
                   "column names).", arg = "extract")
      }
      cols <- which(markers %in% extract)
      what <- "the ids"
    }
    if (length(cols) == 0L) {
      vorn_abort("`extract`: no marker of `X` is in ", what, " given.",
                 arg = "extract")
    }
  }
  if (inherits(X, c("vorn_bed", "vorn_pgen"))) {
    return(subset_bed(X, rows, cols))
  }
  X[rows %||% seq_len(nrow(X)), cols %||% seq_len(ncol(X)), drop = FALSE]
}

# A PLINK data set restricted to some of its samples (`rows`, of the file)
# and markers (`cols`, of its markers); NULL keeps all.
subset_bed <- function(X, rows = NULL, cols = NULL) {
  if (!is.null(rows)) {
    base <- X$rows %||% seq_len(X$file_n)
    X$rows <- base[rows]
    X$samples <- X$samples[rows]
    X$n <- length(rows)
  }
  if (!is.null(cols)) {
    for (f in c("markers", "chr", "pos", "a1", "a2", "part", "local")) {
      X[[f]] <- X[[f]][cols]
    }
    X$p <- length(cols)
  }
  X
}

# Per-sample values (weights, responses, folds) of the kept samples of a
# PLINK data set spread over all samples of its files, `fill` for the
# others; per-cell matrices by their rows.
spread_rows <- function(v, X, fill) {
  if (is.null(v) || is.null(X$rows)) return(v)
  if (is.matrix(v)) {
    out <- matrix(fill, X$file_n, ncol(v))
    out[X$rows, ] <- v
    return(out)
  }
  out <- rep(fill, X$file_n)
  out[X$rows] <- v
  out
}

# The engine's description of the samples for a PLINK data set that keeps
# some of its samples: the others weigh NaN, which leaves them out.
bed_samples <- function(smp, X) {
  if (is.null(X$rows)) return(smp)
  smp$w <- spread_rows(smp$w %||% rep(1, X$n), X, NaN)
  smp$y <- spread_rows(smp$y, X, NaN)
  if (!is.null(smp$fold)) smp$fold <- spread_rows(smp$fold, X, 0L)
  smp
}

# The sums of markers j (consecutive among the data set's markers) of a
# PLINK data set into rows j of `into`, as chunk_sums() does for one file:
# the markers are read file by file in runs of consecutive columns. The
# correlation of a pair that is not consecutive in one file (across files,
# or around markers left out) is taken here from the two columns and
# returned, list(at, cor), for the caller to write into cor[at] once the
# engine has filled the arrays.
bed_chunk_sums <- function(X, j, samples, cor, threads, into) {
  first <- j[1L]
  m <- length(j)
  prev <- if (first > 1L) c(X$part[first - 1L], X$local[first - 1L])
  # the runs: file, its first and last marker, the first one's place in
  # the data set, and whether it follows on from the marker before it
  ends_of <- c(X$part[j[c(1L, m)]], X$local[j[c(1L, m)]])
  if (ends_of[1L] == ends_of[2L] && ends_of[4L] - ends_of[3L] == m - 1) {
    # one run of one file, as its ends show (the markers of a file keep
    # their order, each once): the common case, without a pass over j
    file <- ends_of[1L]
    lo <- ends_of[3L]
    hi <- ends_of[4L]
    at <- first
  } else {
    part <- X$part[j]
    local <- X$local[j]
    starts <- which(c(TRUE, part[-1L] != part[-m] | diff(local) != 1))
    ends <- c(starts[-1L] - 1L, m)
    file <- part[starts]
    lo <- local[starts]
    hi <- local[ends]
    at <- j[starts]
  }
  adjacent <- c(!is.null(prev) && prev[1L] == file[1L] &&
                  prev[2L] + 1 == lo[1L], rep(FALSE, length(file) - 1L))
  joins <- list(at = integer(), cor = numeric())
  for (r in seq_along(file)) {
    f <- file[r]
    # ids not yet made into strings are made while the engine sums
    src <- list(kind = "bed", path = X$files[f], offset = 3,
                nrow = X$file_n, ncol = X$file_p[f], ids = X$markers)
    cor_first <- 0
    if (cor) {
      cor_first <- if (adjacent[r]) lo[r] else lo[r] + 1
      if (cor_first > hi[r]) cor_first <- 0
    }
    res <- ffi_engine_chunk(src, samples, lo[r], hi[r],
                 cor_first, as.integer(threads), into, at[r] - lo[r])
    if (!is.null(res$error)) engine_failure(res, 0L)
    if (cor && at[r] > 1L && !adjacent[r]) {
      joins$at <- c(joins$at, at[r] - 1L)
      joins$cor <- c(joins$cor, pair_cor_r(X, at[r] - 1L, at[r], samples))
    }
  }
  joins
}

# |weighted correlation| of markers k and l of a PLINK data set over the
# samples both have, 0 where it is undefined, as the engine forms it.
pair_cor_r <- function(X, k, l, samples) {
  G <- bed_file_columns(X, c(k, l))
  w <- samples$w %||% rep(1, nrow(G))
  out <- !is.finite(w) | !is.finite(samples$y)
  L <- G[, 1L]
  R <- G[, 2L]
  L[out] <- NA
  R[out] <- NA
  centre <- function(x) {
    ok <- !is.na(x)
    x - sum(w[ok] * x[ok]) / max(sum(w[ok]), 1e-300)
  }
  L <- centre(L)
  R <- centre(R)
  ok <- !is.na(L) & !is.na(R)
  wi <- w[ok]
  sw <- sum(wi)
  if (!(sw > 0)) return(0)
  sl <- sum(wi * L[ok])
  sr <- sum(wi * R[ok])
  sll <- sum(wi * L[ok]^2) - sl * sl / sw
  srr <- sum(wi * R[ok]^2) - sr * sr / sw
  slr <- sum(wi * L[ok] * R[ok]) - sl * sr / sw
  r <- abs(slr) / sqrt(sll * srr)
  if (!is.finite(r) || !(sll > 0) || !(srr > 0)) return(0)
  min(r, 1)
}

# Columns j of a PLINK data set, every sample of its files (kept or not),
# as a double matrix: each run of one file read by read_bed_columns().
bed_file_columns <- function(X, j) {
  out <- matrix(NA_real_, X$file_n, length(j))
  for (f in unique(X$part[j])) {
    at <- which(X$part[j] == f)
    one <- list(bed = X$files[f], n = X$file_n)
    out[, at] <- read_bed_columns(one, X$local[j][at])
  }
  out
}

# Columns j of a PLINK data set for its kept samples, as counts of the
# fit's a1 where match_alleles() found the alleles swapped (`flip`).
bed_columns <- function(X, j) {
  G <- bed_file_columns(X, j)
  if (!is.null(X$rows)) G <- G[X$rows, , drop = FALSE]
  if (!is.null(X$flip) && any(X$flip[j])) {
    f <- which(X$flip[j])
    G[, f] <- 2 - G[, f]
  }
  G
}

# New samples from a PLINK data set (`src` from new_samples()) held to the
# alleles of the fit `object`, marker by marker (matched by id): where a1
# and a2 are swapped (PLINK 1.9 picks a1 per data set) the genotypes are
# read as 2 - x; other alleles are refused by the markers' names. Markers
# whose alleles are A/T or C/G cannot tell a strand flip from a swap: they
# are read by the rule above and named in a message.
match_alleles <- function(src, object) {
  X <- src$X
  if (!inherits(X, c("vorn_bed", "vorn_pgen")) || is.null(object$a1) ||
      is.null(X$a1)) {
    return(src)
  }
  cols <- src$columns
  a1 <- toupper(X$a1[cols])
  a2 <- toupper(X$a2[cols])
  f1 <- toupper(object$a1)
  f2 <- toupper(object$a2)
  same <- a1 == f1 & a2 == f2
  swapped <- !same & a1 == f2 & a2 == f1
  bad <- !same & !swapped
  if (any(bad)) {
    shown <- paste0(object$markers[bad], " (", f1[bad], "/", f2[bad],
                    " in the fit, ", a1[bad], "/", a2[bad], " in `newx`)")
    vorn_abort("`newx` has other alleles than the fit at ", sum(bad),
               " marker", if (sum(bad) > 1L) "s" else "", ": ",
               marker_line(shown, 4L), ".", arg = "newx")
  }
  pair <- paste0(pmin(f1, f2), pmax(f1, f2))
  ambiguous <- pair %in% c("AT", "CG")
  if (any(ambiguous)) {
    vorn_inform(sum(ambiguous), " strand-ambiguous marker",
                if (sum(ambiguous) > 1L) "s" else "", " (A/T or C/G), ",
                "matched by their alleles as written: ",
                marker_line(object$markers[ambiguous]), ".")
  }
  if (any(swapped)) {
    vorn_inform(sum(swapped), " marker", if (sum(swapped) > 1L) "s" else "",
                " with a1 and a2 swapped in `newx` read as copies of the ",
                "fit's a1 (2 - x): ", marker_line(object$markers[swapped]),
                ".")
    flip <- logical(X$p)
    flip[cols[swapped]] <- TRUE
    src$X$flip <- flip
  }
  src
}

# y and weights as the data pass takes them, one per sample of X (see
# sample_response()), or checked as given where nothing is matched by id.
response_of <- function(X, y, weights, quiet = FALSE) {
  matched <- sample_response(X, y, weights, quiet)
  if (!is.null(matched)) return(matched)
  check_response(y, weights, nrow(X), rownames(X), p = ncol(X),
                 markers = colnames(X))
  list(y = y, weights = weights, kept = NULL)
}

# y and weights as a fit keeps them for fitted() and residuals(): one per
# sample of X in its order, NaN for samples left out. A missing `y` (X of
# sums) is never touched.
training_response <- function(X, y, weights) {
  if (inherits(X, "vorn_stats")) return(list(y = NULL, weights = weights))
  m <- sample_response(X, y, weights, quiet = TRUE)
  if (is.null(m)) list(y = y, weights = weights) else
    list(y = m$y, weights = m$weights)
}

# Folds of n samples drawn at random (with `seed`), evenly over the
# samples `kept` (NULL: all); the others, which take no part, in fold 1.
draw_folds <- function(nfolds, n, kept, seed) {
  if (is.null(kept) || all(kept)) {
    return(fold_codes(with_seed(seed, sample(rep_len(seq_len(nfolds), n)))))
  }
  f <- rep(1L, n)
  f[kept] <- with_seed(seed, sample(rep_len(seq_len(nfolds), sum(kept))))
  fold_codes(f)
}

# TRUE for a single string naming a .bed file.
is_bed_path <- function(X) {
  is.character(X) && length(X) == 1L && !is.na(X) &&
    grepl("\\.bed$", X, ignore.case = TRUE)
}

# X given as the path of a PLINK .bed file (SNP-major, with its .bim and
# .fam beside it): the samples (.fam), the markers with their chromosomes
# and positions (.bim), the .bed checked against both. An object with the
# dimensions and names of the samples x markers matrix it holds. Errors
# name the argument `arg` that gave the path.
plink_input <- function(path, arg = "X") {
  path <- unname(path)
  stem <- sub("\\.bed$", "", path, ignore.case = TRUE)
  files <- c(bed = path, bim = paste0(stem, ".bim"),
             fam = paste0(stem, ".fam"))
  for (kind in names(files)) {
    f <- files[[kind]]
    if (!file.exists(f) || dir.exists(f)) {
      vorn_abort("`", arg, "` names a .bed file, but ", f, " does not exist.",
                 arg = arg, class = "vorn_error_file")
    }
    # A pipe or device would block the first read until a writer comes (or
    # never end); stat() reports no size for them, nor for an empty file,
    # which holds no PLINK data either.
    if (!isTRUE(file.info(f, extra_cols = FALSE)$size > 0)) {
      vorn_abort("`", arg, "`: ", f, " is not a PLINK .", kind, " file: ",
                 "it is empty or not a regular file (a pipe or a device), ",
                 "and PLINK files are read from regular files only.", arg = arg,
                 class = "vorn_error_file")
    }
  }
  bim <- read_plink_table(files[["bim"]], c(1L, 2L, 4L, 5L, 6L), arg,
                          numeric = 4L, lazy = 2L)
  fam <- read_plink_table(files[["fam"]], c(2L, 1L), arg)
  pos <- suppressWarnings(as.numeric(bim[[3L]]))
  if (anyNA(pos)) {
    vorn_abort("`", arg, "`: the positions (column 4) of ", files[["bim"]],
               " must be numbers (", show_positions(is.na(pos), "line"),
               ").", arg = arg, class = "vorn_error_file")
  }
  bed <- normalizePath(files[["bed"]])
  n <- length(fam[[1L]])
  p <- length(bim[[1L]])
  problem <- ffi_engine_check_bed(bed, n, p)
  if (!is.null(problem)) {
    vorn_abort("`", arg, "` cannot be read as PLINK data with ", n,
               " samples (", files[["fam"]], ") and ", p,
               " markers (", files[["bim"]], "): ", problem, ".", arg = arg,
               class = "vorn_error_file")
  }
  info <- file.info(bed, extra_cols = FALSE)
  structure(list(bed = bed, n = n, p = p,
                 samples = fam[[1L]], markers = bim[[2L]],
                 chr = bim[[1L]], pos = pos, fid = fam[[2L]],
                 a1 = bim[[4L]], a2 = bim[[5L]], size = info$size,
                 mtime = info$mtime, facts = bim_facts(bim)),
            class = "vorn_bed")
}

# The threads of the .bim and .fam reader: the option "VORN.threads", else
# default_threads(), found once (detectCores() starts a shell on Linux,
# which takes milliseconds).
reader_threads <- function() {
  t <- getOption("VORN.threads")
  if (is.null(t)) {
    t <- plink_cache$threads
    if (is.null(t)) t <- plink_cache$threads <- default_threads()
  }
  as.integer(t)
}
plink_cache <- new.env(parent = emptyenv())

# What the reader found of a .bim's columns (read_plink_table()): the
# chromosome labels seen, whether ids repeat or are ".", where positions
# go down and how many are not positive; NULL where it is not known.
bim_facts <- function(bim) {
  f <- attr(bim, "facts")
  if (is.null(f)) return(NULL)
  list(chr_labels = unique(f$levels[[1L]]), repeats = f$repeats[[2L]],
       dot = f$dot[[2L]], down = f$down[[3L]],
       nonpositive = f$nonpositive[[3L]])
}

# Columns `keep` of a whitespace-separated PLINK text file of six columns:
# a list of one vector per kept column, text, or numbers for the columns
# in `numeric` (NA where a field is not one), read by the data engine on
# up to vorn_threads() threads. Text of the columns in `lazy` is made into
# R's strings when first read, or while a pass over the markers runs.
# Attribute "facts" (see engine_read_table() in the engine) spares the
# .bim rules their passes over the columns where nothing needs doing.
# A file it refuses is read again by read_plink_table_scan(), whose
# message names the line. Errors name the argument `arg`.
read_plink_table <- function(path, keep, arg = "X", numeric = integer(),
                             lazy = integer()) {
  tab <- ffi_engine_read_table(path, 6L, as.integer(keep),
                               keep %in% numeric, keep %in% lazy,
                               reader_threads())
  if (!is.null(names(tab)) && identical(names(tab)[1L], "error")) {
    read_plink_table_scan(path, keep, arg)
    vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
               "of six columns (", tab$error, ").", arg = arg,
               class = "vorn_error_file")
  }
  if (length(tab[[1L]]) == 0L) {
    vorn_abort("`", arg, "`: ", path, " has no lines.", arg = arg,
               class = "vorn_error_file")
  }
  tab
}

# read_plink_table() by scan(), for its messages: columns `keep` as text.
# A line with fewer fields is found here,
# by its empty sixth field, not by scan(), which leaks its line buffer when
# it stops at such a line; the fields past the sixth of a longer line make
# a short line of their own. Errors name the argument `arg`.
read_plink_table_scan <- function(path, keep, arg = "X") {
  what <- rep(list(NULL), 6L)
  what[c(keep, 6L)] <- list(character())
  tab <- tryCatch(
    scan(path, what = what, quiet = TRUE, quote = "", comment.char = "",
         na.strings = character(), multi.line = FALSE, fill = TRUE),
    error = function(e) {
      vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
                 "of six columns (", conditionMessage(e), ").", arg = arg,
                 class = "vorn_error_file")
    })
  if (length(tab[[6L]]) == 0L) {
    vorn_abort("`", arg, "`: ", path, " has no lines.", arg = arg,
               class = "vorn_error_file")
  }
  bad <- !nzchar(tab[[6L]])
  if (any(bad)) {
    vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
               "of six columns (", show_positions(bad, "line"), " with ",
               "fewer fields, or the line before with more).", arg = arg,
               class = "vorn_error_file")
  }
  tab[keep]
}

#' @export
dim.vorn_bed <- function(x) c(x$n, x$p)

#' @export
dimnames.vorn_bed <- function(x) list(x$samples, x$markers)

#' @export
print.vorn_bed <- function(x, ...) {
  cat("PLINK data: ", x$n, " samples x ", x$p, " markers in ", x$bed, "\n",
      sep = "")
  invisible(x)
}
