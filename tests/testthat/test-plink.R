# PLINK data sets as geneticists hand them over: phenotypes matched to the
# samples by id, samples and markers selected, several files, real .bim
# files. The files are written by genio, PLINK's layout by another writer.

# Genotypes of n samples at p markers, 0/1/2 with some missing.
plink_genotypes <- function(n, p, seed) {
  set.seed(seed)
  G <- matrix(sample(0:2, n * p, TRUE), n, p)
  G[sample(length(G), length(G) %/% 20)] <- NA
  G
}

# A PLINK set of G with the given .bim and .fam fields; the path of the
# .bed.
write_set <- function(G, dir, name, chr = NULL, id = NULL, pos = NULL,
                      a1 = "A", a2 = "G", fid = "F", iid = NULL) {
  p <- ncol(G)
  n <- nrow(G)
  bim <- data.frame(chr = chr %||% rep("1", p),
                    id = id %||% sprintf("rs%d", seq_len(p)), posg = 0,
                    pos = pos %||% (seq_len(p) * 100L),
                    alt = rep_len(a1, p), ref = rep_len(a2, p))
  fam <- data.frame(fam = rep_len(fid, n),
                    id = iid %||% sprintf("S%d", seq_len(n)), pat = "0",
                    mat = "0", sex = 1L, pheno = 0)
  stem <- file.path(dir, name)
  genio::write_plink(stem, t(G), bim = bim, fam = fam, verbose = FALSE)
  paste0(stem, ".bed")
}

test_that("a phenotype table is matched to the .fam, its gaps left out", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(60, 9, seed = 2401)
  bed <- write_set(G, dir, "geno")
  set.seed(2402)
  y <- rnorm(60)
  w <- runif(60, 0.5, 2)
  # the usual FID IID trait file, shuffled, 8 samples absent and 3 NA
  ph <- data.frame(FID = "F", IID = sprintf("S%d", 1:60), trait = y)
  ph$trait[c(5, 17, 40)] <- NA
  ph <- ph[sample(60)[1:52], ]
  path <- file.path(dir, "pheno.txt")
  utils::write.table(ph, path, quote = FALSE, row.names = FALSE)
  used <- sprintf("S%d", 1:60) %in% ph$IID[!is.na(ph$trait)]
  expect_message(s <- vorn_stats(bed, utils::read.table(path, header = TRUE),
                                 neighbour.cor = TRUE),
                 sprintf("by individual id.*%d of 60 used, %d left out",
                         sum(used), sum(!used)))
  expect_sums_equal(s, r_pass_stats(G[used, ], y[used], neighbour.cor = TRUE))
  # a named vector (and named weights) alike, with the fold sums
  yn <- stats::setNames(ph$trait, ph$IID)
  wn <- stats::setNames(rev(w), sprintf("S%d", 60:1))
  fold <- rep(1:3, 20)
  s2 <- suppressMessages(vorn_stats(bed, yn, weights = wn, fold = fold))
  ref <- vorn_stats(G[used, ], y[used], weights = w[used], fold = fold[used])
  expect_equal(s2$sums, ref$sums, tolerance = 1e-13)
  expect_equal(s2$fold.sums, ref$fold.sums, tolerance = 1e-13)
  expect_identical(s2$fold.n, ref$fold.n)
  # samples left out change nothing of the sums' independence of threads
  expect_identical(
    suppressMessages(vorn_stats(bed, yn, weights = wn, fold = fold,
                                neighbour.cor = TRUE, threads = 3,
                                chunk.size = 4))[c("sums", "fold.sums",
                                                   "cor")],
    suppressMessages(vorn_stats(bed, yn, weights = wn, fold = fold,
                                neighbour.cor = TRUE, threads = 1))[
      c("sums", "fold.sums", "cor")])
  # a matrix's row names likewise; an unnamed y keeps refusing NA
  Gn <- `rownames<-`(G, sprintf("S%d", 1:60))
  s3 <- suppressMessages(vorn_stats(Gn, yn))
  expect_equal(s3$sums, s$sums, tolerance = 1e-13)
  expect_error(vorn_stats(G, replace(y, 3, NA)), class = "vorn_error",
               regexp = "`y`")
  # the fits and cross-validation take the same y; the folds are drawn over
  # the samples used
  fit <- suppressMessages(vorn(bed, yn, nlambda1 = 4, lambda2 = 0.1))
  expect_equal(fit$n, s$n)
  expect_true(all(is.nan(residuals(fit, lambda1 = fit$lambda1[2],
                                    lambda2 = 0.1)[!used, ])))
  cv <- suppressMessages(cv.vorn(bed, yn, nfolds = 4, seed = 1, nlambda1 = 4,
                                 lambda2 = 0.1))
  expect_lte(diff(range(table(cv$fold[used]))), 1)
})

