# The per-source figures of bench/engine.R (sourced by it): the pass of
# every kind of source on one thread against its own baseline, run side by
# side in each repetition, in this process.
#
#   double and integer matrices, and a file-backed big.matrix of doubles,
#     against `plain_pass double|int` over the same values (n x p, read
#     into memory before it is timed);
#   a dgCMatrix of 1% density against the double matrix;
#   neighbour.cor = TRUE against the same pass without (doubles, a char
#     file-backed big.matrix, a .bed; the last two also with weights per
#     sample other than 1);
#   a per-cell y and per-cell weights against one per sample (doubles, and
#     the char big.matrix), and on the char big.matrix also against
#     `plain_pass char-ycells|char-wcells`, a plain pass that reads the
#     same bytes (the genotype and the cell's double, 9 bytes a cell
#     against 1);
#   a .bed (the pass alone, its .bim and .fam read before) against
#     `plain_pass bed-tuned` over the same file;
#   the whole call on a .bed path (reading its .bim and .fam included) on
#     one thread against `max(threads)`, with the share-nothing loop's
#     speed-up measured beside it.
#
# Each figure is the ratio of the two times of one repetition; min and
# median over the repetitions are reported.

source_targets <- function(opt, exe, work, reps, threads) {
  n <- as.integer(opt$targets.n)
  p <- as.integer(opt$targets.p)
  pb <- as.integer(opt$targets.bed)
  int <- function(v) sprintf("%.0f", v)
  file <- function(name) file.path(work, name)
  say("per-source figures: ", n, " x ", p, " numbers, ", n, " x ", pb,
      " .bed")
  B <- bigmemory::filebacked.big.matrix(n, p, type = "double",
                                        backingfile = "num.bin",
                                        descriptorfile = "num.desc",
                                        backingpath = work)
  rm(B)
  invisible(gc())
  stopifnot(system2(exe, c("gen-double", shQuote(file("num.bin")), int(n),
                           int(p), 1)) == 0,
            system2(exe, c("gen-int", shQuote(file("num.int")), int(n),
                           int(p), 1)) == 0)
  D <- matrix(readBin(file("num.bin"), "double", n * p), n, p)
  I <- matrix(readBin(file("num.int"), "integer", n * p), n, p)
  stopifnot(identical(is.na(D), is.na(I)), all(D == I, na.rm = TRUE))
  BM <- bigmemory::attach.big.matrix(file("num.desc"))
  C <- bigmemory::filebacked.big.matrix(n, p, type = "char",
                                        backingfile = "num.char",
                                        descriptorfile = "num-char.desc",
                                        backingpath = work)
  rm(C)
  invisible(gc())
  stopifnot(system2(exe, c("gen-char", shQuote(file("num.char")), int(n),
                           int(p), 1)) == 0)
  C <- bigmemory::attach.big.matrix(file("num-char.desc"))
  bed <- file("tgt.bed")
  stopifnot(system2(exe, c("gen-bed", shQuote(bed), int(n), int(pb), 2)) == 0)
  writeLines(sprintf("1 rs%d 0 %d A G", seq_len(pb), seq_len(pb)),
             file("tgt.bim"))
  writeLines(sprintf("F S%d 0 0 1 -9", seq_len(n)), file("tgt.fam"))
  set.seed(2)
  nnz <- round(0.01 * n * p)
  at <- sample.int(n * p, nnz)
  S <- Matrix::sparseMatrix(i = (at - 1L) %% n + 1L, j = (at - 1L) %/% n + 1L,
                            x = sample(c(1, 2), nnz, replace = TRUE),
                            dims = c(n, p))
  y <- stats::rnorm(n)
  wts <- stats::runif(n, 0.5, 1.5)
  cells <- matrix(stats::runif(n * p, 0.5, 1.5), n, p)
  writeBin(as.vector(cells), file("cells.bin"))
  pass <- function(X, yy = y, w = NULL, cor = FALSE, t = 1L) {
    elapsed(vorn_stats(X, yy, w, neighbour.cor = cor, threads = t,
                       progress = FALSE))
  }
  plain <- function(mode, f, m, last = 1) {
    out <- system2(exe, c(mode, shQuote(f), int(n), int(m), last),
                   stdout = TRUE)
    as.numeric(strsplit(out, " ")[[1L]][1L])
  }
  spin <- function(t) {
    out <- system2(exe, c("spin", "-", t, 100, 0), stdout = TRUE)
    as.numeric(strsplit(out, " ")[[1L]][1L])
  }
  X <- VORN:::plink_data(bed)
  tmax <- max(threads)
  rows <- list()
  add <- function(what, secs, base) {
    rows[[length(rows) + 1L]] <<- data.frame(what = what, secs = secs,
                                             base = base, ratio = secs / base)
  }
  for (rep in seq_len(reps)) {
    pd <- plain("double", file("num.bin"), p)
    add("double matrix / plain pass over doubles", pass(D), pd)
    pint <- plain("int", file("num.int"), p)
    add("integer matrix / plain pass over integers", pass(I), pint)
    pd <- plain("double", file("num.bin"), p)
    add("double big.matrix (file) / plain pass over doubles", pass(BM), pd)
    dense <- pass(D)
    add("dgCMatrix 1% / double matrix", pass(S), dense)
    add("double matrix: neighbour.cor / without", pass(D, cor = TRUE),
        pass(D))
    add("char big.matrix: neighbour.cor / without", pass(C, cor = TRUE),
        pass(C))
    add(".bed: neighbour.cor / without", pass(X, cor = TRUE), pass(X))
    add("char big.matrix, weights: neighbour.cor / without",
        pass(C, w = wts, cor = TRUE), pass(C, w = wts))
    add(".bed, weights: neighbour.cor / without",
        pass(X, w = wts, cor = TRUE), pass(X, w = wts))
    dense <- pass(D)
    add("double matrix: per-cell y / per-sample y", pass(D, yy = cells),
        dense)
    dense <- pass(D)
    add("double matrix: per-cell weights / per-sample", pass(D, w = cells),
        dense)
    char <- pass(C)
    add("char big.matrix: per-cell y / per-sample y", pass(C, yy = cells),
        char)
    char <- pass(C)
    add("char big.matrix: per-cell weights / per-sample", pass(C, w = cells),
        char)
    pc <- plain("char-ycells", file("num.char"), p, shQuote(file("cells.bin")))
    add("char big.matrix: per-cell y / plain pass over the same bytes",
        pass(C, yy = cells), pc)
    pc <- plain("char-wcells", file("num.char"), p, shQuote(file("cells.bin")))
    add("char big.matrix: per-cell weights / plain pass over the same bytes",
        pass(C, w = cells), pc)
    pt <- plain("bed-tuned", bed, pb)
    add(".bed pass / tuned plain pass", pass(X), pt)
    one <- pass(bed)
    add(sprintf(".bed path, whole call: 1 thread / %d threads", tmax),
        one, pass(bed, t = tmax))
    add(sprintf(".bed pass alone: 1 thread / %d threads", tmax), pass(X),
        pass(X, t = tmax))
    add(sprintf("share-nothing loop: %d x 1 thread / %d threads", tmax,
                tmax), tmax * spin(1L), spin(tmax))
    say("per-source figures, repetition ", rep, " done")
  }
  runs <- do.call(rbind, rows)
  # a speed-up is the base over the time: 1 thread over max(threads)
  speed <- grepl("thread", runs$what)
  runs$ratio[speed] <- runs$secs[speed] / runs$base[speed]
  runs$ns <- runs$secs / ifelse(grepl("bed", runs$what), n * pb, n * p) * 1e9
  agg <- stats::aggregate(cbind(ratio, ns) ~ what, data = runs,
                          FUN = function(v) {
                            paste(format(c(min(v), stats::median(v)),
                                         digits = 3), collapse = " / ")
                          })
  agg <- agg[match(unique(runs$what), agg$what), ]
  names(agg) <- c("figure", "ratio min / median", "ns per value min / median")
  print(agg, row.names = FALSE, right = FALSE)
  med <- function(what) stats::median(runs$ratio[runs$what == what])
  target <- list(
    "double matrix / plain pass over doubles" = c(1.5, "max"),
    "integer matrix / plain pass over integers" = c(1.5, "max"),
    "double big.matrix (file) / plain pass over doubles" = c(1.5, "max"),
    "dgCMatrix 1% / double matrix" = c(0.2, "max"),
    "double matrix: neighbour.cor / without" = c(1.5, "max"),
    "char big.matrix: neighbour.cor / without" = c(1.5, "max"),
    ".bed: neighbour.cor / without" = c(1.5, "max"),
    "char big.matrix, weights: neighbour.cor / without" = c(1.5, "max"),
    ".bed, weights: neighbour.cor / without" = c(1.5, "max"),
    "double matrix: per-cell y / per-sample y" = c(3, "max"),
    "double matrix: per-cell weights / per-sample" = c(3, "max"),
    "char big.matrix: per-cell y / per-sample y" = c(3, "max"),
    "char big.matrix: per-cell weights / per-sample" = c(3, "max"),
    ".bed pass / tuned plain pass" = c(1.3, "max"))
  target[[sprintf(".bed path, whole call: 1 thread / %d threads", tmax)]] <-
    c(3.3, "min")
  out <- NULL
  for (what in unique(runs$what)) {
    tg <- target[[what]]
    out <- rbind(out, if (is.null(tg)) {
      result_row("engine", paste(what, "(median)"), med(what),
                 direction = "info", unit = "x")
    } else {
      result_row("engine", paste(what, "(median)"), med(what),
                 as.numeric(tg[1L]), tg[2L], "x")
    })
  }
  attr(out, "runs") <- runs
  out
}
