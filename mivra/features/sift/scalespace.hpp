// SIFT scale space on single-precision planes (values on the 0..255 scale):
// Gaussian kernels, the 2x bilinear enlargement of the input, the separable
// blur passes with reflect-101 borders and a fixed fused-multiply-add order,
// the difference of Gaussians written by the vertical pass, and the 2x
// decimation between octaves. Planes are row-major, w values per row.
//
// Every pass splits its output rows over the shared pool; each output value is
// computed by one fixed sequence of rounded operations, so the planes do not
// depend on the thread count or on the vector width.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mivra::features::sift {

// Kernel of `length` taps (odd) for blur `sigma` > 0: the outer taps are
// exp(-(j - m)^2 / (2 sigma^2)) in double precision, normalised by 1 / (2S + 1)
// with S their sum, the centre tap the normaliser itself.
std::vector<float> gaussian_kernel_f32(std::size_t length, double sigma);

// Bilinear 2x enlargement of a w x h plane into 2w x 2h, pixel centres at
// half-integers: a horizontal step into `tmp` (h rows of 2w), then a vertical
// step into `dst`.
void upsample2x(const float* src, std::size_t w, std::size_t h, float* tmp, float* dst);

// dst (w >> 1) x (h >> 1) takes src at (2y, 2x).
void downsample(const float* src, std::size_t w, std::size_t h, float* dst);

// Horizontal pass with reflect-101 columns. With `folded` clear and 2r < w each
// output is k[0]*p(x-r) followed by fused steps fma(k[t], p(x-r+t), acc); with
// `folded` set, or when 2r >= w, the interior [r, w - r) sums the symmetric
// pairs first: fma(s(x+j) + s(x-j), k[r+j], acc) after k[r]*s(x).
void blur_h_f32_mode(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                     bool folded);

// Vertical pass, folded form with reflect-101 rows. When `dog` is given it also
// writes dog = out - prev.
void blur_v_f32(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                const float* prev = nullptr, float* dog = nullptr);

// The horizontal pass followed by the vertical pass (and the DoG), with the
// same values, computed band by band so that the horizontally blurred rows
// stay in the cache instead of going through a full intermediate plane.
void blur_hv_f32(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                 bool folded, const float* prev = nullptr, float* dog = nullptr);

namespace detail {

// Row kernels behind the passes; the *_scalar forms define the result and the
// dispatched forms (vector paths where the target has fused multiply-add)
// reproduce it bit for bit.

// out[x] = k[0]*p[x], then acc = fma(k[t], p[x + t], acc) for t = 1 .. len-1,
// for x in [0, n).
void h_sequential_scalar(const float* p, const float* k, std::size_t len, float* out, std::size_t n);
void h_sequential(const float* p, const float* k, std::size_t len, float* out, std::size_t n);

// out[x] = kc[0]*s[x], then acc = fma(s[x + j] + s[x - j], kc[j], acc) for
// j = 1 .. r, for x in [x0, x1).
void h_folded_scalar(const float* s, const float* kc, std::size_t r, float* out, std::size_t x0, std::size_t x1);
void h_folded(const float* s, const float* kc, std::size_t r, float* out, std::size_t x0, std::size_t x1);

// One output row of the vertical pass: `below[j]` and `above[j]` are the rows
// y + j and y - j (j = 0 .. r, reflected), kc the kernel from its centre on.
void v_row_scalar(const float* const* below, const float* const* above, const float* kc, std::size_t r,
                  std::size_t w, float* out, const float* prev, float* dog);
void v_row(const float* const* below, const float* const* above, const float* kc, std::size_t r, std::size_t w,
           float* out, const float* prev, float* dog);

// Two output rows y and y + 1 of the vertical pass at once: rows[k] + col is
// source row y - r + k (k = 0 .. 2r + 1, reflected). Each row's values are
// v_row's; the vector form loads every source row once for both.
void v_row_pair_scalar(const float* const* rows, std::size_t col, const float* kc, std::size_t r, std::size_t w,
                       float* out0, float* out1, const float* prev0, const float* prev1, float* dog0, float* dog1);
void v_row_pair(const float* const* rows, std::size_t col, const float* kc, std::size_t r, std::size_t w, float* out0,
                float* out1, const float* prev0, const float* prev1, float* dog0, float* dog1);

}  // namespace detail

}  // namespace mivra::features::sift
