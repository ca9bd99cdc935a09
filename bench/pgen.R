# What a .pgen file costs against a .bed of the same genotypes: the sums
# of vorn_stats() on one thread from pgenlibr's shipped data set (2504
# samples x 485 variants of chromosome 21, hard calls) and from the same
# genotypes written as a .bed by genio, side by side, min and median of
# several runs. Run from the package root:
#   Rscript bench/pgen.R [runs]
source(file.path("bench", "common.R"))
args <- commandArgs(TRUE)
runs <- if (length(args)) as.integer(args[1L]) else 7L

pgen <- system.file("extdata", "chr21_phase3_start.pgen", package = "pgenlibr")
pvar <- pgenlibr::NewPvar(sub("pgen$", "pvar.zst", pgen))
reader <- pgenlibr::NewPgen(pgen, pvar = pvar)
p <- pgenlibr::GetVariantCt(pvar)
G <- pgenlibr::ReadList(reader, seq_len(p))
stopifnot(all(G %in% c(0, 1, 2, NA)))
dir <- tempfile("pgen")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
stem <- file.path(dir, "same")
bim <- data.frame(chr = "21", id = sprintf("v%d", seq_len(p)), posg = 0,
                  pos = seq_len(p), alt = "A", ref = "G")
fam <- data.frame(fam = "F", id = sprintf("S%d", seq_len(nrow(G))), pat = 0,
                  mat = 0, sex = 0, pheno = 0)
genio::write_plink(stem, t(G), bim = bim, fam = fam, verbose = FALSE)
bed <- paste0(stem, ".bed")
set.seed(20270102)
y <- rnorm(nrow(G))
calls <- list(bed = function() vorn_stats(bed, y, threads = 1L),
              pgen = function() vorn_stats(pgen, y, threads = 1L),
              matrix = function() vorn_stats(G, y, threads = 1L))
stopifnot(isTRUE(all.equal(calls$bed()$sums, calls$pgen()$sums,
                           check.attributes = FALSE)))
secs <- matrix(NA_real_, runs, length(calls), dimnames = list(NULL, names(calls)))
for (r in seq_len(runs)) {
  for (k in sample(names(calls))) secs[r, k] <- elapsed(calls[[k]]())
}
tab <- data.frame(source = names(calls), min = apply(secs, 2, min),
                  median = apply(secs, 2, stats::median))
tab$ns.per.genotype <- tab$min / length(G) * 1e9
tab$ratio.median <- tab$median / tab$median[tab$source == "bed"]
cat(sprintf("vorn_stats() of %d samples x %d variants, one thread, %d runs (seconds)\n",
            nrow(G), p, runs))
print(tab, row.names = FALSE, digits = 3)
