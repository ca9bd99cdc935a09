// The engine's only contact with R: reads the descriptions that R built and
// checked (R/stats-matrix.R), allocates the results, and registers the
// .Call routines. Everything R owns is read and allocated here, on the main
// thread, before or after the engine runs; the engine's threads see plain
// pointers. The fits' compiled helpers (src/fits/) are linked into the same
// library and registered here too, as the library's only file with R's
// headers.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "covariates.h"
#include "engine.h"
#include "reap.h"
#include "store.h"
#include "text.h"
#include "threads.h"

#include "../fits/column.h"
#include "../fits/pattern.h"
#include "../fits/screen.h"

namespace {

using vorn_engine::Kind;

SEXP field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

double number(SEXP list, const char* name) {
  return Rf_asReal(field(list, name));
}

bool kind_of(const char* k, Kind* kind) {
  static const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"double", Kind::DOUBLE}, {"float", Kind::FLOAT},
               {"integer", Kind::INT32}, {"short", Kind::INT16},
               {"char", Kind::INT8},     {"raw", Kind::UINT8},
               {"sparse", Kind::SPARSE}, {"bed", Kind::PLINK}};
  for (const auto& e : kinds) {
    if (std::strcmp(e.name, k) == 0) {
      *kind = e.kind;
      return true;
    }
  }
  return false;
}

// R has checked every field: types, lengths and ranges. Only reads.
bool source_of(SEXP src, vorn_engine::Source* s) {
  if (!kind_of(CHAR(STRING_ELT(field(src, "kind"), 0)), &s->kind)) {
    return false;
  }
  s->nrow = static_cast<std::int64_t>(number(src, "nrow"));
  s->ncol = static_cast<std::int64_t>(number(src, "ncol"));
  SEXP path = field(src, "path");
  if (!Rf_isNull(path)) {
    s->path = R_ExpandFileName(CHAR(STRING_ELT(path, 0)));
    s->offset = static_cast<std::int64_t>(number(src, "offset"));
  } else if (s->kind == Kind::SPARSE) {
    s->sp_i = INTEGER(field(src, "i"));
    s->sp_p = INTEGER(field(src, "p"));
    SEXP x = field(src, "x");
    if (TYPEOF(x) == REALSXP) s->sp_x = REAL(x);
    if (TYPEOF(x) == LGLSXP) s->sp_xi = LOGICAL(x);
  } else {
    SEXP data = field(src, "data");
    s->data = TYPEOF(data) == REALSXP ? static_cast<const void*>(REAL(data))
              : TYPEOF(data) == LGLSXP
                  ? static_cast<const void*>(LOGICAL(data))
                  : static_cast<const void*>(INTEGER(data));
  }
  return true;
}

vorn_engine::Samples samples_of(SEXP smp) {
  vorn_engine::Samples s;
  SEXP w = field(smp, "w");
  if (!Rf_isNull(w)) s.w = REAL(w);
  s.w_cells = Rf_asLogical(field(smp, "w_cells")) == TRUE;
  s.y = REAL(field(smp, "y"));
  s.y_cells = Rf_asLogical(field(smp, "y_cells")) == TRUE;
  SEXP fold = field(smp, "fold");
  if (!Rf_isNull(fold)) {
    s.fold = INTEGER(fold);
    s.K = Rf_asInteger(field(smp, "K"));
  }
  return s;
}

SEXP failure(const char* message, std::int64_t row, std::int64_t col) {
  const char* names[] = {"error", "row", "col", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(message));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(row)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(col)));
  UNPROTECT(1);
  return out;
}

// Copies a message into `buf`, so that nothing the engine allocated is
// alive when R allocates (and may jump out on failure).
void keep(const std::string& message, char* buf, std::size_t len) {
  std::snprintf(buf, len, "%s", message.c_str());
}

// The arrays that engine_chunk() fills for p markers and K folds, left
// unset: every row is written before R reads it. n is p x K (a vector when
// K is 1), sums p x 6 x K (p x 6 when K is 1) with the columns named by
// sum_names, center p x 2 named by center_names, cor of length p - 1 when
// want_cor is TRUE, else NULL; with folds also their totals, total_n (p)
// and total (p x 6, named like sums), as rowSums() gives them; range
// p x 2 x K, each fold's smallest and largest x (see chunk_sums()), with
// one fold a p x 2 matrix with columns min and max.
SEXP engine_result(SEXP p_, SEXP K_, SEXP want_cor_, SEXP sum_names,
                   SEXP center_names) {
  const int p = Rf_asInteger(p_);
  const int K = Rf_asInteger(K_);
  SEXP n = PROTECT(K == 1 ? Rf_allocVector(REALSXP, p)
                          : Rf_allocMatrix(REALSXP, p, K));
  SEXP sums = PROTECT(K == 1 ? Rf_allocMatrix(REALSXP, p, 6)
                             : Rf_alloc3DArray(REALSXP, p, 6, K));
  SEXP dn = PROTECT(Rf_allocVector(VECSXP, K == 1 ? 2 : 3));
  SET_VECTOR_ELT(dn, 1, sum_names);
  Rf_setAttrib(sums, R_DimNamesSymbol, dn);
  SEXP center = PROTECT(Rf_allocMatrix(REALSXP, p, 2));
  SEXP cn = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cn, 1, center_names);
  Rf_setAttrib(center, R_DimNamesSymbol, cn);
  SEXP cor = Rf_asLogical(want_cor_) == TRUE
                 ? Rf_allocVector(REALSXP, p > 1 ? p - 1 : 0)
                 : R_NilValue;
  PROTECT(cor);
  const char* names[] = {"n", "sums", "center", "cor", "range", "total_n",
                         "total", ""};
  if (K == 1) names[5] = "";
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, n);
  SET_VECTOR_ELT(out, 1, sums);
  SET_VECTOR_ELT(out, 2, center);
  SET_VECTOR_ELT(out, 3, cor);
  if (K == 1) {
    // as the summaries keep it, so that they need not copy it
    SEXP range = Rf_allocMatrix(REALSXP, p, 2);
    SET_VECTOR_ELT(out, 4, range);
    SEXP rn = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP mm = Rf_allocVector(STRSXP, 2);
    SET_VECTOR_ELT(rn, 1, mm);
    SET_STRING_ELT(mm, 0, Rf_mkChar("min"));
    SET_STRING_ELT(mm, 1, Rf_mkChar("max"));
    Rf_setAttrib(range, R_DimNamesSymbol, rn);
    UNPROTECT(1);
  } else {
    SET_VECTOR_ELT(out, 4, Rf_alloc3DArray(REALSXP, p, 2, K));
  }
  if (K > 1) {
    SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, p));
    SEXP total = Rf_allocMatrix(REALSXP, p, 6);
    SET_VECTOR_ELT(out, 6, total);
    SEXP tn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(tn, 1, sum_names);
    Rf_setAttrib(total, R_DimNamesSymbol, tn);
    UNPROTECT(1);
  }
  UNPROTECT(7);
  return out;
}

