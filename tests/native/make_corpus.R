# Writes the seed corpus of fuzz_fit into corpus/ beside this script, in the
# input layout that fuzz_fit.cpp describes. Each seed spells out every byte
# of its call (except "random-p40", which leaves the rest to the harness's
# filler), so that it decodes to the call named here whatever the filler.
# Other files in corpus/ (inputs that once failed, say) are left alone.
#   Rscript tests/native/make_corpus.R

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args,
                                                       value = TRUE))))
out <- file.path(here, "corpus")
dir.create(out, showWarnings = FALSE)

u8 <- function(v) as.raw(v)
i32 <- function(v) writeBin(as.integer(v), raw(), size = 4, endian = "little")
int_max <- .Machine$integer.max
int_min <- -int_max - 1  # not an R integer: written by hand below
i32_min <- as.raw(c(0x00, 0x00, 0x00, 0x80))

# Doubles: a tag from fuzz_fit's table of special values, a grid value
# (multiples of 1/16 in [-6, 6)) in one byte, anything else as raw bits.
special <- c(zero = 0, negzero = 1, one = 2, negone = 3, nan = 4, negnan = 5,
             inf = 6, neginf = 7, tiny = 8, negtiny = 9, dmin = 10,
             negdmin = 11, topsub = 12, negtopsub = 13, dmax = 14,
             negdmax = 15, half = 16, two = 17, three = 18, tenth = 19,
             point3 = 20, point7 = 21, eps12 = 22, negeps12 = 23,
             big154 = 24, negbig154 = 25, small160 = 26, big300 = 27,
             negbig300 = 28, two7 = 29, edge = 30, snan = 31)
sp <- function(name) u8(special[[name]])
dbl <- function(v) {
  g <- v * 16
  if (is.finite(g) && g == round(g) && g >= -96 && g < 96) {
    return(u8(g + 128))
  }
  c(u8(0xe0), writeBin(v, raw(), size = 8, endian = "little"))
}
dbls <- function(v) do.call(c, lapply(v, dbl))

# Counters: start as 0, a value from the harness's table near the ends of
# the int range (index i), a small signed value, or raw; maxit relative to
# start (start - 4 .. start + 123) or raw.
start_zero <- u8(0)
start_near <- function(i) u8(1 + 4 * i)  # 0: INT_MAX-1, 1: -2, 2: -3, 5: INT_MIN
start_small <- function(v) c(u8(2), u8(bitwAnd(v, 0xff)))
start_raw <- function(bytes) c(u8(3), bytes)
maxit_rel <- function(d) u8(2 * (d + 4))  # maxit = start + d
maxit_raw <- function(bytes) c(u8(1), bytes)
block <- function(n) if (n < 24) u8(n) else c(u8(240), u8(n - 24))

# p, start, maxit, eps, lambda1, lambda2, gamma, nobs, mcp_weight,
# smooth_weight, beta, then (y, x, w) per observation.
seed <- function(name, p, start, maxit, eps, lambda, gamma, nobs, a, b,
                 beta, y, x, w) {
  stopifnot(length(nobs) == p, length(a) == p,
            length(b) == max(p - 1, 0), length(beta) == p,
            length(y) == sum(unlist(nobs)), length(x) == sum(unlist(nobs)),
            length(w) == sum(unlist(nobs)))
  obs <- unlist(lapply(seq_along(y), function(k) list(y[[k]], x[[k]], w[[k]])),
                recursive = FALSE)
  enc <- function(v) if (is.raw(v)) v else dbl(v)
  bytes <- c(u8(p), start, maxit, enc(eps), enc(lambda[[1]]),
             enc(lambda[[2]]), enc(gamma),
             do.call(c, c(list(raw()), lapply(nobs, block))),
             do.call(c, c(list(raw()), lapply(a, enc))),
             do.call(c, c(list(raw()), lapply(b, enc))),
             do.call(c, c(list(raw()), lapply(beta, enc))),
             do.call(c, c(list(raw()), lapply(obs, enc))))
  writeBin(bytes, file.path(out, name))
}
none <- list()
ones <- function(n) as.list(rep(1, n))

