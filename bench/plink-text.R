# Reading the .bim and .fam of a PLINK set of 4 x 10^5 markers and 5000
# samples: the data engine's reader (what plink_input() uses, its marker
# ids made into R's strings later, and with them made at once) against the
# scan() reader it replaced and data.table::fread() (the best plain reader
# at hand for the same columns), side by side in one run, min and median of
# several runs; then the whole description of the data set that
# vorn_stats() builds from a path (the .bim tidied, the .bed checked),
# against the same with the scan() reader. Run from the package root:
#   Rscript bench/plink-text.R [runs]
source(file.path("bench", "common.R"))
args <- commandArgs(TRUE)
runs <- if (length(args)) as.integer(args[1L]) else 9L

dir <- tempfile("plink-text")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
set.seed(20270102)
p <- 4e5
n <- 5000
chr <- rep(1:22, length.out = p)
chr <- sort(chr)
pos <- unlist(lapply(split(seq_len(p), chr), function(i) sort(sample(2.5e8, length(i)))))
alleles <- c("A", "C", "G", "T")
bim <- data.frame(chr = as.character(chr), id = sprintf("rs%d", sample(1e8, p)), cm = 0, pos,
                  a1 = sample(alleles, p, TRUE), a2 = sample(alleles, p, TRUE))
fam <- data.frame(fid = sprintf("F%d", seq_len(n)), iid = sprintf("I%d", seq_len(n)),
                  0, 0, 1, -9)
bim_path <- file.path(dir, "x.bim")
fam_path <- file.path(dir, "x.fam")
utils::write.table(bim, bim_path, quote = FALSE, sep = "\t", row.names = FALSE,
                   col.names = FALSE)
utils::write.table(fam, fam_path, quote = FALSE, sep = " ", row.names = FALSE,
                   col.names = FALSE)

ns <- asNamespace("VORN")
readers <- list(
  # as plink_input() reads them: the marker ids made into R's strings later
  # (on first use, or beside the pass over the genotypes)
  engine = function() {
    b <- ns$read_plink_table(bim_path, c(1L, 2L, 4L, 5L, 6L), numeric = 4L,
                             lazy = 2L)
    f <- ns$read_plink_table(fam_path, c(2L, 1L))
    list(b, f)
  },
  # the same with the ids made into strings at once
  "engine, ids made" = function() {
    b <- ns$read_plink_table(bim_path, c(1L, 2L, 4L, 5L, 6L), numeric = 4L,
                             lazy = 2L)
    b[[2L]][1L]
    f <- ns$read_plink_table(fam_path, c(2L, 1L))
    list(b, f)
  },
  scan = function() {
    b <- ns$read_plink_table_scan(bim_path, c(1L, 2L, 4L, 5L, 6L))
    b[[3L]] <- as.numeric(b[[3L]])
    f <- ns$read_plink_table_scan(fam_path, c(2L, 1L))
    list(b, f)
  },
  fread = function() {
    b <- data.table::fread(bim_path, header = FALSE, select = c(1L, 2L, 4L, 5L, 6L),
                           colClasses = list(character = c(1L, 2L, 5L, 6L),
                                             numeric = 4L), nThread = 1L)
    f <- data.table::fread(fam_path, header = FALSE, select = c(2L, 1L),
                           colClasses = "character", nThread = 1L)
    list(b, f)
  })

# the readers agree (the engine's facts about the columns aside)
strip <- function(tab) {
  attr(tab, "facts") <- NULL
  tab
}
e <- readers$engine()
s <- readers$scan()
stopifnot(identical(strip(e[[1L]]), s[[1L]]), identical(strip(e[[2L]]), s[[2L]]))

secs <- matrix(NA_real_, runs, length(readers), dimnames = list(NULL, names(readers)))
for (r in seq_len(runs)) {
  for (k in sample(names(readers))) secs[r, k] <- elapsed(readers[[k]]())
}
tab <- data.frame(reader = names(readers),
                  min = apply(secs, 2, min), median = apply(secs, 2, stats::median))
tab$ratio.median <- tab$median / tab$median[tab$reader == "engine"]
cat(sprintf(".bim of %g markers and .fam of %g samples, %d runs (seconds)\n", p, n, runs))
print(tab, row.names = FALSE, digits = 3)

# the whole data set from its path, .bed of 5000 samples x 4 x 10^5 markers
# as a sparse file of the right size (its bytes are not read here)
bed_path <- file.path(dir, "x.bed")
con <- file(bed_path, "wb")
writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
close(con)
system2("truncate", c("-s", format(3 + p * ceiling(n / 4), scientific = FALSE),
                      shQuote(bed_path)))
with_reader <- function(reader) {
  function() {
    old <- ns$read_plink_table
    if (!is.null(reader)) {
      unlockBinding("read_plink_table", ns)
      assign("read_plink_table", reader, envir = ns)
      on.exit({
        assign("read_plink_table", old, envir = ns)
        lockBinding("read_plink_table", ns)
      })
    }
    ns$resolve_x(bed_path)
  }
}
scan_reader <- function(path, keep, arg = "X", numeric = integer(),
                        lazy = integer()) {
  tab <- ns$read_plink_table_scan(path, keep, arg)
  for (k in which(keep %in% numeric)) tab[[k]] <- as.numeric(tab[[k]])
  tab
}
whole <- list(engine = with_reader(NULL), scan = with_reader(scan_reader))
stopifnot(identical(whole$engine(), whole$scan()))
secs <- matrix(NA_real_, runs, 2, dimnames = list(NULL, names(whole)))
for (r in seq_len(runs)) {
  for (k in sample(names(whole))) secs[r, k] <- elapsed(whole[[k]]())
}
tab <- data.frame(reader = names(whole), min = apply(secs, 2, min),
                  median = apply(secs, 2, stats::median))
tab$ratio.median <- tab$median / tab$median[tab$reader == "engine"]
cat("\nThe data set from its path (resolve_x(): readers, .bim rules, .bed check)\n")
print(tab, row.names = FALSE, digits = 3)