// The names V1, V2, ..., Vp of unnamed markers, as paste0("V", 1:p)
// gives them, several times faster: on a million markers that is most of
// the time the pass spends outside its threads.
SEXP engine_default_names(SEXP p_) {
  const R_xlen_t p = static_cast<R_xlen_t>(Rf_asReal(p_));
  SEXP out = PROTECT(Rf_allocVector(STRSXP, p));
  char name[32] = "V";
  for (R_xlen_t j = 0; j < p; ++j) {
    char digits[24];
    int len = 0;
    for (R_xlen_t v = j + 1; v > 0; v /= 10) {
      digits[len++] = static_cast<char>('0' + v % 10);
    }
    for (int q = 0; q < len; ++q) name[1 + q] = digits[len - 1 - q];
    SET_STRING_ELT(out, j, Rf_mkCharLenCE(name, len + 1, CE_NATIVE));
  }
  UNPROTECT(1);
  return out;
}

// Where engine_chunk() writes: arrays of ld rows, pointers at row 0.
struct Target {
  std::int64_t ld = 0;
  double* n = nullptr;
  double* sums = nullptr;
  double* center = nullptr;
  double* cor = nullptr;  // the pair ending at row r in cor[r - 1]
  double* total_n = nullptr;  // with folds, their totals
  double* total = nullptr;
  double* range = nullptr;  // each fold's min and max of x, or none
};

// The arrays of engine_result() as a Target, or false when they do not
// have the shapes of one for K folds (or one is shared, so that writing
// into it would change another R object).
bool target_of(SEXP into, int K, Target* t) {
  SEXP n = field(into, "n"), sums = field(into, "sums"),
       center = field(into, "center"), cor = field(into, "cor");
  if (TYPEOF(n) != REALSXP || TYPEOF(sums) != REALSXP ||
      TYPEOF(center) != REALSXP ||
      (!Rf_isNull(cor) && TYPEOF(cor) != REALSXP)) {
    return false;
  }
  const std::int64_t ld = Rf_xlength(center) / 2;
  if (Rf_xlength(center) != 2 * ld || Rf_xlength(n) != ld * K ||
      Rf_xlength(sums) != ld * 6 * K ||
      (!Rf_isNull(cor) && Rf_xlength(cor) != (ld > 1 ? ld - 1 : 0)) ||
      MAYBE_SHARED(n) || MAYBE_SHARED(sums) || MAYBE_SHARED(center) ||
      (!Rf_isNull(cor) && MAYBE_SHARED(cor))) {
    return false;
  }
  t->ld = ld;
  t->n = REAL(n);
  t->sums = REAL(sums);
  t->center = REAL(center);
  if (!Rf_isNull(cor)) t->cor = REAL(cor);
  SEXP range = field(into, "range");
  if (!Rf_isNull(range)) {
    if (TYPEOF(range) != REALSXP || Rf_xlength(range) != ld * 2 * K ||
        MAYBE_SHARED(range)) {
      return false;
    }
    t->range = REAL(range);
  }
  if (K > 1) {
    SEXP total_n = field(into, "total_n"), total = field(into, "total");
    if (TYPEOF(total_n) != REALSXP || TYPEOF(total) != REALSXP ||
        Rf_xlength(total_n) != ld || Rf_xlength(total) != ld * 6 ||
        MAYBE_SHARED(total_n) || MAYBE_SHARED(total)) {
      return false;
    }
    t->total_n = REAL(total_n);
    t->total = REAL(total);
  }
  return true;
}

vorn_engine::Aside* aside_for(SEXP ids);

// The sums of markers first .. last (1-based) and, when cor_first is
// positive, the correlations of the pairs ending at cor_first .. last:
// written into `into` (the arrays of engine_result(), marker j of the
// source in row j + at), or, when `into` is NULL, into arrays of
// last - first + 1 rows, returned as list(n, sums, center, cor, range).
// Lazy ids in src$ids (see LazyIds) are made into strings by this thread
// while the others sum.
SEXP engine_chunk(SEXP src, SEXP smp, SEXP first_, SEXP last_,
                  SEXP cor_first_, SEXP threads_, SEXP into, SEXP at_) {
  const std::int64_t first = static_cast<std::int64_t>(Rf_asReal(first_)) - 1;
  const std::int64_t last = static_cast<std::int64_t>(Rf_asReal(last_));
  const std::int64_t cor_first =
      static_cast<std::int64_t>(Rf_asReal(cor_first_)) - 1;
  const std::int64_t at = static_cast<std::int64_t>(Rf_asReal(at_));
  const int threads = Rf_asInteger(threads_);
  const std::int64_t m = last - first;
  const int K =
      Rf_isNull(field(smp, "fold")) ? 1 : Rf_asInteger(field(smp, "K"));
  const bool want_cor = cor_first >= 0;
  const std::int64_t ncor = want_cor ? last - cor_first : 0;

  Target t;
  int protected_ = 0;
  SEXP n = R_NilValue, sums = R_NilValue, center = R_NilValue,
       cor = R_NilValue, range = R_NilValue;
  if (Rf_isNull(into)) {
    n = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), K));
    sums = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(m), 6, K));
    center = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), 2));
    cor = PROTECT(Rf_allocVector(REALSXP, ncor > 0 ? ncor : 0));
    range = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(m), 2, K));
    protected_ = 5;
    t.ld = m;
    t.n = REAL(n);
    t.sums = REAL(sums);
    t.center = REAL(center);
    t.range = REAL(range);
  } else if (!target_of(into, K, &t) || first + at < 0 || last + at > t.ld ||
             (want_cor && (t.cor == nullptr || cor_first + at < 1))) {
    return failure("the arrays to fill do not fit the chunk", -1, -1);
  }
  char message[2048] = "";
  std::int64_t bad_row = -1, bad_col = -1;
  bool ok = false;
  {
    vorn_engine::Source s;
    if (!source_of(src, &s)) {
      keep("unknown kind of source", message, sizeof message);
    } else {
      const vorn_engine::Samples samples = samples_of(smp);
      std::string error;
      // marker `first` goes to row 0 of a chunk's own arrays, else to
      // row first + at; the pair ending at row r goes to cor[r - 1]
      const std::int64_t row = Rf_isNull(into) ? 0 : first + at;
      double* c = nullptr;
      if (ncor > 0) {
        c = Rf_isNull(into) ? REAL(cor) : t.cor + (cor_first + at - 1);
      }
      ok = vorn_engine::chunk_sums(
          s, samples, first, last, cor_first, threads, t.n + row,
          t.sums + row, t.center + row, c, &error, &bad_row, &bad_col, t.ld,
          t.total_n != nullptr ? t.total_n + row : nullptr,
          t.total != nullptr ? t.total + row : nullptr,
          t.range != nullptr ? t.range + row : nullptr,
          aside_for(field(src, "ids")));
      if (!ok) keep(error, message, sizeof message);
    }
  }
  SEXP out;
  if (!ok) {
    out = failure(message, bad_row + 1, bad_col + 1);
  } else if (!Rf_isNull(into)) {
    out = R_NilValue;
  } else {
    const char* names[] = {"n", "sums", "center", "cor", "range", ""};
    out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, n);
    SET_VECTOR_ELT(out, 1, sums);
    SET_VECTOR_ELT(out, 2, center);
    SET_VECTOR_ELT(out, 3, cor);
    SET_VECTOR_ELT(out, 4, range);
    UNPROTECT(1);
  }
  UNPROTECT(protected_);
  return out;
}

