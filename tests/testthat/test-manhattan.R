# What plot(type = "manhattan") draws, read from the recorded display list.
manhattan_ops <- function(expr) {
  grDevices::pdf(file = NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  lapply(grDevices::recordPlot()[[1L]], function(op) {
    args <- as.list(op[[2L]])
    list(name = args[[1L]]$name, args = args[-1L])
  })
}

test_that("the Manhattan plot draws -log10 p along the genome, marking the fit's selection", {
  fx <- methods_fixture()
  fit <- fx$fit
  l <- fit$lambda1[4]
  tab <- as.data.frame(fit, lambda1 = l, lambda2 = 0.1)
  expect_gt(sum(tab$selected), 0)
  ops <- manhattan_ops(plot(fit, type = "manhattan", lambda1 = l,
                            lambda2 = 0.1, threshold = 1e-3))
  pts <- Filter(function(op) op$name == "C_plotXY", ops)
  ys <- lapply(pts, function(op) op$args[[1L]]$y)
  xs <- lapply(pts, function(op) op$args[[1L]]$x)
  shown <- !is.na(tab$p.marginal)
  expect_false(all(shown))                  # the constant marker is left out
  # two colours, one per alternate chromosome, then the selected markers
  expect_length(pts, 5L)             # the frame's, two bands, marks, legend
  expect_setequal(unlist(ys[2:3]), -log10(tab$p.marginal[shown]))
  expect_setequal(ys[[4L]], -log10(tab$p.marginal[tab$selected & shown]))
  # chromosome 2 sits right of chromosome 1, distances kept (positions
  # this small are taken as Mb already; those of a .bim, in base pairs,
  # are drawn in Mb)
  expect_true(max(xs[[2L]]) < min(xs[[3L]]))
  expect_equal(diff(sort(xs[[2L]]))[1], 20 - 10)
  bp <- VORN:::manhattan_layout(c(1e6, 3e6, 2e6, 5e6), c(1, 1, 2, 2), 4L)
  expect_equal(bp$gap, 0.01 * (2 + 3))
  expect_equal(bp$x, c(0, 2, 2 + bp$gap, 5 + bp$gap))
  expect_match(bp$xlab, "Mb")
  lines <- Filter(function(op) op$name == "C_abline", ops)
  expect_equal(lines[[1L]]$args[[3L]], 3)
  # the CV fit at its choice is that of its full-data fit there
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 6,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 19, chr = rep(c("1", "2"), each = 4),
                                 pos = c(10, 20, 35, 50, 5, 15, 30, 60)))
  expect_identical(
    manhattan_ops(plot(cv, type = "manhattan")),
    manhattan_ops(plot(cv$fit, type = "manhattan", lambda1 = cv$lambda1.min,
                       lambda2 = cv$lambda2.min)))
})

test_that("the CV plot writes the minimum's own count above its line", {
  fx <- methods_fixture()
  cv <- suppressWarnings(cv.vorn(fx$X, fx$y, nlambda1 = 40,
                                 lambda2 = c(0, 0.1, 0.4), nfolds = 4,
                                 seed = 19))
  ops <- manhattan_ops(plot(cv))
  top <- Filter(function(op) op$name == "C_axis" && op$args[[1L]] == 3, ops)
  at <- top[[1L]]$args[[2L]]
  labels <- as.numeric(top[[1L]]$args[[3L]])
  nonzero <- sum(coef(cv) != 0)
  # the minimum is the first label written, so nothing hides it
  expect_equal(at[1L], log(cv$lambda1.min))
  expect_equal(labels[1L], nonzero)
  expect_lte(length(at), 10L)
})
