#include "mivra/imgproc/connected_components/connected_components.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "mivra/core/fmt.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/connected_components/connected_components_rows.hpp"

namespace mivra::imgproc::connected_components {

using image::Image;
using image::ImageError;

namespace {

struct StripeRuns {
  std::vector<std::uint32_t> start, end;  // columns, end exclusive
  std::vector<std::uint32_t> row_starts;  // one per row, plus the final count
  std::vector<std::uint32_t> parent;
};

// Word q of a row's non-zero mask: pixels 64q .. 64q + 63, the first in bit 0.
inline std::uint64_t mask_word(const std::uint8_t* bits, std::size_t q) {
  std::uint64_t v;
  std::memcpy(&v, bits + 8 * q, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Mask words per row: 64 pixels each, the bits past the row's end clear.
inline std::size_t mask_words(std::size_t w) { return (w + 63) / 64; }

// A run starts at a set bit after a clear one (`before` holds the bits one
// pixel to the left) and ends at a clear bit after a set one.
inline std::uint64_t bits_before(std::uint64_t m, std::uint64_t carry) { return (m << 1) | carry; }

// The number of runs of a row mask.
std::size_t count_runs(const std::uint8_t* bits, std::size_t words) {
  std::size_t n = 0;
  std::uint64_t carry = 0;  // the last pixel of the word before
  for (std::size_t q = 0; q < words; ++q) {
    const std::uint64_t m = mask_word(bits, q);
    n += static_cast<std::size_t>(std::popcount(m & ~bits_before(m, carry)));
    carry = m >> 63;
  }
  return n;
}

// Appends the runs of a row of w pixels, read from its mask a word at a time.
// Starts and ends alternate, so the k-th start and the k-th end found are
// run k.
void read_runs(const std::uint8_t* bits, std::size_t w, StripeRuns& s) {
  const std::size_t first = s.start.size();
  std::uint64_t carry = 0;
  for (std::size_t q = 0; q < mask_words(w); ++q) {
    const std::uint64_t m = mask_word(bits, q), before = bits_before(m, carry);
    std::uint64_t starts = m & ~before, ends = ~m & before;
    carry = m >> 63;
    const auto base = static_cast<std::uint32_t>(q * 64);
    for (; starts != 0; starts &= starts - 1) s.start.push_back(base + static_cast<std::uint32_t>(std::countr_zero(starts)));
    for (; ends != 0; ends &= ends - 1) s.end.push_back(base + static_cast<std::uint32_t>(std::countr_zero(ends)));
  }
  // Only a run reaching the end of a row of whole words is still open.
  if (carry != 0) s.end.push_back(static_cast<std::uint32_t>(w));
  for (std::size_t k = first; k < s.start.size(); ++k) s.parent.push_back(static_cast<std::uint32_t>(k));
}

// Writes v to out[a .. b - 1] of a row of w labels, 16 at a time while a whole
// block fits in the row. A block may run past b: the caller writes the row's
// spans left to right, so the next span overwrites what ran over.
inline void write_span(std::int32_t* out, std::size_t a, std::size_t b, std::size_t w, std::int32_t v) {
  constexpr std::size_t kBlock = 16;
  std::int32_t block[kBlock];
  std::fill_n(block, kBlock, v);
  std::size_t x = a;
  for (; x < b && x + kBlock <= w; x += kBlock) std::memcpy(out + x, block, sizeof block);
  for (; x < b; ++x) out[x] = v;
}

inline std::uint32_t find(std::uint32_t* parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Links the larger root under the smaller: a set's root is its smallest index.
inline void unite(std::uint32_t* parent, std::uint32_t a, std::uint32_t b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) return;
  if (a < b) {
    parent[b] = a;
  } else {
    parent[a] = b;
  }
}

// Unions run i (columns a .. b - 1) with every run of the row above that
// touches it: runs [cursor, prev_e), whose columns are prev_start/prev_end at
// index k - prev_offset. The cursor only moves forward: it skips the runs
// that end before a (a - 1 with 8-connectivity), then rests on the last run
// joined, which the next run of the row may touch too.
void union_overlapping(std::uint32_t* parent, std::uint32_t i, std::uint32_t a, std::uint32_t b, std::size_t w,
                       bool eight, const std::uint32_t* prev_start, const std::uint32_t* prev_end,
                       std::uint32_t prev_e, std::uint32_t prev_offset, std::uint32_t& cursor) {
  const std::uint32_t skip_to = eight && a > 0 ? a - 1 : a;
  while (cursor < prev_e && prev_end[cursor - prev_offset] <= skip_to) ++cursor;
  const std::uint64_t bound = eight ? std::min<std::uint64_t>(w, std::uint64_t{b} + 1) : b;
  for (std::uint32_t k = cursor; k < prev_e && prev_start[k - prev_offset] < bound; ++k) {
    unite(parent, i, k);
    cursor = k;
  }
}

// Joins the runs [cur_b, cur_e) of a row (columns at index k - offset) with
// the runs [prev_b, prev_e) of the row above.
void join_rows(std::uint32_t* parent, const std::uint32_t* start, const std::uint32_t* end, std::uint32_t offset,
               std::uint32_t prev_b, std::uint32_t prev_e, std::uint32_t cur_b, std::uint32_t cur_e,
               const std::uint32_t* prev_start, const std::uint32_t* prev_end, std::uint32_t prev_offset,
               std::size_t w, bool eight) {
  std::uint32_t cursor = prev_b;
  for (std::uint32_t i = cur_b; i < cur_e; ++i) {
    union_overlapping(parent, i, start[i - offset], end[i - offset], w, eight, prev_start, prev_end, prev_e,
                      prev_offset, cursor);
  }
}

ImageError limit_error(const char* what) {
  return ImageError::tensor(tensor::TensorError::unsupported_operation(
      core::format("connected_components: the image holds {} (labels and run indices are 32-bit)", what)));
}

}  // namespace

namespace detail {

std::expected<std::uint32_t, ImageError> label_striped(const Image<std::uint8_t, 1>& src, Image<std::int32_t, 1>& dst,
                                                       bool eight, std::size_t stripes, Limits limits,
                                                       detail::NonzeroBits nonzero_bits) {
  if (auto ok = image::check_same_size(src, dst); !ok) return std::unexpected(ok.error());
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return 1u;
  if (w >= (std::size_t{1} << 32)) return std::unexpected(limit_error("2^32 or more columns"));
  const std::size_t rows_per = std::max<std::size_t>((h + std::max<std::size_t>(stripes, 1) - 1) /
                                                         std::max<std::size_t>(stripes, 1),
                                                     1);
  const std::size_t count = (h + rows_per - 1) / rows_per;
  std::vector<StripeRuns> parts(count);

  core::parallel_for_items(count, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      StripeRuns& s = parts[k];
      const std::size_t y0 = k * rows_per, y1 = std::min(h, y0 + rows_per);
      // The masks of the stripe's rows first, to size the run lists once.
      const std::size_t row_bytes = mask_words(w) * 8;
      std::vector<std::uint8_t> bits((y1 - y0) * row_bytes);
      std::uint64_t runs = 0;
      for (std::size_t y = y0; y < y1; ++y) {
        std::uint8_t* b = bits.data() + (y - y0) * row_bytes;
        nonzero_bits(src.row(y), b, w);
        runs += count_runs(b, mask_words(w));
        // Indices of a stripe stay below the global limit, checked after the
        // stripes are gathered; a stripe alone past 2^32 runs stops here.
        if (runs >= limits.max_runs) return;
      }
      s.start.reserve(runs);
      s.end.reserve(runs);
      s.parent.reserve(runs);
      s.row_starts.reserve(y1 - y0 + 1);
      s.row_starts.push_back(0);
      for (std::size_t y = y0; y < y1; ++y) {
        read_runs(bits.data() + (y - y0) * row_bytes, w, s);
        s.row_starts.push_back(static_cast<std::uint32_t>(s.start.size()));
        if (y > y0) {
          const std::uint32_t pb = s.row_starts[y - y0 - 1], pe = s.row_starts[y - y0];
          const std::uint32_t cb = pe, ce = s.row_starts[y - y0 + 1];
          join_rows(s.parent.data(), s.start.data(), s.end.data(), 0, pb, pe, cb, ce, s.start.data(), s.end.data(),
                    0, w, eight);
        }
      }
    }
  });

  std::vector<std::uint64_t> offsets(count + 1, 0);
  for (std::size_t k = 0; k < count; ++k) {
    if (parts[k].row_starts.empty()) return std::unexpected(limit_error("2^32 or more runs"));
    offsets[k + 1] = offsets[k] + parts[k].start.size();
  }
  if (offsets[count] >= limits.max_runs) return std::unexpected(limit_error("2^32 or more runs"));
  const auto total = static_cast<std::uint32_t>(offsets[count]);
  // Both lists are written whole before they are read.
  const auto parent = std::make_unique_for_overwrite<std::uint32_t[]>(total);
  core::parallel_for_items(count, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const auto off = static_cast<std::uint32_t>(offsets[k]);
      const std::vector<std::uint32_t>& p = parts[k].parent;
      for (std::size_t i = 0; i < p.size(); ++i) parent[off + i] = p[i] + off;
    }
  });

