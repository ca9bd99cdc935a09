// The lambda1 path of one lambda2 held in compiled memory: the q
// pseudo-observations of the path (responses y, weights w, linear terms
// lin, penalty factors a, pair weights b, the markers of a tie), the
// slopes of the last grid point and every work vector a grid point needs,
// allocated once for the whole path. R walks the path (R/path.R,
// fit_column()): a grid point is one or more calls of step(), each running
// at most one call of the fitting routine, so that R can check for an
// interrupt between them. Nothing here calls R.
//
// A grid point does what fit_column() describes: screened by the strong
// rule (screen.h) where few slopes are non-zero, swept whole otherwise,
// with the split calls, the stop test, the pattern steps (pattern.h) and
// the checks of a stopped fit against its pattern's minimiser of
// native_fit() in R/path.R, done in the same arithmetic, so that every
// slope and every count of sweeps is the same bit for bit.
#ifndef VORN_FITS_COLUMN_H
#define VORN_FITS_COLUMN_H

#include <cstdint>
#include <vector>

namespace vorn_fits {

// The fitting routine of VORN.so (Coordinate_MCP, see src/vorn.h), which
// the registration file looks up and hands over.
using FitRoutine = double (*)(const double*, const double*, const int*,
                              const double*, const double*, const double*,
                              const double*, double*, const double*,
                              const int*, const double*, int*);

// What a path's grid points read, fixed for the path.
struct ColumnSettings {
  double gamma = 3;
  double max_iter = 1;  // as R holds it: a count, compared as a double
  double eps = 0;       // already in units of the slopes' scale
  double work = 1e7;    // coordinate updates per call of the routine
  int pattern = 0;      // sweeps between pattern steps, 0 for none
  int verify = 0;       // checks of a stopped fit, at most
  bool screen = false;
  double room = 0;      // the largest strong set that is screened
  double size = 1;      // the slopes' scale, which sets the ties' nudge
};

enum class StepStatus { more, done, no_memory, not_finite };

class Column {
 public:
  // The path of the p markers' blocks (quadratic and linear loss terms
  // quad and lin, penalty factors mcp, `excluded` ones left out, each
  // marker's tie bound: tie[j], or tie[0] for all when n_tie is 1), each
  // included marker one pseudo-observation as pseudo_observations() and
  // tie_break() in R/model.R make them; b, of nb, the pair weights among
  // the included markers. Throws std::bad_alloc.
  Column(std::int64_t p, const double* quad, const double* lin,
         const int* excluded, const double* tie, std::int64_t n_tie,
         const double* mcp, const double* b, std::int64_t nb,
         const ColumnSettings& settings);

  // One call of the routine at lambda = (lambda1, the previous lambda1,
  // lambda2), starting a grid point if none is under way. `more` when the
  // grid point needs further calls; `done` when it is finished (see the
  // accessors below); `no_memory` when the routine could not allocate its
  // work memory for failed_size() markers; `not_finite` when it gave
  // slopes that are not finite, at failed_at() (1-based among all
  // markers). `swept()` lists the sizes of the routine's calls made.
  StepStatus step(FitRoutine fit, const double* lambda);

  std::int64_t q() const { return q_; }
  // The finished grid point: its non-zero slopes, at 1-based positions
  // among all markers, and its sweeps.
  const std::vector<int>& index() const { return index_; }
  const std::vector<double>& value() const { return val_; }
  int iter() const { return point_iter_; }
  bool converged() const { return point_converged_; }
  std::int64_t failed_size() const { return failed_size_; }
  const std::vector<int>& failed_at() const { return failed_at_; }
  const std::vector<int>& swept() const { return swept_; }

 private:
  void begin_point(const double* lambda);
  void begin_problem();
  void subset(const int* at, std::int64_t n, const double* beta);
  void pattern_seed();
  bool finish_problem();
  void finish_point();

  std::int64_t q_ = 0;
  double tie_bound_ = 0;  // tie_clean()'s bound
  std::vector<double> y_, w_, lin_, a_, b_, ones_;
  std::vector<unsigned char> tie_;
  std::vector<int> nobs_, inc_;
  ColumnSettings s_;

  // the slopes of the last grid point: val_ at positions nz_ (0-based),
  // and all q of them in start_ after a whole sweep
  std::vector<int> nz_;
  std::vector<double> val_;
  std::vector<double> start_;
  bool has_start_ = true;

  // the grid point under way
  bool in_point_ = false;
  bool screened_ = false;
  double lambda_[3] = {0, 0, 0};
  std::vector<int> keep_;
  int point_iter_ = 0;
  bool point_converged_ = true;

  // the problem under way (the whole path, or the markers keep_): m_
  // markers, the routine's inputs, its slopes (beta_, or start_ for the
  // whole path) and counters; out_ holds a pattern step's slopes, and the
  // slopes before a call of the routine while its stop test needs them
  std::int64_t m_ = 0;
  const double* py_ = nullptr;
  const double* pw_ = nullptr;
  const double* pa_ = nullptr;
  const double* pb_ = nullptr;
  std::vector<double> sub_y_, sub_w_, sub_a_, sub_b_;
  std::vector<double> beta_, out_, seed_, seed_lin_, seed_val_;
  std::vector<int> ibuf_, ibuf2_;
  int iter_ = 0;
  int pattern_ = 0;
  int verify_ = 0;
  double per_work_ = 1, per_call_ = 1;
  bool pending_pattern_ = false;

  std::vector<int> index_;
  std::int64_t failed_size_ = 0;
  std::vector<int> failed_at_;
  std::vector<int> swept_;
};

}  // namespace vorn_fits

#endif
