/*
 * Copies a three-way table into malloc'd memory, hands out one slab at a time, plain or subtracted
 * from a given table, and frees it; a slab may be read only between a successful fill and the
 * free.
 */
#include "store.h"

#include <cstdlib>
#include <cstring>

namespace vorn_engine {

bool store_fill(Store* store, const double* from, std::size_t rows,
                std::size_t cols, std::size_t slabs) {
  const std::size_t count = rows * cols * slabs;
  store->values = nullptr;
  store->rows = rows;
  store->cols = cols;
  store->slabs = slabs;
  // one double at least, so that a held store is never null
  double* values = static_cast<double*>(
      std::malloc((count > 0 ? count : 1) * sizeof(double)));
  if (values == nullptr) return false;
  if (count > 0) std::memcpy(values, from, count * sizeof(double));
  store->values = values;
  return true;
}

void store_free(Store* store) {
  std::free(store->values);
  // Nulling the pointer makes a second call harmless, since free(NULL) does nothing.
  store->values = nullptr;
}

void store_slab(const Store& store, std::size_t s, const double* from,
                double* out) {
  const std::size_t size = store.rows * store.cols;
  const double* slab = store.values + s * size;
  if (from == nullptr) {
    std::memcpy(out, slab, size * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < size; ++i) out[i] = from[i] - slab[i];
}

}  // namespace vorn_engine
