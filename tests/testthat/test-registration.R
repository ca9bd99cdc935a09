# What the shared library offers R and the dynamic linker.

exported_functions <- c("Coordinate_MCP", "Norm2", "R_init_VORN", "S_func",
                        "Sgn", "Solve_eq")

test_that("the fit is the one registered routine, a .C with 12 arguments", {
  routines <- getDLLRegisteredRoutines("VORN")
  expect_named(routines$.C, "VORN")
  expect_identical(routines$.C$VORN$name, "VORN")
  expect_identical(routines$.C$VORN$numParameters, 12L)
  for (kind in c(".Call", ".Fortran", ".External")) {
    expect_length(routines[[kind]], 0L)
  }
  registered <- getNativeSymbolInfo("VORN", "VORN")
  expect_s3_class(registered, "CRoutine")
  expect_identical(registered$numParameters, 12L)
})

test_that("the exported functions are found by name", {
  for (name in exported_functions) {
    info <- getNativeSymbolInfo(name, "VORN")
    expect_identical(info$name, name)
    expect_identical(info$dll[["name"]], "VORN")
  }
})

test_that("the library's dynamic symbol table holds exactly the six functions", {
  # `nm -D` reads ELF symbol tables; other platforms' libraries differ
  skip_on_os(c("windows", "mac", "solaris"))
  nm <- Sys.which("nm")
  expect_true(nzchar(nm), label = "nm on the PATH")
  so <- getLoadedDLLs()[["VORN"]][["path"]]
  expect_true(file.exists(so))
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE,
                 stderr = TRUE)
  expect_null(attr(out, "status"))
  # Lines are "address type name"; the name may carry a version suffix.
  fields <- strsplit(trimws(out[nzchar(trimws(out))]), "[[:space:]]+")
  type <- vapply(fields, function(f) f[length(f) - 1L], "")
  name <- sub("@.*$", "", vapply(fields, function(f) f[length(f)], ""))
  is_function <- type %in% c("T", "W", "i")
  expect_setequal(name[is_function], exported_functions)
  expect_false(anyDuplicated(name[is_function]) > 0L)
})
