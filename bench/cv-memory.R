# Peak memory and time of a 10-fold default cv.vorn() on many markers, of
# two builds of the package side by side (the baseline, e.g. the commit
# before a change, installed into another library, and this one).
#
#   Rscript bench/cv-memory.R --before=<library> --after=<library>
#           [--n=10000] [--p=5e5] [--chr=10] [--threads=4] [--times=3]
#           [--dir=<scratch>]
#
# --p may list several sizes (e.g. 2.5e5,5e5); a size followed by "a"
# (1e6a) runs the "after" build alone, for sizes the baseline cannot run
# within the memory at hand. The data: a .bed of n samples x p markers on
# --chr chromosomes of equal length, genotypes in Hardy-Weinberg
# proportions of ten allele frequencies (0.05-0.5), 1% missing; y is 20
# markers' effects plus noise (write_data()). The fits work on per-marker
# sums, so their memory and time depend on n only through how sparse the
# slopes are: with few samples the default path ends far below the noise
# level (its lambda1.min.ratio spans at least a decade below lambda1.max,
# which noise then sets) and its slopes are dense; 10^4 samples, as in
# the targets, keep them as sparse as in a real study.
#
# Every run is a fresh Rscript process that loads one build, reads the
# data's description and times cv.vorn(bed, y, fold = <fixed folds>,
# chr = , threads = ) with the default grid; this process samples the
# proportional set size (Pss) of the job and of its forked workers every
# 20 ms and reports the peak of their sum above the baseline taken just
# before the call (tree_pss() of common.R). The runs alternate
# between the builds. Reported: min and median of the peak and of the
# time per marker, and each as a ratio after / before, and a check that
# the two builds gave identical results (cve, fold losses, slopes).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(before = "", after = "", n = 1e4, p = "5e5",
                          chr = 10, threads = 4, times = 3,
                          dir = file.path(tempdir(), "vorn-cv-memory"),
                          child = ""))

# ---- one measured run, in its own process --------------------------------
if (nzchar(opt$child)) {
  job <- readRDS(opt$child)
  child_start(job)
  # common.R attached the build of R_LIBS, which run_job() set to job$lib
  stopifnot(identical(normalizePath(dirname(find.package("VORN"))),
                      normalizePath(job$lib)))
  y <- readRDS(job$yfile)
  fold <- readRDS(job$foldfile)
  chr <- readRDS(job$chrfile)
  gc()
  child_go(job)
  Sys.sleep(0.3)
  t0 <- proc.time()[["elapsed"]]
  cv <- cv.vorn(job$bed, y, fold = fold, chr = chr, threads = job$threads,
                progress = FALSE)
  secs <- proc.time()[["elapsed"]] - t0
  slopes <- tempfile(fileext = ".rds")
  saveRDS(unclass(cv$fit$beta), slopes, compress = FALSE)
  digest <- list(cve = cv$cve, fold.loss = cv$fold.loss,
                 iter = cv$fit$iter, slopes = unname(tools::md5sum(slopes)))
  unlink(slopes)
  saveRDS(list(secs = secs, digest = digest,
               build = find.package("VORN")), job$out)
  quit(save = "no")
}

stopifnot(nzchar(opt$before), nzchar(opt$after))
dir.create(opt$dir, showWarnings = FALSE, recursive = TRUE)
n <- as.integer(opt$n)
threads <- as.integer(opt$threads)
times <- as.integer(opt$times)