test_that("repeated individual ids are matched with their family ids", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(8, 4, seed = 2403)
  bed <- write_set(G, dir, "fam2", fid = rep(c("A", "B"), each = 4),
                   iid = rep(sprintf("K%d", 1:4), 2))
  set.seed(2404)
  y <- rnorm(8)
  ph <- data.frame(V1 = rep(c("B", "A"), each = 4),
                   V2 = rep(sprintf("K%d", 1:4), 2), V3 = c(y[5:8], y[1:4]))
  expect_message(s <- vorn_stats(bed, ph[-1, ]),
                 "family and individual id.*7 of 8 used")
  expect_equal(s$sums, vorn_stats(G[-5, ], y[-5])$sums, tolerance = 1e-13)
  # a vector's names then join both ids
  yn <- stats::setNames(y, paste(rep(c("A", "B"), each = 4),
                                 rep(sprintf("K%d", 1:4), 2), sep = "_"))
  expect_identical(vorn_stats(bed, rev(yn))$sums, vorn_stats(bed, y)$sums)
  expect_error(vorn_stats(bed, stats::setNames(y, sprintf("K%d", c(1:4, 1:4)))),
               class = "vorn_error", regexp = "`y` must name each sample once")
  # the helper for other per-sample tables
  m <- match_samples(cbind(ph, V4 = -ph$V3), bed)
  expect_identical(m$values$V4, -y)
  expect_match(m$rule, "family")
})

test_that("keep and extract read some samples and markers of the files", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(40, 12, seed = 2405)
  chr <- rep(c("1", "2"), each = 6)
  bed <- write_set(G, dir, "geno", chr = chr)
  set.seed(2406)
  y <- rnorm(40)
  ids <- sprintf("S%d", 1:40)
  rows <- c(3:20, 31:38)
  cols <- c(1, 2, 5, 6, 7, 11)
  s <- suppressMessages(vorn_stats(bed, stats::setNames(y, ids),
                                   keep = ids[rows],
                                   extract = sprintf("rs%d", cols),
                                   neighbour.cor = TRUE))
  ref <- r_pass_stats(G[rows, cols], y[rows], neighbour.cor = TRUE)
  expect_sums_equal(s, ref)
  expect_identical(s$markers, sprintf("rs%d", cols))
  expect_identical(s$nsamples, length(rows))
  # a keep table as PLINK's --keep reads it, a positional y of the kept
  # samples, and a range of one chromosome
  s2 <- vorn_stats(bed, y[rows], keep = data.frame(V1 = "F", V2 = ids[rows]),
                   extract = list(chr = 2, from = 800, to = 1100))
  expect_equal(s2$sums, vorn_stats(G[rows, 8:11], y[rows])$sums,
               tolerance = 1e-13)
  expect_identical(s2$chr, rep("2", 4))
  # fits and cross-validation select alike, and fitted() reads the same
  fit <- vorn(bed, y[rows], keep = ids[rows], extract = sprintf("rs%d", cols),
              nlambda1 = 4, lambda2 = 0.1)
  b <- coef(fit, lambda1 = fit$lambda1[3], lambda2 = 0.1)
  expect_equal(fitted(fit, lambda1 = fit$lambda1[3], lambda2 = 0.1),
               predict(fit, G[rows, cols], lambda1 = fit$lambda1[3],
                       lambda2 = 0.1), ignore_attr = TRUE)
  cv <- cv.vorn(bed, y[rows], keep = ids[rows], extract = list(chr = "1"),
                nfolds = 3, seed = 2, nlambda1 = 4, lambda2 = 0.1)
  expect_identical(cv$fit$markers, sprintf("rs%d", 1:6))
  # a matrix is subset by its names
  Gn <- `dimnames<-`(G, list(ids, sprintf("rs%d", 1:12)))
  expect_equal(vorn_stats(Gn, y[rows], keep = ids[rows],
                          extract = sprintf("rs%d", cols))$sums,
               s$sums, tolerance = 1e-13)
})

