/*
 * Resizes interleaved 3-channel bytes straight into three float planes, writing bias + scale *
 * value per channel without an intermediate byte image. The public functions check lengths and
 * mode, return early when a dimension is zero, and then pass raw pointers to one of four routes:
 * 2x2 box, nearest, bilinear or a two-pass separable filter. The routes rely on those checks and
 * do none of their own. Each splits its work into row groups that write separate destination rows,
 * while lookup tables are built beforehand and only read inside the groups.
 */
#include "mivra/imgproc/resize/fused.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/resize/fused_rows.hpp"
#include "mivra/imgproc/resize/kernels.hpp"
#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {
namespace {

using Result = std::expected<void, image::ImageError>;

// The length must match exactly: a longer buffer is refused like a short one. An error from
// checked_len is passed on before its value is used.
Result check_len(std::size_t len, std::size_t w, std::size_t h) {
  auto n = image::checked_len(image::ImageSize{w, h}, 3);
  if (!n) return std::unexpected(n.error());
  if (len != *n) return std::unexpected(image::ImageError::data_length_mismatch(len, *n));
  return {};
}

Result check_buffers(std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::span<float> out,
                     std::size_t dst_w, std::size_t dst_h) {
  if (auto r = check_len(src.size(), src_w, src_h); !r) return r;
  return check_len(out.size(), dst_w, dst_h);
}

// Callers test this after the length checks, so a zero-sized request with a wrong buffer length
// still reports an error. The routes divide by destination sizes and subtract 1 from source sizes,
// so zeros must stop here.
bool empty(std::size_t a, std::size_t b, std::size_t c, std::size_t d) { return a == 0 || b == 0 || c == 0 || d == 0; }

// The output planes as plain pointers: row y of plane c at p[c] + y * pitch.
struct Planes {
  // Borrowed pointers; the caller's memory must outlive the call. The pitch counts floats, not
  // bytes, and may differ from the row width.
  float* p[3];
  std::size_t pitch;
  float* row(std::size_t c, std::size_t y) const { return p[c] + y * pitch; }
};
// Places the planes back to back with no row padding. Call it after check_buffers, which
// establishes that out holds exactly 3 * n floats.
Planes planes_of(std::span<float> out, std::size_t dst_w, std::size_t dst_h) {
  const std::size_t n = dst_w * dst_h;
  return {{out.data(), out.data() + n, out.data() + 2 * n}, dst_w};
}
// Here the pitch comes from the caller, who must provide dst_h rows of dst_w floats in each plane.
Planes planes_of(const PlaneRows& out) { return {{out.planes[0], out.planes[1], out.planes[2]}, out.pitch}; }

void box(const std::uint8_t* src, std::size_t src_w, const Planes& pl, std::size_t dst_w, std::size_t dst_h,
         const NormalizeParams& prm) {
  // The factor 0.25 turns the sum of four pixels into their mean without integer rounding: a block
  // of 1, 2, 2, 2 gives 1.75 * scale + bias, where the byte version would give 2.
  float k[3];
  for (int c = 0; c < 3; ++c) k[c] = prm.scale[c] * 0.25f;
  const std::size_t stride = src_w * 3;
  core::for_row_groups(dst_h, 8, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* t = src + 2 * y * stride;
      float* const rows[3] = {pl.row(0, y), pl.row(1, y), pl.row(2, y)};
      fused_box_row(t, t + stride, dst_w, prm.bias.data(), k, rows);
    }
  });
}

// Single-precision bilinear coordinate of destination index i.
struct Tap {
  std::size_t i0, i1;
  float f;
};
// Maps pixel centres to pixel centres. For 6 pixels reduced to 4 the ratio is 1.5, so i = 1 gives
// p = 1.5 * 1.5 - 0.5 = 1.75, that is i0 = 1, i1 = 2, f = 0.75. Positions before the first centre
// are raised to 0, which repeats the edge. len must be at least 1.
Tap bilinear_tap(std::size_t i, float ratio, std::size_t len) {
  const float p = std::max(ratio * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f);
  const std::size_t i0 = std::min(core::saturate_cast<std::size_t>(std::trunc(p)), len - 1);
  // At the far edge both indices become len - 1, so f multiplies a difference of zero and its
  // value no longer matters.
  return {i0, std::min(i0 + 1, len - 1), p - static_cast<float>(i0)};
}

}  // namespace

