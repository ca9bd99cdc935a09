# Large vectors held outside R's heap for the time of the forked fits.
# R lets a process allocate a few times its live heap before it next
# collects, and a forked worker starts from its parent's allowance: a
# parent holding the summaries, the training sets and the markers' labels
# would give each worker as much again to fill with garbage. Held here
# instead (a copy in the data engine), they are shared by the workers as
# the parent left them, and each worker copies back only what its task
# reads.
#
# stash() goes through lists (their attributes and classes kept) and
# replaces every logical, integer, double or raw vector of at least
# `min_length` elements by a "vorn_stash" (the engine's copy and the
# vector's attributes), and every such character vector by a stash of its
# serialization; anything else stays as it is. unstash() undoes it,
# giving vectors identical() to the originals; stash_free() frees the
# copies at once (their finalizers would, when the stashes are
# collected), after which unstash() refuses them.
stash <- function(x, min_length = 4096L) {
  if (is.list(x) && !isS4(x)) {
    out <- lapply(unclass(x), stash, min_length = min_length)
    attributes(out) <- attributes(x)
    return(out)
  }
  if (isS4(x) || length(x) < min_length) return(x)
  if (is.character(x)) {
    return(structure(list(ptr = ffi_engine_stash(serialize(x, NULL)),
                          text = TRUE), class = "vorn_stash"))
  }
  if (!(is.logical(x) || is.integer(x) || is.double(x) || is.raw(x))) {
    return(x)
  }
  structure(list(ptr = ffi_engine_stash(x), attributes = attributes(x)),
            class = "vorn_stash")
}

unstash <- function(x) {
  if (inherits(x, "vorn_stash")) {
    value <- ffi_engine_unstash(x$ptr)
    if (isTRUE(x$text)) return(unserialize(value))
    attributes(value) <- x$attributes
    return(value)
  }
  if (is.list(x) && !isS4(x)) {
    out <- lapply(unclass(x), unstash)
    attributes(out) <- attributes(x)
    return(out)
  }
  x
}

stash_free <- function(x) {
  if (inherits(x, "vorn_stash")) {
    ffi_engine_stash_free(x$ptr)
  } else if (is.list(x) && !isS4(x)) {
    # (lapply(), as stash(): a for loop cannot bind an element that is the
    # empty argument, as an unevaluated call's may be)
    lapply(unclass(x), stash_free)
  }
  invisible()
}
