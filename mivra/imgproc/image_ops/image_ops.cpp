/*
 * Implements sample casts, colour adjustments, pixel moves and normalisation over plain spans. The
 * casts and colour loops take their length from src and write dst without checking its size, so
 * the caller must size both. Colour work is moved out of the pixel loops into tables: contrast
 * goes from byte_sum through contrast_table to apply_table, while saturation and hue add entries
 * of per-weight product tables. The geometry functions treat a pixel as an opaque group of bytes
 * and copy it with memcpy, so src and dst must not overlap there.
 */
#include "mivra/imgproc/image_ops/image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::image_ops {

using core::saturate_cast;

void u16_from_u8(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst) {
  // 257 is 0x0101, so the byte is repeated in both halves: 0x12 becomes 0x1212. Taking the high
  // byte in u8_from_u16 therefore restores the original value.
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<std::uint16_t>(src[i] * 257u);
}

void u8_from_u16(std::span<const std::uint16_t> src, std::span<std::uint8_t> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<std::uint8_t>(src[i] >> 8);
}

void f32_from_u8(std::span<const std::uint8_t> src, std::span<float> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<float>(src[i]) / 255.0f;
}

void u8_from_f32(std::span<const float> src, std::span<std::uint8_t> dst) {
  // Rounding has to come before the cast, which truncates: 0.5 gives 127.5, then 128, where the
  // cast alone would give 127.
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = saturate_cast<std::uint8_t>(std::round(src[i] * 255.0f));
}

std::uint64_t byte_sum(std::span<const std::uint8_t> src) {
  // A 32-bit sum could overflow after about 16.8 million bytes of 255.
  std::uint64_t sum = 0;
  for (const std::uint8_t v : src) sum += v;
  return sum;
}

std::array<std::uint8_t, 256> contrast_table(std::uint64_t sum, std::size_t count, double factor) {
  const double mean = static_cast<double>(sum) / static_cast<double>(count);
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    // With sum 300 over 3 bytes the mean is 100. Factor 2 then maps 120 to 140, 40 to -20 and so
    // to 0, and 200 to 300 and so to 255.
    const double v = mean + (static_cast<double>(i) - mean) * factor;
    table[static_cast<std::size_t>(i)] = saturate_cast<std::uint8_t>(v);
  }
  return table;
}

void apply_table(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                 const std::array<std::uint8_t, 256>& table) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = table[src[i]];
}

namespace {

// trunc(clamp(v, 0, 255)) with NaN -> 0, written without branches so that
// the pixel loops vectorise; equal to saturate_cast<uint8_t> on every float.
inline std::uint8_t clamp_trunc_u8(float v) {
  v = v > 0.0f ? v : 0.0f;  // NaN fails the comparison: 0
  v = v < 255.0f ? v : 255.0f;
  // The value is within 0..255 here, which the conversion needs, since converting an out-of-range
  // float to an integer is undefined.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

}  // namespace

// The single-precision products of every byte value with one weight: the
// loops below add table entries in the formula's order, which gives the very
// floats the formula computes.
using ProductTable = std::array<float, 256>;
static ProductTable products(float weight) {
  ProductTable t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) * weight;
  return t;
}

// An output channel depends only on the gray value y and its own input x, so all 65536 pairs are
// blended once and the pixel loop only looks them up. The table costs the same for any image size.
void adjust_saturation_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  const float f = factor;
  const float g = 1.0f - f;
  const ProductTable wr = products(0.299f), wg = products(0.587f), wb = products(0.114f);
  // blend[y][x] = trunc(clamp(y * g + x * f)) for the truncated gray y.
  const ProductTable yg = products(g), xf = products(f);
  std::vector<std::uint8_t> blend(256 * 256);
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 256; ++x) blend[y * 256 + x] = clamp_trunc_u8(yg[y] + xf[x]);
  }
  const std::size_t pixels = src.size() / 3;
  const std::uint8_t* in = src.data();
  std::uint8_t* out = dst.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t r = in[3 * p], gr = in[3 * p + 1], b = in[3 * p + 2];
    // Pixel (200, 100, 50) gives 59.8 + 58.7 + 5.7 = 124.2, so y = 124. With factor 2 its channels
    // become 276, 76 and -24, stored as 255, 76 and 0. The parentheses fix the order of the sums,
    // because float addition rounds differently in another order.
    const std::uint8_t y = clamp_trunc_u8((wr[r] + wg[gr]) + wb[b]);  // in [0, 255] already
    const std::uint8_t* row = blend.data() + static_cast<std::size_t>(y) * 256;
    out[3 * p] = row[r];
    out[3 * p + 1] = row[gr];
    out[3 * p + 2] = row[b];
  }
}

// The rotation matrix has only three distinct weights: a on the diagonal, b and e off it. They add
// up to c + 3k, which is 1 apart from rounding, so gray pixels stay gray to within rounding and
// truncation. Factor 0 gives a = 1 and b = e = 0, which leaves the pixels unchanged.
void adjust_hue_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  const float theta = factor * 6.2831855f;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float k = (1.0f - c) * 0.33333334f;
  const float a = c + k;
  const float t = s * 0.57735026f;
  const float b = k - t;
  const float e = t + k;
  const ProductTable ta = products(a), tb = products(b), te = products(e);
  const std::size_t pixels = src.size() / 3;
  const std::uint8_t* in = src.data();
  std::uint8_t* out = dst.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint8_t r = in[3 * p], g = in[3 * p + 1], bl = in[3 * p + 2];
    // Each output row uses the same weights shifted by one channel. At a third of a turn a and b
    // are near 0 and e is near 1, so red takes the old blue, green the old red and blue the old
    // green.
    out[3 * p] = clamp_trunc_u8((ta[r] + tb[g]) + te[bl]);
    out[3 * p + 1] = clamp_trunc_u8((te[r] + ta[g]) + tb[bl]);
    out[3 * p + 2] = clamp_trunc_u8((tb[r] + te[g]) + ta[bl]);
  }
}

