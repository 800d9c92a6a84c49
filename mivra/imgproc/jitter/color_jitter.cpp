/*
 * Applies brightness, contrast, saturation and hue jitter to 8-bit images in the order the
 * parameters give. Both entry points call run, which checks the sizes and then either does one
 * combined brightness and contrast sweep or turns the order into a list of steps. A Sweeps table
 * supplies the kernels and decides whether the steps run one after another or fused chunk by chunk
 * on the pool. A contrast step needs the mean of the whole image left by the previous brightness
 * or contrast step, and this dependency shapes the passes.
 */
#include "mivra/imgproc/jitter/color_jitter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::jitter {
namespace detail {

// Rounds halves away from zero, so 127.5 becomes 128. Offsets beyond 255 either way already push
// each byte to 0 or 255, so the clamp changes no result.
std::int32_t brightness_offset(float o) {
  return std::clamp(core::saturate_cast<std::int32_t>(std::round(o)), -255, 255);
}

// The factor in 1/256 units: 1.5 becomes 384. The clamp to the signed 16-bit range limits the
// factor to -128 up to just under 128.
std::int32_t saturation_q8(float s) {
  return std::clamp(core::saturate_cast<std::int32_t>(std::round(s * 256.0f)), -32768, 32767);
}

// The three weights sum to cs + 3k, about 1, which keeps gray pixels in place. At h = 0 they are
// 1, 0, 0, the identity.
std::array<float, 3> hue_coefficients(float h) {
  const float theta = h * kTurnRadians;
  const float sn = std::sin(theta);
  const float cs = std::cos(theta);
  const float k = (1.0f - cs) * kOneThird;
  const float a = cs + k;
  const float d1 = k - sn * kInvSqrt3;
  const float d2 = sn * kInvSqrt3 + k;
  return {a, d1, d2};
}

std::uint64_t sum_scalar(const std::uint8_t* src, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += src[i];
  return s;
}

void brighten_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset) {
  for (std::size_t i = 0; i < n; ++i) {
    // The sum is formed in 32 bits before clamping, so 250 + 20 gives 255 instead of wrapping to
    // 14.
    dst[i] = static_cast<std::uint8_t>(std::clamp(static_cast<std::int32_t>(src[i]) + offset, 0, 255));
  }
}

void table_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m) {
  std::uint8_t table[256];
  // The offset is added before the gain scales the distance from m: with o = 10, g = 2, m = 100,
  // byte 120 gives 100 + 30 * 2 = 160. The sum is not clamped between offset and gain, so a bright
  // value can pass 255 and still come back.
  for (int j = 0; j < 256; ++j) table[j] = core::saturate_trunc_u8(m + (((o + static_cast<float>(j)) - m) * g));
  for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

void saturate_q8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::int32_t s8) {
  for (std::size_t p = 0; p < pixels; ++p) {
    // The channels are copied first, so the pixel can be overwritten in place.
    const std::int32_t c[3] = {src[3 * p], src[3 * p + 1], src[3 * p + 2]};
    // The weights add up to 256, so the gray stays in 0 to 255, and white gives exactly 255.
    const std::int32_t grey = (77 * c[0] + 150 * c[1] + 29 * c[2]) >> 8;
    for (int k = 0; k < 3; ++k) {
      // Adding 128 before the shift rounds to the nearest unit. The product is at most 255 * 32768
      // in size and fits 32 bits.
      const std::int32_t t = ((c[k] - grey) * s8 + 128) >> 8;
      dst[3 * p + k] = static_cast<std::uint8_t>(std::clamp(grey + t, 0, 255));
    }
  }
}

void saturate_f32_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float s) {
  for (std::size_t p = 0; p < pixels; ++p) {
    const float c[3] = {static_cast<float>(src[3 * p]), static_cast<float>(src[3 * p + 1]),
                        static_cast<float>(src[3 * p + 2])};
    // The gray keeps its fraction here, unlike in the fixed-point version, so the two can differ
    // by a little on the same pixel. Which pixels take which version must therefore not depend on
    // the chunking.
    const float grey = (0.299f * c[0] + 0.587f * c[1]) + 0.114f * c[2];
    const float q = (1.0f - s) * grey;
    for (int k = 0; k < 3; ++k) dst[3 * p + k] = core::saturate_trunc_u8(s * c[k] + q);
  }
}