// The arrays that engine_covariate_chunk() fills for p markers, q
// covariates and K folds (see covariates.h), left unset: every row is
// written before R reads it. The fold arrays only with folds.
SEXP engine_covariate_result(SEXP p_, SEXP K_, SEXP q_, SEXP sum_names) {
  const int p = Rf_asInteger(p_);
  const int K = Rf_asInteger(K_);
  const int q = Rf_asInteger(q_);
  // the range of x (ld x 2 x K), which a pass over a .bed forms itself
  const char* names[] = {"n", "sums",  "center", "coef",  "rank",
                         "range", "fold_n", "train", "held", ""};
  if (K == 1) names[6] = "";
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, p));
  SEXP sums = Rf_allocMatrix(REALSXP, p, 6);
  SET_VECTOR_ELT(out, 1, sums);
  SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dn, 1, sum_names);
  Rf_setAttrib(sums, R_DimNamesSymbol, dn);
  SET_VECTOR_ELT(out, 2, Rf_allocMatrix(REALSXP, p, 2));
  SET_VECTOR_ELT(out, 3, Rf_alloc3DArray(REALSXP, p, q, 2));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, p));
  SET_VECTOR_ELT(out, 5, Rf_alloc3DArray(REALSXP, p, 2, K));
  if (K > 1) {
    SET_VECTOR_ELT(out, 6, Rf_allocMatrix(REALSXP, p, K));
    SEXP dk = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(dk, 1, sum_names);
    for (int e = 7; e < 9; ++e) {
      SEXP a = Rf_alloc3DArray(REALSXP, p, 6, K);
      SET_VECTOR_ELT(out, e, a);
      Rf_setAttrib(a, R_DimNamesSymbol, dk);
    }
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

// The covariate-adjusted sums of markers first .. last (1-based) into
// `into` (the arrays of engine_covariate_result(), marker j in row
// j + at), with the covariates z (n x q doubles, R has centred and
// orthogonalised them) and `base`, what engine_chunk() returned for the
// same markers. NULL, or the failure as engine_chunk() gives it.
SEXP engine_covariate_chunk(SEXP src, SEXP smp, SEXP z, SEXP base_,
                            SEXP first_, SEXP last_, SEXP threads_,
                            SEXP into, SEXP at_) {
  const std::int64_t first = static_cast<std::int64_t>(Rf_asReal(first_)) - 1;
  const std::int64_t last = static_cast<std::int64_t>(Rf_asReal(last_));
  const std::int64_t at = static_cast<std::int64_t>(Rf_asReal(at_));
  const int threads = Rf_asInteger(threads_);
  const int K =
      Rf_isNull(field(smp, "fold")) ? 1 : Rf_asInteger(field(smp, "K"));
  const int q = Rf_ncols(z);
  SEXP n = field(into, "n"), sums = field(into, "sums"),
       center = field(into, "center"), coef = field(into, "coef"),
       rank = field(into, "rank"), fold_n = field(into, "fold_n"),
       train = field(into, "train"), held = field(into, "held");
  const std::int64_t ld = Rf_xlength(n);
  SEXP all[] = {n, sums, center, coef, rank, fold_n, train, held};
  const std::int64_t width[] = {1, 6, 2, 2 * q, 1, K, 6 * K, 6 * K};
  for (int e = 0; e < (K > 1 ? 8 : 5); ++e) {
    if (TYPEOF(all[e]) != REALSXP || Rf_xlength(all[e]) != ld * width[e] ||
        MAYBE_SHARED(all[e])) {
      return failure("the arrays to fill do not fit the chunk", -1, -1);
    }
  }
  // no base sums: the pass forms them (covariate_codes()), with the range
  const bool own = Rf_isNull(base_);
  SEXP bn = own ? R_NilValue : field(base_, "n"),
       bs = own ? R_NilValue : field(base_, "sums"),
       bc = own ? R_NilValue : field(base_, "center");
  SEXP range = field(into, "range");
  const std::int64_t m = last - first;
  if (first + at < 0 || last + at > ld || TYPEOF(z) != REALSXP ||
      (own ? (TYPEOF(range) != REALSXP || Rf_xlength(range) != ld * 2 * K ||
              MAYBE_SHARED(range))
           : (TYPEOF(bn) != REALSXP || TYPEOF(bs) != REALSXP ||
              TYPEOF(bc) != REALSXP || Rf_xlength(bn) != m * K ||
              Rf_xlength(bs) != m * 6 * K || Rf_xlength(bc) != m * 2))) {
    return failure("the arrays to fill do not fit the chunk", -1, -1);
  }
  char message[2048] = "";
  std::int64_t bad_row = -1, bad_col = -1;
  bool ok = false;
  {
    vorn_engine::Source s;
    if (!source_of(src, &s)) {
      keep("unknown kind of source", message, sizeof message);
    } else {
      const vorn_engine::Samples samples = samples_of(smp);
      const std::int64_t row = first + at;
      vorn_engine::CovariateOut o;
      o.ld = ld;
      o.n = REAL(n) + row;
      o.sums = REAL(sums) + row;
      o.center = REAL(center) + row;
      o.coef = REAL(coef) + row;
      o.rank = REAL(rank) + row;
      if (K > 1) {
        o.fold_n = REAL(fold_n) + row;
        o.train = REAL(train) + row;
        o.held = REAL(held) + row;
      }
      vorn_engine::BaseSums base;
      base.ld = m;
      if (own) {
        o.range = REAL(range) + row;
      } else {
        base.n = REAL(bn);
        base.sums = REAL(bs);
        base.center = REAL(bc);
      }
      std::string error;
      ok = vorn_engine::covariate_sums(s, samples, REAL(z), q, first, last,
                                       threads, base, o, &error, &bad_row,
                                       &bad_col);
      if (!ok) keep(error, message, sizeof message);
    }
  }
  return ok ? R_NilValue : failure(message, bad_row + 1, bad_col + 1);
}

// NULL when the .bed file fits nrow samples and ncol markers, else a
// message naming the file.
SEXP engine_check_bed(SEXP path, SEXP nrow, SEXP ncol) {
  char message[2048] = "";
  bool ok;
  {
    std::string error;
    ok = vorn_engine::check_bed(R_ExpandFileName(CHAR(STRING_ELT(path, 0))),
                                static_cast<std::int64_t>(Rf_asReal(nrow)),
                                static_cast<std::int64_t>(Rf_asReal(ncol)),
                                &error);
    if (!ok) keep(error, message, sizeof message);
  }
  return ok ? R_NilValue : Rf_mkString(message);
}

// Positions from R (1-based) as the screening helpers take them.
const int* zero_based(SEXP at) {
  const R_xlen_t n = Rf_xlength(at);
  int* out = reinterpret_cast<int*>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  const int* in = INTEGER(at);
  for (R_xlen_t k = 0; k < n; ++k) out[k] = in[k] - 1;
  return out;
}

SEXP one_based(const int* at, std::int64_t n) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
  int* o = INTEGER(out);
  for (std::int64_t k = 0; k < n; ++k) o[k] = at[k] + 1;
  return out;
}

