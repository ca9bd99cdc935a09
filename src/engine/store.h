// Read-only tables of doubles kept outside R's heap for the time of a
// cross-validation: the per-fold sums (p x 6 x K), which every task reads
// one slab at a time. R's collector sets a process's allowance of new
// memory from its live heap, and a forked worker starts from its parent's;
// memory held here is shared by the workers as the parent left it and does
// not raise what each of them may allocate before it collects.
#ifndef VORN_ENGINE_STORE_H
#define VORN_ENGINE_STORE_H

#include <cstddef>

namespace vorn_engine {

struct Store {
  double* values;     // rows x cols x slabs, column-major; null once freed
  std::size_t rows;
  std::size_t cols;
  std::size_t slabs;
};

// A store holding a copy of the rows x cols x slabs doubles `from`;
// false (and nothing held) where the memory cannot be had.
bool store_fill(Store* store, const double* from, std::size_t rows,
                std::size_t cols, std::size_t slabs);

// Gives the memory back; the store then holds nothing.
void store_free(Store* store);

// Slab s (0-based) into `out` (rows x cols), or with `from` (rows x cols)
// `from` less slab s, element by element.
void store_slab(const Store& store, std::size_t s, const double* from,
                double* out);

}  // namespace vorn_engine

#endif
