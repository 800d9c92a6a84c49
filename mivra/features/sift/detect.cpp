/*
 * Finds the local extrema of a difference-of-Gaussians stack and fits each one to a position
 * between the samples. For every row and layer a prefilter marks candidate columns in a bitmap,
 * is_extremum confirms them, and refine either returns a keypoint or drops the candidate. Rows are
 * spread over workers, and each row and layer pair has its own result list, so the output order
 * does not depend on scheduling. Scanning layer l also reads l - 1 and l + 1, so both must exist.
 */
#include "mivra/features/sift/detect.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::features::sift {

// Compares the sample with its 26 neighbours in three layers. Ties pass, so equal adjacent samples
// can all qualify, while a NaN neighbour fails the negated comparisons. Row and column must lie at
// least one sample inside the image.
bool is_extremum(const float* prev, const float* cur, const float* next, std::size_t w, std::size_t row,
                 std::size_t col, float threshold) {
  const std::size_t i = row * w + col;
  const float v = cur[i];
  // Written as a negation so that a NaN centre is rejected too.
  if (!(std::fabs(v) > threshold)) return false;
  const std::size_t offs[9] = {i - w - 1, i - w, i - w + 1, i - 1, i, i + 1, i + w - 1, i + w, i + w + 1};
  if (v > 0) {
    for (std::size_t o : offs) {
      if (!(v >= prev[o]) || !(v >= next[o])) return false;
      if (o != i && !(v >= cur[o])) return false;
    }
    return true;
  }
  if (v < 0) {
    for (std::size_t o : offs) {
      if (!(v <= prev[o]) || !(v <= next[o])) return false;
      if (o != i && !(v <= cur[o])) return false;
    }
    return true;
  }
  return false;
}

namespace {

// 3x3 determinant expanded along the first row, minors and sum by fused steps.
float det3(float a0, float a1, float a2, float b0, float b1, float b2, float c0, float c1, float c2) {
  // The first product enters the fused step unrounded and the second is rounded beforehand, so
  // reordering factors can change the last bits.
  const float m0 = std::fma(b1, c2, -(b2 * c1));
  const float m1 = std::fma(b0, c2, -(b2 * c0));
  const float m2 = std::fma(b0, c1, -(b1 * c0));
  return std::fma(a0, m0, std::fma(-a1, m1, a2 * m2));
}

// Nearest integer, ties to even; NaN gives 0.
std::int64_t round_even(float v) { return core::saturate_cast<std::int64_t>(std::nearbyint(v)); }

}  // namespace

