/*
 * Cuts a run of n pixels into strips and runs a body over each: plan_strips only does the
 * arithmetic, and for_each_strip either calls the body directly or lets the pool work through
 * ranges of strip indices.
 */
#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color {

StripPlan plan_strips(std::size_t n, std::size_t threads, std::size_t block) {
  if (n < kSerialThreshold) return {n, 1};
  const std::size_t t = threads == 0 ? 1 : threads;
  const std::size_t b = block == 0 ? 1 : block;
  assert((b & (b - 1)) == 0);
  // The mask trick holds only when a is a power of two.
  const auto round_up = [](std::size_t v, std::size_t a) { return (v + a - 1) & ~(a - 1); };
  if (t == 1) return {round_up(n, b), 1};
  const std::size_t share = (n + t - 1) / t;
  const std::size_t strip = round_up(share < kChunkPixels ? share : kChunkPixels, b > kVectorPixels ? b : kVectorPixels);
  return {strip, (n + strip - 1) / strip};
}

void for_each_strip(std::size_t n, std::size_t block, core::FunctionRef<void(std::size_t, std::size_t)> body) {
  const StripPlan plan = plan_strips(n, core::max_threads(), block);
  if (plan.chunks == 1) {
    // Passes n because plan.strip may have been rounded up beyond it.
    body(0, n);
    return;
  }
  core::parallel_for_items_pinned(plan.chunks, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t first = k * plan.strip;
      const std::size_t count = n - first < plan.strip ? n - first : plan.strip;
      body(first, count);
    }
  });
}

}  // namespace mivra::imgproc::color
