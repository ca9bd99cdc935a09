# The compiled data engine against the R pass it replaced, on every
# source it reads, and its refusals of files that do not hold what they
# claim.

# One data set in every form the engine reads: genotypes 0/1/2 with NA,
# responses and weights far from zero, and five folds.
engine_fixture <- function(seed, n = 61, p = 23) {
  set.seed(seed)
  G <- matrix(sample(0:2, n * p, replace = TRUE), n, p)
  G[sample(n * p, 40)] <- NA
  G[, 4] <- 1L          # constant
  G[-(1:3), 9] <- NA    # three samples only
  G[, 13] <- NA         # no samples
  list(G = G, y = 1e4 + rnorm(n), w = runif(n, 0.5, 2),
       fold = rep_len(1:5, n), n = n, p = p)
}

bm_dir <- function() {
  dir <- tempfile("engine")
  dir.create(dir)
  dir
}

file_backed <- function(X, type, dir) {
  name <- paste0("m-", type)
  # the values fit every type; bigmemory warns of any narrowing
  op <- options(bigmemory.typecast.warning = FALSE)
  on.exit(options(op))
  bigmemory::as.big.matrix(X, type = type, backingfile = paste0(name, ".bin"),
                           descriptorfile = paste0(name, ".desc"),
                           backingpath = dir)
}

test_that("every source gives the R pass's sums, folds and correlations", {
  d <- engine_fixture(1201)
  dir <- bm_dir()
  on.exit(unlink(dir, recursive = TRUE))
  G <- d$G
  dense <- G + 0
  sparse <- Matrix::Matrix(dense, sparse = TRUE)
  stopifnot(inherits(sparse, "dgCMatrix"), anyNA(sparse@x))
  doubles <- dense * 1e4 / 3 + rnorm(length(dense))
  sources <- list(
    double = list(doubles, doubles),
    integer = list(G, dense),
    logical = list(G > 0, (G > 0) + 0),
    dgCMatrix = list(sparse, dense),
    lgCMatrix = list(methods::as(sparse > 0, "CsparseMatrix"),
                     (dense > 0) + 0),
    ngCMatrix = list(methods::as(Matrix::Matrix(replace(dense, is.na(dense),
                                                        0) > 0,
                                                sparse = TRUE),
                                 "nMatrix"),
                     (replace(dense, is.na(dense), 0) > 0) + 0),
    dgTMatrix = list(methods::as(sparse, "TsparseMatrix"), dense),
    memory.big.matrix = list(bigmemory::as.big.matrix(doubles), doubles),
    bed = list(write_plink_set(G, dir), dense)
  )
  for (type in c("char", "short", "integer", "float", "double", "raw")) {
    values <- if (type %in% c("float", "double")) dense / 4 + 1e3 else dense
    if (type == "raw") {
      values <- replace(values, is.na(values), 7)
      values <- matrix(as.raw(values), nrow(values))
    }
    sources[[paste0("file.", type)]] <- list(file_backed(values, type, dir),
                                             matrix(as.double(values),
                                                    nrow(values)))
  }
  for (name in names(sources)) {
    X <- sources[[name]][[1]]
    ref_x <- sources[[name]][[2]]
    for (folds in list(NULL, d$fold)) {
      ref <- r_pass_stats(ref_x, d$y, d$w, fold = folds,
                          neighbour.cor = TRUE)
      s <- vorn_stats(X, d$y, d$w, fold = folds, chunk.size = 5,
                      neighbour.cor = TRUE, threads = 2)
      expect_sums_equal(s, ref, label = name)
      # each fold's range of x, as the data have it
      expected <- r_ranges(ref_x, d$w, folds %||% rep(1L, d$n))
      if (is.null(folds)) {
        expect_identical(unname(s$range), expected[, , 1L], label = name)
      } else {
        expect_identical(unname(s$fold.range), expected, label = name)
      }
    }
  }
})

