/*
 * Turns one detected keypoint into zero or more oriented ones, appended to the caller's vector.
 * Gradients from a window around the keypoint fill the scratch buffers, which then yield weights,
 * magnitudes and angles for a circular histogram; after smoothing, each strong local peak gives
 * one keypoint. The scratch is refilled on every call, so it carries nothing over, but two threads
 * must not share it.
 */
#include "mivra/features/sift/orient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mivra/core/saturate.hpp"
#include "mivra/features/sift/hal.hpp"

namespace mivra::features::sift {

namespace {
constexpr int kBins = 36;
}  // namespace

void assign_orientations(const RawKeypoint& kp, const float* g, std::size_t w, std::size_t h, OrientScratch& s,
                         std::vector<OrientedKeypoint>& out) {
  const int octave = kp.packed_octave & 0xFF;
  // Halving the size and dividing by 2^octave gives the scale in this octave's pixels: size 12.8
  // in octave 1 gives 3.2, and a radius of round(14.4) = 14.
  const float s_oct = kp.size * 0.5f / std::ldexp(1.0f, octave);
  const auto radius = core::saturate_cast<std::int64_t>(std::nearbyint(s_oct * 4.5f));
  const float sigma_w = s_oct * 1.5f;
  const float wscale = -1.0f / (sigma_w * (sigma_w + sigma_w));

  s.dx.clear();
  s.dy.clear();
  s.weight.clear();
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  // The window's columns inside [1, W - 2], the same for every row.
  const std::int64_t jlo = std::max<std::int64_t>(-radius, 1 - kp.col);
  const std::int64_t jhi = std::min<std::int64_t>(radius, W - 2 - kp.col);
  for (std::int64_t i = -radius; i <= radius && jlo <= jhi; ++i) {
    const std::int64_t y = kp.row + i;
    // The first and last rows are skipped because the differences read the rows above and below.
    if (y <= 0 || y >= H - 1) continue;
    const float* row = g + y * W;
    std::size_t n = s.dx.size();
    for (auto* v : {&s.dx, &s.dy, &s.weight}) v->resize(n + static_cast<std::size_t>(jhi - jlo + 1));
    // The pointers are fetched again for every row, since the resize can move the buffers.
    float *dx = s.dx.data(), *dy = s.dy.data(), *wt = s.weight.data();
    for (std::int64_t j = jlo; j <= jhi; ++j, ++n) {
      const std::int64_t x = kp.col + j;
      dx[n] = row[x + 1] - row[x - 1];
      dy[n] = row[x - W] - row[x + W];
      wt[n] = static_cast<float>(i * i + j * j) * wscale;
    }
  }
  const std::size_t len = s.dx.size();
  s.mag.resize(len);
  s.ang.resize(len);
  exp_batch(s.weight);
  magnitude_angle(s.dx.data(), s.dy.data(), s.mag.data(), s.ang.data(), len);

  float t[kBins + 4] = {};
  float* temp = t + 2;
  const std::size_t vec_len = len / 4 * 4;
  for (std::size_t k = 0; k < len; ++k) {
    // Each bin spans ten degrees and is centred on its multiple: 357 degrees rounds to bin 36,
    // which wraps to 0.
    int bin = static_cast<int>(core::saturate_cast<std::int32_t>(std::nearbyint(s.ang[k] * 0.1f)));
    if (bin >= kBins) bin -= kBins;
    if (bin < 0) bin += kBins;
    // The two forms round differently, so moving this boundary changes the last bits of the
    // histogram.
    if (k < vec_len) {
      temp[bin] += s.weight[k] * s.mag[k];
    } else {
      temp[bin] = std::fma(s.weight[k], s.mag[k], temp[bin]);
    }
  }
  // Two guard bins on each side repeat the opposite end, so the five-tap smoothing wraps around.
  temp[-1] = temp[kBins - 1];
  temp[-2] = temp[kBins - 2];
  temp[kBins] = temp[0];
  temp[kBins + 1] = temp[1];
  float hist[kBins];
  float max = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < kBins; ++i) {
    float v = temp[i] * (6.0f / 16.0f);
    v = std::fma(4.0f / 16.0f, temp[i - 1] + temp[i + 1], v);
    v = std::fma(1.0f / 16.0f, temp[i - 2] + temp[i + 2], v);
    hist[i] = v;
    if (i == 0 || v > max) max = v;
  }
  const float thr = max * 0.8f;
  for (int j = 0; j < kBins; ++j) {
    const float l = hist[(j + kBins - 1) % kBins], c = hist[j], r = hist[(j + 1) % kBins];
    if (!(c > l && c > r && c >= thr)) continue;
    // The vertex of a parabola through three bins refines the peak: l = 6, c = 10, r = 8 shifts it
    // by 0.5 * -2 / -6, about +0.17 bins.
    float b = static_cast<float>(j) + 0.5f * (l - r) / ((l - 2.0f * c) + r);
    if (b < 0) b += kBins;
    if (b >= kBins) b -= kBins;
    float angle = std::fma(-10.0f, b, 360.0f);
    if (std::fabs(angle - 360.0f) < std::numeric_limits<float>::epsilon()) angle = 0.0f;
    out.push_back({kp.x, kp.y, kp.size, kp.response, kp.packed_octave, angle});
  }
}

}  // namespace mivra::features::sift
