# Comparison of summaries with the R pass (helper-rpass.R) and fixtures of
# the data engine's sources.

# The sums of `s` against those of `ref` (a "vorn_stats" object or the
# list r_pass_stats() returns): the centres relative to the data's spread,
# and every sum (totals and folds), once ref's are moved to s's centre,
# relative to its natural scale (sx to sqrt(sw sxx), sxy to
# sqrt(sxx syy), ...) plus what one rounding of each value to its
# magnitude can change: data far from zero are held to their spread, not
# to their magnitude squared, as sums that were not centred would need.
expect_sums_equal <- function(s, ref, tol = 1e-12, label = "") {
  expect_identical(as.double(s$n), as.double(ref$n), label = label)
  cs <- s$center
  cr <- ref$center
  sw <- ref$sums[, "sw"]
  safe <- ifelse(sw > 0, sw, 1)
  spread <- sqrt(pmax(ref$sums[, c("sxx", "syy")], 0) / safe)
  cerr <- abs(cs - cr) / (abs(cr) + spread + 1e-300)
  cerr[sw == 0, ] <- 0
  expect_lte(max(cerr), tol, label = paste(label, "center"))
  compare <- function(a, b, what) {
    d1 <- cr[, 1] - cs[, 1]
    d2 <- cr[, 2] - cs[, 2]
    w <- b[, "sw"]
    sx <- b[, "sx"]
    sy <- b[, "sy"]
    b[, "sxx"] <- b[, "sxx"] + 2 * d1 * sx + d1^2 * w
    b[, "syy"] <- b[, "syy"] + 2 * d2 * sy + d2^2 * w
    b[, "sxy"] <- b[, "sxy"] + d1 * sy + d2 * sx + d1 * d2 * w
    b[, "sx"] <- sx + d1 * w
    b[, "sy"] <- sy + d2 * w
    floor <- w * (1e-14 * (abs(cr) + 1))^2
    # eps-sized rounding of a centre leaves sums of about (eps c)^2 per
    # unit of weight in a column without spread
    xx <- pmax(b[, "sxx"], 0) + floor[, 1]
    yy <- pmax(b[, "syy"], 0) + floor[, 2]
    # with the rounding of each value to its magnitude |c| allowed for
    ax <- abs(cr[, 1])
    ay <- abs(cr[, 2])
    rx <- sqrt(w * xx)
    ry <- sqrt(w * yy)
    scale <- cbind(sw = w, sx = rx + w * ax, sy = ry + w * ay,
                   sxx = xx + ax * rx, sxy = sqrt(xx * yy) + ay * rx + ax * ry,
                   syy = yy + ay * ry)
    err <- abs(a - b) / scale
    err[b[, "sw"] == 0, ] <- abs(a - b)[b[, "sw"] == 0, ]
    expect_lte(max(err), tol, label = paste(label, what))
  }
  compare(s$sums, ref$sums, "totals")
  if (!is.null(ref$fold.sums)) {
    expect_identical(unname(s$fold.n), unname(ref$fold.n), label = label)
    for (k in seq_len(dim(ref$fold.sums)[3L])) {
      one <- function(x) {
        matrix(x[, , k], ncol = 6L, dimnames = list(NULL, colnames(ref$sums)))
      }
      compare(one(s$fold.sums), one(ref$fold.sums), paste("fold", k))
    }
  }
  if (!is.null(ref$cor)) {
    expect_lte(max(abs(s$cor - ref$cor)), tol, label = paste(label, "cor"))
  }
}

# Writes a PLINK data set of genotypes G (samples x markers, 0/1/2/NA as
# counts of the first allele) with genio, PLINK's layout by another
# writer; returns the path of the .bed.
write_plink_set <- function(G, dir, name = "geno") {
  stem <- file.path(dir, name)
  p <- ncol(G)
  n <- nrow(G)
  bim <- data.frame(chr = rep(c("1", "2"), c(ceiling(p / 2), p %/% 2)),
                    id = sprintf("rs%d", seq_len(p)), posg = 0,
                    pos = seq_len(p) * 100L, alt = "A", ref = "G")
  fam <- data.frame(fam = "F", id = sprintf("S%d", seq_len(n)), pat = "0",
                    mat = "0", sex = 1L, pheno = 0)
  genio::write_plink(stem, t(G), bim = bim, fam = fam, verbose = FALSE)
  paste0(stem, ".bed")
}

# Each column's smallest and largest value per fold over the rows present
# with a positive weight (Inf, -Inf where there are none): p x 2 x K.
r_ranges <- function(X, w, fold = rep(1L, nrow(X))) {
  K <- max(fold)
  out <- array(0, c(ncol(X), 2L, K))
  for (j in seq_len(ncol(X))) for (k in seq_len(K)) {
    v <- X[fold == k & w > 0 & !is.na(X[, j]), j]
    out[j, , k] <- suppressWarnings(c(min(v), max(v)))
  }
  out
}
