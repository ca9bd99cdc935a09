# The compiled fit against the operation-by-operation model in
# helper-reference.R, on seeded random problems and on small problems whose
# answer is known in closed form.

# Each scenario draws `n` problems, problem i from seed `seed + i`. `hits`
# names the branches (counters of new_branch_trace()) the scenario exists
# to reach; `check` states what every fit in it must satisfy.
one_sweep <- function(prob, fit) {
  expect_identical(fit$iter, prob$iter + 1L)
}
sweeps_to_limit <- function(prob, fit) {
  expect_identical(fit$iter, max(prob$iter, prob$dims[2]) + 1L)
}

scenarios <- list(
  list(name = "mixed sizes and penalties", seed = 100000L, n = 1000L,
       gen = function() random_problem(sample(0:6, 1)),
       hits = c("keep_inner", "take_outer", "inner_pos", "outer_nonpos")),
  list(name = "one or two coefficients, or none", seed = 110000L, n = 600L,
       gen = function() random_problem(sample(0:2, 1),
                                       lambda2 = sample(c(0, 1, 50), 1),
                                       smooth = sample(c("pos", "neg"), 1),
                                       start = sample(c("zero", "random"), 1)),
       hits = c("keep_inner", "take_outer", "inner_pos", "outer_pos")),
  list(name = "no smoothing", seed = 120000L, n = 300L,
       gen = function() random_problem(sample(1:6, 1), lambda2 = 0,
                                       start = "random"),
       hits = c("keep_inner", "take_outer")),
  list(name = "strong smoothing pull", seed = 130000L, n = 300L,
       gen = function() random_problem(sample(2:6, 1),
                                       lambda2 = stats::runif(1, 10, 100),
                                       start = "random"),
       hits = c("inner_nonpos", "outer_nonpos", "keep_inner", "take_outer")),
  list(name = "negative smoothing weights", seed = 140000L, n = 300L,
       gen = function() random_problem(sample(2:6, 1),
                                       lambda2 = stats::runif(1, 0.5, 20),
                                       smooth = sample(c("neg", "mixed"), 1),
                                       start = "random"),
       hits = c("inner_pos", "outer_pos")),
  list(name = "small gamma, A1 <= 0", seed = 150000L, n = 300L,
       gen = function() random_problem(sample(1:5, 1),
                                       gamma = stats::runif(1, 0.05, 1),
                                       start = sample(c("zero", "random"), 1),
                                       maxit = 10L),
       hits = c("a1_nonpos", "keep_inner", "take_outer")),
  # lambda1 = 0 sends empty blocks to the outer solve, where C = -0 and
  # B = 0 meet.
  list(name = "many empty blocks", seed = 160000L, n = 300L,
       gen = function() random_problem(sample(1:6, 1), empty = 0.6,
                                       lambda1 = sample(c(0, 0.5), 1),
                                       start = sample(c("zero", "random"), 1)),
       hits = c("a1_nonpos", "keep_inner", "take_outer")),
  list(name = "start values and counters", seed = 170000L, n = 300L,
       gen = function() random_problem(sample(0:6, 1), start = "random",
                                       maxit = sample(0:20, 1),
                                       iter = sample(0:40, 1)),
       hits = c("keep_inner", "take_outer")),
  list(name = "maxit = 0, or counter above maxit", seed = 180000L, n = 300L,
       gen = function() {
         maxit <- sample(0:5, 1)
         random_problem(sample(0:6, 1), start = "random", maxit = maxit,
                        iter = maxit + sample(0:3, 1))
       },
       check = one_sweep, hits = c("keep_inner", "take_outer")),
  list(name = "negative eps", seed = 190000L, n = 200L,
       gen = function() random_problem(sample(0:5, 1), eps = -stats::rexp(1),
                                       maxit = sample(0:8, 1),
                                       iter = sample(0:10, 1)),
       check = sweeps_to_limit, hits = c("keep_inner", "take_outer")),
  list(name = "eps of zero or NaN", seed = 200000L, n = 200L,
       gen = function() random_problem(sample(0:5, 1),
                                       eps = sample(c(0, NaN), 1),
                                       start = "random", maxit = 50L),
       hits = c("keep_inner", "take_outer")),
  list(name = "NaN and infinite data or start values", seed = 210000L,
       n = 400L,
       gen = function() random_problem(sample(1:6, 1), bad_data = 0.15,
                                       lambda1 = sample(c(0, 0.3), 1),
                                       lambda2 = sample(c(0, 1), 1),
                                       start = sample(c("nan", "random"), 1),
                                       maxit = 10L),
       hits = c("inner_nan", "outer_nan", "keep_inner", "take_outer"))
)

