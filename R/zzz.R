# Load and unload hooks of the package.

.onLoad <- function(libname, pkgname) {
  watch_sigchld()
}

.onUnload <- function(libpath) {
  unwatch_sigchld()
}
