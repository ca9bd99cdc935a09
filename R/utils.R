# Small helpers used across the layers.

`%||%` <- function(a, b) if (is.null(a)) b else a

# Gives a pending user interrupt its turn. R checks for one only every so
# many evaluation steps, which a loop around long native calls may take many
# calls to reach; Sys.sleep() always checks.
allow_interrupt <- function() Sys.sleep(0)

# Evaluates `expr` after set.seed(seed) and puts the random number stream
# back as it was; with a NULL seed, evaluates it as it stands.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE))
    get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = env) else
    assign(".Random.seed", old, envir = env))
  set.seed(seed)
  expr
}
