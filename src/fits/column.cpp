// Every sum and product below is rounded as R rounds the code it replaces
// (R/path.R): squares to double one by one, their sums in long double in
// index order as R's sum() adds them.
#include "../fp_order.h"

#include "column.h"

#include "pattern.h"
#include "screen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

namespace vorn_fits {

namespace {

// sum((a - b)^2) as R gives it (b null: sum(a^2)).
double r_sum_squares(const double* a, const double* b, std::int64_t n) {
  long double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = b != nullptr ? a[i] - b[i] : a[i];
    const double d2 = d * d;
    s += d2;
  }
  if (s > DBL_MAX) return HUGE_VAL;
  if (s < -DBL_MAX) return -HUGE_VAL;
  return static_cast<double>(s);
}

// R's sign(): 0 for either zero.
double r_sign(double x) { return x > 0 ? 1.0 : (x == 0 ? 0.0 : -1.0); }

template <typename T>
void grow(std::vector<T>& v, std::int64_t n) {
  const std::size_t need =
      static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
  if (v.size() < need) v.resize(need);
}

}  // namespace

Column::Column(std::int64_t p, const double* quad, const double* lin,
               const int* excluded, const double* tie, std::int64_t n_tie,
               const double* mcp, const double* b, std::int64_t nb,
               const ColumnSettings& settings)
    : b_(b, b + nb), s_(settings) {
  for (std::int64_t j = 0; j < p; ++j) {
    if (!excluded[j]) inc_.push_back(static_cast<int>(j + 1));
  }
  q_ = static_cast<std::int64_t>(inc_.size());
  const std::size_t q = static_cast<std::size_t>(q_);
  y_.resize(q);
  w_.resize(q);
  lin_.resize(q);
  a_.resize(q);
  tie_.resize(q);
  // the response of a tie: size 2^-600, the bound below which its slope
  // is cleaned back to zero: size 2^-500 (tie_break())
  const double nudge = s_.size * std::ldexp(1.0, -600);
  tie_bound_ = s_.size * std::ldexp(1.0, -500);
  for (std::size_t k = 0; k < q; ++k) {
    const std::size_t j = static_cast<std::size_t>(inc_[k] - 1);
    const double w = 2 * quad[j];
    double y = -lin[j] / w;
    double l = -(y * w);
    const double bound = n_tie == 1 ? tie[0] : tie[j];
    tie_[k] = std::fabs(l) <= bound;
    if (tie_[k]) {
      y = nudge / w;
      l = -(y * w);
    }
    y_[k] = y;
    w_[k] = w;
    lin_[k] = l;
    a_[k] = mcp[j];
  }
  if (b_.empty()) b_.push_back(0.0);  // never read: a valid pointer
  ones_.assign(std::max<std::size_t>(q, 1), 1.0);
  nobs_.assign(std::max<std::size_t>(q, 1), 1);
  start_.assign(std::max<std::size_t>(q, 1), 0.0);
  grow(ibuf_, q_);
  grow(ibuf2_, q_);
}

// The grid point at lambda: screened when the strong set from the last
// grid point's slopes is small enough, else swept whole from them.
void Column::begin_point(const double* lambda) {
  std::copy(lambda, lambda + 3, lambda_);
  screened_ = false;
  std::int64_t m = 0;
  if (s_.screen && static_cast<double>(nz_.size()) <= s_.room) {
    const std::int64_t room =
        std::min<std::int64_t>(q_, static_cast<std::int64_t>(s_.room));
    grow(keep_, room);
    m = strong_set(q_, lin_.data(), a_.data(), b_.data(),
                   static_cast<std::int64_t>(nz_.size()), nz_.data(),
                   val_.data(), lambda_[0], lambda_[1], lambda_[2], room,
                   keep_.data());
    screened_ = m <= room;
  }
  point_iter_ = 0;
  point_converged_ = true;
  if (screened_) {
    m_ = m;
    grow(beta_, m);
    subset(nz_.data(), static_cast<std::int64_t>(nz_.size()), val_.data());
  } else {
    if (!has_start_) {
      std::fill(start_.begin(), start_.end(), 0.0);
      for (std::size_t k = 0; k < nz_.size(); ++k) start_[nz_[k]] = val_[k];
      has_start_ = true;
    }
    m_ = q_;
    py_ = y_.data();
    pw_ = w_.data();
    pa_ = a_.data();
    pb_ = b_.data();
  }
  begin_problem();
  in_point_ = true;
}