  for (std::size_t k = 1; k < count; ++k) {
    const StripeRuns& above = parts[k - 1];
    const StripeRuns& below = parts[k];
    const auto off_a = static_cast<std::uint32_t>(offsets[k - 1]), off_b = static_cast<std::uint32_t>(offsets[k]);
    const std::size_t last = above.row_starts.size() - 2;
    join_rows(parent.get(), below.start.data(), below.end.data(), off_b, off_a + above.row_starts[last],
              off_a + above.row_starts[last + 1], off_b + below.row_starts[0], off_b + below.row_starts[1],
              above.start.data(), above.end.data(), off_a, w, eight);
  }

  // Roots are the smallest run of their component and runs are in raster
  // order, so numbering the roots in index order follows the raster order of
  // each component's first pixel, whatever the stripes were.
  const auto label = std::make_unique_for_overwrite<std::int32_t[]>(total);
  std::uint64_t next = 0;
  for (std::uint32_t l = 0; l < total; ++l) {
    const std::uint32_t r = find(parent.get(), l);
    if (r == l) {
      if (next + 1 > limits.max_components) return std::unexpected(limit_error("2^31 or more components"));
      label[l] = static_cast<std::int32_t>(++next);
    } else {
      label[l] = label[r];
    }
  }

  core::parallel_for_items(count, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const StripeRuns& s = parts[k];
      const std::size_t y0 = k * rows_per;
      const auto off = static_cast<std::uint32_t>(offsets[k]);
      for (std::size_t r = 0; r + 1 < s.row_starts.size(); ++r) {
        std::int32_t* out = dst.row_mut(y0 + r);
        std::size_t x = 0;
        for (std::uint32_t i = s.row_starts[r]; i < s.row_starts[r + 1]; ++i) {
          write_span(out, x, s.start[i], w, 0);
          write_span(out, s.start[i], s.end[i], w, label[off + i]);
          x = s.end[i];
        }
        write_span(out, x, w, w, 0);
      }
    }
  });
  return static_cast<std::uint32_t>(next + 1);
}

}  // namespace detail

std::expected<std::uint32_t, ImageError> connected_components(const Image<std::uint8_t, 1>& src,
                                                              Image<std::int32_t, 1>& dst, bool eight_connected) {
  return detail::label_striped(src, dst, eight_connected, core::max_threads(), {}, detail::nonzero_bits_vector);
}

}  // namespace mivra::imgproc::connected_components