void hue_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const std::array<float, 3>& k) {
  // Each output row is the one above rotated by one place: a d1 d2, then d2 a d1, then d1 d2 a.
  // This treats the three channels alike.
  const auto [a, d1, d2] = k;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float c0 = src[3 * p], c1 = src[3 * p + 1], c2 = src[3 * p + 2];
    dst[3 * p] = core::saturate_trunc_u8((a * c0 + d1 * c1) + d2 * c2);
    dst[3 * p + 1] = core::saturate_trunc_u8((d2 * c0 + a * c1) + d1 * c2);
    dst[3 * p + 2] = core::saturate_trunc_u8((d1 * c0 + d2 * c1) + a * c2);
  }
}

}  // namespace detail

namespace {

using namespace detail;

// The set of kernels one run uses. Sizes are in bytes for sum, brighten and table, but in pixels
// for saturate_q8 and hue; mixing them up would process a third or three times the data. The float
// saturation has no entry because both sets use the same scalar function for it.
struct Sweeps {
  std::uint64_t (*sum)(const std::uint8_t*, std::size_t);
  void (*brighten)(const std::uint8_t*, std::uint8_t*, std::size_t, std::int32_t);
  void (*table)(const std::uint8_t*, std::uint8_t*, std::size_t, float, float, float);
  void (*saturate_q8)(const std::uint8_t*, std::uint8_t*, std::size_t, std::int32_t);
  void (*hue)(const std::uint8_t*, std::uint8_t*, std::size_t, const std::array<float, 3>&);
  // Allows splitting work over the pool, and also makes run choose the fused pass.
  bool parallel;
};

constexpr Sweeps kScalar{&sum_scalar, &brighten_scalar, &table_scalar, &saturate_q8_scalar, &hue_scalar, false};
constexpr Sweeps kVector{&sum_vector, &brighten_vector, &table_vector, &saturate_q8_vector, &hue_vector, true};

// Units (bytes or pixels) per item of a parallel sweep; a multiple of 16 so
// that items never split a block of the fixed-point saturation.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// f(begin, end) over [0, n), in chunks on the pool when allowed. Every chunk
// writes its own range, so the bytes never depend on the split.
template <typename F>
void sweep(const Sweeps& sw, std::size_t n, F&& f) {
  if (!sw.parallel || n <= kChunk) {
    f(std::size_t{0}, n);
    return;
  }
  // Rounds up without the overflow that n + kChunk - 1 could have: 65537 units give 2 items. n is
  // above kChunk here, so n - 1 cannot wrap.
  const std::size_t items = (n - 1) / kChunk + 1;
  core::parallel_for_items(items, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) f(i * kChunk, std::min(n, (i + 1) * kChunk));
  });
}

float mean_of(const Sweeps& sw, const std::uint8_t* p, std::size_t n) {
  std::uint64_t total = 0;
  if (!sw.parallel || n <= kChunk) {
    total = sw.sum(p, n);
  } else {
    const std::size_t items = (n - 1) / kChunk + 1;
    // One slot per chunk lets the workers write without sharing a counter. The integer sums then
    // add up to the same total for any split.
    std::vector<std::uint64_t> partial(items, 0);
    core::parallel_for_items(items, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) partial[i] = sw.sum(p + i * kChunk, std::min(n, (i + 1) * kChunk) - i * kChunk);
    });
    for (std::uint64_t s : partial) total += s;
  }
  // An empty input gives 0 / 0, a NaN mean. The conversion to float must match mean_from, or the
  // two ways of running the steps could use different means.
  return static_cast<float>(total) / static_cast<float>(n);
}

void brighten(const Sweeps& sw, const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o) {
  const std::int32_t r = brightness_offset(o);
  sweep(sw, n, [&](std::size_t b, std::size_t e) { sw.brighten(src + b, dst + b, e - b, r); });
}

void table(const Sweeps& sw, const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m) {
  sweep(sw, n, [&](std::size_t b, std::size_t e) { sw.table(src + b, dst + b, e - b, o, g, m); });
}

