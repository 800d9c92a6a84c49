/*
 * Turns a source and destination length into integer tables whose weights sum to 16384 for each
 * destination sample. Both builders place sample i with centre(); the kernel builder then has
 * contribs_of_sample evaluate and quantise one row per sample, in parallel. Its starts are left
 * unclamped, so a reader passes them through build_xsrc_lut to get valid columns, and
 * narrow_weights converts the weights for 16-bit kernels. cached_contribs wraps the same kernel
 * builder and shares its finished, read-only tables between threads.
 */
#include "mivra/imgproc/resize/tables.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::resize {
namespace {

// For 4 -> 8 samples the ratio is 0.5, so sample 0 sits at -0.25 and sample 7 at 3.25: both ends
// can fall outside the source.
double centre(double ratio, std::size_t i) { return ratio * (static_cast<double>(i) + 0.5) - 0.5; }

// Keys cubic convolution kernel with a = -0.5.
double keys_cubic(double x) {
  const double w = std::fabs(x);
  if (w < 1.0) return 1.5 * w * w * w - 2.5 * w * w + 1.0;
  if (w < 2.0) return 2.5 * w * w - 0.5 * w * w * w - 4.0 * w + 2.0;
  return 0.0;
}

// Lanczos window of three lobes.
double lanczos3(double x) {
  // The quotient below becomes 0/0 at the centre, where its limit is 1.
  if (std::fabs(x) < 1e-12) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  const double t = std::numbers::pi * x;
  return 3.0 * std::sin(t) * std::sin(t / 3.0) / (t * t);
}

// Weights of destination sample i into c.starts[i] and its row of c.weights.
void contribs_of_sample(ResizeContribs& c, std::size_t i, double ratio, double support, double scale,
                        double inv_scale, bool lanczos, double* raw) {
  const double u = centre(ratio, i);
  // First integer position inside the support: for 4 -> 2 cubic without antialias, u = 0.5 and
  // support = 2 give ceil(-1.5) = -1.
  const double start = std::ceil(u - support);
  c.starts[i] = static_cast<std::int32_t>(start);
  double sum = 0.0;
  for (std::size_t k = 0; k < c.taps; ++k) {
    const double v = start + static_cast<double>(k);
    const double x = (v - u) * inv_scale;
    raw[k] = (lanczos ? lanczos3(x) : keys_cubic(x)) / scale;
    sum += raw[k];
  }
  // Normalise to 16384; the rounding residue goes to the largest tap (the first of equals).
  const double factor = std::fabs(sum) > 1e-12 ? kQ14 / sum : 0.0;
  std::int32_t* w = c.weights.data() + i * c.taps;
  std::int32_t total = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < c.taps; ++k) {
    w[k] = static_cast<std::int32_t>(std::round(raw[k] * factor));
    total += w[k];
    if (std::abs(w[k]) > std::abs(w[largest])) largest = k;
  }
  // Makes the row sum exactly 16384 whatever the rounding did. If the raw sum was near zero, every
  // weight is 0 here and tap 0 receives the whole 16384.
  w[largest] += kQ14 - total;
}

}  // namespace

BilinearAxisTable bilinear_axis_lut(std::size_t src_len, std::size_t dst_len) {
  BilinearAxisTable t;
  t.index.resize(dst_len);
  t.weight_next.resize(dst_len);
  t.weight_here.resize(dst_len);
  if (dst_len == 0) return t;
  const double ratio = static_cast<double>(src_len) / static_cast<double>(dst_len);
  const auto last = static_cast<std::int64_t>(src_len) - 1;
  for (std::size_t i = 0; i < dst_len; ++i) {
    const double x = centre(ratio, i);
    const auto b = static_cast<std::int64_t>(std::floor(x));
    std::int32_t index = 0;
    std::int32_t next = 0;
    // A position left of sample 0, or a source of one sample, keeps index 0 with no weight on the
    // neighbour.
    if (b >= 0 && src_len >= 2) {
      const auto f = static_cast<std::int32_t>(std::min(std::round((x - static_cast<double>(b)) * kQ14), double{kQ14}));
      if (b < last) {
        index = static_cast<std::int32_t>(b);
        next = f;
      } else {
        // Step back one and put the full weight on the neighbour, so index + 1 stays inside the
        // source: for 4 -> 8, sample 7 gets index 2 and weight 16384 on sample 3.
        index = static_cast<std::int32_t>(last - 1);
        next = kQ14;
      }
    }
    t.index[i] = index;
    t.weight_next[i] = next;
    t.weight_here[i] = kQ14 - next;
  }
  return t;
}

