# PLINK 2 files through pgenlibr, on the data set it ships (1000 Genomes,
# the start of chromosome 21: 2504 samples, 485 variants, some of them
# multi-allelic), against the dosages pgenlibr reads itself.

test_that("a .pgen file reads as pgenlibr reads it, samples matched by id", {
  pgen <- system.file("extdata", "chr21_phase3_start.pgen",
                      package = "pgenlibr")
  expect_true(file.exists(pgen))
  pvar <- pgenlibr::NewPvar(sub("pgen$", "pvar.zst", pgen))
  on.exit(pgenlibr::ClosePvar(pvar))
  reader <- pgenlibr::NewPgen(pgen, pvar = pvar)
  p <- pgenlibr::GetVariantCt(pvar)
  G <- pgenlibr::ReadList(reader, seq_len(p))
  pgenlibr::ClosePgen(reader)
  ids <- utils::read.table(sub("pgen$", "psam", pgen), header = TRUE,
                           comment.char = "")[[1L]]
  set.seed(2413)
  y <- stats::setNames(rnorm(nrow(G)), ids)
  used <- -(1:25)
  expect_message(s <- vorn_stats(pgen, rev(y[used]), neighbour.cor = TRUE),
                 "individual id \\(the \\.psam\\).*2479 of 2504 used")
  ref <- vorn_stats(G[used, ], unname(y[used]), neighbour.cor = TRUE)
  expect_equal(s$sums, ref$sums, tolerance = 1e-13)
  expect_equal(s$cor, ref$cor, tolerance = 1e-13)
  expect_identical(s$n, ref$n)
  expect_identical(s$markers[1:2], c("rs559462325", "rs181691356"))
  expect_identical(s$pos[1], 9411239)
  # x is the dosage of the first alternate allele: a1 alt, a2 ref
  expect_identical(c(s$a1[1], s$a2[1]), c("A", "G"))
  # keep and extract select without reading the rest
  cols <- which(s$pos <= 9415000)
  s2 <- vorn_stats(pgen, unname(y[100:199]), keep = ids[100:199],
                   extract = list(chr = "21", to = 9415000))
  expect_equal(s2$sums, vorn_stats(G[100:199, cols],
                                   unname(y[100:199]))$sums,
               tolerance = 1e-13)
  # a fit, and predictions from the file
  fit <- suppressMessages(vorn(pgen, y, extract = s$markers[1:40],
                               nlambda1 = 4, lambda2 = 0.1))
  pred <- suppressMessages(predict(fit, pgen, lambda1 = fit$lambda1[3],
                                   lambda2 = 0.1))
  expect_equal(pred, predict(fit, G[, 1:40], lambda1 = fit$lambda1[3],
                             lambda2 = 0.1), ignore_attr = TRUE)
})
