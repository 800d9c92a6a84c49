// The body of zorvane.imgproc.resize, shared with the deprecated top-level
// zorvane.resize (which passes antialias true and no out), and the one call
// of the 8-bit RGB resampling kernel, shared with Image.resize.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mivra/image/image.hpp"
#include "mivra/image/types.hpp"

namespace zorvane::resize {

// Resizes a uint8 (H, W, 3) NumPy array, or a host Image, to (height, width)
// with the named interpolation; an Image in gives an Image out. Raises, in
// this order: ValueError when `has_out`; ValueError "Invalid interpolation
// mode"; TypeError for anything but an Image or a uint8 3-D array; the
// contiguity and channel ValueErrors of the array rules; Exception with the
// kernel's message for an empty source or a bilinear source below 2 pixels.
pybind11::object resize(pybind11::handle image, std::size_t height, std::size_t width,
                        const std::string& interpolation, bool antialias, bool has_out);

// resize_fast_u8_aa from `src` into `dst` (whose size is the target size)
// with the interpreter lock released; its error is raised as Exception.
void resample_rgb(const mivra::image::Image<std::uint8_t, 3>& src, mivra::image::Image<std::uint8_t, 3>& dst,
                  mivra::image::InterpolationMode mode, bool antialias);

}  // namespace zorvane::resize
