#include "mivra/features/sift/scalespace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::features::sift {

namespace {

constexpr std::size_t kRowsPerItem = 16;

}  // namespace

std::vector<float> gaussian_kernel_f32(std::size_t length, double sigma) {
  if (!(sigma > 0.0)) core::internal_failure("only the sigma > 0 branch is used by SIFT");
  const std::size_t m = (length - 1) / 2;
  std::vector<double> w(m);
  double sum = 0.0;
  const double scale = -0.125 / (sigma * sigma);
  const auto len = static_cast<std::ptrdiff_t>(length);
  for (std::size_t j = 0; j < m; ++j) {
    const double b = static_cast<double>(2 * static_cast<std::ptrdiff_t>(j) - len + 1);
    w[j] = std::exp(scale * (b * b));
    sum += w[j];
  }
  const double norm = 1.0 / (2.0 * sum + 1.0);
  std::vector<float> taps(length);
  for (std::size_t j = 0; j < m; ++j) {
    taps[j] = taps[length - 1 - j] = static_cast<float>(norm * w[j]);
  }
  taps[m] = static_cast<float>(norm);
  return taps;
}

std::size_t reflect101(std::ptrdiff_t i, std::size_t n) {
  if (n <= 1) return 0;
  const auto period = static_cast<std::ptrdiff_t>(2 * (n - 1));
  i %= period;
  if (i < 0) i += period;
  if (i >= static_cast<std::ptrdiff_t>(n)) i = period - i;
  return static_cast<std::size_t>(i);
}

namespace {

// The bilinear 2x rule on one line of n samples into 2n outputs.
struct UpTap {
  std::size_t g, g1;
  float l;
};

UpTap up_tap(std::size_t X, std::size_t n) {
  const std::ptrdiff_t e = (X % 2 == 0) ? static_cast<std::ptrdiff_t>(X / 2) - 1 : static_cast<std::ptrdiff_t>((X - 1) / 2);
  const auto last = static_cast<std::ptrdiff_t>(n) - 1;
  const std::size_t g = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(e, 0, last));
  const std::size_t g1 = std::min(g + 1, n - 1);
  float l = (X % 2 == 0) ? 0.75f : 0.25f;
  if (e < 0 || e >= last) l = 0.0f;
  return {g, g1, l};
}

}  // namespace

void upsample2x(const float* src, std::size_t w, std::size_t h, float* tmp, float* dst) {
  const std::size_t w2 = 2 * w, h2 = 2 * h;
  std::vector<UpTap> cols(w2);
  for (std::size_t X = 0; X < w2; ++X) cols[X] = up_tap(X, w);
  core::for_row_groups(h, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src + y * w;
      float* d = tmp + y * w2;
      for (std::size_t X = 0; X < w2; ++X) {
        const UpTap& t = cols[X];
        d[X] = (1.0f - t.l) * s[t.g] + t.l * s[t.g1];
      }
    }
  });
  core::for_row_groups(h2, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t Y = y0; Y < y1; ++Y) {
      const UpTap t = up_tap(Y, h);
      const float* a = tmp + t.g * w2;
      const float* b = tmp + t.g1 * w2;
      const float wa = 1.0f - t.l, wb = t.l;
      float* d = dst + Y * w2;
      for (std::size_t X = 0; X < w2; ++X) d[X] = wa * a[X] + wb * b[X];
    }
  });
}

void downsample(const float* src, std::size_t w, std::size_t h, float* dst) {
  const std::size_t dw = w >> 1, dh = h >> 1;
  core::for_row_groups(dh, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src + 2 * y * w;
      float* d = dst + y * dw;
      for (std::size_t x = 0; x < dw; ++x) d[x] = s[2 * x];
    }
  });
}

namespace detail {

void h_sequential_scalar(const float* p, const float* k, std::size_t len, float* out, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    float acc = k[0] * p[x];
    for (std::size_t t = 1; t < len; ++t) acc = std::fma(k[t], p[x + t], acc);
    out[x] = acc;
  }
}