// The routine's input for the m_ markers keep_, starting from the sparse
// solution (at, beta), into the sub_ vectors and out_, which becomes beta_.
void Column::subset(const int* at, std::int64_t n, const double* beta) {
  grow(sub_y_, m_);
  grow(sub_w_, m_);
  grow(sub_a_, m_);
  grow(sub_b_, m_ - 1);
  grow(out_, m_);
  subset_problem(q_, y_.data(), w_.data(), lin_.data(), a_.data(), b_.data(),
                 m_, keep_.data(), n, at, beta, lambda_[2], sub_y_.data(),
                 sub_w_.data(), sub_a_.data(), sub_b_.data(), out_.data());
  std::swap(beta_, out_);
  py_ = sub_y_.data();
  pw_ = sub_w_.data();
  pa_ = sub_a_.data();
  pb_ = sub_b_.data();
}

// As native_fit() starts: the sweeps per call and the checks allowed.
void Column::begin_problem() {
  iter_ = 0;
  pattern_ = s_.pattern;
  verify_ = s_.verify;
  const double n = static_cast<double>(std::max<std::int64_t>(m_, 1));
  per_work_ =
      std::max(1.0, std::ceil(std::max(s_.work, static_cast<double>(m_)) / n));
  per_call_ = pattern_ > 0
                  ? std::min(static_cast<double>(pattern_), per_work_)
                  : per_work_;
  pending_pattern_ = false;
  grow(out_, m_);
  grow(seed_, m_);
}

// pattern_seed() of R/path.R: the slopes of the problem under way, with
// zeros that break their condition for zero nudged off it and slopes on
// the MCP's boundary put just outside, into seed_.
void Column::pattern_seed() {
  const double* beta = screened_ ? beta_.data() : start_.data();
  const double edge = s_.gamma * lambda_[0];
  std::int64_t n = 0;
  for (std::int64_t j = 0; j < m_; ++j) {
    const double v = beta[j];
    const bool near = std::fabs(std::fabs(v) - edge) <= 1e-6 * edge;
    seed_[j] = near ? (r_sign(v) * edge) * (1 + std::ldexp(1.0, -40)) : v;
    if (seed_[j] != 0) ++n;
  }
  if (n == 0 || n == m_) return;
  // lin = -(y w): the path's own linear terms where the problem is the
  // whole path (pseudo_observations() forms them so)
  const double* lin = lin_.data();
  if (screened_) {
    grow(seed_lin_, m_);
    for (std::int64_t j = 0; j < m_; ++j) seed_lin_[j] = -(py_[j] * pw_[j]);
    lin = seed_lin_.data();
  }
  grow(ibuf_, m_);
  grow(ibuf2_, m_);
  grow(seed_val_, m_);
  std::int64_t k = 0;
  for (std::int64_t j = 0; j < m_; ++j) {
    if (seed_[j] != 0) {
      ibuf_[k] = static_cast<int>(j);
      seed_val_[k] = seed_[j];
      ++k;
    }
  }
  const std::int64_t nv =
      violators(m_, lin, pa_, pb_, n, ibuf_.data(), seed_val_.data(),
                lambda_[0], lambda_[2], m_, ibuf2_.data());
  if (nv == 0) return;
  double least = std::fabs(seed_val_[0]);
  for (std::int64_t i = 1; i < n; ++i) {
    least = std::min(least, std::fabs(seed_val_[i]));
  }
  const double half = least / 2;
  for (std::int64_t i = 0; i < nv; ++i) {
    const int j = ibuf2_[i];
    seed_[j] = (lin[j] > 0 ? -1.0 : 1.0) * half;
  }
}

// The problem under way has stopped: true when that ends the grid point,
// false when markers held at zero violate their condition and the fit
// repeats with them (screened grid points, fit_screened()).
bool Column::finish_problem() {
  if (!screened_) {
    point_iter_ = iter_;
    point_converged_ = iter_ < s_.max_iter;
    nz_.clear();
    val_.clear();
    for (std::int64_t j = 0; j < q_; ++j) {
      if (tie_[j] && std::fabs(start_[j]) < tie_bound_) start_[j] = 0;
      if (start_[j] != 0) {
        nz_.push_back(static_cast<int>(j));
        val_.push_back(start_[j]);
      }
    }
    has_start_ = true;
    return true;
  }
  point_iter_ = point_iter_ + iter_;
  point_converged_ = point_converged_ && iter_ < s_.max_iter;
  grow(ibuf_, q_);
  const std::int64_t nv =
      violators(q_, lin_.data(), a_.data(), b_.data(), m_, keep_.data(),
                beta_.data(), lambda_[0], lambda_[2], q_, ibuf_.data());
  if (nv == 0) {
    nz_.clear();
    val_.clear();
    for (std::int64_t i = 0; i < m_; ++i) {
      double v = beta_[i];
      if (v == 0) continue;
      const int j = keep_[i];
      if (tie_[j] && std::fabs(v) < tie_bound_) v = 0;
      if (v != 0) {
        nz_.push_back(j);
        val_.push_back(v);
      }
    }
    has_start_ = false;
    return true;
  }
  const std::int64_t m = m_ + nv;
  grow(ibuf2_, m);
  std::merge(keep_.data(), keep_.data() + m_, ibuf_.data(), ibuf_.data() + nv,
             ibuf2_.data());
  std::swap(keep_, ibuf2_);  // ibuf2_ holds the last keep_
  const std::int64_t n = m_;
  m_ = m;
  subset(ibuf2_.data(), n, beta_.data());
  begin_problem();
  return false;
}