test_that("a tolerance equal to a sweep's change stops on that sweep", {
  # The change is compared with eps strictly, so a distance off by one bit
  # (a fused multiply-add, a reordered sum) shows up as an extra sweep.
  stopped <- 0L
  for (s in 1:300) {
    set.seed(220000L + s)
    prob <- random_problem(sample(2:6, 1), start = "random", eps = 0,
                           maxit = 20L)
    trace <- new_branch_trace()
    do.call(reference_fit, c(prob, list(trace = trace)))
    usable <- which(is.finite(trace$changes) & trace$changes > 0)
    if (length(usable) == 0L) next
    k <- usable[sample.int(length(usable), 1L)]
    prob$eps <- trace$changes[k]
    expected <- reference_fit(prob$y, prob$x, prob$nobs, prob$w, prob$a,
                              prob$b, prob$lambda, prob$beta, prob$gamma,
                              prob$dims, prob$eps, prob$iter)
    if (expected$iter == k) stopped <- stopped + 1L
    expect_fit_identical(do.call(call_vorn, prob), expected,
                         info = sprintf("seed %d", 220000L + s))
  }
  expect_gt(stopped, 200L)
})

for (sc in scenarios) {
  test_that(paste("random problems match the reference bit for bit:",
                  sc$name), {
    trace <- new_branch_trace()
    failures <- 0L
    for (i in seq_len(sc$n)) {
      set.seed(sc$seed + i)
      prob <- sc$gen()
      expected <- do.call(reference_fit, c(prob, list(trace = trace)))
      actual <- do.call(call_vorn, prob)
      if (!fits_identical(actual, expected)) failures <- failures + 1L
      # A handful of failure messages say more than a thousand.
      if (failures <= 5L) {
        expect_fit_identical(actual, expected,
                             info = sprintf("seed %d", sc$seed + i))
      }
      if (!is.null(sc$check)) sc$check(prob, actual)
    }
    expect_identical(failures, 0L)
    counts <- branch_counts(trace)
    for (h in sc$hits) expect_gt(counts[[h]], 0L, label = h)
  })
}

# Blocks of two unit observations with response z: quad = 0.5, lin = -z,
# so the coordinate problem is 0.5 v^2 - z v + penalty. NA in `z` makes the
# block empty.
unit_blocks <- function(z, lambda1 = 1, gamma = 2, a = 1, lambda2 = 0,
                        b = NULL, beta = NULL, maxit = 100L, eps = 1e-12,
                        iter = 0L) {
  p <- length(z)
  full <- z[!is.na(z)]
  list(y = rep(full, each = 2), x = rep(1, 2 * length(full)),
       nobs = ifelse(is.na(z), 0L, 2L), w = rep(1, 2 * length(full)),
       a = rep_len(a, p), b = if (is.null(b)) rep(1, max(p - 1, 0)) else b,
       lambda = c(lambda1, lambda2),
       beta = if (is.null(beta)) numeric(p) else beta, gamma = gamma,
       dims = c(p, as.integer(maxit)), eps = eps, iter = as.integer(iter))
}

expect_both <- function(prob, beta, iter) {
  want <- list(beta = beta, iter = as.integer(iter))
  expect_fit_identical(do.call(call_vorn, prob), want, info = "compiled")
  expect_fit_identical(do.call(reference_fit, prob), want, info = "reference")
}