test_that("several .bed files, or a prefix, read as one data set", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(30, 10, seed = 2407)
  set.seed(2408)
  y <- rnorm(30)
  one <- write_set(G, dir, "all", chr = rep(c("1", "2"), c(6, 4)))
  c1 <- write_set(G[, 1:6], dir, "chr1", id = sprintf("rs%d", 1:6))
  c2 <- write_set(G[, 7:10], dir, "chr2", chr = rep("2", 4),
                  id = sprintf("rs%d", 7:10), pos = (7:10) * 100L)
  whole <- vorn_stats(one, y, neighbour.cor = TRUE)
  parts <- vorn_stats(c(c1, c2), y, neighbour.cor = TRUE)
  expect_identical(parts[c("n", "sums", "center", "markers", "chr", "pos")],
                   whole[c("n", "sums", "center", "markers", "chr", "pos")])
  expect_equal(parts$cor, whole$cor, tolerance = 1e-14)
  # chunks that end inside and across the files, and a --bfile prefix
  pre <- vorn_stats(sub("\\.bed$", "", c(c1, c2)), y, chunk.size = 4,
                    neighbour.cor = TRUE)
  expect_identical(pre$sums, whole$sums)
  expect_equal(pre$cor, whole$cor, tolerance = 1e-14)
  fit <- vorn(c(c1, c2), y, nlambda1 = 4, lambda2 = 0.1)
  expect_identical(fit$chr, whole$chr)
  # the .fams must agree
  other <- write_set(G[, 7:10], dir, "other", iid = sprintf("T%d", 1:30))
  expect_error(vorn_stats(c(c1, other), y), class = "vorn_error",
               regexp = "other\\.bed must list the samples.*line 1")
})

test_that("real .bim files: synonyms, ties, unmapped markers, ids", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(25, 9, seed = 2409)
  set.seed(2410)
  y <- rnorm(25)
  bed <- write_set(G, dir, "real",
                   chr = c("1", "chr1", "1", "1", "23", "X", "X", "26", "0"),
                   id = c("rs1", ".", "rs3", "rs3", "rs5", ".", "rs7", "rs8",
                          "rs9"),
                   pos = c(100, 200, 200, 300, 10, 20, 30, 5, 0),
                   a1 = c("A", "C", "A", "T", "G", "A", "C", "A", "T"),
                   a2 = c("G", "T", "AT", "C", "A", "C", "T", "G", "C"))
  said <- testthat::capture_messages(s <- vorn_stats(bed, y))
  expect_match(said[1L], "1 unmapped marker.*rs9")
  expect_match(said[2L],
               "4 markers .*renamed.*1:200:C:T, 1:200:A:AT, 1:300:T:C")
  expect_identical(s$markers, c("rs1", "1:200:C:T", "1:200:A:AT",
                                "1:300:T:C", "rs5", "X:20:A:C", "rs7", "rs8"))
  expect_identical(s$chr, c("1", "1", "1", "1", "X", "X", "X", "MT"))
  expect_identical(s$a1, c("A", "C", "A", "T", "G", "A", "C", "A"))
  expect_identical(s$a2, c("G", "T", "AT", "C", "A", "C", "T", "G"))
  expect_equal(s$sums, vorn_stats(G[, 1:8], y)$sums, tolerance = 1e-13)
  # vorn() takes what vorn_stats() reads: tied positions stay neighbours
  fit <- suppressMessages(vorn(bed, y, nlambda1 = 4, lambda2 = 0.1))
  expect_identical(fit$markers, s$markers)
  expect_identical(fit$smooth.weights[1:3], c(1, 1, 1))
  # positions that go back are refused by the marker's name
  back <- write_set(G[, 1:3], dir, "back", pos = c(100, 300, 200))
  expect_error(vorn_stats(back, y), class = "vorn_error",
               regexp = "back\\.bim.*marker rs3 .*follows rs2")
  expect_error(vorn(G[, 1:3], y, pos = c(1, 3, 2)), class = "vorn_error",
               regexp = "`pos` must increase.*marker 3")
  expect_error(vorn(`colnames<-`(G[, 1:3], c("a", "b", "c")), y,
                    pos = c(1, 3, 3)),
               class = "vorn_error", regexp = "`pos`.*marker c")
})