// Fits a quadratic around the sample, moves to the nearest sample when the peak lies over half a
// step away, and tries again. A candidate is dropped if the fit is singular, leaves the valid
// range, does not settle, or is too weak or edge-like.
std::optional<RawKeypoint> refine(const DogStack& dog, std::size_t layer0, std::size_t row0, std::size_t col0,
                                  std::size_t octave, const SiftConfig& cfg) {
  constexpr float kImgScale = 1.0f / 255.0f;
  // Central difference factors (1/2, 1 and 1/4) merged with the scaling of pixel values to 0..1.
  constexpr float kDeriv = kImgScale * 0.5f, kSecond = kImgScale, kCross = kImgScale * 0.25f;
  constexpr float kMaxOffset = static_cast<float>(0x7FFFFFFF / 3);
  constexpr int kMaxSteps = 5;
  const auto W = static_cast<std::int64_t>(dog.w), H = static_cast<std::int64_t>(dog.h);
  const auto n = static_cast<std::int64_t>(cfg.n_octave_layers);
  std::int64_t layer = static_cast<std::int64_t>(layer0), r = static_cast<std::int64_t>(row0),
               c = static_cast<std::int64_t>(col0);
  float xi = 0, xr = 0, xc = 0;
  float dx = 0, dy = 0, ds = 0, dxx = 0, dyy = 0, dxy = 0;
  const float* img = nullptr;
  std::size_t idx = 0;
  const std::size_t w = dog.w;
  int step = 0;
  for (;; ++step) {
    img = dog.layer(static_cast<std::size_t>(layer));
    const float* prev = dog.layer(static_cast<std::size_t>(layer - 1));
    const float* next = dog.layer(static_cast<std::size_t>(layer + 1));
    idx = static_cast<std::size_t>(r) * w + static_cast<std::size_t>(c);
    dx = (img[idx + 1] - img[idx - 1]) * kDeriv;
    dy = (img[idx + w] - img[idx - w]) * kDeriv;
    ds = (next[idx] - prev[idx]) * kDeriv;
    const float v2 = img[idx] * 2.0f;
    dxx = (img[idx + 1] + img[idx - 1] - v2) * kSecond;
    dyy = (img[idx + w] + img[idx - w] - v2) * kSecond;
    const float dss = (next[idx] + prev[idx] - v2) * kSecond;
    dxy = (img[idx + w + 1] - img[idx + w - 1] - img[idx - w + 1] + img[idx - w - 1]) * kCross;
    const float dxs = (next[idx + 1] - next[idx - 1] - prev[idx + 1] + prev[idx - 1]) * kCross;
    const float dys = (next[idx + w] - next[idx - w] - prev[idx + w] + prev[idx - w]) * kCross;

    const float det = det3(dxx, dxy, dxs, dxy, dyy, dys, dxs, dys, dss);
    if (det == 0.0f) return std::nullopt;
    const float inv = 1.0f / det;
    // Cramer's rule for Hessian * offset = -gradient: the gradient replaces the column of the
    // unknown being solved.
    xc = -(det3(dx, dxy, dxs, dy, dyy, dys, ds, dys, dss) * inv);
    xr = -(det3(dxx, dx, dxs, dxy, dy, dys, dxs, ds, dss) * inv);
    xi = -(det3(dxx, dxy, dx, dxy, dyy, dy, dxs, dys, ds) * inv);

    // Leaving here keeps img, idx and the derivatives of the accepted sample for the tests after
    // the loop.
    if (std::fabs(xi) < 0.5f && std::fabs(xr) < 0.5f && std::fabs(xc) < 0.5f) break;
    // Bounds the offsets before they are rounded and added to the indices.
    if (std::fabs(xi) > kMaxOffset || std::fabs(xr) > kMaxOffset || std::fabs(xc) > kMaxOffset) return std::nullopt;
    // An offset of 0.7 moves one sample. Exactly 0.5 fails the test above yet rounds to 0, so it
    // moves nothing.
    c += round_even(xc);
    r += round_even(xr);
    layer += round_even(xi);
    // Keeps layer - 1 and layer + 1 available to the next pass and the position inside the border
    // that the scan uses.
    if (layer < 1 || layer > n || c < 5 || c >= W - 5 || r < 5 || r >= H - 5) return std::nullopt;
    // The fifth fit must settle; a sixth is not tried.
    if (step + 1 >= kMaxSteps) return std::nullopt;
  }

  // Gradient times offset; half of it added to the sample gives the fitted value at the peak.
  const float t = ds * xi + dy * xr + dx * xc;
  const float contr = img[idx] * kImgScale + 0.5f * t;
  // The threshold is shared among the layers: 0.04 with 3 layers asks for at least about 0.0133.
  if (std::fabs(contr) * static_cast<float>(cfg.n_octave_layers) < static_cast<float>(cfg.contrast_threshold)) {
    return std::nullopt;
  }
  const float tr = dxx + dyy;
  const float hdet = dxx * dyy - dxy * dxy;
  const float e = static_cast<float>(cfg.edge_threshold);
  // A determinant of 0 or less means the curvatures do not share a sign. Otherwise trace squared
  // over determinant must stay below (e + 1)^2 / e, which is 12.1 for e = 10, tested without
  // dividing.
  if (hdet <= 0.0f || tr * tr * e >= hdet * ((e + 1.0f) * (e + 1.0f))) return std::nullopt;

  const float scale = std::ldexp(1.0f, static_cast<int>(octave));
  RawKeypoint kp;
  kp.x = (static_cast<float>(c) + xc) * scale;
  kp.y = (static_cast<float>(r) + xr) * scale;
  // With sigma 1.6, 3 layers, layer 3, xi 0 and octave 1 this is 2 * 1.6 * 2 * 2 = 12.8.
  kp.size = std::exp2((static_cast<float>(layer) + xi) / static_cast<float>(cfg.n_octave_layers)) *
            static_cast<float>(cfg.sigma) * scale * 2.0f;
  kp.response = std::fabs(contr);
  const auto sub = static_cast<std::int32_t>(round_even((xi + 0.5f) * 255.0f));
  // Octave, layer and offset take one byte each from the lowest up: octave 1, layer 2 and xi 0
  // (sub 128) pack to 1 + 512 + 8388608 = 8389121.
  kp.packed_octave = static_cast<std::int32_t>(octave) + static_cast<std::int32_t>(layer) * 256 + sub * 65536;
  kp.layer = static_cast<std::int32_t>(layer);
  kp.xi = xi;
  kp.col = static_cast<std::int32_t>(c);
  kp.row = static_cast<std::int32_t>(r);
  return kp;
}