// Cuts the three planes into views of the same rows, so bands can be filled independently. With
// dst_h = 10 and band_rows = 4 the bands start at rows 0, 4 and 8, and the last has 2 rows. The
// views do not own the memory behind out.
std::vector<PlaneBand> plane_bands(std::span<float> out, std::size_t dst_w, std::size_t dst_h, std::size_t band_rows) {
  std::vector<PlaneBand> bands;
  const std::size_t n = dst_w * dst_h;
  // A zero band_rows would keep the loop below from advancing. Dividing out.size() avoids forming
  // 3 * n, which could overflow.
  if (band_rows == 0 || out.size() / 3 < n) return bands;
  const std::span<float> p[3] = {out.subspan(0, n), out.subspan(n, n), out.subspan(2 * n)};
  for (std::size_t first = 0; first < dst_h; first += band_rows) {
    const std::size_t rows = std::min(band_rows, dst_h - first);
    const std::size_t off = first * dst_w, len = rows * dst_w;
    bands.push_back({first, {p[0].subspan(off, len), p[1].subspan(off, len), p[2].subspan(off, len)}});
  }
  return bands;
}

FusedColumns make_fused_columns(std::size_t src_w, std::size_t dst_w) {
  FusedColumns cols;
  cols.dst_w = dst_w;
  cols.offset0.resize(dst_w);
  cols.offset1.resize(dst_w);
  cols.frac.resize(dst_w);
  const float ratio = static_cast<float>(src_w) / static_cast<float>(dst_w);
  // A 4-byte load at the right pixel stays in the row unless it is the last
  // pixel; the column taps never move left, so the safe columns are a prefix.
  for (std::size_t x = 0; x < dst_w; ++x) {
    const Tap t = bilinear_tap(x, ratio, src_w);
    cols.offset0[x] = 3 * t.i0;
    cols.offset1[x] = 3 * t.i1;
    cols.frac[x] = t.f;
    // The prefix grows only while it is unbroken. With src_w = 4, a load at pixel 2 reads bytes 6
    // to 9 of the 12-byte row, but one at pixel 3 would read byte 12, past the end.
    if (cols.vec_end == x && t.i1 + 1 < src_w) cols.vec_end = x + 1;
  }
  return cols;
}

// Splits the interleaved source into three planes of dst_w floats in h, starting at column
// x_begin. Values stay in the 0 to 255 range here; bias and scale are applied in the vertical
// step.
void fused_horizontal_row_scalar(const FusedColumns& cols, const std::uint8_t* row, float* h, std::size_t x_begin) {
  const std::size_t w = cols.dst_w;
  for (std::size_t x = x_begin; x < w; ++x) {
    const float f = cols.frac[x];
    for (std::size_t c = 0; c < 3; ++c) {
      const float p0 = row[cols.offset0[x] + c], p1 = row[cols.offset1[x] + c];
      h[c * w + x] = p0 + f * (p1 - p0);
    }
  }
}

void fused_box_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                          const float* k, float* const* out, std::size_t x_begin) {
  for (std::size_t c = 0; c < 3; ++c) {
    float* o = out[c];
    for (std::size_t x = x_begin; x < dst_w; ++x) {
      const std::size_t i = 6 * x + c;
      // The sum is at most 1020, so its conversion to float is exact.
      const int s = top[i] + top[i + 3] + bottom[i] + bottom[i + 3];
      o[x] = bias[c] + k[c] * static_cast<float>(s);
    }
  }
}

void fused_vertical_row_scalar(const float* top, const float* bottom, float fy, float bias, float scale, float* out,
                               std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) out[x] = bias + scale * (top[x] + fy * (bottom[x] - top[x]));
}

namespace {

// The saturating product keeps a huge destination size from wrapping round to a matching source
// size. An odd source dimension does not qualify: 5 to 2 takes the general route. Zero to zero
// does qualify, so callers still need the empty test.
bool exact_2x(std::size_t src_w, std::size_t src_h, std::size_t dst_w, std::size_t dst_h) {
  return src_w == core::saturating_mul(dst_w, 2) && src_h == core::saturating_mul(dst_h, 2);
}

// The operations on checked, non-empty sizes.

void nearest(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, const Planes& pl, std::size_t dst_w,
             std::size_t dst_h, const NormalizeParams& params) {
  const double rx = static_cast<double>(src_w) / static_cast<double>(dst_w);
  const double ry = static_cast<double>(src_h) / static_cast<double>(dst_h);
  std::vector<std::size_t> col(dst_w);
  // Stores byte offsets of the chosen pixels once, so each row and channel reuses them with only c
  // added.
  for (std::size_t x = 0; x < dst_w; ++x) col[x] = nearest_index(x, rx, src_w) * 3;
  core::for_row_groups(dst_h, 32, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* s = src + nearest_index(y, ry, src_h) * src_w * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        float* o = pl.row(c, y);
        for (std::size_t x = 0; x < dst_w; ++x) o[x] = params.bias[c] + params.scale[c] * static_cast<float>(s[col[x] + c]);
      }
    }
  });
}

