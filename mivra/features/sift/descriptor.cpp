/*
 * Turns the gradients around a keypoint into a normalised vector of orientation histograms.
 * Samples are first gathered row by row into the scratch buffers, where index k means the same
 * sample in every per-sample array. Their weights, magnitudes and angles are then completed, each
 * sample is split over eight neighbouring histogram cells, and the sums are folded, clipped and
 * scaled. The scratch is overwritten by each call, so concurrent calls need separate ones.
 */
#include "mivra/features/sift/descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mivra/core/saturate.hpp"
#include "mivra/features/sift/hal.hpp"

namespace mivra::features::sift {

namespace {
constexpr int kD = 4;  // cells per side
constexpr int kN = 8;  // orientation bins
constexpr float kEps = std::numeric_limits<float>::epsilon();

int round_even(float v) { return core::saturate_cast<std::int32_t>(std::nearbyint(v)); }
}  // namespace

namespace detail {

// Writes without growing anything, so the caller must provide room for jhi - jlo + 1 more samples
// after n. The vector form also ends here, passing its leftover columns and its current count.
std::size_t descriptor_row_samples_scalar(const SampleRow& r, std::int64_t jlo, std::int64_t jhi, const SampleOut& out,
                                          std::size_t n) {
  const std::int64_t W = r.stride;
  for (std::int64_t j = jlo; j <= jhi; ++j) {
    const float fj = static_cast<float>(j);
    const float c_rot = fj * r.cos_t - r.fi * r.sin_t;
    const float r_rot = fj * r.sin_t + r.fi * r.cos_t;
    // The shift puts the keypoint at 1.5, midway between cells 0 and 3.
    const float rbin = r_rot + 1.5f, cbin = c_rot + 1.5f;
    const std::int64_t x = r.ptx + j;
    // The range reaches one cell beyond the grid because such samples still share weight with its
    // rim: rbin -0.5 gives half to row 0. The test on x comes before the reads of both horizontal
    // neighbours.
    if (rbin > -1.0f && rbin < 4.0f && cbin > -1.0f && cbin < 4.0f && x > 0 && x < W - 1) {
      out.dx[n] = r.row[x + 1] - r.row[x - 1];
      out.dy[n] = r.row[x - W] - r.row[x + W];
      out.rbin[n] = rbin;
      out.cbin[n] = cbin;
      // Only the exponent is stored; compute_descriptor applies the exponential to the whole
      // buffer later. Two cells from the centre it is 4 * -0.125 = -0.5.
      out.weight[n] = (c_rot * c_rot + r_rot * r_rot) * -0.125f;
      ++n;
    }
  }
  return n;
}

float gather_descriptor_samples(const OrientedKeypoint& kp, std::size_t octave, const float* g, std::size_t w,
                                std::size_t h, DescriptorScratch& s, bool whole_rows) {
  const float scale = 1.0f / std::ldexp(1.0f, static_cast<int>(octave));
  const int ptx = round_even(kp.x * scale), pty = round_even(kp.y * scale);
  const float s_h = kp.size * scale * 0.5f;
  float ori = 360.0f - kp.angle;
  // An angle of 0 would give 360, which is the same direction as 0.
  if (std::fabs(ori - 360.0f) < kEps) ori = 0.0f;
  const float rad = ori * static_cast<float>(M_PI / 180.0);
  float cos_t = std::cos(rad), sin_t = std::sin(rad);
  const float hist_width = 3.0f * s_h;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const auto img_diag = core::saturate_cast<std::int64_t>(std::sqrt(fw * fw + fh * fh));
  // Half the diagonal of a square five cells wide, so a turned window still fits: hist_width 6
  // gives 21.2, rounded to 21. The image diagonal caps the loop for very large keypoints.
  const std::int64_t radius =
      std::min(core::saturate_cast<std::int64_t>(std::nearbyint(hist_width * 1.4142135f * 5.0f * 0.5f)), img_diag);
  // From here the rotation yields cell units rather than pixels.
  cos_t /= hist_width;
  sin_t /= hist_width;

  s.dx.clear();
  s.dy.clear();
  s.rbin.clear();
  s.cbin.clear();
  s.weight.clear();
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  for (std::int64_t i = -radius; i <= radius; ++i) {
    const std::int64_t y = pty + i;
    if (y <= 0 || y >= H - 1) continue;
    const float fi = static_cast<float>(i);
    // Columns whose bin coordinates can lie in (-1, 4): each is linear in j,
    // so solve in double precision with a margin far above the rounding of
    // the float coordinates, widen by a column and clip to the image. Every
    // sample in the interval still takes the full test below, so the samples
    // and their order are those of the whole window row.
    std::int64_t jlo = std::max<std::int64_t>(-radius, 1 - ptx), jhi = std::min<std::int64_t>(radius, W - 2 - ptx);
    // Narrows [jlo, jhi] to the columns where a * j + b can lie in (-1, 4). With a = 0.25 and b =
    // 1.5 the ends are about -10.004 and 10.004, which widen to -12 and 12.
    const auto clip = [&](double a, double b) {
      constexpr double kMargin = 1e-3;
      const double lo = -1.0 - kMargin - b, hi = 4.0 + kMargin - b;
      if (a == 0.0) {
        // With no slope the coordinate is b along the whole row, so the row is either left as it
        // is or made empty.
        if (!(lo < 0.0 && 0.0 < hi)) jhi = jlo - 1;
        return;
      }
      double e0 = lo / a, e1 = hi / a;
      // A negative slope swaps the ends of the interval.
      if (e0 > e1) std::swap(e0, e1);
      jlo = std::max(jlo, core::saturate_cast<std::int64_t>(std::floor(e0)) - 1);
      jhi = std::min(jhi, core::saturate_cast<std::int64_t>(std::ceil(e1)) + 1);
    };
    if (whole_rows) {
      jlo = -radius;
      jhi = radius;
    } else {
      clip(sin_t, static_cast<double>(fi) * cos_t + 1.5);
      clip(cos_t, -static_cast<double>(fi) * sin_t + 1.5);
    }
    if (jhi < jlo) continue;
    // Room for the whole interval, written in place and cut to the samples
    // kept at the end of the row.
    std::size_t n = s.dx.size();
    const std::size_t room = n + static_cast<std::size_t>(jhi - jlo + 1);
    for (auto* v : {&s.dx, &s.dy, &s.rbin, &s.cbin, &s.weight}) v->resize(room);
    const SampleRow r{g + y * W, W, ptx, fi, cos_t, sin_t};
    // Taken after the resize, which may move the buffers; these pointers serve this row only.
    const SampleOut out{s.dx.data(), s.dy.data(), s.rbin.data(), s.cbin.data(), s.weight.data()};
    // The clipped interval keeps every column inside the image, as the
    // vector form needs.
    n = whole_rows ? descriptor_row_samples_scalar(r, jlo, jhi, out, n) : descriptor_row_samples(r, jlo, jhi, out, n);
    for (auto* v : {&s.dx, &s.dy, &s.rbin, &s.cbin, &s.weight}) v->resize(n);
  }
  return ori;
}

void descriptor_bins_scalar(const float* rbin_in, const float* cbin_in, const float* ang, const float* mag,
                            const float* weight, float ori, std::size_t begin, std::size_t n, std::int32_t* bin,
                            float* parts) {
  const float bins_per_deg = kBinsPerDegree;
  for (std::size_t k = begin; k < n; ++k) {
    const float rbin = rbin_in[k], cbin = cbin_in[k];
    // An angle of 10 with ori 350 gives -340 degrees, or -7.56 bins: the floor is -8, the fraction
    // 0.44, and the wrap below makes it bin 0.
    const float obin = (ang[k] - ori) * bins_per_deg;
    const float rf0 = std::floor(rbin), cf0 = std::floor(cbin), of0 = std::floor(obin);
    const int r0 = core::saturate_cast<std::int32_t>(rf0), c0 = core::saturate_cast<std::int32_t>(cf0);
    int o0 = core::saturate_cast<std::int32_t>(of0);
    const float rf = rbin - rf0, cf = cbin - cf0, of = obin - of0;
    if (o0 < 0) o0 += kN;
    if (o0 >= kN) o0 -= kN;
    const float m = mag[k] * weight[k];
    // Each split multiplies once and subtracts for the rest, so m = 8 with rf = 0.25 becomes 2 and
    // 6. Three such splits give the eight parts. The vector form repeats these exact steps, so a
    // change here must be made there too.
    const float v_r1 = m * rf, v_r0 = m - v_r1;
    const float v_rc11 = v_r1 * cf, v_rc10 = v_r1 - v_rc11;
    const float v_rc01 = v_r0 * cf, v_rc00 = v_r0 - v_rc01;
    const float v_rco111 = v_rc11 * of, v_rco110 = v_rc11 - v_rco111;
    const float v_rco101 = v_rc10 * of, v_rco100 = v_rc10 - v_rco101;
    const float v_rco011 = v_rc01 * of, v_rco010 = v_rc01 - v_rco011;
    const float v_rco001 = v_rc00 * of, v_rco000 = v_rc00 - v_rco001;
    // The + 1 moves row and column -1 into the padding: r0 = 1, c0 = 2, o0 = 3 gives (2 * 6 + 3) *
    // 10 + 3 = 153.
    bin[k] = ((r0 + 1) * (kD + 2) + c0 + 1) * (kN + 2) + o0;
    const float v[8] = {v_rco000, v_rco001, v_rco010, v_rco011, v_rco100, v_rco101, v_rco110, v_rco111};
    // The stride is n even when begin is above 0, so a tail lands in the same layout as the vector
    // part.
    for (std::size_t q = 0; q < 8; ++q) parts[q * n + k] = v[q];
  }
}

}  // namespace detail

void compute_descriptor(const OrientedKeypoint& kp, std::size_t octave, const float* g, std::size_t w, std::size_t h,
                        DescriptorScratch& s, float* out) {
  const float ori = detail::gather_descriptor_samples(kp, octave, g, w, h, s, false);
  const std::size_t len = s.dx.size();
  s.mag.resize(len);
  s.ang.resize(len);
  exp_batch(s.weight);
  magnitude_angle(s.dx.data(), s.dy.data(), s.mag.data(), s.ang.data(), len);

  s.bin.resize(len);
  s.parts.resize(8 * len);
  detail::descriptor_bins(s.rbin.data(), s.cbin.data(), s.ang.data(), s.mag.data(), s.weight.data(), ori, len,
                          s.bin.data(), s.parts.data());
  // The eight neighbours of a cell, in the order of the parts.
  constexpr int kRowStride = (kD + 2) * (kN + 2);
  constexpr int kOffsets[8] = {0, 1, kN + 2, kN + 3, kRowStride, kRowStride + 1, kRowStride + kN + 2,
                               kRowStride + kN + 3};
  // The outer rows and columns catch shares that fall outside the 4 x 4 grid and are not copied
  // out.
  float hist[(kD + 2) * (kD + 2) * (kN + 2)] = {};
  const float* parts = s.parts.data();
  for (std::size_t k = 0; k < len; ++k) {
    float* cell = hist + s.bin[k];
    for (int q = 0; q < 8; ++q) cell[kOffsets[q]] += parts[static_cast<std::size_t>(q) * len + k];
  }

  for (int i = 0; i < kD; ++i) {
    for (int j = 0; j < kD; ++j) {
      const int idx = ((i + 1) * (kD + 2) + (j + 1)) * (kN + 2);
      // Orientation is circular: the upper share of bin 7 lands in slot 8, which is bin 0 again.
      hist[idx] += hist[idx + kN];
      hist[idx + 1] += hist[idx + kN + 1];
      for (int k = 0; k < kN; ++k) out[(i * kD + j) * kN + k] = hist[idx + k];
    }
  }
  constexpr int kLen = kD * kD * kN;
  float nrm2 = 0;
  for (int k = 0; k < kLen; ++k) nrm2 += out[k] * out[k];
  // Limits the pull of a few strong gradients: with a norm of 100, values above 20 are cut to 20,
  // and the norm is then summed afresh.
  const float thr = std::sqrt(nrm2) * 0.2f;
  nrm2 = 0;
  for (int k = 0; k < kLen; ++k) {
    const float v = std::min(out[k], thr);
    out[k] = v;
    nrm2 += v * v;
  }
  // The floor kEps keeps a window without gradients from dividing by zero; its values stay 0.
  const float nrm = 512.0f / std::max(std::sqrt(nrm2), kEps);
  for (int k = 0; k < kLen; ++k) {
    const int v = round_even(out[k] * nrm);
    out[k] = static_cast<float>(std::clamp(v, 0, 255));
  }
}

}  // namespace mivra::features::sift
