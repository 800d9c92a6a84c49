/*
 * Holds the scalar fixed-point row operations of the resize and builds the tables that its vector
 * kernels read. A HorizontalPlan is derived from one axis's contributions: clamped source columns
 * and narrowed weights for the scalar path, then the same weights laid out again by tap pair and
 * by permute group. Horizontal rows turn bytes into 16-bit values by way of a plan, and the
 * vertical operation blends such rows back into bytes. The clamped pixel copy lets edge columns be
 * read as consecutive pixels.
 */
#include "mivra/imgproc/resize/kernels.hpp"

#include <algorithm>
#include <cstring>

namespace mivra::imgproc::resize {

// x indexes the tables and out_row absolutely, so a caller handling part of a row still passes the
// bases of the whole row.
template <std::size_t C>
void horizontal_cols_scalar(const std::uint8_t* src_row, std::int16_t* out_row, std::size_t x_begin, std::size_t x_end,
                            std::size_t taps, const std::uint32_t* xsrc, const std::int16_t* weights,
                            std::int32_t bias) {
  for (std::size_t x = x_begin; x < x_end; ++x) {
    const std::uint32_t* xs = xsrc + x * taps;
    const std::int16_t* w = weights + x * taps;
    std::int32_t acc[C];
    // Starting from the bias makes the later shift round: with 8192, a sum of 24576 (1.5 in Q14)
    // becomes 32768 >> 14 = 2.
    for (std::size_t c = 0; c < C; ++c) acc[c] = bias;
    for (std::size_t t = 0; t < taps; ++t) {
      const std::uint8_t* p = src_row + std::size_t{xs[t]} * C;
      for (std::size_t c = 0; c < C; ++c) acc[c] += std::int32_t{w[t]} * p[c];
    }
    for (std::size_t c = 0; c < C; ++c) {
      // Clamp before narrowing, or a large sum would wrap: 70 taps of 32767 on 255 give 35699
      // after the shift, stored as 32767.
      out_row[x * C + c] = static_cast<std::int16_t>(std::clamp(acc[c] >> 14, -32768, 32767));
    }
  }
}

// The template body is visible only here, so other translation units link against these
// instantiations; a new channel count needs its own.
template void horizontal_cols_scalar<1>(const std::uint8_t*, std::int16_t*, std::size_t, std::size_t, std::size_t,
                                        const std::uint32_t*, const std::int16_t*, std::int32_t);
template void horizontal_cols_scalar<3>(const std::uint8_t*, std::int16_t*, std::size_t, std::size_t, std::size_t,
                                        const std::uint32_t*, const std::int16_t*, std::int32_t);
template void horizontal_cols_scalar<4>(const std::uint8_t*, std::int16_t*, std::size_t, std::size_t, std::size_t,
                                        const std::uint32_t*, const std::int16_t*, std::int32_t);

// With nrows == 0 each byte is just the clamped bias >> 14.
void vertical_row_scalar(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows,
                         std::uint8_t* out, std::size_t len, std::int32_t bias) {
  for (std::size_t j = 0; j < len; ++j) {
    std::int32_t acc = bias;
    for (std::size_t r = 0; r < nrows; ++r) acc += std::int32_t{weights[r]} * rows[r][j];
    out[j] = static_cast<std::uint8_t>(std::clamp(acc >> 14, 0, 255));
  }
}

namespace {

// Columns per byte-permute group for these starts: the most, up to 16 /
// channels (one 32-bit lane per channel and column), whose windows fit 64
// bytes; 0 when fewer than 8 / channels columns fit (lanes mostly idle).
std::size_t permute_group(const std::vector<std::int32_t>& starts, std::size_t channels) {
  const std::size_t n = starts.size();
  // Tries 5, 4, 3 columns for 3 channels and 4, 3, 2 for 4, so the first fit is the largest.
  for (std::size_t g = 16 / channels; g * channels >= 8; --g) {
    bool fits = true;
    for (std::size_t x0 = 0; x0 < n && fits; x0 += g) {
      // Starts never decrease, so the group's last column reaches farthest; min covers a short
      // final group. Two taps must fit: rel may be at most 19 for 3 channels (21 * 3 = 63) and 14
      // for 4. The window moves with the tap pair, so one check serves all pairs.
      const auto rel = static_cast<std::size_t>(starts[std::min(x0 + g, n) - 1] - starts[x0]);
      fits = (rel + 2) * channels <= 64;
    }
    if (fits) return g;
  }
  return 0;
}

void add_permute_groups(HorizontalPlan& p) {
  const std::size_t c = p.channels;
  const std::size_t g = permute_group(p.starts, c);
  if (g == 0) return;
  p.group = g;
  p.group_pairs = (p.taps + 1) / 2;
  const std::size_t groups = (p.dst_w + g - 1) / g;
  p.group_index.assign(groups * 64, 0);
  // Zero weights cancel whatever pixel is read for an absent column or for the missing second tap
  // of an odd count.
  p.group_weights.assign(groups * p.group_pairs * 32, 0);
  // In place: taps unclamped and every 64-byte window inside the row. Both
  // hold for a run of groups since starts never decrease.
  const auto w = static_cast<std::int64_t>(p.src_w);
  // Signed arithmetic, because starts can be negative. The second bound concerns the last pair's
  // window: with 3 channels, 6 taps and 100 source pixels, (first + 4) * 3 + 64 <= 300 allows
  // first up to 74.
  const auto in_place = [&](std::size_t k) {
    const std::int64_t first = p.starts[k * g];
    const std::int64_t last = p.starts[std::min(k * g + g, p.dst_w) - 1];
    const auto ch = static_cast<std::int64_t>(c);
    return first >= 0 && last + static_cast<std::int64_t>(p.taps) <= w &&
           (first + 2 * static_cast<std::int64_t>(p.group_pairs - 1)) * ch + 64 <= w * ch;
  };
  std::size_t b = 0;
  while (b < groups && !in_place(b)) ++b;
  std::size_t e = b;
  while (e < groups && in_place(e)) ++e;
  p.group_begin = b;
  p.group_end = e;
  for (std::size_t k = 0; k < groups; ++k) {
    std::uint8_t* index = p.group_index.data() + k * 64;
    for (std::size_t i = 0; i < g && k * g + i < p.dst_w; ++i) {
      const std::size_t x = k * g + i;
      const auto rel = static_cast<std::size_t>(p.starts[x] - p.starts[k * g]);
      for (std::size_t ch = 0; ch < c; ++ch) {
        const std::size_t lane = i * c + ch;  // 32-bit lane: i16 lanes 2 lane, 2 lane + 1
        // The group fit keeps these at most 63. For c = 3, i = 1, rel = 2, ch = 1, lane 4 gets
        // bytes 7 and 10: the same channel of two neighbouring pixels.
        index[4 * lane] = static_cast<std::uint8_t>(rel * c + ch);
        index[4 * lane + 2] = static_cast<std::uint8_t>((rel + 1) * c + ch);
        for (std::size_t t = 0; t < p.taps; ++t) {
          p.group_weights[(k * p.group_pairs + t / 2) * 32 + 2 * lane + t % 2] = p.weights[x * p.taps + t];
        }
      }
    }
  }
}

}  // namespace

void copy_clamped_pixels(const std::uint8_t* row, std::size_t src_w, std::size_t channels, std::int64_t lo,
                         std::size_t n, std::uint8_t* dst) {
  // [0, head) repeat pixel 0, [head, tail) are read in place, [tail, n) repeat the last pixel.
  const auto w = static_cast<std::int64_t>(src_w);
  const auto count = static_cast<std::int64_t>(n);
  // For lo = -2, n = 8 and 5 source pixels, head is 2 and tail 7: pixel 0 twice, pixels 0 to 4,
  // then pixel 4 once. A range wholly outside the row leaves the middle part empty.
  const std::int64_t head = std::clamp<std::int64_t>(-lo, 0, count);
  const std::int64_t tail = std::clamp<std::int64_t>(w - lo, head, count);
  // Needs a row of at least one pixel.
  const std::uint8_t* last = row + (w - 1) * channels;
  for (std::int64_t i = 0; i < head; ++i) {
    for (std::size_t k = 0; k < channels; ++k) dst[i * channels + k] = row[k];
  }
  if (tail > head) {
    std::memcpy(dst + head * channels, row + (lo + head) * channels, static_cast<std::size_t>(tail - head) * channels);
  }
  for (std::int64_t i = tail; i < count; ++i) {
    for (std::size_t k = 0; k < channels; ++k) dst[i * channels + k] = last[k];
  }
}

HorizontalPlan make_horizontal_plan(const ResizeContribs& cx, std::size_t src_w, std::size_t channels) {
  HorizontalPlan p;
  p.src_w = src_w;
  p.dst_w = cx.starts.size();
  p.channels = channels;
  p.taps = cx.taps;
  p.xsrc = build_xsrc_lut(cx.starts, p.dst_w, p.taps, src_w);
  p.weights = narrow_weights(cx.weights);
  // A column is vectorisable when its taps are unclamped and the 16-byte load
  // at its last even tap stays inside the row: C * (start + taps - 2) + 16 <= C * src_w.
  // starts is non-decreasing, so these columns form one run.
  const auto fits = [&](std::size_t x) {
    // The load bound is often the tighter one: with 3 channels, 4 taps and 10 source pixels the
    // taps allow s up to 6, but 3 * (s + 2) + 16 <= 30 only up to 2.
    const std::int64_t s = cx.starts[x];
    const auto taps = static_cast<std::int64_t>(p.taps);
    const auto c = static_cast<std::int64_t>(channels);
    return s >= 0 && s + taps <= static_cast<std::int64_t>(src_w) &&
           c * (s + taps - 2) + 16 <= c * static_cast<std::int64_t>(src_w);
  };
  // If no column fits, both bounds end at dst_w and the vector kernel treats the whole row as left
  // edge columns.
  std::size_t b = 0;
  while (b < p.dst_w && !fits(b)) ++b;
  std::size_t e = b;
  while (e < p.dst_w && fits(e)) ++e;
  p.vec_begin = b;
  p.vec_end = e;
  // Rounded up to an even count because a 256-bit kernel loads two pairs of weights at once;
  // otherwise its last load would run into the next column. 5 taps make 3 pairs, stored as 4.
  p.pairs = ((p.taps + 1) / 2 + 1) & ~std::size_t{1};
  p.starts.assign(cx.starts.begin(), cx.starts.end());
  p.pair_weights.assign(p.dst_w * p.pairs * 8, 0);
  for (std::size_t x = 0; x < p.dst_w; ++x) {
    std::int16_t* pw = p.pair_weights.data() + x * p.pairs * 8;
    for (std::size_t t = 0; t < p.taps; ++t) {
      // Tap 3 of channel 1 lands in lane 8 + 2 + 1 = 11, beside tap 2 in lane 10, as the pairwise
      // multiply-add expects.
      for (std::size_t c = 0; c < channels; ++c) pw[(t / 2) * 8 + 2 * c + (t % 2)] = p.weights[x * p.taps + t];
    }
  }
  // Must come last: it reads the sizes, starts and weights set above.
  add_permute_groups(p);
  return p;
}

std::shared_ptr<const HorizontalPlan> cached_horizontal_plan(std::size_t src_w, std::size_t dst_w, bool lanczos,
                                                             bool antialias, std::size_t channels) {
  static RecentTables<HorizontalPlan> recent;
  // The key carries every input that shapes the plan, channels included, since lane layouts and
  // vector bounds depend on it. The shared pointer keeps a plan alive for its holder.
  return recent.get({src_w, dst_w, lanczos, antialias, channels}, [&] {
    return make_horizontal_plan(*cached_contribs(src_w, dst_w, lanczos, antialias), src_w, channels);
  });
}

void horizontal_rows_scalar(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                            std::int16_t* out, std::size_t out_stride, std::size_t nrows) {
  for (std::size_t r = 0; r < nrows; ++r) {
    const std::uint8_t* s = src + r * src_stride;
    std::int16_t* o = out + r * out_stride;
    // Any count other than 3 is handled as 4, so a plan must have one of these two. src_stride
    // counts bytes, out_stride 16-bit values.
    if (plan.channels == 3) {
      horizontal_row_scalar<3>(s, o, plan.dst_w, plan.taps, plan.xsrc.data(), plan.weights.data(), kQ14Half);
    } else {
      horizontal_row_scalar<4>(s, o, plan.dst_w, plan.taps, plan.xsrc.data(), plan.weights.data(), kQ14Half);
    }
  }
}

}  // namespace mivra::imgproc::resize