# No coefficients: one sweep, or sweeps until the counter passes maxit.
seed("p0-one-sweep", 0, start_zero, maxit_rel(0), 0, list(0, 0), 1,
     none, none, none, none, none, none, none)
seed("p0-negative-eps", 0, start_small(1), maxit_rel(3), -1, list(0, 0), 1,
     none, none, none, none, none, none, none)

# One coefficient: no pair weight, no second coefficient; past the edge of
# the inner region, and exactly at it (fl(2.7) = gamma * lambda1).
seed("p1-outer", 1, start_zero, maxit_rel(0), 1e-12, list(1, 0.7), 2,
     list(1), list(1), none, list(0), list(1.5), list(1), list(1))
seed("p1-edge", 1, start_zero, maxit_rel(0), sp("eps12"), list(0.9, 0), 3,
     list(1), list(0.98), none, list(0), list(sp("edge")), list(1), list(1))
seed("p1-empty-block", 1, start_zero, maxit_rel(5), 0, list(0.5, 1), 3,
     list(0), list(1), none, list(0.25), none, none, none)

# Two coefficients: coordinate 0 sees the start value of beta[1],
# coordinate 1 the new beta[0].
seed("p2-latest-neighbours", 2, start_zero, maxit_rel(0), 0, list(1, 0.5), 2,
     list(1, 1), ones(2), list(1), list(5, -1), list(1.5, 3), ones(2), ones(2))

# A hand-worked fixture of the unit tests: block 1 empty, five sweeps.
seed("p4-fixture", 4, start_zero, maxit_rel(50), 1e-12, list(0.3, 0.7), 3,
     list(3, 0, 2, 1), list(1, 0.6, 1.4, 0.9), list(0.8, 1.3, 0.45),
     as.list(rep(0, 4)), list(0.8, -1.3, 2.1, 0.4, -0.6, 1.7),
     list(1.2, 0.7, -0.9, 1.1, 0.5, -1.4), list(1, 0.5, 2, 1.5, 0.75, 1.25))

# Long blocks: four terms per division and the remainder, around an empty
# block.
n_long <- c(37, 0, 29)
k <- seq_len(sum(n_long))
x_long <- ((k * 5) %% 17 - 8) / 8
slope <- rep(c(1.5, 0, -0.75), n_long)
seed("p3-long-blocks", 3, start_zero, maxit_rel(40), 1e-10, list(0.1, 0.4), 3,
     as.list(n_long), list(1, 1.25, 0.75), list(1, 0.5), as.list(rep(0, 3)),
     as.list(slope * x_long + ((k * 7) %% 9 - 4) / 16), as.list(x_long),
     as.list(1 + (k %% 5) / 8))

# The counter at the top of its range: one sweep ending at INT_MAX, and
# three sweeps up to it with a negative eps.
seed("counter-top-one", 2, start_near(0), maxit_rel(0), -1, list(0.5, 0.5), 3,
     list(2, 1), ones(2), list(1), list(0, 0), list(1, -2, 0.5), ones(3),
     ones(3))
seed("counter-top-three", 2, start_near(2), maxit_rel(2), -1, list(0.5, 0.5),
     3, list(2, 1), ones(2), list(1), list(0, 0), list(1, -2, 0.5), ones(3),
     ones(3))
# Start past maxit (one sweep): 5 and 3, and INT_MIN as maxit; INT_MIN as
# start with maxit clamped at INT_MIN.
seed("counter-past-maxit", 2, start_small(5), maxit_rel(-2), -1,
     list(0.5, 0.5), 3, list(1, 1), ones(2), list(1), list(0, 0),
     list(1, -2), ones(2), ones(2))