void saturate(const Sweeps& sw, const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float s) {
  // Pixels after the last whole block of 16 go through the float version: of 100 pixels, 96 are
  // fixed point and 4 are float.
  const std::size_t fixed = pixels / 16 * 16;
  const std::int32_t s8 = saturation_q8(s);
  sweep(sw, fixed, [&](std::size_t b, std::size_t e) { sw.saturate_q8(src + 3 * b, dst + 3 * b, e - b, s8); });
  saturate_f32_scalar(src + 3 * fixed, dst + 3 * fixed, pixels - fixed, s);
}

void hue(const Sweeps& sw, const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float h) {
  // Computed once before the split, so all chunks use the same weights.
  const auto k = hue_coefficients(h);
  sweep(sw, pixels, [&](std::size_t b, std::size_t e) { sw.hue(src + 3 * b, dst + 3 * b, e - b, k); });
}

// One step of the ordered pass: a flushed brightness/contrast run (a plain
// offset when its gain is 1, else a table over the current mean), or a
// saturation or hue step.
struct Step {
  // Selects the kernel; o is used by kOffset and kTable, g by kTable alone. The saturation and hue
  // amounts are not stored, since they are the same for the whole run.
  enum Kind { kOffset, kTable, kSaturate, kHue } kind;
  float o = 0.0f;
  float g = 1.0f;
  // After this flush the mean of the result is what the next table uses.
  bool record_mean = false;
};

// The ordered pass as a list of steps: brightness entries add 255 B to the
// pending offset, contrast entries multiply the pending gain by C, and a
// saturation or hue entry flushes a pending run first.
std::vector<Step> ordered_steps(std::span<const std::uint8_t> order, float B, float C, bool sat_on, bool hue_on) {
  // Turns the order into the sweeps it needs. Entries of one brightness and contrast run are
  // merged whatever their order inside the run: brightness then contrast gives the same step as
  // contrast then brightness.
  std::vector<Step> steps;
  bool pending = false;
  float o = 0.0f, g = 1.0f;
  const auto flush = [&] {
    // The test is on the merged gain, so C = -1 listed twice is back at 1 and becomes a plain
    // offset.
    steps.push_back(g == 1.0f ? Step{Step::kOffset, o, 1.0f} : Step{Step::kTable, o, g});
    pending = false;
    o = 0.0f;
    g = 1.0f;
  };
  for (const std::uint8_t kind : order) {
    switch (kind) {
      case kBrightness:
        // Neutral entries leave nothing pending and so cause no sweep.
        if (B != 0.0f) {
          o = o + 255.0f * B;
          pending = true;
        }
        break;
      case kContrast:
        if (C != 1.0f) {
          g = g * C;
          pending = true;
        }
        break;
      case kSaturation:
      case kHue:
        // An inactive saturation or hue entry does not flush either, so the brightness and
        // contrast entries around it still merge into one step.
        if (!(kind == kSaturation ? sat_on : hue_on)) break;
        // The pending run has to come first: saturation and hue mix channels, and the clamped
        // bytes they read must already include it.
        if (pending) flush();
        steps.push_back({kind == kSaturation ? Step::kSaturate : Step::kHue});
        break;
      // Codes other than the four kinds are skipped.
      default:
        break;
    }
  }
  if (pending) flush();
  // The mean changes after every flush (contrast active); a table reads the
  // one left by the latest flush before it.
  std::size_t last_flush = steps.size();
  // last_flush equal to steps.size() means no flush so far, so a first table marks nothing and
  // uses the source mean. For table, hue, table, the third step marks the first one, and the mean
  // is taken before the hue step.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Step::kTable && last_flush < steps.size()) steps[last_flush].record_mean = true;
    if (steps[i].kind == Step::kOffset || steps[i].kind == Step::kTable) last_flush = i;
  }
  return steps;
}

float mean_from(std::uint64_t total, std::size_t n) { return static_cast<float>(total) / static_cast<float>(n); }

// Saturation of pixels [b, e): fixed point below the last whole block of 16
// of the image (`fixed` pixels), f32 from there.
void saturate_range(const Sweeps& sw, const std::uint8_t* src, std::uint8_t* dst, std::size_t b, std::size_t e,
                    std::size_t fixed, std::int32_t s8, float s) {
  // Splits a range that crosses the boundary: with fixed = 96, the range 0 to 100 gets mid = 96. A
  // range wholly on one side gets mid = e or mid = b, and one of the calls is skipped.
  const std::size_t mid = std::clamp(fixed, b, e);
  if (mid > b) sw.saturate_q8(src + 3 * b, dst + 3 * b, mid - b, s8);
  if (e > mid) saturate_f32_scalar(src + 3 * mid, dst + 3 * mid, e - mid, s);
}

