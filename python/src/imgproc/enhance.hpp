// Bodies of add_weighted and adjust_brightness, shared with the deprecated
// top-level add_weighted and with Image.adjust_brightness.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/binding.hpp"

namespace zorvane {

// add_weighted(src1, alpha, src2, beta, gamma) on two 3-D uint8 arrays whose
// types the caller checked (both borrowed shared while they are read): a new (H1, W1, 3) uint8 array of
// min(255, trunc(gamma + ((alpha * a) + (beta * b)))) in f32, negative and NaN
// giving 0.
py::object add_weighted_body(ImageArg& src1, ImageArg& src2, float alpha, float beta, float gamma);

// A new uint8 array of shape (h, w, c) with every byte of `src` (h * w * c
// bytes) offset by round_half_away(delta), saturated. Runs with the lock held.
py::object adjust_brightness_into_pyarray(const std::uint8_t* src, std::size_t len, std::size_t h, std::size_t w,
                                          std::size_t c, float delta);

}  // namespace zorvane