void bilinear(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, const Planes& pl, std::size_t dst_w,
              std::size_t dst_h, const NormalizeParams& params) {
  // The plane-row entry point calls this function directly, so the shortcut has to be taken here
  // as well as in the tensor entry point.
  if (exact_2x(src_w, src_h, dst_w, dst_h)) {
    box(src, src_w, pl, dst_w, dst_h, params);
    return;
  }
  const float ry = static_cast<float>(src_h) / static_cast<float>(dst_h);
  const FusedColumns cols = make_fused_columns(src_w, dst_w);
  const std::size_t stride = src_w * 3;
  core::for_row_groups(dst_h, 8, [&](std::size_t, std::size_t y0, std::size_t y1) {
    // Horizontal results of the two source rows in use, one plane each; a row
    // shared with the previous destination row is not recomputed.
    std::vector<float> buf(6 * dst_w);
    float* rows[2] = {buf.data(), buf.data() + 3 * dst_w};
    // SIZE_MAX marks a buffer as holding no source row yet. The buffers are local to the group, so
    // its first row computes what it needs.
    std::size_t have[2] = {SIZE_MAX, SIZE_MAX};
    const auto horizontal = [&](std::size_t r, float* h) { fused_horizontal_row(cols, src + r * stride, h); };
    for (std::size_t y = y0; y < y1; ++y) {
      const Tap ty = bilinear_tap(y, ry, src_h);
      // Going from taps (3, 4) to (4, 5), the swap makes row 4 the upper row and only row 5 is
      // computed. Pointers and tags must be swapped together, or a tag would describe the wrong
      // buffer. When enlarging, successive rows often share both taps and nothing is recomputed.
      if (have[0] != ty.i0) {
        if (have[1] == ty.i0) {
          std::swap(rows[0], rows[1]);
          std::swap(have[0], have[1]);
        } else {
          horizontal(ty.i0, rows[0]);
          have[0] = ty.i0;
        }
      }
      if (have[1] != ty.i1) {
        horizontal(ty.i1, rows[1]);
        have[1] = ty.i1;
      }
      for (std::size_t c = 0; c < 3; ++c) {
        fused_vertical_row(rows[0] + c * dst_w, rows[1] + c * dst_w, ty.f, params.bias[c], params.scale[c],
                           pl.row(c, y), dst_w);
      }
    }
  });
}

void separable(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, const Planes& pl, std::size_t dst_w,
               std::size_t dst_h, const NormalizeParams& params, bool lanczos, bool antialias) {
  // plan and cy refer to what these handles point at, so the handles must stay in scope through
  // both passes.
  const auto plan_table = cached_horizontal_plan(src_w, dst_w, lanczos, antialias, 3);
  const HorizontalPlan& plan = *plan_table;
  const auto cy_table = cached_contribs(src_h, dst_h, lanczos, antialias);
  const ResizeContribs& cy = *cy_table;
  const std::size_t row_len = dst_w * 3;
  // Holds every source row at destination width, still interleaved. A destination row may read
  // rows made by several groups, so the horizontal pass must be complete before the vertical one
  // starts.
  ScratchRows inter(src_h * row_len);
  core::for_row_groups(src_h, 16, [&](std::size_t, std::size_t r0, std::size_t r1) {
    horizontal_rows(plan, src + r0 * src_w * 3, src_w * 3, inter.get() + r0 * row_len, row_len, r1 - r0);
  });
  float k[3];
  // The vertical weights are fixed-point with 16384 standing for one. Folding the division into k
  // keeps the sum unrounded until it is normalised: an accumulated 1638400 stands for 100.
  for (int c = 0; c < 3; ++c) k[c] = params.scale[c] * (1.0f / 16384.0f);
  const auto last = static_cast<std::int64_t>(src_h) - 1;
  core::for_row_groups(dst_h, 16, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::vector<std::int32_t> acc(row_len);
    for (std::size_t y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      for (std::size_t t = 0; t < cy.taps; ++t) {
        // Taps outside the image repeat the edge row. A start of -1 reads rows 0, 0, 1, 2 for the
        // first four taps of a tall enough image. Signed arithmetic is needed because the position
        // can be negative before the clamp.
        const std::int64_t sr = std::clamp<std::int64_t>(std::int64_t{cy.starts[y]} + std::int64_t(t), 0, last);
        const std::int16_t* in = inter.get() + static_cast<std::size_t>(sr) * row_len;
        const std::int32_t w = cy.weights[y * cy.taps + t];
        // Adds one whole source row at a time, so acc must be cleared for each destination row.
        for (std::size_t j = 0; j < row_len; ++j) acc[j] += w * in[j];
      }
      for (std::size_t c = 0; c < 3; ++c) {
        float* o = pl.row(c, y);
        for (std::size_t x = 0; x < dst_w; ++x) o[x] = params.bias[c] + k[c] * static_cast<float>(acc[3 * x + c]);
      }
    }
  });
}

