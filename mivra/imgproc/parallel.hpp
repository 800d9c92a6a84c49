// Row-group loops over images. Source and destination are cut into zipped
// groups of 16 whole rows; each group is one item of a parallel loop on the
// shared pool. Callers check sizes first: these helpers never fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc {

inline constexpr std::size_t kRowsPerItem = 16;

// Group length in elements (rows * width * channels, saturating; 0 becomes 1)
// and the number of groups of a slice of `len` elements.
inline std::size_t group_len(std::size_t rows, std::size_t width, std::size_t channels) {
  const std::size_t n = core::saturating_mul(core::saturating_mul(rows, width), channels);
  return n == 0 ? 1 : n;
}
inline std::size_t group_count(std::size_t len, std::size_t glen) { return len == 0 ? 0 : (len - 1) / glen + 1; }

// Calls f(src_pixel, dst_pixel) (spans of C1 and C2 values) for every pixel
// pair, 16 rows per item. Items pair pixels in order for as many pixels as the
// shorter group holds.
template <typename T1, std::size_t C1, typename T2, std::size_t C2, typename F>
void par_iter_rows(const image::Image<T1, C1>& src, image::Image<T2, C2>& dst, F&& f) {
  const std::span<const T1> s = src.as_slice();
  const std::span<T2> d = dst.as_slice_mut();
  const std::size_t sg = group_len(kRowsPerItem, src.width(), C1);
  const std::size_t dg = group_len(kRowsPerItem, dst.width(), C2);
  const std::size_t items = std::min(group_count(s.size(), sg), group_count(d.size(), dg));
  core::parallel_for_items(items, [&](std::size_t b, std::size_t e) {
    for (std::size_t item = b; item < e; ++item) {
      const std::size_t s0 = item * sg, d0 = item * dg;
      const std::size_t sn = std::min(sg, s.size() - s0), dn = std::min(dg, d.size() - d0);
      const std::size_t pixels = std::min(sn / C1, dn / C2);
      const T1* sp = s.data() + s0;
      T2* dp = d.data() + d0;
      for (std::size_t k = 0; k < pixels; ++k) {
        f(std::span<const T1, C1>(sp + k * C1, C1), std::span<T2, C2>(dp + k * C2, C2));
      }
    }
  });
}

// Calls f(a, b, out) element by element over two sources and one destination,
// 16 rows per item.
template <typename T1, std::size_t C1, typename T2, std::size_t C2, typename T3, std::size_t C3, typename F>
void par_iter_rows_val_two(const image::Image<T1, C1>& a, const image::Image<T2, C2>& b, image::Image<T3, C3>& dst,
                           F&& f) {
  const std::span<const T1> sa = a.as_slice();
  const std::span<const T2> sb = b.as_slice();
  const std::span<T3> d = dst.as_slice_mut();
  const std::size_t ga = group_len(kRowsPerItem, a.width(), C1);
  const std::size_t gb = group_len(kRowsPerItem, b.width(), C2);
  const std::size_t gd = group_len(kRowsPerItem, dst.width(), C3);
  const std::size_t items =
      std::min({group_count(sa.size(), ga), group_count(sb.size(), gb), group_count(d.size(), gd)});
  core::parallel_for_items(items, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t item = lo; item < hi; ++item) {
      const std::size_t a0 = item * ga, b0 = item * gb, d0 = item * gd;
      const std::size_t n = std::min({std::min(ga, sa.size() - a0), std::min(gb, sb.size() - b0),
                                      std::min(gd, d.size() - d0)});
      for (std::size_t k = 0; k < n; ++k) f(sa[a0 + k], sb[b0 + k], d[d0 + k]);
    }
  });
}

}  // namespace mivra::imgproc
