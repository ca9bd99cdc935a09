// The engine's only contact with R: reads the descriptions that R built and
// checked (R/engine-data.R), allocates the results, and registers the
// .Call routines. Everything R owns is read and allocated here, on the main
// thread, before or after the engine runs; the engine's threads see plain
// pointers.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine.h"
#include "screen.h"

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

// The sums of markers first .. last (1-based) and, when cor_first is
// positive, the correlations of the pairs ending at cor_first .. last.
SEXP engine_chunk(SEXP src, SEXP smp, SEXP first_, SEXP last_,
                  SEXP cor_first_, SEXP threads_) {
  const std::int64_t first = static_cast<std::int64_t>(Rf_asReal(first_)) - 1;
  const std::int64_t last = static_cast<std::int64_t>(Rf_asReal(last_));
  const std::int64_t cor_first =
      static_cast<std::int64_t>(Rf_asReal(cor_first_)) - 1;
  const int threads = Rf_asInteger(threads_);
  const std::int64_t m = last - first;
  const int K =
      Rf_isNull(field(smp, "fold")) ? 1 : Rf_asInteger(field(smp, "K"));
  const bool want_cor = cor_first >= 0;
  const std::int64_t ncor = want_cor ? last - cor_first : 0;

  SEXP n = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), K));
  SEXP sums = PROTECT(Rf_alloc3DArray(REALSXP, static_cast<int>(m), 6, K));
  SEXP center = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(m), 2));
  SEXP cor = PROTECT(Rf_allocVector(REALSXP, ncor > 0 ? ncor : 0));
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
      ok = vorn_engine::chunk_sums(s, samples, first, last, cor_first,
                                   threads, REAL(n), REAL(sums), REAL(center),
                                   ncor > 0 ? REAL(cor) : nullptr, &error,
                                   &bad_row, &bad_col);
      if (!ok) keep(error, message, sizeof message);
    }
  }
  SEXP out;
  if (!ok) {
    out = failure(message, bad_row + 1, bad_col + 1);
  } else {
    const char* names[] = {"n", "sums", "center", "cor", ""};
    out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, n);
    SET_VECTOR_ELT(out, 1, sums);
    SET_VECTOR_ELT(out, 2, center);
    SET_VECTOR_ELT(out, 3, cor);
    UNPROTECT(1);
  }
  UNPROTECT(4);
  return out;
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

// The screening helpers (screen.h). R has checked the lengths: lin and a
// of q, b of q - 1 (or none), at and beta alike, keep increasing.

// The strong set, or NULL when it holds more than `limit` markers.
SEXP screen_strong(SEXP lin, SEXP a, SEXP b, SEXP at, SEXP beta,
                   SEXP lambda, SEXP limit) {
  const std::int64_t q = Rf_xlength(lin);
  const std::int64_t room =
      std::min<std::int64_t>(q, static_cast<std::int64_t>(Rf_asReal(limit)));
  int* out = reinterpret_cast<int*>(R_alloc(room > 0 ? room : 1, sizeof(int)));
  const double* l = REAL(lambda);
  const std::int64_t m = vorn_engine::strong_set(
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
  vorn_engine::subset_problem(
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
  std::int64_t m = vorn_engine::violators(q, REAL(lin), REAL(a), REAL(b), n,
                                          at0, REAL(beta), l[0], l[1], room,
                                          out);
  if (m > room) {
    room = m;
    out = reinterpret_cast<int*>(R_alloc(room, sizeof(int)));
    m = vorn_engine::violators(q, REAL(lin), REAL(a), REAL(b), n, at0,
                               REAL(beta), l[0], l[1], room, out);
  }
  return one_based(out, m);
}

const R_CallMethodDef call_methods[] = {
    {"engine_chunk", reinterpret_cast<DL_FUNC>(&engine_chunk), 6},
    {"engine_check_bed", reinterpret_cast<DL_FUNC>(&engine_check_bed), 3},
    {"screen_strong", reinterpret_cast<DL_FUNC>(&screen_strong), 7},
    {"screen_subset", reinterpret_cast<DL_FUNC>(&screen_subset), 9},
    {"screen_violators", reinterpret_cast<DL_FUNC>(&screen_violators), 6},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_VORNengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