bool separable_mode(image::InterpolationMode mode) {
  return mode == image::InterpolationMode::Lanczos || mode == image::InterpolationMode::Bicubic;
}

}  // namespace

Result resize_normalize_to_tensor_u8_to_f32(std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h,
                                            std::span<float> out, std::size_t dst_w, std::size_t dst_h,
                                            const NormalizeParams& params) {
  // The ratio is tested before the buffers, so a wrong ratio is reported even if the lengths are
  // wrong too. The error carries the source size that the destination would need.
  if (!exact_2x(src_w, src_h, dst_w, dst_h)) {
    return std::unexpected(image::ImageError::invalid_image_size(src_w, src_h, core::saturating_mul(dst_w, 2), core::saturating_mul(dst_h, 2)));
  }
  if (auto r = check_buffers(src, src_w, src_h, out, dst_w, dst_h); !r) return r;
  if (empty(src_w, src_h, dst_w, dst_h)) return {};
  box(src.data(), src_w, planes_of(out, dst_w, dst_h), dst_w, dst_h, params);
  return {};
}

Result resize_normalize_to_tensor_u8_to_f32_nearest(std::span<const std::uint8_t> src, std::size_t src_w,
                                                    std::size_t src_h, std::span<float> out, std::size_t dst_w,
                                                    std::size_t dst_h, const NormalizeParams& params) {
  if (auto r = check_buffers(src, src_w, src_h, out, dst_w, dst_h); !r) return r;
  if (empty(src_w, src_h, dst_w, dst_h)) return {};
  nearest(src.data(), src_w, src_h, planes_of(out, dst_w, dst_h), dst_w, dst_h, params);
  return {};
}

Result resize_normalize_to_tensor_u8_to_f32_bilinear(std::span<const std::uint8_t> src, std::size_t src_w,
                                                     std::size_t src_h, std::span<float> out, std::size_t dst_w,
                                                     std::size_t dst_h, const NormalizeParams& params) {
  // The function called here repeats the ratio test and does the buffer checks, so none are needed
  // before it.
  if (exact_2x(src_w, src_h, dst_w, dst_h)) {
    return resize_normalize_to_tensor_u8_to_f32(src, src_w, src_h, out, dst_w, dst_h, params);
  }
  if (auto r = check_buffers(src, src_w, src_h, out, dst_w, dst_h); !r) return r;
  if (empty(src_w, src_h, dst_w, dst_h)) return {};
  bilinear(src.data(), src_w, src_h, planes_of(out, dst_w, dst_h), dst_w, dst_h, params);
  return {};
}

Result resize_normalize_to_tensor_u8_to_f32_separable(std::span<const std::uint8_t> src, std::size_t src_w,
                                                      std::size_t src_h, std::span<float> out, std::size_t dst_w,
                                                      std::size_t dst_h, const NormalizeParams& params,
                                                      image::InterpolationMode mode, bool antialias) {
  if (auto r = check_buffers(src, src_w, src_h, out, dst_w, dst_h); !r) return r;
  // Tested before the empty case, so an unsupported mode is an error even for an empty image.
  if (!separable_mode(mode)) return std::unexpected(image::ImageError::unsupported_interpolation(mode));
  if (empty(src_w, src_h, dst_w, dst_h)) return {};
  separable(src.data(), src_w, src_h, planes_of(out, dst_w, dst_h), dst_w, dst_h, params,
            mode == image::InterpolationMode::Lanczos, antialias);
  return {};
}

Result resize_normalize_to_plane_rows(std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h,
                                      const PlaneRows& out, std::size_t dst_w, std::size_t dst_h,
                                      const NormalizeParams& params, image::InterpolationMode mode, bool antialias) {
  // Only the source has a length to check; the planes arrive as pointers with a pitch.
  if (auto r = check_len(src.size(), src_w, src_h); !r) return r;
  const bool known = mode == image::InterpolationMode::Nearest || mode == image::InterpolationMode::Bilinear;
  if (!known && !separable_mode(mode)) return std::unexpected(image::ImageError::unsupported_interpolation(mode));
  if (empty(src_w, src_h, dst_w, dst_h)) return {};
  const Planes pl = planes_of(out);
  switch (mode) {
    case image::InterpolationMode::Nearest: nearest(src.data(), src_w, src_h, pl, dst_w, dst_h, params); break;
    case image::InterpolationMode::Bilinear: bilinear(src.data(), src_w, src_h, pl, dst_w, dst_h, params); break;
    // Only Lanczos and Bicubic get here, because other modes were refused above. A new mode
    // accepted there needs its own case, or it would be run as Bicubic.
    default:
      separable(src.data(), src_w, src_h, pl, dst_w, dst_h, params, mode == image::InterpolationMode::Lanczos,
                antialias);
      break;
  }
  return {};
}

}  // namespace mivra::imgproc::resize