// The steps one after another, each a full sweep of the image.
void run_steps_in_turn(const Sweeps& sw, const std::vector<Step>& steps, const std::uint8_t* src, std::uint8_t* dst,
                       std::size_t pixels, float S, float H, float m, bool contrast_on) {
  const std::size_t n = 3 * pixels;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Only the first step reads the source; the later ones work in place on dst.
    const std::uint8_t* in = i == 0 ? src : dst;
    const Step& st = steps[i];
    switch (st.kind) {
      case Step::kOffset: brighten(sw, in, dst, n, st.o); break;
      case Step::kTable: table(sw, in, dst, n, st.o, st.g, m); break;
      case Step::kSaturate: saturate(sw, in, dst, pixels, S); break;
      case Step::kHue: hue(sw, in, dst, pixels, H); break;
    }
    // Saturation and hue leave m alone, so a later table uses the mean from before them.
    // run_steps_fused follows the same rule through record_mean.
    if ((st.kind == Step::kOffset || st.kind == Step::kTable) && contrast_on) m = mean_of(sw, dst, n);
  }
}

// The same steps chunk by chunk: every run of steps up to the next table is
// one parallel pass in which each chunk goes through all of them while it is
// in cache. The means a table needs are summed per chunk during the pass
// before it (integer sums, so the order of chunks does not matter).
void run_steps_fused(const Sweeps& sw, const std::vector<Step>& steps, const std::uint8_t* src, std::uint8_t* dst,
                     std::size_t pixels, float S, float H, float m0) {
  const std::size_t n = 3 * pixels;
  // The limit is taken from the whole image, not from each chunk, so the same pixels use fixed
  // point as in the unsplit sweep.
  const std::size_t fixed = pixels / 16 * 16;
  const std::int32_t s8 = saturation_q8(S);
  const auto k = hue_coefficients(H);
  // Zero pixels are handled apart because pixels - 1 would wrap. Chunks count pixels here, so each
  // covers up to 3 * kChunk bytes.
  const std::size_t chunks = pixels == 0 ? 0 : (pixels - 1) / kChunk + 1;
  std::vector<std::uint64_t> partial(chunks, 0);
  float m = m0;
  std::size_t i = 0;
  while (i < steps.size()) {
    // A pass stops before the next table, since that table needs a mean that is complete only when
    // all chunks are done. Offset, hue, table, saturate thus becomes two passes of two steps.
    std::size_t end = i + 1;
    while (end < steps.size() && steps[end].kind != Step::kTable) ++end;
    // Tells whether this pass leaves a new mean; otherwise m must keep its old value.
    bool records = false;
    for (std::size_t j = i; j < end; ++j) records = records || steps[j].record_mean;
    const auto body = [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        const std::size_t b = c * kChunk, e = std::min(pixels, b + kChunk);
        for (std::size_t j = i; j < end; ++j) {
          // The test is j == 0, not j == i: the first step of a later pass must read the results
          // in dst, not the source again.
          const std::uint8_t* in = j == 0 ? src : dst;
          const Step& st = steps[j];
          switch (st.kind) {
            case Step::kOffset: sw.brighten(in + 3 * b, dst + 3 * b, 3 * (e - b), brightness_offset(st.o)); break;
            case Step::kTable: sw.table(in + 3 * b, dst + 3 * b, 3 * (e - b), st.o, st.g, m); break;
            case Step::kSaturate: saturate_range(sw, in, dst, b, e, fixed, s8, S); break;
            case Step::kHue: sw.hue(in + 3 * b, dst + 3 * b, e - b, k); break;
          }
          // Summed before the next step of this chunk overwrites the bytes. A pass has at most one
          // marked step, its last flush before the next table, so each slot is written once and
          // needs no reset.
          if (st.record_mean) partial[c] = sw.sum(dst + 3 * b, 3 * (e - b));
        }
      }
    };
    // A single chunk runs on the calling thread, and with no chunks the body does nothing.
    if (chunks <= 1) {
      body(0, chunks);
    } else {
      core::parallel_for_items(chunks, body);
    }
    if (records) {
      std::uint64_t total = 0;
      for (const std::uint64_t v : partial) total += v;
      // m changes only between passes, so the chunks of one pass all read the same value.
      m = mean_from(total, n);
    }
    i = end;
  }
}