void Column::finish_point() {
  index_.resize(nz_.size());
  for (std::size_t k = 0; k < nz_.size(); ++k) index_[k] = inc_[nz_[k]];
}

StepStatus Column::step(FitRoutine fit, const double* lambda) {
  swept_.clear();
  try {
    if (!in_point_) begin_point(lambda);
    for (;;) {
      double* beta = screened_ ? beta_.data() : start_.data();
      if (pending_pattern_) {
        pending_pattern_ = false;
        const double taken =
            pattern_step(m_, py_, pw_, pa_, pb_, lambda_[0], lambda_[2],
                         s_.gamma, beta, out_.data());
        if (taken > 0) {
          std::swap(screened_ ? beta_ : start_, out_);
          beta = screened_ ? beta_.data() : start_.data();
        } else {
          // no step on this pattern: the sweeps alone from here
          pattern_ = 0;
          per_call_ = per_work_;
        }
      }
      const int last = static_cast<int>(
          std::min(s_.max_iter, static_cast<double>(iter_) + per_call_));
      // the slopes before the call, for the stop test of a call of one
      // sweep after others
      if (m_ > 0 && iter_ > 0) {
        std::memcpy(out_.data(), beta,
                    sizeof(double) * static_cast<std::size_t>(m_));
      }
      const int dims[2] = {static_cast<int>(m_), last - 1};
      const double lam[2] = {lambda_[0], lambda_[2]};
      int it = iter_;
      fit(py_, ones_.data(), nobs_.data(), pw_, pa_, pb_, lam, beta,
          &s_.gamma, dims, &s_.eps, &it);
      swept_.push_back(static_cast<int>(m_));
      if (it == iter_ && m_ > 0) {
        in_point_ = false;
        failed_size_ = m_;
        return StepStatus::no_memory;
      }
      bool finite = true;
      for (std::int64_t j = 0; j < m_; ++j) {
        finite = finite && std::isfinite(beta[j]);
      }
      if (!finite) {
        in_point_ = false;
        failed_at_.clear();
        for (std::int64_t j = 0; j < m_; ++j) {
          if (!std::isfinite(beta[j])) {
            failed_at_.push_back(inc_[screened_ ? keep_[j] : j]);
          }
        }
        return StepStatus::not_finite;
      }
      bool stopped = iter_ > 0 && it == iter_ + 1
                         ? !(r_sum_squares(beta, out_.data(), m_) > s_.eps)
                         : it < last;
      iter_ = it;
      if (stopped && verify_ > 0 && iter_ < s_.max_iter) {
        // the stopped fit against its pattern's exact minimiser (see
        // native_fit() in R/path.R)
        pattern_seed();
        const double taken =
            pattern_step(m_, py_, pw_, pa_, pb_, lambda_[0], lambda_[2],
                         s_.gamma, seed_.data(), out_.data());
        const double moved = r_sum_squares(out_.data(), beta, m_);
        const double size = r_sum_squares(beta, nullptr, m_);
        const double tiny = (64 * DBL_EPSILON) * (64 * DBL_EPSILON);
        if (taken > 0 && (moved > s_.eps || moved > 1e-6 * size) &&
            moved > tiny * size) {
          std::swap(screened_ ? beta_ : start_, out_);
          stopped = false;
          verify_ = verify_ - 1;
        }
      }
      if (stopped || iter_ >= s_.max_iter) {
        if (finish_problem()) {
          finish_point();
          in_point_ = false;
          return StepStatus::done;
        }
        continue;
      }
      pending_pattern_ = pattern_ > 0;
      return StepStatus::more;
    }
  } catch (const std::bad_alloc&) {
    in_point_ = false;
    failed_size_ = m_;
    return StepStatus::no_memory;
  }
}

}  // namespace vorn_fits
