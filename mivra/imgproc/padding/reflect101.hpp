// The reflect-101 border rule as an index fold, shared by the padding and by
// every kernel that reads past an image edge (pyramids, bilateral filter,
// CLAHE tiles, SIFT scale space).
#pragma once

#include <cstddef>

namespace mivra::imgproc::padding {

// Index i of an axis of n samples under reflect-101: -i below 0, 2n - 2 - i
// past the end, reflected as often as needed (period 2n - 2); n <= 1 gives 0.
// Indices already inside return at once, so hot loops pay only a compare, and
// one reflection (a border narrower than the axis) needs no division.
constexpr std::ptrdiff_t reflect101(std::ptrdiff_t i, std::ptrdiff_t n) noexcept {
  if (i >= 0 && i < n) return i;
  if (n <= 1) return 0;
  const std::ptrdiff_t period = 2 * n - 2;
  if (i < 0 && -i < n) return -i;
  if (i >= n && i <= period) return period - i;
  const std::ptrdiff_t m = (i < 0 ? -i : i) % period;
  return m < n ? m : period - m;
}

}  // namespace mivra::imgproc::padding
