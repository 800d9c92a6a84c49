// Pixel-wise photometric operations: weighted addition of two float images and
// the brightness offset of 8-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::enhance {

// dst = gamma + ((alpha * src1) + (beta * src2)) element by element, every
// product and sum rounded to f32 (no fused multiply-add). Fails with
// InvalidImageSize(w1, h1, w2, h2) when src2 or dst differs in size from src1.
[[nodiscard]] std::expected<void, image::ImageError> add_weighted(const image::Image<float, 3>& src1, float alpha,
                                                                  const image::Image<float, 3>& src2, float beta,
                                                                  float gamma, image::Image<float, 3>& dst);

// The bytes add_weighted and float_to_u8_trunc give for two 8-bit images,
// computed element by element without the float images (their samples are the
// byte values, so every rounded step is the same):
// dst = min(255, trunc(gamma + ((alpha * a) + (beta * b)))), negative values
// and NaN giving 0. Rows are spread over the pool. Fails with
// InvalidImageSize(w1, h1, w2, h2) when src2 or dst differs in size from src1.
[[nodiscard]] std::expected<void, image::ImageError> add_weighted_u8(const image::Image<std::uint8_t, 3>& src1,
                                                                     float alpha,
                                                                     const image::Image<std::uint8_t, 3>& src2,
                                                                     float beta, float gamma,
                                                                     image::Image<std::uint8_t, 3>& dst);

// Float samples to bytes by truncation toward zero with saturation (negative
// values and NaN give 0, values from 255 up give 255).
void float_to_u8_trunc(std::span<const float> src, std::span<std::uint8_t> dst);

// The byte offset of a brightness delta: round half away from zero, saturated
// to 32 bits (NaN gives 0), then limited to -32768..32767.
std::int32_t brightness_offset(float delta);

// dst[i] = clamp(src[i] + offset, 0, 255) for n bytes.
void adjust_brightness(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset);

}  // namespace mivra::imgproc::enhance
