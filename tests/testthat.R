library(testthat)
library(VORN)

test_check("VORN")