test_that("without smoothing each coefficient is its block's MCP solution", {
  # S(z, a lambda1) / (1 - a / gamma) inside |v| < gamma lambda1, else z.
  cases <- data.frame(
    z       = c(1.5, -1.5, 0.75, 1, 3, -5, 1.5, 2.5, 1.5, 2, 3 + 2^-51),
    lambda1 = c(1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1),
    gamma   = c(2, 2, 2, 2, 2, 2, 2, 4, 2, 2, 3),
    a       = c(1, 1, 1, 1, 1, 1, 0, 2, 1, 1, 1),
    beta    = c(1, -1, 0, 0, 3, -5, 1.5, 1, 1.5, 2, 3 + 2^-51))
  # In the last row the inner solve lands on gamma * lambda1 = 3 exactly
  # and must give way to the outer one, which returns z, a bit above 3.
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    prob <- unit_blocks(cs$z, cs$lambda1, cs$gamma, cs$a)
    expect_both(prob, cs$beta, if (cs$beta == 0) 1L else 2L)
  }
  # All at once, with pair weights that lambda2 = 0 must switch off and an
  # empty block, which has nothing to fit and stays at zero.
  z <- c(1.5, -1.5, NA, 3, -5, 0.75)
  prob <- unit_blocks(z, b = c(2, 0.5, 1, 3, 1))
  expect_both(prob, c(1, -1, 0, 3, -5, 0), 2L)
})

test_that("without smoothing a joint fit equals the blocks fitted alone", {
  # Positive MCP weights keep A1 + A1 away from 0, so no coefficient turns
  # NaN, which would reach its neighbours through NaN * lambda2.
  for (s in 1:40) {
    set.seed(300000L + s)
    prob <- random_problem(sample(2:6, 1), lambda2 = 0, start = "random",
                           zero_a = 0)
    joint <- do.call(call_vorn, prob)
    ends <- cumsum(prob$nobs)
    alone <- vapply(seq_along(prob$nobs), function(j) {
      rows <- seq_len(prob$nobs[j]) + ends[j] - prob$nobs[j]
      one <- call_vorn(prob$y[rows], prob$x[rows], prob$nobs[j],
                       prob$w[rows], prob$a[j], numeric(0), prob$lambda,
                       prob$beta[j], prob$gamma, c(1L, prob$dims[2]),
                       prob$eps, 0L)
      one$beta
    }, numeric(1))
    expect_identical(joint$beta, alone)
  }
})

test_that("the counter and the tolerance decide how many sweeps run", {
  # One block at z = 3: every sweep lands on 3.
  base <- list(z = 3)
  cases <- data.frame(
    maxit = c(100L, 0L, 3L, 4L, 4L, 4L, 100L),
    iter  = c(0L, 0L, 10L, 0L, 2L, 7L, 0L),
    eps   = c(1e-12, 1e-12, 1e-12, -1, -1, -1, NaN),
    sweeps_to = c(2L, 1L, 11L, 5L, 5L, 8L, 1L))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    prob <- unit_blocks(base$z, maxit = cs$maxit, eps = cs$eps,
                        iter = cs$iter)
    expect_both(prob, 3, cs$sweeps_to)
  }
  # No coefficients: each sweep changes nothing, by a distance of 0.
  cases <- data.frame(
    maxit = c(10L, 10L, 10L, 0L, 5L),
    iter  = c(0L, 0L, 20L, 3L, 0L),
    eps   = c(1e-8, -1, -1, 0, NaN),
    sweeps_to = c(1L, 11L, 21L, 4L, 1L))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    prob <- unit_blocks(numeric(0), maxit = cs$maxit, eps = cs$eps,
                        iter = cs$iter)
    expect_both(prob, numeric(0), cs$sweeps_to)
  }
})

