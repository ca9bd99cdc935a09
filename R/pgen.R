# PLINK 2 files (.pgen with its .pvar or .pvar.zst and .psam) as X,
# through pgenlibr, the format's own reader: dosages of each variant's
# first alternate allele (hard calls where the file has no dosages), read
# through R a chunk of variants at a time.

# TRUE for a single string naming a .pgen file.
is_pgen_path <- function(X) {
  is.character(X) && length(X) == 1L && !is.na(X) &&
    grepl("\\.pgen$", X, ignore.case = TRUE)
}

# The data set of a .pgen file: its samples (.psam), variants with their
# chromosomes, positions and alleles (.pvar, or .pvar.zst), under the
# .bim's rules (see plink_data()). a1 is the first alternate allele,
# whose dosage x is, a2 the reference allele. Errors name `arg`.
pgen_input <- function(path, arg = "X") {
  if (!requireNamespace("pgenlibr", quietly = TRUE)) {
    vorn_abort("`", arg, "` names a .pgen file, which is read by the ",
               "package pgenlibr: install.packages(\"pgenlibr\").", arg = arg)
  }
  stem <- sub("\\.pgen$", "", path, ignore.case = TRUE)
  pvar <- c(paste0(stem, ".pvar"), paste0(stem, ".pvar.zst"))
  pvar <- pvar[file.exists(pvar)][1L]
  psam <- paste0(stem, ".psam")
  for (f in c(path, pvar, psam)) {
    if (is.na(f) || !file.exists(f)) {
      vorn_abort("`", arg, "` names a .pgen file, but ",
                 if (is.na(f)) paste0(stem, ".pvar (or .pvar.zst)") else f,
                 " does not exist.", arg = arg, class = "vorn_error_file")
    }
  }
  sam <- utils::read.table(psam, header = TRUE, comment.char = "",
                           check.names = FALSE, colClasses = "character",
                           sep = "")
  names(sam) <- toupper(sub("^#", "", names(sam)))
  if (!"IID" %in% names(sam)) {
    vorn_abort("`", arg, "`: ", psam, " must have an IID column.", arg = arg,
               class = "vorn_error_file")
  }
  v <- pgenlibr::NewPvar(pvar)
  on.exit(pgenlibr::ClosePvar(v))
  p <- pgenlibr::GetVariantCt(v)
  each <- function(f, type) vapply(seq_len(p), function(j) f(v, j), type)
  bim <- list(markers = each(pgenlibr::GetVariantId, character(1)),
              chr = normalise_chr(each(pgenlibr::GetVariantChrom,
                                       character(1))),
              pos = as.double(each(pgenlibr::GetVariantPos, numeric(1))),
              a1 = each(function(v, j) pgenlibr::GetAlleleCode(v, j, 2L),
                        character(1)),
              a2 = each(function(v, j) pgenlibr::GetAlleleCode(v, j, 1L),
                        character(1)))
  local <- seq_len(p)
  unmapped <- bim$chr == "0" | bim$pos <= 0
  if (any(unmapped)) {
    vorn_inform(sum(unmapped), " unmapped variant",
                if (sum(unmapped) > 1L) "s" else "", " (chromosome 0 or ",
                "position 0 in the .pvar) left out: ",
                marker_line(bim$markers[unmapped]), ".")
    bim <- lapply(bim, `[`, !unmapped)
    local <- local[!unmapped]
  }
  bim$markers <- unique_marker_ids(bim)
  check_bim_order(bim, pvar, rep(1L, length(local)))
  structure(list(pgen = normalizePath(path), pvar = normalizePath(pvar),
                 n = nrow(sam), file_n = nrow(sam), p = length(local),
                 samples = sam$IID, fid = sam$FID, markers = bim$markers,
                 chr = bim$chr, pos = bim$pos, a1 = bim$a1, a2 = bim$a2,
                 part = rep(1L, length(local)), local = local, rows = NULL),
            class = "vorn_pgen")
}

#' @export
dim.vorn_pgen <- function(x) c(x$n, x$p)

#' @export
dimnames.vorn_pgen <- function(x) list(x$samples, x$markers)

#' @export
print.vorn_pgen <- function(x, ...) {
  cat("PLINK 2 data: ", x$n, " samples x ", x$p, " variants in ", x$pgen,
      "\n", sep = "")
  invisible(x)
}

# Columns j (of the data set's variants) for its samples, as dosages of
# a1 (of a2 where match_alleles() found the alleles swapped), NA where
# missing: the rows `i` must be all of them.
#' @export
`[.vorn_pgen` <- function(x, i, j, drop = TRUE) {
  if (!missing(i)) {
    vorn_abort("A PLINK 2 data set is read by columns (variants) only.")
  }
  if (missing(j)) j <- seq_len(x$p)
  v <- pgenlibr::NewPvar(x$pvar)
  on.exit(pgenlibr::ClosePvar(v))
  g <- pgenlibr::NewPgen(x$pgen, pvar = v)
  on.exit(pgenlibr::ClosePgen(g), add = TRUE)
  out <- pgenlibr::ReadList(g, as.integer(x$local[j]), meanimpute = FALSE)
  if (!is.null(x$rows)) out <- out[x$rows, , drop = FALSE]
  if (!is.null(x$flip) && any(x$flip[j])) {
    f <- which(x$flip[j])
    out[, f] <- 2 - out[, f]
  }
  dimnames(out) <- list(x$samples, x$markers[j])
  if (drop && ncol(out) == 1L) out <- out[, 1L]
  out
}
