# The .bim and .fam reader: the file split on several threads, its text
# made into R's strings only when first used (marker ids while the pass
# runs), and the .bim rules spared their passes where the reader found
# nothing for them to do. Files written by hand where they must be messy,
# by genio (PLINK's layout from another writer) where a .bed is needed.

# A PLINK set of G with the given .bim fields, by genio; the .bed's path.
text_set <- function(G, dir, name, chr, id, pos) {
  p <- ncol(G)
  bim <- data.frame(chr = chr, id = id, posg = 0, pos = pos,
                    alt = rep_len(c("A", "C"), p), ref = rep_len("G", p))
  fam <- data.frame(fam = "F", id = sprintf("S%d", seq_len(nrow(G))),
                    pat = "0", mat = "0", sex = 1L, pheno = 0)
  stem <- file.path(dir, name)
  genio::write_plink(stem, t(G), bim = bim, fam = fam, verbose = FALSE)
  paste0(stem, ".bed")
}

test_that("a messy .bim is read on several threads as scan() reads it", {
  path <- tempfile(fileext = ".bim")
  on.exit(unlink(path))
  # 40000 lines, about 1 MB: several pieces on four threads; tabs and
  # spaces, "\r\n" and "\n", empty lines, ids "." and repeated, no final
  # newline
  p <- 40000L
  i <- seq_len(p)
  sep <- c("\t", " ", "  ")[i %% 3L + 1L]
  id <- ifelse(i %% 17L == 0L, ".", ifelse(i %% 29L == 0L, "rsdup",
                                           paste0("rs", i)))
  pos <- 1000 + i
  pos[c(9000, 30000)] <- c(5, 0)
  line <- paste(1 + i %/% 9000, id, 0, pos, ifelse(i %% 2L, "A", "C"),
                ifelse(i %% 5L, "G", "TTAG"), sep = "x")
  line <- vapply(seq_len(p), function(k) gsub("x", sep[k], line[k]), "")
  end <- ifelse(i %% 4L == 0L, "\r\n", "\n")
  end[i %% 1000L == 0L] <- "\n \n\n"
  text <- paste0(line, c(end[-p], ""), collapse = "")
  writeChar(text, path, eos = NULL, useBytes = TRUE)
  keep <- c(1L, 2L, 4L, 5L, 6L)
  ns <- asNamespace("VORN")
  want <- ns$read_plink_table_scan(path, keep)
  want[[3L]] <- as.numeric(want[[3L]])
  for (threads in c(1L, 4L)) {
    old <- options(VORN.threads = threads)
    tab <- ns$read_plink_table(path, keep, numeric = 4L, lazy = 2L)
    options(old)
    facts <- attr(tab, "facts")
    attr(tab, "facts") <- NULL
    expect_identical(tab, want)
    expect_identical(facts$repeats[[2L]], TRUE)
    expect_identical(facts$dot[[2L]], TRUE)
    expect_identical(facts$nonpositive[[3L]], 1)
    # where the position goes down: at each of the two set low, at the
    # chromosomes' changes none (they go on up)
    expect_identical(facts$down[[3L]], c(8999L, 29999L))
    expect_setequal(facts$levels[[1L]], as.character(1:5))
  }
})

test_that("ids made beside the pass, or on first use, are the file's", {
  dir <- tempfile("plink-text")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(2411)
  G <- matrix(sample(0:2, 30 * 12, TRUE), 30, 12)
  y <- rnorm(30)
  id <- sprintf("snp%02d", 12:1)
  bed <- text_set(G, dir, "ids", rep("1", 12), id, 1:12 * 10)
  ns <- asNamespace("VORN")
  for (threads in c(1L, 3L)) {
    X <- ns$plink_data(bed)
    s <- vorn_stats(X, y, threads = threads, chunk.size = 5)
    expect_identical(s$markers, id)
    expect_identical(X$markers, id)
    expect_equal(s$sums, vorn_stats(G, y)$sums, tolerance = 1e-13)
  }
  # saved and read back as a plain vector; a changed copy leaves X as it was
  X <- ns$plink_data(bed)
  file <- file.path(dir, "X.rds")
  saveRDS(X, file)
  expect_identical(readRDS(file)$markers, id)
  m <- X$markers
  m[2L] <- "other"
  expect_identical(m, replace(id, 2L, "other"))
  expect_identical(X$markers, id)
  expect_identical(match("snp03", X$a1), NA_integer_)
  expect_identical(X$a1, rep_len(c("A", "C"), 12))
})

test_that("the .bim rules give one file what they give it split in two", {
  dir <- tempfile("plink-text")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(2412)
  G <- matrix(sample(0:2, 20 * 10, TRUE), 20, 10)
  ns <- asNamespace("VORN")
  # one file goes the reader's way where it found nothing to do; two files
  # (as one data set) go through every rule in R
  both <- function(chr, id, pos) {
    one <- text_set(G, dir, "one", chr, id, pos)
    a <- text_set(G[, 1:4], dir, "a", chr[1:4], id[1:4], pos[1:4])
    b <- text_set(G[, 5:10], dir, "b", chr[5:10], id[5:10], pos[5:10])
    list(one = function() ns$plink_data(one),
         two = function() ns$plink_data(c(a, b)))
  }
  fields <- c("markers", "chr", "pos", "a1", "a2", "n", "p")
  id <- sprintf("rs%d", 1:10)
  # synonyms, a leading "chr" and zeros; ties; positions that start again
  # at a new chromosome
  chr <- c("chr1", "01", "1", "1", "23", "X", "X", "25", "MT", "26")
  pos <- c(10, 20, 20, 30, 5, 6, 6, 1, 2, 3)
  ds <- both(chr, id, pos)
  one <- ds$one()
  expect_identical(one[fields], ds$two()[fields])
  expect_identical(one$chr, c("1", "1", "1", "1", "X", "X", "X", "XY", "MT",
                              "MT"))
  # ids "." and repeated, an unmapped marker: the same renaming and message
  id2 <- replace(id, c(2, 6, 7), c(".", "rs1", "rs1"))
  ds <- both(chr, id2, replace(pos, 9, 0))
  said_one <- testthat::capture_messages(one <- ds$one())
  said_two <- testthat::capture_messages(two <- ds$two())
  expect_identical(said_one, said_two)
  expect_identical(one[fields], two[fields])
  expect_identical(one$markers[c(1, 2, 6)], c("1:10:A:G", "1:20:C:G",
                                              "X:6:C:G"))
  # a position that goes back within a chromosome, by the marker's name
  ds <- both(chr, id, replace(pos, 7, 4))
  for (f in ds) {
    expect_error(f(), class = "vorn_error_file",
                 regexp = "must not decrease.*marker rs7 .*follows rs6")
  }
})
