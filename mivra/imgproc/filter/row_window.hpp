// A sliding window of prepared rows, private to mivra/imgproc/filter: the
// row loop shared by the blurs and the median filter.
//
// Rows above and below the image are replicas of the edge rows, so prepared
// rows are kept in a ring indexed by the clamped row: each source row is
// prepared once per run, and the ring never holds more rows than the image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace mivra::imgproc::filter::detail {

// Copies a row of n bytes (pixels of `channels` bytes) to `out` with r
// copies of the first pixel before it and r copies of the last after it.
inline void pad_row(const std::uint8_t* row, std::uint8_t* out, std::size_t n, std::size_t channels, std::size_t r) {
  for (std::size_t k = 0; k < r; ++k, out += channels) std::memcpy(out, row, channels);
  std::memcpy(out, row, n);
  out += n;
  for (std::size_t k = 0; k < r; ++k, out += channels) std::memcpy(out, row + n - channels, channels);
}

inline std::size_t clamp_row(std::ptrdiff_t r, std::size_t h) {
  if (r < 0) return 0;
  return std::min(static_cast<std::size_t>(r), h - 1);
}

// For each output row y in [y0, y1) of an image of h >= 1 rows: makes sure
// the rows y - taps/2 ... y + taps/2 (clamped) are prepared, each by
// prepare(source_row, ring_row) into a ring row of ring_len bytes, then calls
// combine(y, rows) with rows[j] the prepared row y - taps/2 + j (clamped).
template <class Prepare, class Combine>
void for_row_windows(std::size_t h, std::size_t taps, std::size_t ring_len, std::size_t y0, std::size_t y1,
                     Prepare&& prepare, Combine&& combine) {
  if (y0 >= y1) return;
  const std::size_t ring_rows = std::min(taps, h);
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(ring_rows * ring_len);
  std::vector<const std::uint8_t*> rows(taps);
  const auto r = static_cast<std::ptrdiff_t>(taps / 2);
  auto slot = [&](std::size_t row) { return ring.get() + (row % ring_rows) * ring_len; };
  const auto sy0 = static_cast<std::ptrdiff_t>(y0);
  std::size_t last = clamp_row(sy0 + r, h);
  for (std::size_t row = clamp_row(sy0 - r, h); row <= last; ++row) prepare(row, slot(row));
  for (std::size_t y = y0; y < y1; ++y) {
    const auto sy = static_cast<std::ptrdiff_t>(y);
    const std::size_t want = clamp_row(sy + r, h);
    while (last < want) {
      ++last;
      prepare(last, slot(last));
    }
    for (std::size_t j = 0; j < taps; ++j) rows[j] = slot(clamp_row(sy - r + static_cast<std::ptrdiff_t>(j), h));
    combine(y, rows.data());
  }
}

}  // namespace mivra::imgproc::filter::detail