// The screening helpers (src/fits/screen.h). R has checked the lengths: lin
// and a of q, b of q - 1 (or none), at and beta alike, keep increasing.

// The strong set, or NULL when it holds more than `limit` markers.
SEXP screen_strong(SEXP lin, SEXP a, SEXP b, SEXP at, SEXP beta,
                   SEXP lambda, SEXP limit) {
  const std::int64_t q = Rf_xlength(lin);
  const std::int64_t room =
      std::min<std::int64_t>(q, static_cast<std::int64_t>(Rf_asReal(limit)));
  int* out = reinterpret_cast<int*>(R_alloc(room > 0 ? room : 1, sizeof(int)));
  const double* l = REAL(lambda);
  const std::int64_t m = vorn_fits::strong_set(
      q, REAL(lin), REAL(a), REAL(b), Rf_xlength(at), zero_based(at),
      REAL(beta), l[0], l[1], l[2], room, out);
  return m > room ? R_NilValue : one_based(out, m);
}

SEXP screen_subset(SEXP y, SEXP w, SEXP lin, SEXP a, SEXP b, SEXP keep,
                   SEXP at, SEXP beta, SEXP lambda2) {
  const std::int64_t m = Rf_xlength(keep);
  const char* names[] = {"y", "w", "a", "b", "beta", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  for (int i = 0; i < 5; ++i) {
    SET_VECTOR_ELT(out, i,
                   Rf_allocVector(REALSXP, i == 3 ? (m > 0 ? m - 1 : 0) : m));
  }
  vorn_fits::subset_problem(
      Rf_xlength(lin), REAL(y), REAL(w), REAL(lin), REAL(a), REAL(b), m,
      zero_based(keep), Rf_xlength(at), zero_based(at), REAL(beta),
      Rf_asReal(lambda2), REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
      REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
      REAL(VECTOR_ELT(out, 4)));
  UNPROTECT(1);
  return out;
}

SEXP screen_violators(SEXP lin, SEXP a, SEXP b, SEXP at, SEXP beta,
                      SEXP lambda) {
  const std::int64_t q = Rf_xlength(lin);
  const std::int64_t n = Rf_xlength(at);
  const int* at0 = zero_based(at);
  const double* l = REAL(lambda);
  // few violate as a rule; a second pass lists them all otherwise
  std::int64_t room = std::min<std::int64_t>(q, 1024 + 4 * n);
  int* out = reinterpret_cast<int*>(R_alloc(room > 0 ? room : 1, sizeof(int)));
  std::int64_t m = vorn_fits::violators(q, REAL(lin), REAL(a), REAL(b), n,
                                          at0, REAL(beta), l[0], l[1], room,
                                          out);
  if (m > room) {
    room = m;
    out = reinterpret_cast<int*>(R_alloc(room, sizeof(int)));
    m = vorn_fits::violators(q, REAL(lin), REAL(a), REAL(b), n, at0,
                               REAL(beta), l[0], l[1], room, out);
  }
  return one_based(out, m);
}

// The step of src/fits/pattern.h from `beta`: the slopes after it and the
// share of the step taken. R has checked the lengths: y, w, a and beta of q, b of
// q - 1 (or none), lambda of 2.
SEXP pattern_step(SEXP y, SEXP w, SEXP a, SEXP b, SEXP lambda, SEXP gamma,
                  SEXP beta) {
  const char* names[] = {"beta", "step", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, Rf_xlength(beta)));
  const double* l = REAL(lambda);
  const double step = vorn_fits::pattern_step(
      Rf_xlength(beta), REAL(y), REAL(w), REAL(a), REAL(b), l[0], l[1],
      Rf_asReal(gamma), REAL(beta), REAL(VECTOR_ELT(out, 0)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(step));
  UNPROTECT(1);
  return out;
}

// One call of the fitting library's routine (the registered .C routine of
// VORN.so), with the caller's vectors passed in place: .C copies every
// argument in and out again, a dozen vectors of the markers' length per
// call. The routine only reads y, x, nobs, w, the weights, lambda, gamma,
// dims and eps, and writes beta and iter, which are fresh copies here. R
// has coerced the types and checked the lengths (native_fit()).
using FitRoutine = vorn_fits::FitRoutine;  // src/fits/column.h

// The routine, looked up once in the loaded VORN library.
FitRoutine fit_routine() {
  static FitRoutine fit = nullptr;
  if (fit == nullptr) {
    fit = reinterpret_cast<FitRoutine>(R_FindSymbol("VORN", "VORN", nullptr));
    if (fit == nullptr) Rf_error("the fitting library VORN is not loaded");
  }
  return fit;
}

SEXP engine_sweeps(SEXP y, SEXP x, SEXP nobs, SEXP w, SEXP a, SEXP b,
                   SEXP lambda, SEXP beta, SEXP gamma, SEXP dims, SEXP eps,
                   SEXP iter) {
  const FitRoutine fit = fit_routine();
  const SEXP reals[] = {y, x, w, a, b, lambda, beta, gamma, eps};
  for (SEXP v : reals) {
    if (TYPEOF(v) != REALSXP) Rf_error("engine_sweeps: a double expected");
  }
  if (TYPEOF(nobs) != INTSXP || TYPEOF(dims) != INTSXP ||
      Rf_xlength(dims) != 2 || TYPEOF(iter) != INTSXP ||
      Rf_xlength(iter) != 1) {
    Rf_error("engine_sweeps: integers expected");
  }
  const char* names[] = {"beta", "iter", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP beta_out = Rf_allocVector(REALSXP, Rf_xlength(beta));
  SET_VECTOR_ELT(out, 0, beta_out);
  if (Rf_xlength(beta) > 0) {
    std::memcpy(REAL(beta_out), REAL(beta),
                sizeof(double) * static_cast<std::size_t>(Rf_xlength(beta)));
  }
  SEXP iter_out = Rf_ScalarInteger(INTEGER(iter)[0]);
  SET_VECTOR_ELT(out, 1, iter_out);
  fit(REAL(y), REAL(x), INTEGER(nobs), REAL(w), REAL(a), REAL(b),
      REAL(lambda), REAL(beta_out), REAL(gamma), INTEGER(dims), REAL(eps),
      INTEGER(iter_out));
  UNPROTECT(1);
  return out;
}

// The lambda1 path of one lambda2 in compiled memory (src/fits/column.h),
// held by an external pointer. R has checked and coerced everything
// (path_column()): quad, lin, excluded (logical) and mcp of p, tie of p or
// 1, b of the included markers less one (or none), and `tuning` the
// doubles sqrt(tol.unit), gamma, max.iter, eps (in the slopes' units),
// sweep.work, pattern sweeps, verify steps, screen (0 or 1) and the
// screened share's room. NULL when its memory cannot be had.
void column_finalize(SEXP ptr) {
  delete static_cast<vorn_fits::Column*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

SEXP column_new(SEXP quad, SEXP lin, SEXP excluded, SEXP tie, SEXP mcp,
                SEXP b, SEXP tuning) {
  const double* t = REAL(tuning);
  vorn_fits::ColumnSettings s;
  s.size = t[0];
  s.gamma = t[1];
  s.max_iter = t[2];
  s.eps = t[3];
  s.work = t[4];
  s.pattern = static_cast<int>(t[5]);
  s.verify = static_cast<int>(t[6]);
  s.screen = t[7] != 0;
  s.room = t[8];
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, column_finalize, TRUE);
  vorn_fits::Column* c = nullptr;
  try {
    c = new vorn_fits::Column(Rf_xlength(quad), REAL(quad), REAL(lin),
                              LOGICAL(excluded), REAL(tie), Rf_xlength(tie),
                              REAL(mcp), REAL(b), Rf_xlength(b), s);
  } catch (const std::bad_alloc&) {
    c = nullptr;
  }
  UNPROTECT(1);
  if (c == nullptr) return R_NilValue;
  R_SetExternalPtrAddr(ptr, c);
  return ptr;
}

// One step of the path's grid point at lambda = (lambda1, the previous
// lambda1, lambda2): list(status, swept, index, value, iter, converged,
// size, at), status "more", "done", "memory" or "nonfinite"; index to
// converged are set when done, `size` (the markers of the failed call)
// with "memory", `at` (the positions of the slopes not finite) with
// "nonfinite".
SEXP column_step(SEXP ptr, SEXP lambda) {
  const FitRoutine fit = fit_routine();
  auto* c = TYPEOF(ptr) == EXTPTRSXP
                ? static_cast<vorn_fits::Column*>(R_ExternalPtrAddr(ptr))
                : nullptr;
  if (c == nullptr) Rf_error("column_step: the path's work memory is gone");
  if (TYPEOF(lambda) != REALSXP || Rf_xlength(lambda) != 3) {
    Rf_error("column_step: lambda must be 3 doubles");
  }
  const vorn_fits::StepStatus status = c->step(fit, REAL(lambda));
  const char* names[] = {"status", "swept", "index", "value", "iter",
                         "converged", "size", "at", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  static const char* const codes[] = {"more", "done", "memory", "nonfinite"};
  SET_VECTOR_ELT(out, 0, Rf_mkString(codes[static_cast<int>(status)]));
  const std::vector<int>& swept = c->swept();
  SEXP sw = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(swept.size()));
  SET_VECTOR_ELT(out, 1, sw);
  std::copy(swept.begin(), swept.end(), INTEGER(sw));
  if (status == vorn_fits::StepStatus::done) {
    const std::vector<int>& index = c->index();
    const std::vector<double>& value = c->value();
    SEXP iv = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(index.size()));
    SET_VECTOR_ELT(out, 2, iv);
    std::copy(index.begin(), index.end(), INTEGER(iv));
    SEXP vv = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(value.size()));
    SET_VECTOR_ELT(out, 3, vv);
    std::copy(value.begin(), value.end(), REAL(vv));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(c->iter()));
    SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(c->converged() ? TRUE : FALSE));
  } else if (status == vorn_fits::StepStatus::no_memory) {
    SET_VECTOR_ELT(out, 6,
                   Rf_ScalarReal(static_cast<double>(c->failed_size())));
  } else if (status == vorn_fits::StepStatus::not_finite) {
    const std::vector<int>& at = c->failed_at();
    SEXP av = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(at.size()));
    SET_VECTOR_ELT(out, 7, av);
    std::copy(at.begin(), at.end(), INTEGER(av));
  }
  UNPROTECT(1);
  return out;
}

