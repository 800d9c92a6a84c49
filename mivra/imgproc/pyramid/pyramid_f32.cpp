// Float Gaussian pyramid. Every product and sum is rounded to single precision
// in the stated order (the build forbids contraction into fused operations),
// so results are bit-exact and independent of the thread count. Both
// operations split their output rows over the pool; pyrdown_f32 lays out the
// taps of a row so that its element loops vectorise without reordering any
// element's sum.
#include <algorithm>
#include <memory>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/pyramid/pyramid.hpp"
#include "mivra/imgproc/pyramid/pyramid_rows.hpp"

namespace mivra::imgproc::pyramid {

using image::Image;
using image::ImageError;

namespace {

// W[i][j] = k[i] k[j] / 256 with k = 1 4 6 4 1; every value is exact.
constexpr float kWeights[5][5] = {
    {1.f / 256, 1.f / 64, 3.f / 128, 1.f / 64, 1.f / 256}, {1.f / 64, 1.f / 16, 3.f / 32, 1.f / 16, 1.f / 64},
    {3.f / 128, 3.f / 32, 9.f / 64, 3.f / 32, 3.f / 128},  {1.f / 64, 1.f / 16, 3.f / 32, 1.f / 16, 1.f / 64},
    {1.f / 256, 1.f / 64, 3.f / 128, 1.f / 64, 1.f / 256},
};

// The source pixels one row of pyrdown_f32 reads from one source row, split
// by column parity: even[k] is pixel fold(2k), k = -1 .. dw, and odd[k] is
// pixel fold(2k + 1), k = -1 .. dw - 1 (C values each, stored from k = -1), so
// that tap j of output x is even[x - 1], odd[x - 1], even[x], odd[x], even[x + 1]
// for j = 0 .. 4 and every tap is a unit-stride run over the row.
template <std::size_t C>
void split_columns(const float* row, std::size_t w, std::size_t dw, float* even, float* odd) {
  const auto sw = static_cast<std::ptrdiff_t>(w);
  for (std::size_t k = 0; k < dw + 2; ++k) {
    const auto e = detail::reflect101(2 * static_cast<std::ptrdiff_t>(k) - 2, sw);
    const auto o = detail::reflect101(2 * static_cast<std::ptrdiff_t>(k) - 1, sw);
    for (std::size_t c = 0; c < C; ++c) {
      even[k * C + c] = row[e * static_cast<std::ptrdiff_t>(C) + static_cast<std::ptrdiff_t>(c)];
      odd[k * C + c] = row[o * static_cast<std::ptrdiff_t>(C) + static_cast<std::ptrdiff_t>(c)];
    }
  }
}

// One output row of pyrdown_f32: rows[i] is source row fold(2y + i - 2). Every
// output element accumulates its 25 products in the defined order (rows top
// to bottom, columns left to right); the element loops run side by side.
template <std::size_t C>
void pyrdown_row_f32(const float* const rows[5], float* out, std::size_t w, std::size_t dw, float* even, float* odd) {
  const std::size_t n = dw * C;
  std::fill_n(out, n, 0.0f);
  for (std::size_t i = 0; i < 5; ++i) {
    split_columns<C>(rows[i], w, dw, even, odd);
    const float* taps[5] = {even, odd, even + C, odd + C, even + 2 * C};
    for (std::size_t j = 0; j < 5; ++j) {
      const float weight = kWeights[i][j];
      const float* t = taps[j];
      for (std::size_t e = 0; e < n; ++e) out[e] = out[e] + weight * t[e];
    }
  }
}

// Doubles one line of n samples (stride C) into 2n: reflect-101 on the left,
// the 7:1 blend and a copy on the right; a single sample is copied twice.
template <std::size_t C>
void pyrup_hrow_f32(const float* a, float* o, std::size_t n) {
  for (std::size_t c = 0; c < C; ++c) {
    auto in = [&](std::size_t i) { return a[i * C + c]; };
    auto out = [&](std::size_t i) -> float& { return o[i * C + c]; };
    if (n == 1) {
      out(0) = in(0);
      out(1) = in(0);
      continue;
    }
    out(0) = (6.0f * in(0) + 2.0f * in(1)) * 0.125f;
    out(1) = (in(0) + in(1)) * 0.5f;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      out(2 * i) = ((in(i - 1) + 6.0f * in(i)) + in(i + 1)) * 0.125f;
      out(2 * i + 1) = (in(i) + in(i + 1)) * 0.5f;
    }
    out(2 * n - 2) = (7.0f * in(n - 1) + in(n - 2)) * 0.125f;
    out(2 * n - 1) = in(n - 1);
  }
}

// Output rows 2y and 2y + 1 of pyrup_f32 from doubled rows y - 1, y, y + 1 of
// a column of h rows, element by element over len elements.
void pyrup_vrows_f32(const float* prev, const float* cur, const float* next, float* even, float* odd,
                     std::size_t len, std::size_t y, std::size_t h) {
  if (h == 1) {
    for (std::size_t i = 0; i < len; ++i) {
      even[i] = (6.0f * cur[i] + (cur[i] + cur[i])) * 0.125f;
      odd[i] = (cur[i] + cur[i]) * 0.5f;
    }
  } else if (y == 0) {
    for (std::size_t i = 0; i < len; ++i) {
      even[i] = (6.0f * cur[i] + 2.0f * next[i]) * 0.125f;
      odd[i] = (cur[i] + next[i]) * 0.5f;
    }
  } else if (y + 1 < h) {
    for (std::size_t i = 0; i < len; ++i) {
      even[i] = ((prev[i] + 6.0f * cur[i]) + next[i]) * 0.125f;
      odd[i] = (cur[i] + next[i]) * 0.5f;
    }
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      even[i] = (7.0f * cur[i] + prev[i]) * 0.125f;
      odd[i] = cur[i];
    }
  }
}

}  // namespace