test_that("alleles are kept, and new .bed files are held to them", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(40, 6, seed = 2411)
  set.seed(2412)
  y <- drop(G[, 2:3] %*% c(0.8, -0.6)) + rnorm(40)
  y[is.na(y)] <- 0
  a1 <- c("A", "C", "G", "A", "C", "T")
  a2 <- c("G", "T", "A", "T", "G", "C")
  bed <- write_set(G, dir, "train", a1 = a1, a2 = a2)
  fit <- vorn(bed, y, nlambda1 = 5, lambda2 = 0.1)
  expect_identical(fit$a1, a1)
  tab <- as.data.frame(fit, lambda1 = fit$lambda1[4], lambda2 = 0.1)
  expect_identical(tab$a2, a2)
  # the same genotypes with markers 2 and 5 counted by the other allele
  swap <- c(2, 5)
  G2 <- G
  G2[, swap] <- 2 - G2[, swap]
  a1s <- replace(a1, swap, a2[swap])
  a2s <- replace(a2, swap, a1[swap])
  other <- write_set(G2, dir, "swapped", a1 = a1s, a2 = a2s)
  want <- predict(fit, G, lambda1 = fit$lambda1[4], lambda2 = 0.1)
  said <- testthat::capture_messages(
    got <- predict(fit, other, lambda1 = fit$lambda1[4], lambda2 = 0.1))
  expect_equal(got, want, ignore_attr = TRUE)
  expect_match(said, "2 strand-ambiguous markers.*rs4, rs5", all = FALSE)
  expect_match(said, "2 markers with a1 and a2 swapped.*rs2, rs5",
               all = FALSE)
  # the score flips them as well (marker 2 has a slope there)
  expect_true(coef(fit, lambda1 = fit$lambda1[4], lambda2 = 0.1)[3] != 0)
  expect_equal(suppressMessages(predict(fit, other, type = "score",
                                        lambda1 = fit$lambda1[4],
                                        lambda2 = 0.1)),
               predict(fit, G, type = "score", lambda1 = fit$lambda1[4],
                       lambda2 = 0.1), ignore_attr = TRUE)
  # other alleles are refused by name
  wrong <- write_set(G, dir, "wrong", a1 = replace(a1, 3, "C"), a2 = a2)
  expect_error(predict(fit, wrong, lambda1 = fit$lambda1[4], lambda2 = 0.1),
               class = "vorn_error",
               regexp = "other alleles than the fit at 1 marker: rs3 \\(G/A")
})

test_that("a fit from several files notices when any of them changes", {
  dir <- tempfile("plink")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  G <- plink_genotypes(20, 6, seed = 2414)
  set.seed(2415)
  y <- rnorm(20)
  c1 <- write_set(G[, 1:3], dir, "c1")
  c2 <- write_set(G[, 4:6], dir, "c2", chr = rep("2", 3),
                  id = sprintf("rs%d", 4:6))
  fit <- vorn(c(c1, c2), y, lambda1 = 0.05, lambda2 = 0.1)
  expect_equal(fitted(fit), predict(fit, G), ignore_attr = TRUE)
  Sys.setFileTime(c2, Sys.time() + 60)
  expect_error(fitted(fit), class = "vorn_error",
               regexp = "c2\\.bed, which has changed")
})