// Frees the path's memory now rather than at the next collection.
SEXP column_free(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) column_finalize(ptr);
  return R_NilValue;
}

// Text columns of a table made into R's vectors of strings only when R
// needs them. Making 10^5 distinct strings (marker ids) takes R tens of
// milliseconds, which the pass over the markers can hide (see
// engine_chunk()); a column of few distinct values (chromosomes, alleles)
// is read through its codes, a string vector only where R asks for one.
// An ALTREP string vector: data1 holds what the reader found, data2 the
// STRSXP once made (ids: filled from the front).
R_altrep_class_t lazy_ids_class;

struct LazyIds {
  R_xlen_t n = 0;
  R_xlen_t built = 0;  // the first `built` strings are in data2
  // ids: the file's bytes and the values' places in them, piece by piece
  std::shared_ptr<char> bytes;
  std::vector<std::vector<vorn_engine::Span>> spans;
  std::size_t piece = 0, within = 0;  // where string `built` is
  // coded: value i is levels[code[i]], the levels in the external
  // pointer's protected slot
  bool coded = false;
  std::vector<std::uint32_t> code;
};

SEXP lazy_ptr(SEXP x) { return R_altrep_data1(x); }

LazyIds* lazy_ids(SEXP x) {
  return static_cast<LazyIds*>(R_ExternalPtrAddr(lazy_ptr(x)));
}