void h_folded_scalar(const float* s, const float* kc, std::size_t r, float* out, std::size_t x0, std::size_t x1) {
  for (std::size_t x = x0; x < x1; ++x) {
    float acc = kc[0] * s[x];
    for (std::size_t j = 1; j <= r; ++j) acc = std::fma(s[x + j] + s[x - j], kc[j], acc);
    out[x] = acc;
  }
}

void v_row_scalar(const float* const* below, const float* const* above, const float* kc, std::size_t r,
                  std::size_t w, float* out, const float* prev, float* dog) {
  for (std::size_t x = 0; x < w; ++x) {
    float acc = kc[0] * below[0][x];
    for (std::size_t j = 1; j <= r; ++j) acc = std::fma(below[j][x] + above[j][x], kc[j], acc);
    out[x] = acc;
    if (dog != nullptr) dog[x] = acc - prev[x];
  }
}

}  // namespace detail

void blur_h_f32_mode(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                     bool folded) {
  const std::size_t len = kernel.size();
  const std::size_t r = (len - 1) / 2;
  const float* k = kernel.data();
  const bool sequential = !folded && 2 * r < w;
  core::for_row_groups(h, kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    if (len == 1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < w; ++x) dst[y * w + x] = k[0] * src[y * w + x];
      }
      return;
    }
    if (sequential) {
      thread_local std::vector<float> padded;
      padded.resize(w + 2 * r);
      for (std::size_t y = y0; y < y1; ++y) {
        const float* s = src + y * w;
        for (std::size_t i = 0; i < r; ++i) {
          padded[i] = s[reflect101(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(r), w)];
          padded[w + r + i] = s[reflect101(static_cast<std::ptrdiff_t>(w + i), w)];
        }
        std::copy(s, s + w, padded.begin() + static_cast<std::ptrdiff_t>(r));
        detail::h_sequential(padded.data(), k, len, dst + y * w, w);
      }
      return;
    }
    // Interior [r, w - r) folded; the borders (all of a row when w <= 2r) by
    // the sequential form on reflected indices.
    const bool interior = w > 2 * r;
    const std::size_t lo = interior ? r : w, hi = interior ? w - r : w;
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src + y * w;
      float* d = dst + y * w;
      auto border = [&](std::size_t x) {
        const auto base = static_cast<std::ptrdiff_t>(x) - static_cast<std::ptrdiff_t>(r);
        float acc = k[0] * s[reflect101(base, w)];
        for (std::size_t t = 1; t < len; ++t) acc = std::fma(k[t], s[reflect101(base + static_cast<std::ptrdiff_t>(t), w)], acc);
        d[x] = acc;
      };
      for (std::size_t x = 0; x < lo; ++x) border(x);
      if (interior) detail::h_folded(s, k + r, r, d, lo, hi);
      for (std::size_t x = hi; x < w; ++x) border(x);
    }
  });
}

void blur_v_f32(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                const float* prev, float* dog) {
  const std::size_t r = (kernel.size() - 1) / 2;
  const float* kc = kernel.data() + r;
  // Column strips keep the 16 + 2r source rows of a strip in the first-level
  // cache while the group's output rows are produced; every output value is
  // still the same sequence of steps.
  constexpr std::size_t kStrip = 256;
  core::for_row_groups(h, kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::vector<const float*> rows(2 * r + (y1 - y0));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto yy = static_cast<std::ptrdiff_t>(y0 + k) - static_cast<std::ptrdiff_t>(r);
      rows[k] = src + reflect101(yy, h) * w;
    }
    std::vector<const float*> below(r + 1), above(r + 1);
    for (std::size_t x0 = 0; x0 < w; x0 += kStrip) {
      const std::size_t n = std::min(kStrip, w - x0);
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t c = y - y0 + r;  // index of row y in `rows`
        for (std::size_t j = 0; j <= r; ++j) {
          below[j] = rows[c + j] + x0;
          above[j] = rows[c - j] + x0;
        }
        detail::v_row(below.data(), above.data(), kc, r, n, dst + y * w + x0, prev ? prev + y * w + x0 : nullptr,
                      dog ? dog + y * w + x0 : nullptr);
      }
    }
  });
}

}  // namespace mivra::features::sift
