# The stop test: how far the slopes end from the minimiser for a given
# `eps`, and what a smaller `eps` costs in sweeps and time.
#
#   Rscript studies/2026-12-24-eps/eps.R [--data=hyper,mice]
#     [--p=1e3,1e4,1e5] [--times=3]
#
# The sweeps of a grid point stop once the squared change of the
# standardised slopes over a sweep, summed over all of them, is at most
# `eps`. The reference is the same path run with eps = 0 (sweeps until one
# reproduces the slopes exactly) and max.iter = 1e6; every figure is the
# largest distance of a standardised slope from it, over the lambda1 path
# of each lambda2.
#
# 1. Genotype data shipped in CRAN packages, default lambda1 grid, the
#    default lambda2 grid and lambda2 = 10: the backcross `hyper` of qtl
#    (250 animals x 174 markers, 52% of calls missing; blood pressure) and
#    the outbred panel `mice` of BGLR (1814 x 10346 markers, 5% of calls
#    set missing at random here; body mass index). Both packages are
#    installed from CRAN into a private library (VORN_BENCH_LIB, default
#    bench/.lib) when missing; neither is a dependency of the package.
#    For each eps: worst distance per lambda2, sweeps of the whole grid
#    against eps = 1e-10 (the earlier default), and the time of the
#    new default against the old one, run alternately --times times
#    (min and median of the ratio).
# 2. p = 10^3 .. 10^5 markers from made-up sums (bench/common.R, 20 bumps
#    of effect), 20 lambda1 values down to 0.05 lambda1.max, lambda2 =
#    0.16 and 1.28: the old and the new default, and the new default read
#    per marker (eps times the markers fitted, equal to the new default at
#    p = 10^3), which is what a stop test on the mean squared change would
#    do. The sum keeps the worst slope's distance the same at every p for
#    a few more sweeps per tenfold p; per marker it grows like sqrt(p).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "..", "..", "bench", "common.R"))
})

opt <- bench_options(list(data = "hyper,mice", p = "1e3,1e4,1e5",
                          times = 3))
old_eps <- 1e-10
new_eps <- formals(vorn)$eps
eps_grid <- sort(unique(c(old_eps, 1e-14, 1e-16, new_eps, 1e-20)),
                 decreasing = TRUE)
lambda2 <- c(0, 0.01 * 2^(0:7), 10)

# A CRAN package the study reads data from, installed privately if needed.
need <- function(pkg) {
  lib <- Sys.getenv("VORN_BENCH_LIB",
                    file.path(bench_home(), "..", "..", "bench", ".lib"))
  if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
  if (!requireNamespace(pkg, quietly = TRUE)) {
    dir.create(lib, showWarnings = FALSE, recursive = TRUE)
    .libPaths(c(lib, .libPaths()))
    say("installing ", pkg, " into ", lib)
    repos <- getOption("repos")
    if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
      repos <- c(CRAN = "https://cloud.r-project.org")
    }
    utils::install.packages(pkg, lib = lib, repos = repos, quiet = TRUE)
  }
  invisible(TRUE)
}

data_sets <- list(
  hyper = function() {
    need("qtl")
    e <- new.env()
    utils::data("hyper", package = "qtl", envir = e)
    h <- e$hyper
    X <- do.call(cbind, lapply(h$geno, `[[`, "data"))
    chr <- rep(names(h$geno), vapply(h$geno, function(g) ncol(g$data), 1L))
    list(X = X, y = h$pheno$bp, chr = chr)
  },
  mice = function() {
    need("BGLR")
    e <- new.env()
    utils::data("mice", package = "BGLR", envir = e)
    X <- e$mice.X
    set.seed(1)
    X[sample(length(X), round(0.05 * length(X)))] <- NA
    list(X = X, y = e$mice.pheno$Obesity.BMI, chr = e$mice.map$chr)
  })

# The slopes of a path on the standardised scale, as an array.
standardised <- function(fit, scale) as.array(fit$beta) * scale

worst <- function(fit, ref, scale) {
  apply(abs(standardised(fit, scale) - standardised(ref, scale)), 3L, max)
}