std::expected<void, image::ImageError> run(std::span<const std::uint8_t> src_bytes, std::span<std::uint8_t> dst_bytes,
                                           std::size_t height, std::size_t width, std::size_t channels,
                                           const JitterParams& params, const Sweeps& sw) {
  // An overflowing product of the dimensions is reported as a length mismatch, with SIZE_MAX as
  // the expected length, instead of wrapping to a small size that might match.
  const auto n_opt = core::checked_mul(height, width).and_then([&](std::size_t hw) {
    return core::checked_mul(hw, channels);
  });
  if (!n_opt) return std::unexpected(image::ImageError::data_length_mismatch(src_bytes.size(), SIZE_MAX));
  const std::size_t n = *n_opt;
  if (src_bytes.size() != n) return std::unexpected(image::ImageError::data_length_mismatch(src_bytes.size(), n));
  // Both lengths are checked before the first write, so a failed call leaves dst unchanged.
  if (dst_bytes.size() != n) return std::unexpected(image::ImageError::data_length_mismatch(dst_bytes.size(), n));

  const float B = static_cast<float>(params.brightness);
  const float C = static_cast<float>(params.contrast);
  const float S = static_cast<float>(params.saturation);
  const float H = static_cast<float>(params.hue);
  // Saturation and hue need three channels; for other counts they are ignored without an error.
  const bool sat_on = channels == 3 && S != 1.0f;
  const bool hue_on = channels == 3 && H != 0.0f;
  const std::uint8_t* src = src_bytes.data();
  std::uint8_t* dst = dst_bytes.data();
  const auto copy_source = [&] {
    // memmove allows overlapping buffers, and the test for n keeps null pointers of empty spans
    // out of the call.
    if (n != 0 && src != dst) std::memmove(dst, src, n);
  };

  // With no channel mixing, B and C alone decide the result: one table about the source mean, one
  // offset, or a copy.
  if (!sat_on && !hue_on) {
    if (C != 1.0f) {
      table(sw, src, dst, n, B == 0.0f ? 0.0f : 255.0f * B, C, mean_of(sw, src, n));
    } else if (B != 0.0f) {
      brighten(sw, src, dst, n, 255.0f * B);
    } else {
      copy_source();
    }
    return {};
  }

  const std::vector<Step> steps = ordered_steps(params.order, B, C, sat_on, hue_on);
  // Active amounts can still give no steps, when the order lists none of them; dst then has to
  // receive the source all the same.
  if (steps.empty()) {
    copy_source();
    return {};
  }
  const std::size_t pixels = height * width;
  // Without a table no step reads the mean, and the extra sweep over the source is saved.
  const bool any_table =
      std::any_of(steps.begin(), steps.end(), [](const Step& st) { return st.kind == Step::kTable; });
  // The source's mean, used by the first table.
  const float m0 = any_table ? mean_of(sw, src, n) : 0.0f;
  if (sw.parallel) {
    run_steps_fused(sw, steps, src, dst, pixels, S, H, m0);
  } else {
    // The last argument skips the mean after each flush when contrast is neutral, because no table
    // can follow.
    run_steps_in_turn(sw, steps, src, dst, pixels, S, H, m0, C != 1.0f);
  }
  return {};
}

}  // namespace

// Runs the vector kernels and may split larger images over the pool. The result is an error only
// for mismatched lengths or overflowing dimensions.
std::expected<void, image::ImageError> color_jitter_u8(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                                       std::size_t height, std::size_t width, std::size_t channels,
                                                       const JitterParams& params) {
  return run(src, dst, height, width, channels, params, kVector);
}

// The same checks and steps with the scalar kernels, on the calling thread, each step finishing
// the image before the next begins.
std::expected<void, image::ImageError> color_jitter_u8_scalar(std::span<const std::uint8_t> src,
                                                              std::span<std::uint8_t> dst, std::size_t height,
                                                              std::size_t width, std::size_t channels,
                                                              const JitterParams& params) {
  return run(src, dst, height, width, channels, params, kScalar);
}

}  // namespace mivra::imgproc::jitter
