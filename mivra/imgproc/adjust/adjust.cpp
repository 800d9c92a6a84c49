/*
 * Applies per-sample and per-pixel operations to raw interleaved buffers that the caller sizes.
 * The color adjustments and sample conversions run through for_pixels, which hands index ranges to
 * the parallel loop; each output depends only on the input at its own index and on constants
 * computed beforehand, so the split does not affect the result. The geometric operations move
 * whole pixels with memcpy on the calling thread, so their source and destination must not
 * overlap.
 */
#include "mivra/imgproc/adjust/adjust.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::adjust {

namespace {

// Pixels per parallel item: large enough that scheduling costs little.
constexpr std::size_t kPixelsPerItem = 1 << 15;

// Truncation toward zero of a clamped value: NaN and values below 0 give 0,
// values above 255 give 255.
inline std::uint8_t clamp_trunc(float v) {
  // Written as a negated comparison because NaN fails every comparison and so lands here too; the
  // cast below is then reached only with values it can represent.
  if (!(v > 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

template <typename F>
void for_pixels(std::size_t pixels, F&& body) {
  core::parallel_for_items(
      pixels, [&](std::size_t begin, std::size_t end) { body(begin, end); }, kPixelsPerItem);
}

}  // namespace

// The first pass must finish before the table is built, since every entry depends on the mean.
// With mean 100 and factor 2, sample 130 gives 160, 40 gives -20 and becomes 0, and 200 gives 300
// and becomes 255.
void adjust_contrast(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, double factor) {
  // Also keeps the mean from becoming 0 / 0.
  if (n == 0) return;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += src[i];
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const double v = mean + (static_cast<double>(i) - mean) * factor;
    // Leaves the 0 from the table's initialization, for negative results and NaN alike.
    if (!(v > 0.0)) continue;
    table[i] = v > 255.0 ? 255 : static_cast<std::uint8_t>(v);
  }
  for_pixels(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) dst[i] = table[src[i]];
  });
}

// With factor 1.5, pixel (200, 100, 50) has gray 124.2, truncated to 124, so base is 124 * -0.5 =
// -62 and the result is (238, 88, 13).
void adjust_saturation(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float factor) {
  const float f = factor;
  const float g = 1.0f - f;
  for_pixels(pixels, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint8_t* s = src + 3 * p;
      std::uint8_t* d = dst + 3 * p;
      const float r = s[0], gr = s[1], b = s[2];
      const float y = (r * 0.299f + gr * 0.587f) + b * 0.114f;
      // The gray value is cut to a whole number before blending, so factor 0 writes that same
      // integer to all three channels.
      const float yt = y >= 255.0f ? 255.0f : static_cast<float>(static_cast<int>(y));
      const float base = yt * g;
      d[0] = clamp_trunc(base + r * f);
      d[1] = clamp_trunc(base + gr * f);
      d[2] = clamp_trunc(base + b * f);
    }
  });
}

// The rotation matrix has just three distinct entries, a, b and e, shifted by one place from row
// to row. Each row sums to c + 3k = 1 up to rounding, which keeps grays gray. Factor 0 gives a = 1
// and b = e = 0, the identity; factor 1/3 ideally gives e = 1 and a = b = 0, so red moves to
// green, green to blue and blue to red.
void adjust_hue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float factor) {
  const float theta = factor * 6.2831855f;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float k = (1.0f - c) * 0.33333334f;
  const float a = c + k;
  const float t = s * 0.57735026f;
  const float b = k - t;
  const float e = t + k;
  for_pixels(pixels, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint8_t* in = src + 3 * p;
      std::uint8_t* out = dst + 3 * p;
      const float r = in[0], g = in[1], bl = in[2];
      out[0] = clamp_trunc((r * a + g * b) + bl * e);
      out[1] = clamp_trunc((r * e + g * a) + bl * b);
      out[2] = clamp_trunc((r * b + g * e) + bl * a);
    }
  });
}

// Multiplying by 257 repeats the byte in both halves, so 255 maps to 65535 and u16_to_u8 recovers
// the input exactly.
void u8_to_u16(const std::uint8_t* src, std::uint16_t* dst, std::size_t n) {
  for_pixels(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) dst[i] = static_cast<std::uint16_t>(src[i] * 257u);
  });
}

void u16_to_u8(const std::uint16_t* src, std::uint8_t* dst, std::size_t n) {
  for_pixels(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) dst[i] = static_cast<std::uint8_t>(src[i] >> 8);
  });
}

