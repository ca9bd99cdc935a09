# Would a strong rule pay if it ran in R around the routine? One lambda1
# path per lambda2 (the smallest, a middle and the largest of the default
# lambda2 grid) at p markers from made-up sums, full sweeps (fit_column(),
# what vorn() runs) against the same path with screening, side by side.
#
#   Rscript bench/screening.R [--p=1e5] [--minfrac=0.001] [--times=3]
#
# The screened path sweeps, at each lambda1, only the markers of the
# sequential strong rule (non-zero at the previous lambda1, unpenalised, or
# |lin_j| + lambda2 sum_nb b |beta_nb| >= a_j (2 lambda1 - lambda1_prev)),
# the others held at zero: a pair with one side at zero adds lambda2 b / 2
# to the other side's quadratic term, which its pseudo-observation carries.
# Afterwards every left-out marker's exact condition for zero given its
# neighbours, |lin_j| <= a_j lambda1 - lambda2 sum_nb b |beta_nb|, is
# checked; violators join and the fit repeats. The rule is not in the
# package: this measures whether it would pay there (ratios full /
# screened > 1) and how far its results move (worst slope difference).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
ns <- asNamespace("VORN")
for (f in c("fit_column", "pseudo_observations", "pair_weights",
            "native_fit", "allow_interrupt", "path_settings", "marker_ref",
            "path_arguments", "prepare_path")) assign(f, get(f, ns))

opt <- bench_options(list(p = 1e5, n = 1e4, minfrac = 0.001, times = 3))

fit_column_screened <- function(blocks, settings, lambda1, lambda2) {
  inc <- which(!blocks$excluded)
  pseudo <- pseudo_observations(blocks)
  w <- pseudo$w
  lin <- pseudo$lin
  alin <- abs(lin)
  q <- length(inc)
  a <- settings$penalty.factor[inc]
  b <- pair_weights(settings$smooth.weights, blocks$excluded)
  bl <- c(0, b)
  br <- c(b, 0)
  free <- a == 0
  n1 <- length(lambda1)
  index <- rep(list(integer()), n1)
  value <- rep(list(numeric()), n1)
  iter <- integer(n1)
  t <- numeric(q)
  nz <- integer()
  prev <- lambda1[1L]
  refits <- 0L
  # lambda2 times the neighbours' magnitudes, from the non-zeros only
  pull_of <- function(nz, t) {
    pull <- numeric(q)
    if (lambda2 > 0 && length(nz)) {
      m <- abs(t[nz])
      lo <- nz > 1L
      pull[nz[lo] - 1L] <- pull[nz[lo] - 1L] +
        lambda2 * b[nz[lo] - 1L] * m[lo]
      hi <- nz < q
      pull[nz[hi] + 1L] <- pull[nz[hi] + 1L] + lambda2 * b[nz[hi]] * m[hi]
    }
    pull
  }
  for (l in seq_len(n1)[q > 0L]) {
    allow_interrupt()
    pull <- pull_of(nz, t)
    keep <- alin + pull >= a * (2 * lambda1[l] - prev) | free
    keep[nz] <- TRUE
    repeat {
      A <- which(keep)
      nA <- length(A)
      out_l <- A > 1L
      out_l[out_l] <- !keep[A[out_l] - 1L]
      out_r <- A < q
      out_r[out_r] <- !keep[A[out_r] + 1L]
      wA <- w[A] + lambda2 * (bl[A] * out_l + br[A] * out_r)
      bA <- if (nA > 1L) br[A[-nA]] * (A[-1L] - A[-nA] == 1L) else numeric()
      res <- native_fit(-lin[A] / wA, rep(1, nA), rep(1L, nA), wA, a[A], bA,
                        lambda1[l], lambda2, t[A], settings$gamma,
                        settings$max.iter, settings$eps)
      refits <- refits + 1L
      iter[l] <- iter[l] + res$iter
      t[nz] <- 0
      t[A] <- res$beta
      nz <- A[res$beta != 0]
      pull <- pull_of(nz, t)
      viol <- alin > a * lambda1[l] - pull
      viol[A] <- FALSE
      if (!any(viol)) break
      keep <- keep | viol
    }
    prev <- lambda1[l]
    index[[l]] <- inc[nz]
    value[[l]] <- t[nz] / blocks$scale[inc[nz]]
  }
  list(index = index, value = value, iter = iter, refits = refits)
}

made_up_sums <- function(p, n, seed) {
  set.seed(seed)
  truth <- numeric(p)
  for (cj in round(seq(0.05, 0.95, length.out = 20) * p)) {
    idx <- max(1, cj - 10):min(p, cj + 10)
    truth[idx] <- truth[idx] + 0.1 * cos((idx - cj) / 10 * pi / 2)
  }
  r <- pmin(pmax(truth + stats::rnorm(p) / sqrt(n), -0.99), 0.99)
  as_vorn_stats(data.frame(marker = paste0("m", seq_len(p)), n = n, sw = n,
                           sx = 0, sy = 0, sxx = n, sxy = n * r, syy = n))
}

dense_of <- function(col, p) {
  out <- matrix(0, p, length(col$index))
  for (l in seq_along(col$index)) out[col$index[[l]], l] <- col$value[[l]]
  out
}

st <- made_up_sums(opt$p, opt$n, 9)
settings <- path_settings(opt$p, marker_ref(st), path_arguments(
  list(lambda1.min = opt$minfrac, threads = 1)))
path <- prepare_path(st, settings)
rows <- NULL
for (l2 in path$grid$lambda2[c(1L, 5L, 9L)]) {
  ratio <- numeric(opt$times)
  for (r in seq_len(opt$times)) {
    t_full <- elapsed(full <- fit_column(path$blocks, path$settings,
                                         path$grid$lambda1, l2))
    t_scr <- elapsed(scr <- fit_column_screened(path$blocks, path$settings,
                                                path$grid$lambda1, l2))
    ratio[r] <- t_full / t_scr
  }
  diff <- max(abs(dense_of(full, opt$p) - dense_of(scr, opt$p)))
  share <- sum(lengths(full$index)) / (opt$p * length(full$index))
  say(sprintf(paste0("lambda2 %.3g: full / screened %s (last: %.2f s, %d ",
                     "sweeps / %.2f s, %d sweeps in %d fits); non-zero ",
                     "share %.3f; worst slope difference %.2g"), l2,
              paste(format(ratio, digits = 3), collapse = ", "), t_full,
              sum(full$iter), t_scr, sum(scr$iter), scr$refits, share,
              diff))
  tag <- sprintf("lambda2 = %.3g, lambda1.min = %g", l2, opt$minfrac)
  rows <- rbind(rows,
    result_row("screening", paste(tag, "full / screened, median"),
               stats::median(ratio), direction = "info", unit = "x"),
    result_row("screening", paste(tag, "full / screened, min"), min(ratio),
               direction = "info", unit = "x"),
    result_row("screening", paste(tag, "worst slope difference"), diff,
               direction = "info"))
}
save_results("screening", rows)