void flip_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                std::size_t pixel_bytes, bool vertical) {
  // No bytes (a zero height, width or pixel size): nothing to move, however
  // many empty rows or pixels the sizes describe.
  if (dst.empty()) return;
  const std::size_t row = width * pixel_bytes;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = src.data() + r * row;
    if (vertical) {
      // Rows move whole: with height 3, row 0 goes to row 2 and row 1 stays in place.
      std::memcpy(dst.data() + (height - 1 - r) * row, in, row);
      continue;
    }
    std::uint8_t* out = dst.data() + r * row;
    // Pixels are copied in reverse order but their bytes are not: with width 4 and 3-byte pixels,
    // pixel 0 fills bytes 9 to 11.
    for (std::size_t j = 0; j < width; ++j) std::memcpy(out + (width - 1 - j) * pixel_bytes, in + j * pixel_bytes, pixel_bytes);
  }
}

void rot90_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                 std::size_t pixel_bytes, int k) {
  const std::size_t n = pixel_bytes;
  if (dst.empty()) return;
  if (k == 0) {
    std::memcpy(dst.data(), src.data(), height * width * n);
    return;
  }
  for (std::size_t i = 0; i < height; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      const std::uint8_t* px = src.data() + (i * width + j) * n;
      std::size_t to;
      if (k == 1) {
        // In a 2 x 3 image the top right pixel (0, 2) goes to (3 - 1 - 2) * 2 + 0 = 0, the start
        // of the result.
        to = (width - 1 - j) * height + i;  // result is width x height
      } else if (k == 2) {
        to = height * width - 1 - (i * width + j);
      } else {
        // The result has height pixels per row, as for k = 1. In a 2 x 3 image the bottom left
        // pixel (1, 0) goes to index 0. Any k other than 0, 1 or 2 ends up here, so callers must
        // reduce k to 0..3 first.
        to = j * height + (height - 1 - i);
      }
      std::memcpy(dst.data() + to * n, px, n);
    }
  }
}

void crop_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_width, std::size_t x,
                std::size_t y, std::size_t width, std::size_t height, std::size_t pixel_bytes) {
  const std::size_t row = width * pixel_bytes;
  if (row == 0) return;
  for (std::size_t r = 0; r < height; ++r) {
    // The offset is counted in source pixels before scaling to bytes: with src_width 10, x = 2 and
    // y = 3 the first row starts at pixel 32.
    std::memcpy(dst.data() + r * row, src.data() + ((y + r) * src_width + x) * pixel_bytes, row);
  }
}

namespace {

std::size_t nearest_index(std::size_t i, std::size_t src, std::size_t dst) {
  // The product of two 64-bit sizes may not fit in 64 bits, hence the wider type. Going from 3 to
  // 5 samples gives indices 0, 0, 1, 1, 2. src must not be zero, or src - 1 wraps around.
  const unsigned __int128 p = static_cast<unsigned __int128>(i) * src;
  return static_cast<std::size_t>(std::min<unsigned __int128>(p / dst, src - 1));
}

}  // namespace

void resize_nearest_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                          std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes) {
  // Column offsets are the same for each row, so they are worked out once, already in bytes.
  std::vector<std::size_t> columns(dst_w);
  for (std::size_t x = 0; x < dst_w; ++x) columns[x] = nearest_index(x, src_w, dst_w) * pixel_bytes;
  const std::size_t out_row = dst_w * pixel_bytes;
  // No source row can have this index, so the first output row is always built from the source and
  // the copy below never reaches back before dst.
  std::size_t previous = std::numeric_limits<std::size_t>::max();
  for (std::size_t y = 0; y < dst_h; ++y) {
    const std::size_t sy = nearest_index(y, src_h, dst_h);
    std::uint8_t* out = dst.data() + y * out_row;
    // Source rows never decrease as y grows, so equal ones are adjacent and the output row just
    // above is the one to repeat. From 3 to 5 rows, output rows 1 and 3 are such copies.
    if (sy == previous) {
      std::memcpy(out, out - out_row, out_row);
      continue;
    }
    const std::uint8_t* in = src.data() + sy * src_w * pixel_bytes;
    for (std::size_t x = 0; x < dst_w; ++x) std::memcpy(out + x * pixel_bytes, in + columns[x], pixel_bytes);
    previous = sy;
  }
}

void normalize_any(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t channels,
                   const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  for (std::size_t j = 0; j < src.size(); ++j) {
    // Samples are interleaved, so the remainder gives the channel: with 4 channels, sample 7 is
    // channel 3. channels must not be zero when src has samples.
    const std::size_t c = j % channels;
    const float x = src[j];
    if (c < 3) {
      // Product and sum are rounded one after the other; a fused multiply-add rounds once and
      // could change the last bit.
      const float product = x * scale[c];
      dst[j] = product + bias[c];
    } else {
      // scale and bias have only three entries, so later channels must not index them.
      dst[j] = x * 0.003921569f;
    }
  }
}

}  // namespace mivra::imgproc::image_ops