std::vector<RawKeypoint> find_extrema_layers(const DogStack& dog, std::size_t first, std::size_t last,
                                             std::size_t octave, const SiftConfig& cfg, float threshold) {
  constexpr std::size_t kBorder = 5;
  std::vector<RawKeypoint> out;
  // Checked before the unsigned subtractions below, which would wrap for small images or an empty
  // layer range.
  if (dog.w < 2 * kBorder + 1 || dog.h < 2 * kBorder + 1 || last < first) return out;
  const std::size_t rows = dog.h - 2 * kBorder;
  const std::size_t layers = last - first + 1;
  const std::size_t x0 = kBorder, x1 = dog.w - kBorder;
  // One item per (layer, row); results are kept per item and concatenated in
  // layer order, then row order. A row is scanned in every layer before the
  // next row, so the DoG rows the layers share are read while still in the
  // cache; the order of the scan does not change the items.
  std::vector<std::vector<RawKeypoint>> per_item(layers * rows);
  // Small octaves scan on the calling thread.
  const std::size_t min_rows = dog.w * dog.h < (std::size_t{1} << 14) ? rows : 1;
  core::parallel_for_items(rows, [&](std::size_t b, std::size_t e) {
    // One bit per scanned column, rounded up to whole words: 100 columns need 2. The bitmap is
    // reused, hence the clearing for each layer.
    std::vector<std::uint64_t> marked((x1 - x0 + 63) / 64);
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t y = kBorder + r;
      for (std::size_t l = first; l <= last; ++l) {
        const float* prev = dog.layer(l - 1);
        const float* cur = dog.layer(l);
        const float* next = dog.layer(l + 1);
        std::vector<RawKeypoint>& found = per_item[(l - first) * rows + r];
        std::fill(marked.begin(), marked.end(), 0);
        detail::extrema_prefilter(prev, cur, next, dog.w, y, x0, x1, threshold, marked.data());
        for (std::size_t word = 0; word < marked.size(); ++word) {
          // Clearing the lowest set bit each time visits columns in ascending order; word 1, bit 3
          // is column 5 + 64 + 3 = 72.
          for (std::uint64_t m = marked[word]; m != 0; m &= m - 1) {
            const std::size_t x = x0 + 64 * word + static_cast<std::size_t>(std::countr_zero(m));
            if (!is_extremum(prev, cur, next, dog.w, y, x, threshold)) continue;
            if (auto kp = refine(dog, l, y, x, octave, cfg)) found.push_back(*kp);
          }
        }
      }
    }
  }, min_rows);
  std::size_t total = 0;
  for (const auto& v : per_item) total += v.size();
  out.reserve(total);
  for (const auto& v : per_item) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<RawKeypoint> find_extrema(const DogStack& dog, std::size_t l, std::size_t octave, const SiftConfig& cfg,
                                      float threshold) {
  return find_extrema_layers(dog, l, l, octave, cfg, threshold);
}

}  // namespace mivra::features::sift