rows <- NULL
tables <- list()
for (name in strsplit(opt$data, ",")[[1L]]) {
  if (!name %in% names(data_sets)) next
  d <- data_sets[[name]]()
  st <- vorn_stats(d$X, d$y)
  scale <- VORN:::block_coefficients(st$n, st$sums, st$center, TRUE,
                                     st$scale)$scale
  say(name, ": ", nrow(d$X), " x ", ncol(d$X), ", ",
      round(100 * mean(is.na(d$X))), "% missing; reference path")
  path <- function(eps, max.iter = 1e6) {
    vorn(st, chr = d$chr, lambda2 = lambda2, eps = eps, max.iter = max.iter,
         threads = 1, warn = FALSE)
  }
  ref <- path(0)
  stopifnot(all(ref$converged))
  tab <- t(vapply(eps_grid, function(e) {
    f <- path(e, 1000L)
    c(eps = e, sweeps = sum(f$iter), worst(f, ref, scale))
  }, numeric(2L + length(lambda2))))
  colnames(tab) <- c("eps", "sweeps", paste0("l2=", lambda2))
  tab <- cbind(tab[, 1:2], sweeps.ratio = tab[, "sweeps"] /
                 tab[tab[, "eps"] == old_eps, "sweeps"], tab[, -(1:2)])
  tables[[name]] <- tab
  cat("\n", name, ": worst distance of a standardised slope from the ",
      "minimiser, per lambda2\n", sep = "")
  print(signif(tab, 3))
  secs <- matrix(NA_real_, opt$times, 2L,
                 dimnames = list(NULL, c("old", "new")))
  for (r in seq_len(opt$times)) {
    for (which in if (r %% 2L) c("old", "new") else c("new", "old")) {
      e <- if (which == "old") old_eps else new_eps
      secs[r, which] <- elapsed(path(e, 1000L))
    }
  }
  ratio <- secs[, "new"] / secs[, "old"]
  say(sprintf("%s: default grid + lambda2 = 10, %s s with eps = %g, %s s with %g",
              name, paste(round(secs[, "old"], 2), collapse = "/"), old_eps,
              paste(round(secs[, "new"], 2), collapse = "/"), new_eps))
  new <- tab[tab[, "eps"] == new_eps, ]
  default_cols <- paste0("l2=", lambda2[lambda2 <= 1.28])
  rows <- rbind(rows,
    result_row("eps", paste0(name, ": worst slope error, default grid"),
               max(new[default_cols]), 1e-8, "max"),
    result_row("eps", paste0(name, ": worst slope error, lambda2 = 10"),
               new[["l2=10"]], 1e-8, "max"),
    result_row("eps", paste0(name, ": sweeps, new / old default"),
               new[["sweeps.ratio"]], direction = "info", unit = "x"),
    result_row("eps", paste0(name, ": time new / old, min"), min(ratio),
               direction = "info", unit = "x"),
    result_row("eps", paste0(name, ": time new / old, median"),
               stats::median(ratio), direction = "info", unit = "x"))
}

say("made-up sums, p = ", opt$p)
scaling <- NULL
for (p in as.numeric(strsplit(opt$p, ",")[[1L]])) {
  st <- made_up_sums(p, 1000, 3)
  for (l2 in c(0.16, 1.28)) {
    run <- function(eps, max.iter = 1000L) {
      vorn(st, nlambda1 = 20, lambda1.min.ratio = 0.05, lambda2 = l2, eps = eps,
           max.iter = max.iter, threads = 1, warn = FALSE)
    }
    ref <- run(0, 1e6)
    for (rule in c("old", "new", "new per marker")) {
      e <- switch(rule, old = old_eps, new = new_eps,
                  "new per marker" = new_eps * p / 1e3)
      f <- run(e)
      scaling <- rbind(scaling, data.frame(
        p = p, lambda2 = l2, rule = rule, eps = e, sweeps = sum(f$iter),
        ref.sweeps = sum(ref$iter),
        worst = max(abs(as.array(f$beta) - as.array(ref$beta)))))
    }
  }
}
cat("\nmade-up sums: worst distance of a slope from the minimiser\n")
print(scaling, digits = 3, row.names = FALSE)
growth <- function(rule) {
  s <- scaling[scaling$rule == rule, ]
  w <- tapply(s$worst, s$p, max)
  (w[length(w)] / w[1L])^(1 / log10(as.numeric(names(w))[length(w)] /
                                    as.numeric(names(w))[1L]))
}
rows <- rbind(rows,
  result_row("eps", "made-up sums: worst error growth per tenfold p, sum",
             growth("new"), direction = "info", unit = "x"),
  result_row("eps", "made-up sums: worst error growth per tenfold p, per marker",
             growth("new per marker"), direction = "info", unit = "x"))
save_results("eps", rows, list(tables = tables, scaling = scaling))