void lazy_ids_finalize(SEXP ptr) {
  delete static_cast<LazyIds*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

// Makes strings [built, upto) into data2, and lets the bytes and codes go
// once all are made.
void lazy_ids_build(SEXP x, R_xlen_t upto) {
  LazyIds* d = lazy_ids(x);
  if (d->built >= upto) return;
  SEXP v = R_altrep_data2(x);
  if (v == R_NilValue) {
    v = Rf_allocVector(STRSXP, d->n);
    R_set_altrep_data2(x, v);
  }
  if (d->coded) {
    SEXP levels = R_ExternalPtrProtected(lazy_ptr(x));
    for (R_xlen_t i = d->built; i < upto; ++i) {
      SET_STRING_ELT(v, i, STRING_ELT(levels, d->code[i]));
    }
    d->built = upto;
  } else {
    for (R_xlen_t i = d->built; i < upto; ++i) {
      while (d->within >= d->spans[d->piece].size()) {
        ++d->piece;
        d->within = 0;
      }
      const vorn_engine::Span& s = d->spans[d->piece][d->within];
      SET_STRING_ELT(v, i, Rf_mkCharLenCE(d->bytes.get() + s.at, s.len,
                                          CE_NATIVE));
      ++d->within;
      d->built = i + 1;
    }
  }
  if (d->built == d->n) {
    d->bytes.reset();
    std::vector<std::vector<vorn_engine::Span>>().swap(d->spans);
    std::vector<std::uint32_t>().swap(d->code);
  }
}

R_xlen_t lazy_ids_length(SEXP x) { return lazy_ids(x)->n; }

SEXP lazy_ids_elt(SEXP x, R_xlen_t i) {
  LazyIds* d = lazy_ids(x);
  if (d->built < d->n && d->coded) {
    return STRING_ELT(R_ExternalPtrProtected(lazy_ptr(x)), d->code[i]);
  }
  lazy_ids_build(x, d->n);
  return STRING_ELT(R_altrep_data2(x), i);
}

void lazy_ids_set_elt(SEXP x, R_xlen_t i, SEXP v) {
  lazy_ids_build(x, lazy_ids(x)->n);
  SET_STRING_ELT(R_altrep_data2(x), i, v);
}

void* lazy_ids_dataptr(SEXP x, Rboolean) {
  lazy_ids_build(x, lazy_ids(x)->n);
  return const_cast<SEXP*>(STRING_PTR_RO(R_altrep_data2(x)));
}

const void* lazy_ids_dataptr_or_null(SEXP x) {
  LazyIds* d = lazy_ids(x);
  if (d->built < d->n) return nullptr;
  return STRING_PTR_RO(R_altrep_data2(x));
}

Rboolean lazy_ids_inspect(SEXP x, int, int, int,
                          void (*)(SEXP, int, int, int)) {
  const LazyIds* d = lazy_ids(x);
  Rprintf(" vorn_ids (%s, %.0f of %.0f made)\n", d->coded ? "coded" : "ids",
          static_cast<double>(d->built), static_cast<double>(d->n));
  return TRUE;
}

void register_lazy_ids(DllInfo* dll) {
  lazy_ids_class = R_make_altstring_class("vorn_ids", "VORNengine", dll);
  R_set_altrep_Length_method(lazy_ids_class, lazy_ids_length);
  R_set_altrep_Inspect_method(lazy_ids_class, lazy_ids_inspect);
  R_set_altvec_Dataptr_method(lazy_ids_class, lazy_ids_dataptr);
  R_set_altvec_Dataptr_or_null_method(lazy_ids_class,
                                      lazy_ids_dataptr_or_null);
  R_set_altstring_Elt_method(lazy_ids_class, lazy_ids_elt);
  R_set_altstring_Set_elt_method(lazy_ids_class, lazy_ids_set_elt);
}

// A lazy column of n values, held by `d` (which it deletes), with `levels`
// for a coded one.
SEXP new_lazy_ids(LazyIds* d, SEXP levels) {
  SEXP ptr = R_MakeExternalPtr(d, R_NilValue, levels);
  PROTECT(ptr);
  R_RegisterCFinalizerEx(ptr, lazy_ids_finalize, TRUE);
  SEXP out = R_new_altrep(lazy_ids_class, ptr, R_NilValue);
  UNPROTECT(1);
  return out;
}

bool is_lazy_ids(SEXP x) {
  return TYPEOF(x) == STRSXP && ALTREP(x) &&
         R_altrep_inherits(x, lazy_ids_class);
}

// The strings of lazy ids made a few thousand at a time beside a pass. An
// R error (out of memory) ends the work here, caught, so that it never
// leaves the frame whose threads are running; the rest is made on first
// use.
struct BuildIds : vorn_engine::Aside {
  SEXP x = R_NilValue;
  bool broken = false;
  struct Step {
    SEXP x;
    R_xlen_t upto;
  };
  static void build(void* data) {
    Step* s = static_cast<Step*>(data);
    lazy_ids_build(s->x, s->upto);
  }
  bool step() override {
    const LazyIds* d = lazy_ids(x);
    if (broken || d->coded || d->built >= d->n) return false;
    Step s{x, std::min<R_xlen_t>(d->n, d->built + 4096)};
    if (!R_ToplevelExec(build, &s)) {
      broken = true;
      return false;
    }
    return lazy_ids(x)->built < lazy_ids(x)->n;
  }
};

// The work beside a pass for ids that may be lazy: none where they are
// not, or all made. One pass at a time runs on R's main thread.
vorn_engine::Aside* aside_for(SEXP ids) {
  static BuildIds work;
  if (!is_lazy_ids(ids)) return nullptr;
  const LazyIds* d = lazy_ids(ids);
  if (d->coded || d->built >= d->n) return nullptr;
  work.x = ids;
  work.broken = false;
  return &work;
}

// Which of R's threads reads a table: up to this many.
int table_threads(SEXP threads) {
  const int t = Rf_asInteger(threads);
  return t == NA_INTEGER || t < 1 ? 1 : t;
}

// The fields `keep` (1-based) of the whitespace-separated table at `path`
// of `ncol` fields per line, parsed on up to `threads` threads: a list of
// one column per kept field, numbers where `numeric` is TRUE (NA where a
// field is not a number), else text (see LazyIds): where `lazy` is TRUE
// made into strings on first use or beside a pass, else read through the
// codes of its distinct values. Or list(error, line) when the file cannot
// be read or a
// line has another number of fields (line 0 for other faults).
// Attribute "facts" says what R would otherwise find by passing over the
// columns again, one element per kept field (NULL or NA where it does not
// apply):
//   levels       text: the distinct values (some perhaps twice)
//   repeats      lazy text: whether a value is there twice
//   dot          lazy text: whether a value is "."
//   down         numbers: the rows j where row j + 1 is smaller (1-based)
//   nonpositive  numbers: how many are at most 0
SEXP engine_read_table(SEXP path, SEXP ncol_, SEXP keep_, SEXP numeric_,
                       SEXP lazy_, SEXP threads_) {
  const int ncol = Rf_asInteger(ncol_);
  const int nkeep = Rf_length(keep_);
  const int threads = table_threads(threads_);
  char message[2048] = "";
  std::int64_t bad_line = 0, rows = -1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nkeep));
  const char* fact_names[] = {"levels", "repeats", "dot", "down",
                              "nonpositive", ""};
  SEXP facts = PROTECT(Rf_mkNamed(VECSXP, fact_names));
  SEXP levels = Rf_allocVector(VECSXP, nkeep);
  SET_VECTOR_ELT(facts, 0, levels);
  SEXP repeats = Rf_allocVector(LGLSXP, nkeep);
  SET_VECTOR_ELT(facts, 1, repeats);
  SEXP dot = Rf_allocVector(LGLSXP, nkeep);
  SET_VECTOR_ELT(facts, 2, dot);
  SEXP down = Rf_allocVector(VECSXP, nkeep);
  SET_VECTOR_ELT(facts, 3, down);
  SEXP nonpositive = Rf_allocVector(REALSXP, nkeep);
  SET_VECTOR_ELT(facts, 4, nonpositive);
  for (int k = 0; k < nkeep; ++k) {
    LOGICAL(repeats)[k] = NA_LOGICAL;
    LOGICAL(dot)[k] = NA_LOGICAL;
    REAL(nonpositive)[k] = NA_REAL;
  }
  {
    std::vector<int> fields(static_cast<std::size_t>(nkeep));
    std::vector<vorn_engine::FieldAs> as(static_cast<std::size_t>(nkeep));
    for (int k = 0; k < nkeep; ++k) {
      fields[k] = INTEGER(keep_)[k] - 1;
      as[k] = LOGICAL(numeric_)[k] == TRUE ? vorn_engine::FieldAs::NUMBER
              : LOGICAL(lazy_)[k] == TRUE  ? vorn_engine::FieldAs::SPAN
                                           : vorn_engine::FieldAs::CODE;
    }
    std::string error;
    vorn_engine::FileBytes bytes;
    std::vector<vorn_engine::TablePiece> pieces;
    // refuses a NUL byte, which would stop R's strings short (and mkChar
    // with an error that skips this frame's destructors)
    bool ok = vorn_engine::read_text_file(
        R_ExpandFileName(CHAR(STRING_ELT(path, 0))), threads, &bytes, &error);
    if (ok) {
      rows = vorn_engine::parse_table(&bytes, ncol, fields.data(), as.data(),
                                      nkeep, threads, &pieces, &error,
                                      &bad_line);
      ok = rows >= 0;
    }
    if (ok) {
      const R_xlen_t n = static_cast<R_xlen_t>(rows);
      for (int k = 0; k < nkeep; ++k) {
        if (as[k] == vorn_engine::FieldAs::NUMBER) {
          SEXP v = Rf_allocVector(REALSXP, n);
          SET_VECTOR_ELT(out, k, v);
          double* o = REAL(v);
          std::vector<int> dn;
          double count = 0;
          R_xlen_t i = 0;
          for (const auto& piece : pieces) {
            for (double x : piece.fields[k].number) {
              o[i] = std::isnan(x) ? NA_REAL : x;
              if (x <= 0) ++count;
              if (i > 0 && x < o[i - 1]) dn.push_back(static_cast<int>(i));
              ++i;
            }
          }
          SEXP d = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dn.size()));
          SET_VECTOR_ELT(down, k, d);
          std::copy(dn.begin(), dn.end(), INTEGER(d));
          REAL(nonpositive)[k] = count;
        } else if (as[k] == vorn_engine::FieldAs::CODE) {
          R_xlen_t distinct = 0;
          for (const auto& piece : pieces) {
            distinct += static_cast<R_xlen_t>(piece.fields[k].distinct.size());
          }
          SEXP lev = Rf_allocVector(STRSXP, distinct);
          SET_VECTOR_ELT(levels, k, lev);
          LazyIds* d = new LazyIds();
          d->n = n;
          d->coded = true;
          SET_VECTOR_ELT(out, k, new_lazy_ids(d, lev));
          d->code.resize(static_cast<std::size_t>(n));
          R_xlen_t i = 0, at = 0;
          for (auto& piece : pieces) {
            auto& f = piece.fields[k];
            const std::uint32_t base = static_cast<std::uint32_t>(at);
            for (const auto& s : f.distinct) {
              SET_STRING_ELT(lev, at++, Rf_mkCharLenCE(bytes.data.get() + s.at,
                                                       s.len, CE_NATIVE));
            }
            for (std::uint32_t c : f.code) d->code[i++] = base + c;
            std::vector<std::uint32_t>().swap(f.code);
          }
        } else {
          bool any_dot = false;
          for (const auto& piece : pieces) any_dot |= piece.fields[k].dot;
          LOGICAL(dot)[k] = any_dot;
          LOGICAL(repeats)[k] =
              vorn_engine::spans_repeat(pieces, k, threads);
        }
      }
      // the lazy ids take the file's bytes with them, the last use of both
      std::shared_ptr<char> shared;
      for (int k = 0; k < nkeep; ++k) {
        if (as[k] != vorn_engine::FieldAs::SPAN) continue;
        LazyIds* d = new LazyIds();
        d->n = n;
        SET_VECTOR_ELT(out, k, new_lazy_ids(d, R_NilValue));
        d->spans.resize(pieces.size());
        for (std::size_t t = 0; t < pieces.size(); ++t) {
          d->spans[t].swap(pieces[t].fields[k].span);
        }
        if (bytes.data) {
          d->bytes = std::shared_ptr<char>(bytes.data.release(),
                                           std::default_delete<char[]>());
          shared = d->bytes;
        } else {
          d->bytes = shared;
        }
      }
    }
    if (!ok) keep(error, message, sizeof message);
  }
  if (rows < 0) {
    const char* names[] = {"error", "line", ""};
    SEXP fail = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(fail, 0, Rf_mkString(message));
    SET_VECTOR_ELT(fail, 1, Rf_ScalarReal(static_cast<double>(bad_line)));
    UNPROTECT(3);
    return fail;
  }
  Rf_setAttrib(out, Rf_install("facts"), facts);
  UNPROTECT(2);
  return out;
}

