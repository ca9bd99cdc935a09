# Sums about each marker's weighted means, whatever centre they were
# taken about: the quantities a fit uses.
centred_sums <- function(center, sums) {
  sw <- sums[, "sw"]
  safe <- ifelse(sw > 0, sw, 1)
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  cbind(sw = sw, xbar = center[, "x"] + sx / safe,
        ybar = center[, "y"] + sy / safe,
        sxx = sums[, "sxx"] - sx * sx / safe,
        sxy = sums[, "sxy"] - sx * sy / safe,
        syy = sums[, "syy"] - sy * sy / safe)
}