test_that("sums are bit-identical for 1, 2, 3 and 8 threads", {
  d <- engine_fixture(1202, n = 150, p = 97)
  dir <- bm_dir()
  on.exit(unlink(dir, recursive = TRUE))
  doubles <- d$G * 1.5 + rnorm(length(d$G))
  cells <- matrix(rnorm(length(d$G), 5), d$n, d$p)
  char <- file_backed(d$G, "char", dir)
  bed <- write_plink_set(d$G, dir)
  runs <- list(
    double = function(t) vorn_stats(doubles, d$y, d$w, fold = d$fold,
                                    neighbour.cor = TRUE, threads = t),
    char = function(t) vorn_stats(char, d$y, d$w,
                                  fold = d$fold, neighbour.cor = TRUE,
                                  threads = t),
    bed = function(t) vorn_stats(bed, d$y,
                                 fold = d$fold, neighbour.cor = TRUE,
                                 threads = t),
    cells = function(t) vorn_stats(doubles, cells, (cells > 4) + 0,
                                   neighbour.cor = TRUE, threads = t))
  for (name in names(runs)) {
    one <- runs[[name]](1L)
    for (t in c(2L, 3L, 8L)) {
      expect_identical(runs[[name]](t), one, label = paste(name, t))
    }
  }
  # the totals over the folds, summed on the threads, are the folds' sums
  # as rowSums() adds them
  for (name in c("double", "char", "bed")) {
    s <- runs[[name]](3L)
    expect_identical(s$sums, rowSums(s$fold.sums, dims = 2L), label = name)
    expect_identical(s$n, rowSums(s$fold.n), label = name)
  }
  # chunks split the markers elsewhere, and the sums stay the same
  expect_identical(vorn_stats(doubles, d$y, d$w, fold = d$fold,
                              neighbour.cor = TRUE, chunk.size = 7,
                              threads = 3),
                   runs$double(1L))
  # unnamed markers are named V1, V2, ... across the numbers of digits
  expect_identical(runs$char(2L)$markers, paste0("V", seq_len(d$p)))
  expect_identical(vorn_stats(matrix(0:1, 2, 1001), 1:2)$markers,
                   paste0("V", 1:1001))
})

test_that("a column wider than a thread's read window keeps its neighbour", {
  # each column of doubles is 1.1 MB, more than a thread reads at a time
  set.seed(1207)
  n <- 140000
  X <- matrix(rnorm(n * 3), n, 3)
  X[, 2] <- X[, 1] + X[, 2] / 2
  y <- rnorm(n)
  dir <- bm_dir()
  on.exit(unlink(dir, recursive = TRUE))
  s <- vorn_stats(file_backed(X, "double", dir), y, neighbour.cor = TRUE)
  expect_equal(s$cor, vorn_stats(X, y, neighbour.cor = TRUE)$cor,
               tolerance = 1e-12)
  expect_gt(s$cor[1], 0.8)
})

test_that("genotypes keep their digits where a marker lacks an outlier", {
  set.seed(1207)
  n <- 50
  G <- matrix(sample(0:2, n * 6, replace = TRUE), n, 6)
  G[1, 3] <- NA
  y <- rnorm(n)
  y[1] <- 1e9
  dir <- bm_dir()
  on.exit(unlink(dir, recursive = TRUE))
  ref <- r_pass_stats(G + 0, y, neighbour.cor = TRUE)
  for (X in list(file_backed(G, "char", dir), write_plink_set(G, dir))) {
    expect_sums_equal(vorn_stats(X, y, neighbour.cor = TRUE), ref)
  }
})

test_that("genotype neighbours whose samples weigh 1 or 0 correlate as cor()", {
  # counted exactly from bit planes: lengths around a word of 64 samples,
  # missing genotypes, weights 0, samples left out by name, a constant
  # column and a copied one
  set.seed(1209)
  for (n in c(63, 130)) {
    dir <- bm_dir()
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    G <- matrix(sample(0:2, n * 6, replace = TRUE), n, 6)
    G[sample(length(G), n)] <- NA
    G[, 3] <- G[, 2]
    G[, 5] <- 1L
    y <- stats::setNames(rnorm(n), sprintf("S%d", seq_len(n)))
    w <- sample(c(0, 1), n, replace = TRUE, prob = c(1, 4))
    kept <- sort(sample(n, n - 9))
    cases <- list(weights = list(file_backed(G, "char", dir), y, w, w > 0),
                  left.out = list(write_plink_set(G, dir), y[kept], NULL,
                                  seq_len(n) %in% kept))
    for (name in names(cases)) {
      k <- cases[[name]]
      s <- suppressMessages(vorn_stats(k[[1]], k[[2]], k[[3]],
                                       neighbour.cor = TRUE, threads = 2,
                                       chunk.size = 3))
      ref <- vapply(2:6, function(j) {
        ok <- k[[4]] & !is.na(G[, j - 1]) & !is.na(G[, j])
        r <- suppressWarnings(stats::cor(G[ok, j - 1], G[ok, j]))
        if (is.na(r)) 0 else abs(r)
      }, 0)
      expect_equal(s$cor, ref, tolerance = 1e-12, label = paste(name, n))
      expect_identical(s$cor[4:5], c(0, 0))
    }
  }
})

