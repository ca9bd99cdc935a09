#' Simulated marker data with a known, sparse and smooth effect profile
#'
#' Genotypes of 1000 samples at 420 markers on three chromosomes, with
#' missing calls, and a response that depends on 25 of the markers in
#' three regions. The true effects are known, so fits can be compared with
#' them; the data are small enough for examples that run in a second.
#'
#' The genotypes are drawn independently at every marker (binomial counts
#' of a minor allele with frequency between 0.1 and 0.5), so the slope of a
#' marker's own regression of `y` on its genotype is, in the population,
#' exactly its entry of `beta`. The response is
#' \deqn{y_i = 10 + \sum_j \beta_j (G_{ij} - 2 f_j) + e_i,}{
#'   y_i = 10 + sum_j beta_j (G_ij - 2 f_j) + e_i,}
#' with \eqn{G} the complete genotypes, \eqn{f_j} the allele frequencies
#' and \eqn{e_i} normal with standard deviation 0.7. The three regions of
#' effect are
#' * chromosome 1, 40 to 46 Mb: 6 markers, all with effect 0.4;
#' * chromosome 2, 70 to 75 Mb: 8 markers with effects of size 0.35 and
#'   mixed signs (which allele a marker counts is arbitrary, so neighbours
#'   share the size of their effects, not the sign);
#' * chromosome 3, 30 to 40 Mb: 11 markers on a smooth bump rising to about 0.5.
#'
#' Genotype calls were then removed completely at random, at a rate drawn
#' for each marker between 0 and 12% (6% of all calls); the response was
#' made from the complete genotypes. The script that generated the data is
#' `data-raw/vorn_example.R` in the package sources.
#'
#' @format A list with five elements:
#' \describe{
#'   \item{`X`}{An integer matrix, 1000 samples x 420 markers (row names
#'     `s0001`, ..., column names `m001`, ...), of genotypes 0, 1 or 2,
#'     `NA` where the call is missing. Markers are in genome order.}
#'   \item{`y`}{The numeric response, one per sample.}
#'   \item{`chr`}{The chromosome of each marker: `"1"`, `"2"` or `"3"`.}
#'   \item{`pos`}{The position of each marker in Mb, increasing within each
#'     chromosome.}
#'   \item{`beta`}{The true effect of each marker, named after the markers;
#'     zero outside the three regions.}
#' }
#' @source Simulated; see Details.
#' @examples
#' data(vorn_example)
#' str(vorn_example)
#' with(vorn_example, table(chr, effect = beta != 0))
#' colMeans(is.na(vorn_example$X))[1:5]
"vorn_example"
