#include "mivra/imgproc/connected_components/connected_components.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mivra/core/fmt.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::connected_components {

using image::Image;
using image::ImageError;

namespace {

struct StripeRuns {
  std::vector<std::uint32_t> start, end;  // columns, end exclusive
  std::vector<std::uint32_t> row_starts;  // one per row, plus the final count
  std::vector<std::uint32_t> parent;
};

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline bool has_zero_byte(std::uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// Appends the runs of one row: run starts are found eight bytes at a time
// (skipping all-zero words), run ends likewise (skipping words without a zero
// byte), the rest byte by byte.
void find_runs(const std::uint8_t* p, std::size_t w, StripeRuns& s) {
  std::size_t x = 0;
  while (x < w) {
    while (x + 8 <= w && load64(p + x) == 0) x += 8;
    while (x < w && p[x] == 0) ++x;
    if (x >= w) break;
    const std::size_t a = x;
    while (x + 8 <= w && !has_zero_byte(load64(p + x))) x += 8;
    while (x < w && p[x] != 0) ++x;
    s.start.push_back(static_cast<std::uint32_t>(a));
    s.end.push_back(static_cast<std::uint32_t>(x));
    s.parent.push_back(static_cast<std::uint32_t>(s.parent.size()));
  }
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
                                                       bool eight, std::size_t stripes, Limits limits) {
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
      s.row_starts.push_back(0);
      for (std::size_t y = y0; y < y1; ++y) {
        find_runs(src.row(y), w, s);
        // Indices of a stripe stay below the global limit, checked after the
        // stripes are gathered; a stripe alone past 2^32 runs stops here.
        if (s.start.size() >= limits.max_runs) {
          s.row_starts.clear();
          return;
        }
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
  std::vector<std::uint32_t> parent(total);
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
    join_rows(parent.data(), below.start.data(), below.end.data(), off_b, off_a + above.row_starts[last],
              off_a + above.row_starts[last + 1], off_b + below.row_starts[0], off_b + below.row_starts[1],
              above.start.data(), above.end.data(), off_a, w, eight);
  }

  // Roots are the smallest run of their component and runs are in raster
  // order, so numbering the roots in index order follows the raster order of
  // each component's first pixel, whatever the stripes were.
  std::vector<std::int32_t> label(total);
  std::uint64_t next = 0;
  for (std::uint32_t l = 0; l < total; ++l) {
    const std::uint32_t r = find(parent.data(), l);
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
        std::fill_n(out, w, 0);
        for (std::uint32_t i = s.row_starts[r]; i < s.row_starts[r + 1]; ++i) {
          std::fill(out + s.start[i], out + s.end[i], label[off + i]);
        }
      }
    }
  });
  return static_cast<std::uint32_t>(next + 1);
}

}  // namespace detail

std::expected<std::uint32_t, ImageError> connected_components(const Image<std::uint8_t, 1>& src,
                                                              Image<std::int32_t, 1>& dst, bool eight_connected) {
  return detail::label_striped(src, dst, eight_connected, core::max_threads(), {});
}

}  // namespace mivra::imgproc::connected_components