test_that("responses and weights per cell give each marker's own sums", {
  set.seed(1203)
  n <- 40
  p <- 9
  X <- matrix(rnorm(n * p, 50), n, p)
  Y <- matrix(rnorm(n * p, 1e4), n, p)
  W <- matrix(rpois(n * p, 3) + 0, n, p)
  X[sample(n * p, 20)] <- NA
  Y[sample(n * p, 20)] <- NA
  W[sample(n * p, 20)] <- NA
  fold <- rep_len(1:3, n)
  s <- vorn_stats(X, Y, W, fold = fold, neighbour.cor = TRUE)
  # marker j is the R pass over its own samples, with y and w as vectors
  for (j in seq_len(p)) {
    ok <- !is.na(X[, j]) & !is.na(Y[, j]) & !is.na(W[, j])
    ref <- r_pass_stats(X[ok, j, drop = FALSE], Y[ok, j], W[ok, j],
                        fold = factor(fold[ok], levels = 1:3))
    one <- list(n = s$n[j], sums = s$sums[j, , drop = FALSE],
                center = s$center[j, , drop = FALSE],
                fold.n = s$fold.n[j, , drop = FALSE],
                fold.sums = s$fold.sums[j, , , drop = FALSE])
    expect_sums_equal(one, ref, label = paste("marker", j))
  }
  # a pair of neighbours weighs each common sample by the geometric mean
  # of its two cells' weights
  j <- 5
  ok <- !is.na(X[, j]) & !is.na(X[, j + 1]) & !is.na(Y[, j]) &
    !is.na(Y[, j + 1]) & !is.na(W[, j]) & !is.na(W[, j + 1])
  wc <- sqrt(W[ok, j] * W[ok, j + 1])
  r <- stats::cov.wt(cbind(X[ok, j], X[ok, j + 1]), wt = wc / sum(wc),
                     cor = TRUE)$cor[1, 2]
  expect_equal(s$cor[j], abs(r), tolerance = 1e-12)
  # a vector per sample and the same values per cell agree
  y <- rnorm(n)
  expect_equal(vorn_stats(X, matrix(y, n, p))[c("n", "sums", "center")],
               vorn_stats(X, y)[c("n", "sums", "center")],
               tolerance = 1e-13)
})

test_that("a .bed file reads as genio reads the files PLINK wrote", {
  bed <- system.file("extdata", "sample.bed", package = "genio")
  ref <- genio::read_plink(sub("\\.bed$", "", bed), verbose = FALSE)
  G <- t(ref$X)
  set.seed(1204)
  y <- rnorm(nrow(G))
  s <- vorn_stats(bed, y, neighbour.cor = TRUE)
  expect_sums_equal(s, r_pass_stats(G, y, neighbour.cor = TRUE))
  expect_identical(s$markers, ref$bim$id)
  expect_identical(s$chr, ref$bim$chr)
  expect_identical(s$pos, as.numeric(ref$bim$pos))
  # a named y is matched to the .fam's individual ids, in any order
  expect_identical(
    suppressMessages(vorn_stats(bed, stats::setNames(rev(y),
                                                     rev(ref$fam$id))))$sums,
    vorn_stats(bed, y)$sums)
  fit <- vorn(bed, y, nlambda1 = 5, lambda2 = 0.1)
  expect_identical(fit$chr, ref$bim$chr)
  expect_identical(fit$markers, ref$bim$id)
  cv <- cv.vorn(bed, y, nfolds = 3, seed = 1, nlambda1 = 5, lambda2 = 0.1)
  expect_identical(cv$fit$pos, as.numeric(ref$bim$pos))
})