seed("counter-maxit-int-min", 2, start_small(5), maxit_raw(i32_min), -1,
     list(0.5, 0.5), 3, list(1, 1), ones(2), list(1), list(0, 0),
     list(1, -2), ones(2), ones(2))
seed("counter-start-int-min", 2, start_near(5), maxit_rel(-4), -1,
     list(0.5, 0.5), 3, list(1, 1), ones(2), list(1), list(0, 0),
     list(1, -2), ones(2), ones(2))
seed("counter-raw-top", 3, start_raw(i32(int_max - 5)),
     maxit_raw(i32(int_max - 1)), -1, list(0.25, 1), 2, list(2, 2, 2),
     ones(3), list(0.5, 2), list(0, 0, 0), list(1, 2, -1, 0.5, 3, -2),
     ones(6), ones(6))

# Degenerate settings: gamma = 0 (NaN at once), a concave coordinate
# (A1 <= 0), negative penalty levels.
seed("gamma-zero", 3, start_zero, maxit_rel(20), -1, list(0.2, 0.5), 0,
     list(2, 1, 2), ones(3), list(1, 1), list(0, 0, 0),
     list(1, -1, 2, 0.5, -0.5), ones(5), ones(5))
seed("concave", 3, start_zero, maxit_rel(3), -1, list(0.2, 0.5), 3,
     list(2, 1, 2), list(5.9375, 5.9375, 0.5), list(1, 1), list(0, 0, 0),
     list(1, -1, 2, 0.5, -0.5), ones(5), ones(5))
seed("negative-levels", 3, start_zero, maxit_rel(10), 1e-12, list(-1, -0.5),
     3, list(2, 1, 2), ones(3), list(1, -1), list(0.5, -0.5, 1),
     list(1, -1, 2, 0.5, -0.5), ones(5), ones(5))

# A NaN first solution, or a NaN edge gamma * lambda1, takes the outer
# solve. Coordinate 0 below has no data and A1 = 0; with beta[1] = 2,
# C1 < 0 and its first solution is 0 * 0 / 0.
seed("inner-solution-nan", 2, start_zero, maxit_rel(0), 0, list(0.5, 1), 1,
     list(0, 1), ones(2), list(1), list(0, 2), list(1), list(1), list(1))
seed("outer-edge-nan", 2, start_zero, maxit_rel(0), 0, list(sp("nan"), 1), 3,
     list(1, 1), ones(2), list(0.5), list(0, 0), list(1, -2), ones(2), ones(2))

# Non-finite and subnormal values in the data and in a neighbour's start
# value.
seed("non-finite", 5, start_zero, maxit_rel(8), 0, list(0.1, 0.3), 3,
     list(2, 2, 2, 2, 2), ones(5), list(1, sp("tiny"), sp("inf"), 1),
     list(0, 0, sp("nan"), 0, sp("negzero")),
     list(1, sp("nan"), 2, -1, sp("inf"), 0.5, sp("topsub"), 1, -2, 1),
     list(1, 1, sp("neginf"), 1, 1, sp("tiny"), 1, sp("big154"), 1, 1),
     list(1, 1, 1, sp("negzero"), 1, 1, sp("snan"), 1, sp("dmin"), 1))

# Every special value once as y, x and w, for the kernels.
sp_all <- lapply(names(special), sp)
seed("ieee-extremes", 3, start_zero, maxit_rel(2), -1, list(sp("tiny"),
     sp("negzero")), sp("topsub"), list(10, 11, 11), list(sp("nan"),
     sp("inf"), sp("negtiny")), list(sp("big300"), sp("negdmax")),
     list(sp("negbig154"), sp("small160"), sp("snan")), sp_all,
     sp_all[c(17:32, 1:16)], sp_all[c(9:32, 1:8)])

# Forty coefficients, the rest made by the harness's filler.
writeBin(c(u8(40), start_zero, maxit_rel(123)), file.path(out, "random-p40"))