void u8_to_unit_f32(const std::uint8_t* src, float* dst, std::size_t n) {
  for_pixels(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) dst[i] = static_cast<float>(src[i]) / 255.0f;
  });
}

void unit_f32_to_u8(const float* src, std::uint8_t* dst, std::size_t n) {
  for_pixels(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float v = src[i] * 255.0f;
      std::uint8_t out;
      if (!(v > 0.0f)) {
        out = 0;
      } else if (v >= 255.0f) {
        out = 255;
      } else {
        // The fraction of a value below 256 is exact in single precision.
        const auto t = static_cast<std::uint8_t>(v);
        // Here v is below 255, so t is at most 254 and adding 1 cannot wrap. An input of 0.5 gives
        // v = 127.5, t = 127 and a result of 128.
        out = static_cast<std::uint8_t>(t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
      }
      dst[i] = out;
    }
  });
}

// Only the low two bits of k count, so 5 turns act as 1.
void rot90(const std::uint8_t* src, std::uint8_t* dst, std::size_t height, std::size_t width, std::size_t n,
           unsigned k) {
  const std::size_t pixels = height * width;
  switch (k & 3u) {
    case 0:
      if (pixels != 0) std::memcpy(dst, src, pixels * n);
      return;
    case 2:
      // Reversing the linear pixel order flips rows and columns together, which is the half turn.
      for (std::size_t p = 0; p < pixels; ++p) std::memcpy(dst + (pixels - 1 - p) * n, src + p * n, n);
      return;
    case 1:
      // (i, j) -> (W - 1 - j, i) in a W x H result.
      for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
          // Result rows are height pixels long, hence the factor. In an image 2 high and 3 wide,
          // pixel (0, 2) goes to index 0, the top-left corner.
          std::memcpy(dst + ((width - 1 - j) * height + i) * n, src + (i * width + j) * n, n);
        }
      }
      return;
    default:
      // (i, j) -> (j, H - 1 - i) in a W x H result.
      for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
          std::memcpy(dst + (j * height + (height - 1 - i)) * n, src + (i * width + j) * n, n);
        }
      }
      return;
  }
}

void flip_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t height, std::size_t width, std::size_t n,
                bool vertical) {
  const std::size_t row = width * n;
  // Covers zero width and zero pixel size, so no copy is attempted on empty rows.
  if (row == 0) return;
  for (std::size_t r = 0; r < height; ++r) {
    if (vertical) {
      std::memcpy(dst + (height - 1 - r) * row, src + r * row, row);
      continue;
    }
    const std::uint8_t* s = src + r * row;
    std::uint8_t* d = dst + r * row;
    for (std::size_t j = 0; j < width; ++j) std::memcpy(d + (width - 1 - j) * n, s + j * n, n);
  }
}

void resize_nearest_bytes(const std::uint8_t* src, std::size_t src_h, std::size_t src_w, std::uint8_t* dst,
                          std::size_t dst_h, std::size_t dst_w, std::size_t n, std::size_t* col_offsets) {
  if (dst_h == 0 || dst_w == 0 || n == 0) return;
  for (std::size_t x = 0; x < dst_w; ++x) {
    // The 128-bit product cannot overflow for any 64-bit sizes. Going from 3 to 5 columns, x =
    // 0..4 picks source columns 0, 0, 1, 1, 2.
    const auto q = static_cast<unsigned __int128>(x) * src_w / dst_w;
    const std::size_t sx = q >= src_w ? src_w - 1 : static_cast<std::size_t>(q);
    // Byte offsets are the same for every row, so they are worked out once.
    col_offsets[x] = sx * n;
  }
  const std::size_t src_row = src_w * n;
  const std::size_t dst_row = dst_w * n;
  std::size_t prev = 0;
  for (std::size_t y = 0; y < dst_h; ++y) {
    const auto q = static_cast<unsigned __int128>(y) * src_h / dst_h;
    const std::size_t sy = q >= src_h ? src_h - 1 : static_cast<std::size_t>(q);
    std::uint8_t* out = dst + y * dst_row;
    // prev starts at 0, which is also the source row for y = 0, so the y > 0 test is needed to
    // keep the first row from copying memory before dst. Rows must be produced in ascending order
    // for this reuse.
    if (y > 0 && sy == prev) {
      std::memcpy(out, out - dst_row, dst_row);
      continue;
    }
    const std::uint8_t* in = src + sy * src_row;
    for (std::size_t x = 0; x < dst_w; ++x) std::memcpy(out + x * n, in + col_offsets[x], n);
    prev = sy;
  }
}

}  // namespace mivra::imgproc::adjust