// Waits for the forked workers `pids` (integer), at most `timeout`
// seconds, reaping any that the installed handler leaves for `grace`
// seconds; the number still running then.
SEXP engine_reap(SEXP pids, SEXP timeout, SEXP grace) {
  const std::int64_t running = vorn_engine::reap_children(
      INTEGER(pids), Rf_xlength(pids), Rf_asReal(timeout), Rf_asReal(grace));
  return Rf_ScalarReal(static_cast<double>(running));
}

// The SIGCHLD action as list(action = raw bytes, parallel = whether its
// handler is parallel's); with `action` (raw bytes from an earlier call)
// that action is installed, and the one it replaces is returned.
SEXP engine_sigchld(SEXP action) {
  const std::size_t size = vorn_engine::sigchld_action_size();
  const char* names[] = {"action", "parallel", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
  SET_VECTOR_ELT(out, 0, bytes);
  const bool parallel = size > 0 && vorn_engine::sigchld_current(RAW(bytes));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(parallel));
  if (TYPEOF(action) == RAWSXP && size > 0 &&
      static_cast<std::size_t>(Rf_xlength(action)) == size) {
    vorn_engine::sigchld_install(RAW(action));
  }
  UNPROTECT(1);
  return out;
}

// A read-only store of the doubles `values` (an array rows x cols x
// slabs) outside R's heap, as an external pointer freed by its finalizer
// or by engine_store_free().
void store_finalize(SEXP ptr) {
  auto* store = static_cast<vorn_engine::Store*>(R_ExternalPtrAddr(ptr));
  if (store == nullptr) return;
  vorn_engine::store_free(store);
  delete store;
  R_ClearExternalPtr(ptr);
}

