# The tasks of cv.vorn(): each fold's training set built where it is fitted,
# and a fold's column kept as its losses.

test_that("a fold's task builds its training set as the up-front check does", {
  set.seed(31)
  X <- matrix(rnorm(60 * 40), 60, 40)
  y <- rnorm(60) + rowSums(X[, 12:20]) / 2
  fold <- sample(rep_len(1:4, 60))
  stats <- vorn_stats(X, y, fold = fold)
  ns <- asNamespace("VORN")
  settings <- ns$path_settings(40, list(names = NULL, from = "X"),
    ns$path_arguments(list(nlambda1 = 8, lambda2 = c(0, 1)),
                      progress = FALSE))
  path <- ns$prepare_path(stats, settings)
  training <- ns$fold_training(path)
  for (f in c(2L, 2L, 3L)) {
    full <- ns$training_block(path, f)
    got <- training(f)
    expect_identical(got$blocks, full[names(got$blocks)])
    expect_true(all(ns$fit_fields %in% names(got$blocks)))
  }
  # the column's losses per grid point are those of its slopes
  fs <- path$settings
  fs$smooth.weights <- ns$pair_weights(fs$smooth.weights,
                                       path$blocks$excluded, keep = TRUE)
  train <- training(3L)
  slopes <- ns$fit_column(train$blocks, fs, path$grid$lambda1, 1)
  losses <- ns$fit_column(train$blocks, fs, path$grid$lambda1, 1,
                          point = function(j, b) {
                            ns$point_loss(j, b, train$terms)
                          })
  expect_identical(losses$index, rep(list(integer()), 8))
  expect_identical(unlist(losses$point),
                   mapply(ns$point_loss, slopes$index, slopes$value,
                          MoreArgs = list(terms = train$terms)))
  expect_identical(losses$iter, slopes$iter)
  expect_true(any(lengths(slopes$index) > 0L))
})
