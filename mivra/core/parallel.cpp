#include "mivra/core/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace mivra::core {

void parallel_for_items(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body,
                        std::size_t min_items) {
  if (items == 0) return;
  if (min_items == 0) min_items = 1;
  if (items <= min_items || max_threads() <= 1) {
    body(0, items);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items, min_items),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

void for_row_groups(std::size_t rows, std::size_t rows_per_item,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
  if (rows == 0) return;
  if (rows_per_item == 0) rows_per_item = 1;
  const std::size_t items = (rows + rows_per_item - 1) / rows_per_item;
  parallel_for_items(items, [&](std::size_t b, std::size_t e) {
    for (std::size_t item = b; item < e; ++item) {
      const std::size_t r0 = item * rows_per_item;
      const std::size_t r1 = r0 + rows_per_item < rows ? r0 + rows_per_item : rows;
      body(item, r0, r1);
    }
  });
}

std::size_t max_threads() {
  const int n = tbb::this_task_arena::max_concurrency();
  std::size_t threads = n > 0 ? static_cast<std::size_t>(n) : 1;
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (limit > 0 && limit < threads) threads = limit;
  return threads;
}

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       threads == 0 ? 1 : threads)) {}

ScopedThreadLimit::~ScopedThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

}  // namespace mivra::core
