// The fused 8-bit colour jitter: brightness, contrast, saturation and hue of
// interleaved bytes in as few sweeps as the parameters allow.
//
// All arithmetic is single precision, every operation rounded on its own (no
// fused multiply-add). Brightness and contrast act on every byte (alpha
// included); saturation and hue only on 3-channel images, channel 0 being red.
//
// Paths (B, C, S, H the parameters rounded to f32):
//   - neither saturation nor hue active, B = 0, C = 1: a copy;
//   - neither active, B != 0, C = 1: dst = clamp(v + round(255 B));
//   - neither active, C != 1: one table, v -> m + ((255 B + v) - m) C, m the
//     mean of the source bytes;
//   - otherwise the ordered pass: brightness entries add 255 B to a pending
//     offset o, contrast entries multiply a pending gain g by C (the offset is
//     left as it is, so a brightness/contrast run gives the same table in
//     either order), and a saturation or hue entry first flushes the pending
//     run as one table v -> m + ((o + v) - m) g (or a plain offset when g = 1),
//     recomputing the mean of the result when C != 1.
// Saturation works in Q8 fixed point on the first 16 * floor(P / 16) pixels
// and in f32 on the last P mod 16; hue is a rotation about the grey axis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <numbers>
#include <span>

#include "mivra/image/error.hpp"

namespace mivra::imgproc::jitter {

enum JitterKind : std::uint8_t { kBrightness = 0, kContrast = 1, kSaturation = 2, kHue = 3 };

struct JitterParams {
  double brightness = 0.0;  // offset as a fraction of 255
  double contrast = 1.0;    // gain about the mean
  double saturation = 1.0;  // blend factor away from grey
  double hue = 0.0;         // rotation in turns
  // Kinds in the order they apply; only the ordered pass reads it. Bytes above
  // 3 are skipped (callers refuse them first).
  std::span<const std::uint8_t> order = {};
};

// Jitters the height * width * channels bytes of `src` into `dst` (same
// length; they may be the same buffer). Fails with DataLengthMismatch when a
// length differs from the checked product.
[[nodiscard]] std::expected<void, image::ImageError> color_jitter_u8(std::span<const std::uint8_t> src,
                                                                     std::span<std::uint8_t> dst, std::size_t height,
                                                                     std::size_t width, std::size_t channels,
                                                                     const JitterParams& params);

// The portable definition of color_jitter_u8's bytes: the same driver with
// every sweep in plain scalar loops on the calling thread.
[[nodiscard]] std::expected<void, image::ImageError> color_jitter_u8_scalar(std::span<const std::uint8_t> src,
                                                                            std::span<std::uint8_t> dst,
                                                                            std::size_t height, std::size_t width,
                                                                            std::size_t channels,
                                                                            const JitterParams& params);

namespace detail {

// Sweeps over [0, n) bytes or pixels; `src` may equal `dst`.
std::uint64_t sum_scalar(const std::uint8_t* src, std::size_t n);
void brighten_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset);
void table_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m);
// Q8 saturation of `pixels` RGB pixels (the fixed-point part).
void saturate_q8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::int32_t s8);
// f32 saturation of `pixels` RGB pixels (the tail).
void saturate_f32_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float s);
// Hue rotation with the matrix coefficients (a, d1, d2).
void hue_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const std::array<float, 3>& k);

std::uint64_t sum_vector(const std::uint8_t* src, std::size_t n);
void brighten_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset);
void table_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m);
void saturate_q8_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::int32_t s8);
void hue_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const std::array<float, 3>& k);


// The offset of a brightness step: round half away from zero, clamped to
// -255..255 (NaN gives 0).
std::int32_t brightness_offset(float o);
// S * 256 rounded half away from zero, clamped to the i16 range (NaN gives 0).
std::int32_t saturation_q8(float s);
// The single-precision constants of the hue rotation: one turn in radians,
// and 1/3 and 1/sqrt(3), the projection onto the grey axis and the scale of
// the cross product with it.
inline constexpr float kTurnRadians = 2.0f * std::numbers::pi_v<float>;
inline constexpr float kOneThird = 1.0f / 3.0f;
inline constexpr float kInvSqrt3 = std::numbers::inv_sqrt3_v<float>;
// Hue coefficients (a, d1, d2) of the rotation by h turns: with
// theta = h * kTurnRadians, k = (1 - cos theta) * kOneThird and
// t = sin theta * kInvSqrt3, a = cos theta + k, d1 = k - t, d2 = t + k.
std::array<float, 3> hue_coefficients(float h);

}  // namespace detail
}  // namespace mivra::imgproc::jitter