test_that("smoothing pulls neighbouring magnitudes to the joint minimum", {
  # lambda1 = 0 leaves the flat outer solve: coordinate 1 minimises
  # v^2 - (2 + |b2|) v, coordinate 2 minimises v^2 - (0.5 + |b1|) v.
  prob <- unit_blocks(c(2, 0.5), lambda1 = 0, lambda2 = 1, b = 1,
                      maxit = 0L)
  expect_both(prob, c(1, 0.75), 1L)
  # The fixed point b1 = 1 + b2 / 2, b2 = 0.25 + b1 / 2; with eps = 0 the
  # sweeps stop only once they reproduce it exactly.
  prob <- unit_blocks(c(2, 0.5), lambda1 = 0, lambda2 = 1, b = 1,
                      maxit = 1000L, eps = 0)
  fit <- do.call(call_vorn, prob)
  expect_identical(fit$beta, c(1.5, 1))
  expect_lt(fit$iter, 1000L)
  expect_fit_identical(fit, do.call(reference_fit, prob))
  # A zero linear term is a tie: C * Sgn(0) and -B are both -0, so the
  # second coefficient comes out as -0 (expect_both tells it from +0).
  prob <- unit_blocks(c(2, 0), lambda1 = 0, lambda2 = 1, b = 1)
  expect_both(prob, c(1, -0), 2L)
})

test_that("starting at a fixed point returns it after two more sweeps", {
  prob <- unit_blocks(c(1.5, -1.5, NA, 3), beta = c(1, -1, 0, 3),
                      iter = 5L)
  expect_both(prob, c(1, -1, 0, 3), 7L)

  found <- 0L
  for (s in 1:30) {
    set.seed(310000L + s)
    prob <- random_problem(sample(2:5, 1), lambda2 = stats::runif(1, 0, 3),
                           eps = 0, maxit = 2000L)
    first <- do.call(call_vorn, prob)
    if (first$iter >= 2000L || !all(is.finite(first$beta)) ||
        all(first$beta == 0)) {
      next
    }
    found <- found + 1L
    prob$beta <- first$beta
    prob$iter <- 5L
    expect_both(prob, first$beta, 7L)
  }
  expect_gt(found, 10L)
})

test_that("the routine writes only beta and iter", {
  set.seed(320000L)
  prob <- random_problem(5L, start = "random", iter = 3L)
  prob$nobs <- as.integer(prob$nobs)
  before <- prob
  res <- do.call(call_vorn, c(prob, list(full = TRUE)))
  expect_identical(prob, before)
  expect_length(res, 12L)
  expect_identical(unname(res[-c(8, 12)]), unname(prob[-c(8, 12)]))
  expect_false(identical(res[[8]], prob$beta))
  expect_gt(res[[12]], prob$iter)
})

test_that("arguments longer than R's small-vector pools match bit for bit", {
  # R takes vectors of up to 128 bytes from pools of its own, where valgrind
  # and AddressSanitizer cannot see an access past the end. Here every
  # argument of variable length is longer: at least 17 doubles in y, x, w,
  # a, b and beta and 33 integers in nobs, with the last block non-empty so
  # that the routine reads up to the ends of y, x and w.
  for (s in 1:2) {
    set.seed(330000L + s)
    prob <- random_problem(40L, n_max = 4L, start = c("zero", "random")[s],
                           lambda2 = 2, maxit = 50L)
    doubles <- lengths(prob[c("y", "x", "w", "a", "b", "beta")])
    expect_true(all(doubles >= 17L), label = paste(doubles, collapse = " "))
    expect_gte(length(prob$nobs), 33L)
    expect_gt(prob$nobs[40], 0L)
    res <- do.call(call_vorn, c(prob, list(full = TRUE)))
    expect_fit_identical(list(beta = res[[8]], iter = res[[12]]),
                         do.call(reference_fit, prob),
                         info = sprintf("seed %d", 330000L + s))
    # and it wrote nothing but beta and the counter
    expect_identical(unname(res[-c(8, 12)]), unname(prob[-c(8, 12)]))
  }
})
