# Runs the testthat suite against the installed package and fails on any
# failed or errored test.
library(testthat)
res <- test_dir("tests/testthat", package = "VORN", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = TRUE)
df <- as.data.frame(res)
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(df$passed),
            sum(df$failed) + sum(df$error), sum(df$skipped)))
