#' @keywords internal
#' @useDynLib VORN
"_PACKAGE"
