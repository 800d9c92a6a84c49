// Row kernels of the 8-bit blurs, private to mivra/imgproc/filter.
//
// Sums of weight * byte are taken in 16-bit unsigned arithmetic (mod 2^16) and
// an output byte is bits 8..15 of (sum + 128). Each kernel has a scalar
// definition here and a vector path in blur_simd.cpp giving the same bytes;
// the drivers pick one set through BlurRowKernels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::filter::detail {

inline std::uint8_t q8_byte(std::uint16_t sum) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(sum + 128) >> 8); }

// Rounding halving add of two bytes.
inline std::uint8_t rhadd(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// Horizontal pass: out[i] = byte(sum_t w[t] * padded[i + t * stride]) for
// i < n, where `padded` holds the row with r = taps / 2 replicated pixels on
// each side and `stride` is the pixel size in bytes.
inline void hpass_scalar(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                         const std::uint8_t* w, std::size_t taps) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t s = 0;
    for (std::size_t t = 0; t < taps; ++t) s = static_cast<std::uint16_t>(s + w[t] * padded[i + t * stride]);
    out[i] = q8_byte(s);
  }
}

// Vertical pass: out[i] = byte(sum_j w[j] * rows[j][i]), for i in [begin, end).
inline void vpass_span(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t begin, std::size_t end,
                       const std::uint8_t* w, std::size_t taps) {
  for (std::size_t i = begin; i < end; ++i) {
    std::uint16_t s = 0;
    for (std::size_t j = 0; j < taps; ++j) s = static_cast<std::uint16_t>(s + w[j] * rows[j][i]);
    out[i] = q8_byte(s);
  }
}
inline void vpass_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w,
                         std::size_t taps) {
  vpass_span(rows, out, 0, n, w, taps);
}

// Symmetric seven-tap forms: w[0..3] are the outer to centre weights and the
// mirrored samples are added before the multiplication.
inline void hpass_sym7_scalar(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                              const std::uint8_t* w) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = padded + i;
    const std::uint16_t s = static_cast<std::uint16_t>(
        w[0] * (p[0] + p[6 * stride]) + w[1] * (p[stride] + p[5 * stride]) + w[2] * (p[2 * stride] + p[4 * stride]) +
        w[3] * p[3 * stride]);
    out[i] = q8_byte(s);
  }
}

inline void vpass_sym7_scalar(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n,
                              const std::uint8_t* w) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t s = static_cast<std::uint16_t>(w[0] * (rows[0][i] + rows[6][i]) +
                                                       w[1] * (rows[1][i] + rows[5][i]) +
                                                       w[2] * (rows[2][i] + rows[4][i]) + w[3] * rows[3][i]);
    out[i] = q8_byte(s);
  }
}

// Binomial [1, 2, 1] / 4 of three samples as rhadd(rhadd(l, c), rhadd(c, r)):
// horizontally over a row padded by one pixel on each side, vertically over
// three rows.
inline void binomial_h_scalar(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = padded[i + stride];
    out[i] = rhadd(rhadd(padded[i], c), rhadd(c, padded[i + 2 * stride]));
  }
}

inline void binomial_v_scalar(const std::uint8_t* prev, const std::uint8_t* mid, const std::uint8_t* next,
                              std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = rhadd(rhadd(prev[i], mid[i]), rhadd(mid[i], next[i]));
}

// Vector paths (blur_simd.cpp), same contracts.
void hpass_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                  const std::uint8_t* w, std::size_t taps);
void vpass_vector(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w,
                  std::size_t taps);
void hpass_sym7_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                       const std::uint8_t* w);
void vpass_sym7_vector(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w);
void binomial_h_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride);
void binomial_v_vector(const std::uint8_t* prev, const std::uint8_t* mid, const std::uint8_t* next,
                       std::uint8_t* out, std::size_t n);

struct BlurRowKernels {
  void (*hpass)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, const std::uint8_t*, std::size_t);
  void (*vpass)(const std::uint8_t* const*, std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);
  void (*hpass_sym7)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, const std::uint8_t*);
  void (*vpass_sym7)(const std::uint8_t* const*, std::uint8_t*, std::size_t, const std::uint8_t*);
  void (*binomial_h)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
  void (*binomial_v)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
};

inline constexpr BlurRowKernels kScalarBlurKernels{hpass_scalar,      vpass_scalar,      hpass_sym7_scalar,
                                                   vpass_sym7_scalar, binomial_h_scalar, binomial_v_scalar};
inline constexpr BlurRowKernels kVectorBlurKernels{hpass_vector,      vpass_vector,      hpass_sym7_vector,
                                                   vpass_sym7_vector, binomial_h_vector, binomial_v_vector};

}  // namespace mivra::imgproc::filter::detail

// Image-level drivers over raw interleaved rows (width * channels bytes per
// row, h >= 1 and w >= 1), with an explicit kernel set; the public functions
// pass kVectorBlurKernels and tests compare both sets.
namespace mivra::imgproc::filter::detail {

// Separable route with odd kernels (sym7: the seven-tap symmetric forms).
void striped_blur(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                  const std::uint8_t* kernel_x, std::size_t taps_x, const std::uint8_t* kernel_y,
                  std::size_t taps_y, bool sym7, const BlurRowKernels& kernels);

// Binomial 3 x 3 route.
void binomial_blur(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                   const BlurRowKernels& kernels);

}  // namespace mivra::imgproc::filter::detail