template <std::size_t C>
  requires PyramidF32Channels<C>
std::expected<void, ImageError> pyrdown_f32(const Image<float, C>& src, Image<float, C>& dst) {
  if (auto ok = detail::check_size(dst, pyrdown_size(src.size())); !ok) return ok;
  const float* s = src.as_slice().data();
  float* d = dst.as_slice_mut().data();
  const std::size_t w = src.width(), h = src.height(), dw = dst.width(), dh = dst.height();
  if (dw == 0 || dh == 0) return {};
  core::parallel_for_items(dh, [&](std::size_t y0, std::size_t y1) {
    auto scratch = std::make_unique_for_overwrite<float[]>(2 * (dw + 2) * C);
    float* even = scratch.get();
    float* odd = even + (dw + 2) * C;
    for (std::size_t y = y0; y < y1; ++y) {
      const float* rows[5];
      for (std::size_t i = 0; i < 5; ++i) {
        const auto r = detail::reflect101(static_cast<std::ptrdiff_t>(2 * y + i) - 2, static_cast<std::ptrdiff_t>(h));
        rows[i] = s + static_cast<std::size_t>(r) * w * C;
      }
      pyrdown_row_f32<C>(rows, d + y * dw * C, w, dw, even, odd);
    }
  });
  return {};
}

template <std::size_t C>
  requires PyramidF32Channels<C>
std::expected<void, ImageError> pyrup_f32(const Image<float, C>& src, Image<float, C>& dst) {
  if (auto ok = detail::check_size(dst, pyrup_size(src.size())); !ok) return ok;
  const float* s = src.as_slice().data();
  float* d = dst.as_slice_mut().data();
  const std::size_t w = src.width(), h = src.height();
  detail::pyrup_split(
      s, d, w, h, C, [&](const float* row, float* out) { pyrup_hrow_f32<C>(row, out, w); },
      [&](const float* prev, const float* cur, const float* next, float* even, float* odd, std::size_t n,
          std::size_t y) { pyrup_vrows_f32(prev, cur, next, even, odd, n, y, h); });
  return {};
}

template std::expected<void, ImageError> pyrdown_f32<1>(const Image<float, 1>&, Image<float, 1>&);
template std::expected<void, ImageError> pyrdown_f32<3>(const Image<float, 3>&, Image<float, 3>&);
template std::expected<void, ImageError> pyrup_f32<1>(const Image<float, 1>&, Image<float, 1>&);
template std::expected<void, ImageError> pyrup_f32<3>(const Image<float, 3>&, Image<float, 3>&);

}  // namespace mivra::imgproc::pyramid
