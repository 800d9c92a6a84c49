/*
 * Adjusts contrast, saturation and hue of 8-bit images, mostly by table lookup. For contrast,
 * byte_sum feeds contrast_table, whose result apply_table maps over the bytes. The scalar
 * saturation precomputes its blends for each pair of gray and channel value, and hue passes its
 * weights and pixels to the jitter's vector sweep.
 */
#include "mivra/imgproc/jitter/adjust.hpp"

#include <vector>

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/jitter/color_jitter.hpp"

namespace mivra::imgproc::jitter {

using core::saturate_cast;
using core::saturate_trunc_u8;

std::uint64_t byte_sum(std::span<const std::uint8_t> src) { return detail::sum_vector(src.data(), src.size()); }

std::array<std::uint8_t, 256> contrast_table(std::uint64_t sum, std::size_t count, double factor) {
  // A count of 0 with sum 0 gives NaN here rather than a trap, because the division is in floating
  // point.
  const double mean = static_cast<double>(sum) / static_cast<double>(count);
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    // The distance from the mean is scaled: mean 150.5, factor 0.5 and byte 100 give 125.25,
    // stored as 125.
    const double v = mean + (static_cast<double>(i) - mean) * factor;
    table[static_cast<std::size_t>(i)] = saturate_cast<std::uint8_t>(v);
  }
  return table;
}

void apply_table(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                 const std::array<std::uint8_t, 256>& table) {
  // dst needs at least src.size() bytes; src and dst may be the same buffer, since each byte is
  // read before its own position is written.
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = table[src[i]];
}

namespace {

// The single-precision products of every byte value with one weight: the
// loops below add table entries in the formula's order, which gives the very
// floats the formula computes.
using ProductTable = std::array<float, 256>;
ProductTable products(float weight) {
  ProductTable t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) * weight;
  return t;
}

}  // namespace

void adjust_saturation_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  const float f = factor;
  const float g = 1.0f - f;
  const ProductTable wr = products(0.299f), wg = products(0.587f), wb = products(0.114f);
  // blend[y][x] = trunc(clamp(y * g + x * f)) for the truncated gray y.
  const ProductTable yg = products(g), xf = products(f);
  // Gray and channel value are both bytes, so 65536 entries cover each possible blend. They depend
  // on the factor and are rebuilt on each call.
  std::vector<std::uint8_t> blend(256 * 256);
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 256; ++x) blend[y * 256 + x] = saturate_trunc_u8(yg[y] + xf[x]);
  }
  // The division drops one or two bytes after the last whole pixel.
  const std::size_t pixels = src.size() / 3;
  const std::uint8_t* in = src.data();
  std::uint8_t* out = dst.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t r = in[3 * p], gr = in[3 * p + 1], b = in[3 * p + 2];
    // The sum keeps the order red, green, blue, because another order can round differently across
    // a truncation step and part from the vector path.
    const std::uint8_t y = saturate_trunc_u8((wr[r] + wg[gr]) + wb[b]);  // in [0, 255] already
    // One gray picks a row shared by the three channels: for 10, 200, 30 and factor 2 it is row
    // 123, which holds 0, 255 and 0 at those columns.
    const std::uint8_t* row = blend.data() + static_cast<std::size_t>(y) * 256;
    out[3 * p] = row[r];
    out[3 * p + 1] = row[gr];
    out[3 * p + 2] = row[b];
  }
}

void adjust_hue_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  detail::hue_vector(src.data(), dst.data(), src.size() / 3, detail::hue_coefficients(factor));
}

}  // namespace mivra::imgproc::jitter
