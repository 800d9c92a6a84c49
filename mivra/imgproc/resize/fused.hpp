// Fused resize and per-channel normalisation of an interleaved 8-bit RGB image
// into three f32 planes (CHW): plane c at (x, y) holds bias[c] + scale[c] * v,
// where v is the resampled value of channel c. No intermediate 8-bit image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/types.hpp"

namespace mivra::imgproc::resize {

struct NormalizeParams {
  std::array<float, 3> scale;
  std::array<float, 3> bias;
};

// All four operations check, in this order: (box only) an exact 2x reduction;
// the source length against src_w * src_h * 3 (overflow: ShapeOverflow); the
// output length against dst_w * dst_h * 3; (separable only) the mode. A zero
// size then succeeds without writing. Nothing is written on error.

// Exact 2x reduction by the 2x2 box: bias + (scale * 0.25) * (sum of 4 values).
[[nodiscard]] std::expected<void, image::ImageError> resize_normalize_to_tensor_u8_to_f32(
    std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::span<float> out, std::size_t dst_w,
    std::size_t dst_h, const NormalizeParams& params);

// Nearest: source column floor((src_w / dst_w) * (x + 0.5)), row likewise, clamped.
[[nodiscard]] std::expected<void, image::ImageError> resize_normalize_to_tensor_u8_to_f32_nearest(
    std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::span<float> out, std::size_t dst_w,
    std::size_t dst_h, const NormalizeParams& params);

// Single-precision bilinear (the box for exact 2x reductions); any source size.
[[nodiscard]] std::expected<void, image::ImageError> resize_normalize_to_tensor_u8_to_f32_bilinear(
    std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::span<float> out, std::size_t dst_w,
    std::size_t dst_h, const NormalizeParams& params);

// Keys cubic (Bicubic) or Lanczos-3 (Lanczos): the Q14 horizontal pass, then an
// exact 32-bit vertical sum scaled by scale * 2^-14. Other modes give
// UnsupportedInterpolation.
[[nodiscard]] std::expected<void, image::ImageError> resize_normalize_to_tensor_u8_to_f32_separable(
    std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, std::span<float> out, std::size_t dst_w,
    std::size_t dst_h, const NormalizeParams& params, image::InterpolationMode mode, bool antialias);

// Three output planes given by pointer: row y of plane c starts at
// planes[c] + y * pitch (pitch >= dst_w), e.g. a window of larger planes. The
// caller provides the memory; the source length is checked as above, then the
// mode (Nearest, Bilinear, Bicubic or Lanczos, else UnsupportedInterpolation).
// The values equal those of the functions above for the same mode.
struct PlaneRows {
  std::array<float*, 3> planes;
  std::size_t pitch;
};
[[nodiscard]] std::expected<void, image::ImageError> resize_normalize_to_plane_rows(
    std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h, const PlaneRows& out, std::size_t dst_w,
    std::size_t dst_h, const NormalizeParams& params, image::InterpolationMode mode, bool antialias);

// The output planes cut into bands of band_rows rows: (first row, band of each
// plane). The buffer holds at least 3 * dst_w * dst_h values (else no bands);
// plane 2 is the rest.
using PlaneBand = std::pair<std::size_t, std::array<std::span<float>, 3>>;
std::vector<PlaneBand> plane_bands(std::span<float> out, std::size_t dst_w, std::size_t dst_h, std::size_t band_rows);

}  // namespace mivra::imgproc::resize