# ---- the data --------------------------------------------------------------
# A .bed of n x p genotypes and y from 20 markers of effect (0.3 per
# allele, one in each twentieth of the genome), written byte by byte: the
# markers take ten allele frequencies (0.05-0.5), and each byte holds four
# genotypes drawn in Hardy-Weinberg proportions, 1% missing.
write_data <- function(stem, n, p, nchr, seed = 1) {
  set.seed(seed)
  nb <- (n + 3) %/% 4
  freqs <- seq(0.05, 0.5, length.out = 10)
  geno <- c(0, NA, 1, 2)
  byte_prob <- lapply(freqs, function(f) {
    pc <- c((1 - f)^2, 0.01 / 0.99, 2 * f * (1 - f), f^2)
    pc <- pc / sum(pc)
    as.vector(outer(outer(outer(pc, pc), pc), pc))
  })
  effect <- round(seq(0.025, 0.975, length.out = 20) * p)
  signal <- numeric(n)
  con <- file(paste0(stem, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  for (s in seq(1, p, by = 1e4)) {
    m <- min(1e4, p - s + 1)
    cls <- sample.int(10, m, TRUE)
    bytes <- matrix(0L, nb, m)
    for (c in unique(cls)) {
      at <- which(cls == c)
      bytes[, at] <- sample.int(256, nb * length(at), TRUE,
                                byte_prob[[c]]) - 1L
    }
    for (j in effect[effect >= s & effect < s + m] - s + 1) {
      b <- bytes[, j]
      code <- as.vector(rbind(b %% 4L, (b %/% 4L) %% 4L,
                              (b %/% 16L) %% 4L, b %/% 64L))[seq_len(n)]
      g <- geno[code + 1L]
      g[is.na(g)] <- 0
      signal <- signal + 0.3 * (g - mean(g))
    }
    writeBin(as.raw(bytes), con)
  }
  close(con)
  chr <- rep(seq_len(nchr), each = ceiling(p / nchr))[seq_len(p)]
  pos <- stats::ave(seq_len(p), chr, FUN = seq_along)
  writeLines(sprintf("%d rs%d 0 %d A G", chr, seq_len(p), pos),
             paste0(stem, ".bim"))
  writeLines(sprintf("F S%d 0 0 1 -9", seq_len(n)), paste0(stem, ".fam"))
  list(bed = paste0(stem, ".bed"), y = signal + stats::rnorm(n), chr = chr)
}

run_job <- function(lib, data) {
  job <- list(lib = lib, bed = data$bed, yfile = data$yfile,
              foldfile = data$foldfile, chrfile = data$chrfile,
              threads = threads,
              pidfile = file.path(opt$dir, "pid"),
              gofile = file.path(opt$dir, "go"),
              out = file.path(opt$dir, "out.rds"))
  unlink(c(job$pidfile, job$gofile, job$out))
  jobfile <- file.path(opt$dir, "job.rds")
  saveRDS(job, jobfile)
  system2(file.path(R.home("bin"), "Rscript"),
          c(shQuote(this_script()), paste0("--child=", shQuote(jobfile))),
          wait = FALSE, env = paste0("R_LIBS=", shQuote(lib)))
  while (!file.exists(job$pidfile)) Sys.sleep(0.01)
  pid <- as.integer(readLines(job$pidfile))
  while (!file.exists(job$gofile)) Sys.sleep(0.005)
  Sys.sleep(0.1)
  base <- tree_pss(pid)
  peak <- base
  while (!file.exists(job$out)) {
    if (!dir.exists(file.path("/proc", pid))) {
      Sys.sleep(1)
      if (!file.exists(job$out)) stop("the measured job died", call. = FALSE)
    }
    peak <- max(peak, tree_pss(pid))
    Sys.sleep(0.02)
  }
  Sys.sleep(0.5)
  res <- readRDS(job$out)
  res$pss <- peak - base
  res
}

# ---- the runs --------------------------------------------------------------
sizes <- strsplit(opt$p, ",")[[1L]]
rows <- list()
for (size in sizes) {
  alone <- grepl("a$", size)
  p <- as.integer(as.numeric(sub("a$", "", size)))
  say(sprintf("writing %d x %d .bed", n, p))
  stem <- file.path(opt$dir, sprintf("g%d", p))
  d <- write_data(stem, n, p, as.integer(opt$chr))
  set.seed(3)
  d$yfile <- file.path(opt$dir, "y.rds")
  d$foldfile <- file.path(opt$dir, "fold.rds")
  d$chrfile <- file.path(opt$dir, "chr.rds")
  saveRDS(d$y, d$yfile)
  saveRDS(sample(rep_len(1:10, n)), d$foldfile)
  saveRDS(d$chr, d$chrfile)
  builds <- if (alone) c(after = opt$after) else
    c(before = opt$before, after = opt$after)
  res <- list()
  for (r in seq_len(times)) {
    for (b in names(builds)) {
      x <- run_job(builds[[b]], d)
      say(sprintf("p = %d, %s (%s), run %d: %.1f s, peak %.0f MB", p, b,
                  x$build, r, x$secs, x$pss))
      res[[b]][[r]] <- x
    }
  }
  if (!alone) {
    same <- identical(res$before[[1L]]$digest, res$after[[1L]]$digest)
    say(sprintf("p = %d: results identical before and after: %s", p, same))
  }
  for (b in names(res)) {
    secs <- vapply(res[[b]], `[[`, 0, "secs")
    pss <- vapply(res[[b]], `[[`, 0, "pss")
    rows[[length(rows) + 1L]] <- data.frame(
      p = p, build = b, runs = length(secs),
      peak.min.MB = min(pss), peak.med.MB = stats::median(pss),
      us.marker.min = 1e6 * min(secs) / p,
      us.marker.med = 1e6 * stats::median(secs) / p)
  }
  unlink(paste0(stem, c(".bed", ".bim", ".fam")))
}
tab <- do.call(rbind, rows)
cat(sprintf("\n10-fold cv.vorn(), default grid, n = %d, %d threads, %d ",
            n, threads, times), "runs per build\n", sep = "")
print(tab, row.names = FALSE, digits = 4)
for (p in unique(tab$p)) {
  b <- tab[tab$p == p & tab$build == "before", ]
  a <- tab[tab$p == p & tab$build == "after", ]
  if (nrow(b) && nrow(a)) {
    cat(sprintf(paste0("p = %d, after / before: peak %.2f (min) %.2f ",
                       "(median), time %.2f (min) %.2f (median)\n"), p,
                a$peak.min.MB / b$peak.min.MB, a$peak.med.MB / b$peak.med.MB,
                a$us.marker.min / b$us.marker.min,
                a$us.marker.med / b$us.marker.med))
  }
}
