#include "mivra/features/sift/scalespace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"

namespace mivra::features::sift {

using imgproc::padding::reflect101;

namespace {

constexpr std::size_t kRowsPerItem = 16;

// Planes smaller than this run their passes on the calling thread: the small
// octaves cost less than a fork-join on the pool. The split never changes the
// values.
constexpr std::size_t kSerialPixels = std::size_t{1} << 14;

// body(item, row_begin, row_end) over groups of `rows_per_item` rows.
void pass_rows(std::size_t h, std::size_t w, std::size_t rows_per_item,
               core::FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
  if (w * h >= kSerialPixels) {
    core::for_row_groups(h, rows_per_item, body);
    return;
  }
  for (std::size_t y0 = 0, item = 0; y0 < h; y0 += rows_per_item, ++item) body(item, y0, std::min(h, y0 + rows_per_item));
}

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
  pass_rows(h, w2, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src + y * w;
      float* d = tmp + y * w2;
      for (std::size_t X = 0; X < w2; ++X) {
        const UpTap& t = cols[X];
        d[X] = (1.0f - t.l) * s[t.g] + t.l * s[t.g1];
      }
    }
  });
  pass_rows(h2, w2, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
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
  pass_rows(dh, dw, 1, [&](std::size_t, std::size_t y0, std::size_t y1) {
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

void v_row_pair_scalar(const float* const* rows, std::size_t col, const float* kc, std::size_t r, std::size_t w,
                       float* out0, float* out1, const float* prev0, const float* prev1, float* dog0, float* dog1) {
  float* const outs[2] = {out0, out1};
  const float* const prevs[2] = {prev0, prev1};
  float* const dogs[2] = {dog0, dog1};
  for (std::size_t q = 0; q < 2; ++q) {
    for (std::size_t x = col; x < col + w; ++x) {
      float acc = kc[0] * rows[r + q][x];
      for (std::size_t j = 1; j <= r; ++j) acc = std::fma(rows[r + q + j][x] + rows[r + q - j][x], kc[j], acc);
      outs[q][x - col] = acc;
      if (dogs[q] != nullptr) dogs[q][x - col] = acc - prevs[q][x - col];
    }
  }
}

}  // namespace detail

namespace {

// Outputs per border run of the horizontal pass (see h_row).
constexpr std::size_t kBorderRun = 64;

// One row of the horizontal pass; `padded` is the caller's scratch for the
// sequential form.
void h_row(const float* s, float* d, std::size_t w, std::span<const float> kernel, bool folded,
           std::vector<float>& padded) {
  const std::size_t len = kernel.size();
  const std::size_t r = (len - 1) / 2;
  const float* k = kernel.data();
  if (len == 1) {
    for (std::size_t x = 0; x < w; ++x) d[x] = k[0] * s[x];
    return;
  }
  if (!folded && 2 * r < w) {
    // Output x reads the row padded by r reflected values on each side at
    // x .. x + 2r. A long row's interior reads the row itself, and each border
    // run of m outputs (a multiple of every vector width) a padded copy of its
    // m + 2r values; a short row is padded whole.
    const std::size_t m = (std::max(r, kBorderRun) + kBorderRun - 1) / kBorderRun * kBorderRun;
    // padded[i] = s[reflect101(first + i)] for i < n; the columns inside the
    // row are copied as they are.
    const auto pad = [&](std::ptrdiff_t first, std::size_t n) {
      padded.resize(n);
      const auto last = first + static_cast<std::ptrdiff_t>(n), sw = static_cast<std::ptrdiff_t>(w);
      const std::ptrdiff_t a = std::clamp<std::ptrdiff_t>(first, 0, sw), b = std::clamp<std::ptrdiff_t>(last, a, sw);
      for (std::ptrdiff_t i = first; i < a; ++i) padded[static_cast<std::size_t>(i - first)] = s[reflect101(i, w)];
      std::copy(s + a, s + b, padded.begin() + (a - first));
      for (std::ptrdiff_t i = b; i < last; ++i) padded[static_cast<std::size_t>(i - first)] = s[reflect101(i, w)];
    };
    if (w < 2 * m) {
      pad(-static_cast<std::ptrdiff_t>(r), w + 2 * r);
      detail::h_sequential(padded.data(), k, len, d, w);
      return;
    }
    pad(-static_cast<std::ptrdiff_t>(r), m + 2 * r);
    detail::h_sequential(padded.data(), k, len, d, m);
    detail::h_sequential(s + m - r, k, len, d + m, w - 2 * m);
    pad(static_cast<std::ptrdiff_t>(w - m - r), m + 2 * r);
    detail::h_sequential(padded.data(), k, len, d + w - m, m);
    return;
  }
  // Interior [r, w - r) folded; the borders (all of a row when w <= 2r) by
  // the sequential form on reflected indices.
  const bool interior = w > 2 * r;
  const std::size_t lo = interior ? r : w, hi = interior ? w - r : w;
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

// Column strips keep the source rows of a strip in the first-level cache
// while several output rows are produced.
constexpr std::size_t kStrip = 256;

// Output rows [y0, y1) of the vertical pass; rows[k] is the source row
// y0 - r + k (reflected).
void v_rows(const float* const* rows, std::size_t y0, std::size_t y1, std::size_t w, const float* kc, std::size_t r,
            float* dst, const float* prev, float* dog, std::vector<const float*>& below,
            std::vector<const float*>& above) {
  below.resize(r + 1);
  above.resize(r + 1);
  for (std::size_t x0 = 0; x0 < w; x0 += kStrip) {
    const std::size_t n = std::min(kStrip, w - x0);
    std::size_t y = y0;
    // Pairs of rows share their source rows' loads.
    for (; y + 1 < y1; y += 2) {
      const std::size_t o0 = y * w + x0, o1 = o0 + w;
      detail::v_row_pair(rows + (y - y0), x0, kc, r, n, dst + o0, dst + o1, prev ? prev + o0 : nullptr,
                         prev ? prev + o1 : nullptr, dog ? dog + o0 : nullptr, dog ? dog + o1 : nullptr);
    }
    for (; y < y1; ++y) {
      const std::size_t c = y - y0 + r;
      for (std::size_t j = 0; j <= r; ++j) {
        below[j] = rows[c + j] + x0;
        above[j] = rows[c - j] + x0;
      }
      detail::v_row(below.data(), above.data(), kc, r, n, dst + y * w + x0, prev ? prev + y * w + x0 : nullptr,
                    dog ? dog + y * w + x0 : nullptr);
    }
  }
}

}  // namespace

void blur_h_f32_mode(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                     bool folded) {
  pass_rows(h, w, kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    thread_local std::vector<float> padded;
    for (std::size_t y = y0; y < y1; ++y) h_row(src + y * w, dst + y * w, w, kernel, folded, padded);
  });
}

void blur_hv_f32(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                 bool folded, const float* prev, float* dog) {
  const std::size_t r = (kernel.size() - 1) / 2;
  const float* kc = kernel.data() + r;
  // Bands of rows, about two per thread; each keeps a ring of 2r + kStep
  // horizontally blurred rows and produces kStep output rows at a time.
  constexpr std::size_t kStep = 8, kMinBand = 32;
  const std::size_t threads = w * h < kSerialPixels ? 1 : core::max_threads();
  const std::size_t band = std::max(kMinBand, (h + 2 * threads - 1) / (2 * threads));
  if (2 * r > band) {
    // Every band would blur its 2r neighbour rows horizontally again (and
    // hold them in its ring): with a kernel this wide against the band, one
    // horizontal pass over the plane and the vertical pass on its rows cost
    // far less, and give the same values.
    std::vector<float> tmp(w * h);
    blur_h_f32_mode(src, tmp.data(), w, h, kernel, folded);
    blur_v_f32(tmp.data(), dst, w, h, kernel, prev, dog);
    return;
  }
  const std::size_t ring = 2 * r + kStep;
  pass_rows(h, w, band, [&](std::size_t, std::size_t y0, std::size_t y1) {
    thread_local std::vector<float> padded, buf;
    thread_local std::vector<const float*> rows, below, above;
    buf.resize(ring * w);
    rows.resize(ring);
    // Source row index k (relative to y0 - r) lives in slot k % ring; `done`
    // rows have been blurred so far.
    std::size_t done = 0;
    const auto slot = [&](std::size_t k) { return buf.data() + (k % ring) * w; };
    for (std::size_t s0 = y0; s0 < y1; s0 += kStep) {
      const std::size_t s1 = std::min(y1, s0 + kStep);
      const std::size_t need = s1 - y0 + 2 * r;  // rows y0 - r .. s1 - 1 + r
      for (; done < need; ++done) {
        const auto yy = static_cast<std::ptrdiff_t>(y0 + done) - static_cast<std::ptrdiff_t>(r);
        h_row(src + reflect101(yy, h) * w, slot(done), w, kernel, folded, padded);
      }
      for (std::size_t k = 0; k < s1 - s0 + 2 * r; ++k) rows[k] = slot(s0 - y0 + k);
      v_rows(rows.data(), s0, s1, w, kc, r, dst, prev, dog, below, above);
    }
  });
}

void blur_v_f32(const float* src, float* dst, std::size_t w, std::size_t h, std::span<const float> kernel,
                const float* prev, float* dog) {
  const std::size_t r = (kernel.size() - 1) / 2;
  const float* kc = kernel.data() + r;
  pass_rows(h, w, kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::vector<const float*> rows(2 * r + (y1 - y0)), below, above;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto yy = static_cast<std::ptrdiff_t>(y0 + k) - static_cast<std::ptrdiff_t>(r);
      rows[k] = src + reflect101(yy, h) * w;
    }
    v_rows(rows.data(), y0, y1, w, kc, r, dst, prev, dog, below, above);
  });
}

}  // namespace mivra::features::sift