ResizeContribs precompute_contribs(std::size_t src_len, std::size_t dst_len, bool lanczos, bool antialias) {
  ResizeContribs c;
  const double ratio = dst_len == 0 ? 1.0 : static_cast<double>(src_len) / static_cast<double>(dst_len);
  // Enlarging never narrows the kernel; halving with antialias doubles it, so cubic support grows
  // from 2 to 4 and taps from 4 to 8.
  const double scale = antialias ? std::max(ratio, 1.0) : 1.0;
  const double support = (lanczos ? 3.0 : 2.0) * scale;
  // The first position past these taps is at least u + support, where the kernel is already zero,
  // so nothing is cut off.
  c.taps = std::max<std::size_t>(2, 2 * static_cast<std::size_t>(std::ceil(support)));
  c.starts.resize(dst_len);
  c.weights.resize(dst_len * c.taps);
  const double inv_scale = 1.0 / scale;
  // Samples are independent: build them in parallel (the sine calls of the
  // Lanczos window dominate), 64 samples per item.
  core::for_row_groups(dst_len, 64, [&](std::size_t, std::size_t i0, std::size_t i1) {
    // Scratch belongs to one group, and each sample writes only its own start and row of the
    // presized vectors, so groups need no lock.
    std::vector<double> raw(c.taps);
    for (std::size_t i = i0; i < i1; ++i) contribs_of_sample(c, i, ratio, support, scale, inv_scale, lanczos, raw.data());
  });
  return c;
}

std::shared_ptr<const ResizeContribs> cached_contribs(std::size_t src_len, std::size_t dst_len, bool lanczos,
                                                      bool antialias) {
  static RecentTables<ResizeContribs> recent;
  // The shared pointer keeps a table alive for its holder even after newer keys have replaced it
  // in the cache.
  return recent.get({src_len, dst_len, lanczos, antialias, 0},
                    [&] { return precompute_contribs(src_len, dst_len, lanczos, antialias); });
}

std::vector<std::uint32_t> build_xsrc_lut(const std::vector<std::int32_t>& starts, std::size_t dst_len,
                                          std::size_t taps, std::size_t src_len) {
  // An empty source would make the upper clamp bound -1, below the lower one, which std::clamp
  // does not allow.
  if (src_len == 0) core::internal_failure("build_xsrc_lut on an empty source");
  std::vector<std::uint32_t> lut(dst_len * taps);
  const auto last = static_cast<std::int64_t>(src_len) - 1;
  for (std::size_t i = 0; i < dst_len; ++i) {
    for (std::size_t k = 0; k < taps; ++k) {
      // Added in 64 bits so that a start near the 32-bit limit cannot overflow before the clamp.
      const std::int64_t v = std::int64_t{starts[i]} + static_cast<std::int64_t>(k);
      lut[i * taps + k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, last));
    }
  }
  return lut;
}

// Weights must already lie in -32768 .. 32767, since the cast does not saturate.
std::vector<std::int16_t> narrow_weights(const std::vector<std::int32_t>& weights) {
  std::vector<std::int16_t> out(weights.size());
  std::transform(weights.begin(), weights.end(), out.begin(), [](std::int32_t w) { return static_cast<std::int16_t>(w); });
  return out;
}

}  // namespace mivra::imgproc::resize