SEXP engine_store(SEXP values) {
  SEXP dim = Rf_getAttrib(values, R_DimSymbol);
  if (TYPEOF(values) != REALSXP || Rf_xlength(dim) != 3) {
    Rf_error("a store holds a three-way array of doubles");
  }
  const int* d = INTEGER(dim);
  auto* store = new vorn_engine::Store();
  if (!vorn_engine::store_fill(store, REAL(values),
                               static_cast<std::size_t>(d[0]),
                               static_cast<std::size_t>(d[1]),
                               static_cast<std::size_t>(d[2]))) {
    delete store;
    Rf_error("cannot allocate %.0f MB for the store",
             static_cast<double>(Rf_xlength(values)) * 8 / 1e6);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(store, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, store_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

// Slab `slab` (1-based) of a store as a rows x cols matrix, or with `from`
// (rows x cols doubles; NULL: none) `from` less that slab. A store that
// has been freed is refused.
SEXP engine_store_slab(SEXP ptr, SEXP slab, SEXP from) {
  auto* store = TYPEOF(ptr) == EXTPTRSXP
                    ? static_cast<vorn_engine::Store*>(R_ExternalPtrAddr(ptr))
                    : nullptr;
  if (store == nullptr || store->values == nullptr) {
    Rf_error("the store has been freed");
  }
  const int s = Rf_asInteger(slab);
  if (s == NA_INTEGER || s < 1 || static_cast<std::size_t>(s) > store->slabs) {
    Rf_error("the store has no slab %d", s);
  }
  const double* base = nullptr;
  if (from != R_NilValue) {
    if (TYPEOF(from) != REALSXP ||
        static_cast<std::size_t>(Rf_xlength(from)) !=
            store->rows * store->cols) {
      Rf_error("`from` must hold %.0f doubles",
               static_cast<double>(store->rows * store->cols));
    }
    base = REAL(from);
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(store->rows),
                                    static_cast<int>(store->cols)));
  vorn_engine::store_slab(*store, static_cast<std::size_t>(s - 1), base,
                          REAL(out));
  UNPROTECT(1);
  return out;
}

// Frees a store's memory now; later reads of it are refused.
SEXP engine_store_free(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) store_finalize(ptr);
  return R_NilValue;
}

// A vector's elements kept outside R's heap (stash() in R/stash.R): a
// copy of the bytes of a logical, integer, double or raw vector, as an
// external pointer freed by its finalizer or by engine_stash_free();
// engine_unstash() makes a new vector of them. Attributes stay in R.
struct Stash {
  SEXPTYPE type = NILSXP;
  R_xlen_t length = 0;
  void* bytes = nullptr;
};

std::size_t element_size(SEXPTYPE type) {
  switch (type) {
    case LGLSXP:
    case INTSXP:
      return sizeof(int);
    case REALSXP:
      return sizeof(double);
    case RAWSXP:
      return 1;
    default:
      return 0;
  }
}

void stash_finalize(SEXP ptr) {
  auto* stash = static_cast<Stash*>(R_ExternalPtrAddr(ptr));
  if (stash == nullptr) return;
  std::free(stash->bytes);
  delete stash;
  R_ClearExternalPtr(ptr);
}

SEXP engine_stash(SEXP x) {
  const std::size_t size = element_size(TYPEOF(x));
  if (size == 0) {
    Rf_error("a stash holds a logical, integer, double or raw vector");
  }
  const std::size_t bytes = size * static_cast<std::size_t>(Rf_xlength(x));
  void* copy = std::malloc(bytes > 0 ? bytes : 1);
  if (copy == nullptr) {
    Rf_error("cannot allocate %.0f MB for the stash",
             static_cast<double>(bytes) / 1e6);
  }
  if (bytes > 0) std::memcpy(copy, DATAPTR_RO(x), bytes);
  auto* stash = new Stash();
  stash->type = TYPEOF(x);
  stash->length = Rf_xlength(x);
  stash->bytes = copy;
  SEXP ptr = PROTECT(R_MakeExternalPtr(stash, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, stash_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

SEXP engine_unstash(SEXP ptr) {
  auto* stash = TYPEOF(ptr) == EXTPTRSXP
                    ? static_cast<Stash*>(R_ExternalPtrAddr(ptr))
                    : nullptr;
  if (stash == nullptr) Rf_error("the stash has been freed");
  SEXP out = Rf_allocVector(stash->type, stash->length);
  const std::size_t bytes =
      element_size(stash->type) * static_cast<std::size_t>(stash->length);
  if (bytes > 0) std::memcpy(DATAPTR(out), stash->bytes, bytes);
  return out;
}

SEXP engine_stash_free(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) stash_finalize(ptr);
  return R_NilValue;
}

// Gives the free memory of the C heap back to the system (glibc keeps the
// pages of freed chunks inside its heap, and R frees its vectors there): a
// process about to fork its workers would otherwise leave them mapped and
// resident, and after its big pass over the data they are most of its
// heap. Elsewhere nothing is done. Returns whether memory was given back.
SEXP engine_trim_heap() {
#if defined(__GLIBC__)
  return Rf_ScalarLogical(malloc_trim(0) != 0);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}

const R_CallMethodDef call_methods[] = {
    {"engine_result", reinterpret_cast<DL_FUNC>(&engine_result), 5},
    {"engine_default_names",
     reinterpret_cast<DL_FUNC>(&engine_default_names), 1},
    {"engine_chunk", reinterpret_cast<DL_FUNC>(&engine_chunk), 8},
    {"engine_check_bed", reinterpret_cast<DL_FUNC>(&engine_check_bed), 3},
    {"engine_read_table", reinterpret_cast<DL_FUNC>(&engine_read_table), 6},
    {"engine_covariate_result",
     reinterpret_cast<DL_FUNC>(&engine_covariate_result), 4},
    {"engine_covariate_chunk",
     reinterpret_cast<DL_FUNC>(&engine_covariate_chunk), 9},
    {"screen_strong", reinterpret_cast<DL_FUNC>(&screen_strong), 7},
    {"screen_subset", reinterpret_cast<DL_FUNC>(&screen_subset), 9},
    {"screen_violators", reinterpret_cast<DL_FUNC>(&screen_violators), 6},
    {"pattern_step", reinterpret_cast<DL_FUNC>(&pattern_step), 7},
    {"engine_sweeps", reinterpret_cast<DL_FUNC>(&engine_sweeps), 12},
    {"column_new", reinterpret_cast<DL_FUNC>(&column_new), 7},
    {"column_step", reinterpret_cast<DL_FUNC>(&column_step), 2},
    {"column_free", reinterpret_cast<DL_FUNC>(&column_free), 1},
    {"engine_reap", reinterpret_cast<DL_FUNC>(&engine_reap), 3},
    {"engine_sigchld", reinterpret_cast<DL_FUNC>(&engine_sigchld), 1},
    {"engine_store", reinterpret_cast<DL_FUNC>(&engine_store), 1},
    {"engine_store_slab", reinterpret_cast<DL_FUNC>(&engine_store_slab), 3},
    {"engine_store_free", reinterpret_cast<DL_FUNC>(&engine_store_free), 1},
    {"engine_trim_heap", reinterpret_cast<DL_FUNC>(&engine_trim_heap), 0},
    {"engine_stash", reinterpret_cast<DL_FUNC>(&engine_stash), 1},
    {"engine_unstash", reinterpret_cast<DL_FUNC>(&engine_unstash), 1},
    {"engine_stash_free", reinterpret_cast<DL_FUNC>(&engine_stash_free), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_VORNengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  register_lazy_ids(dll);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