test_that("files that do not hold what they claim are refused by name", {
  set.seed(1205)
  dir <- bm_dir()
  on.exit(unlink(dir, recursive = TRUE))
  G <- matrix(sample(0:2, 30 * 8, replace = TRUE), 30, 8)
  y <- rnorm(30)
  bed <- write_plink_set(G, dir)
  bytes <- readBin(bed, "raw", file.size(bed))
  variant <- function(name, content, fam_lines = NULL) {
    stem <- file.path(dir, name)
    writeBin(content, paste0(stem, ".bed"))
    file.copy(sub("bed$", "bim", bed), paste0(stem, ".bim"))
    fam <- readLines(sub("bed$", "fam", bed))
    writeLines(fam_lines %||% fam, paste0(stem, ".fam"))
    paste0(stem, ".bed")
  }
  `%||%` <- function(a, b) if (is.null(a)) b else a
  fam <- readLines(sub("bed$", "fam", bed))
  cases <- list(
    magic = list(variant("magic", replace(bytes, 1, as.raw(0x6d))),
                 "not a PLINK .bed"),
    individual = list(variant("ind", replace(bytes, 3, as.raw(0))),
                      "individual-major"),
    truncated = list(variant("short", bytes[-length(bytes)]),
                     "bytes long"),
    # 33 samples take 9 bytes per marker, 30 take 8
    fam = list(variant("fam", bytes, c(fam, sprintf("F S%d 0 0 1 0", 31:33))),
               "bytes long"),
    empty = list(variant("empty", raw(0)), "not a PLINK .bed"))
  for (name in names(cases)) {
    path <- cases[[name]][[1]]
    expect_error(vorn_stats(path, y), class = "vorn_error",
                 regexp = paste0(basename(path), ".*", cases[[name]][[2]]),
                 label = name)
  }
  expect_error(vorn_stats(file.path(dir, "none.bed"), y),
               class = "vorn_error", regexp = "none\\.bed does not exist")
  # a .bim line with fewer or more than six fields, named by its number
  broken <- variant("bim", bytes)
  bim <- readLines(sub("bed$", "bim", broken))
  for (odd in list(c("1 rs0 0", "line 8 with fewer"),
                   c("1 rs0 0 9 A G T", "line 9 with fewer.*before"))) {
    writeLines(c(bim[-1], odd[1]), sub("bed$", "bim", broken))
    expect_error(vorn_stats(broken, y), class = "vorn_error",
                 regexp = paste0("bim\\.bim cannot be read as a PLINK ",
                                 "file.*", odd[2]))
  }

  # a backing file cut short, replaced by a longer one or deleted after
  # the big.matrix was attached
  for (change in c("truncate", "replace", "delete")) {
    B <- file_backed(G, "double", dir)
    file <- file.path(dir, "m-double.bin")
    size <- file.size(file)
    switch(change,
           truncate = writeBin(readBin(file, "raw", size - 8), file),
           replace = writeBin(raw(size + 4096), file),
           delete = unlink(file))
    expect_error(vorn_stats(B, y), class = "vorn_error",
                 regexp = if (change == "delete") {
                   paste0("[^/]/m-double\\.bin cannot be opened")
                 } else {
                   "m-double\\.bin is .* bytes long"
                 }, label = change)
    rm(B)
    gc()
    unlink(file.path(dir, c("m-double.bin", "m-double.desc")))
  }
})

test_that("an infinite cell is named by its row and column", {
  set.seed(1206)
  X <- matrix(rnorm(200), 20, 10)
  X[7, 8] <- -Inf
  X[3, 9] <- Inf
  for (t in c(1L, 3L)) {
    expect_error(vorn_stats(X, rnorm(20), chunk.size = 4, threads = t),
                 class = "vorn_error", regexp = "row 7, column 8")
  }
})

test_that("each marker's range of x holds with every sample in it and without", {
  set.seed(2407)
  n <- 40
  X <- matrix(round(rnorm(n * 11), 1), n, 11)
  X[sample(length(X), 30)] <- NA
  X[, 3] <- NA
  X[-5, 3] <- 2
  y <- rnorm(n)
  w0 <- replace(runif(n, 0.5, 2), c(5, 17), 0)
  for (w in list(NULL, rep(1, n), w0)) {
    expected <- r_ranges(X, w %||% rep(1, n))[, , 1L]
    for (chunk in c(4, 11)) for (threads in c(1L, 3L)) {
      s <- vorn_stats(X, y, w, chunk.size = chunk, threads = threads,
                      progress = FALSE)
      expect_identical(unname(s$range), expected)
    }
  }
})
