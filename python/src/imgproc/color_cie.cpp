// zorvane.imgproc: sRGB transfer, CIE XYZ, L*a*b* and L*u*v* conversions of
// float32 (H, W, 3) arrays or Images.
#include <expected>

#include "frame/binding.hpp"
#include "imgproc/color_shapes.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/imgproc/color/luv.hpp"
#include "mivra/imgproc/color/srgb.hpp"
#include "mivra/imgproc/color/xyz.hpp"

namespace zorvane {
namespace {

namespace cie = mivra::imgproc::color::cie;
using F32Image = mivra::image::Image<float, 3>;
using Impl = std::expected<void, mivra::image::ImageError> (*)(const F32Image&, F32Image&);

// Publishes a table of float32 three-channel colour conversions, one Python function per row. At
// registration the loop turns each row into a signature and a callable. A later call goes through
// convert_f32, which checks the dtype, borrows the input, runs the row's kernel and returns an
// array or Image to match the input.
struct Conversion {
  // Serves as both the Python function name and the name shown in the dtype error, so the two
  // cannot drift apart.
  const char* name;
  const char* doc;
  Impl impl;
};

// A new conversion of the same shape needs only a row here. Each row should keep its name, the
// signature at the start of its doc and its kernel in step, since nothing compares them.
constexpr Conversion kConversions[] = {
    {"xyz_from_rgb", "xyz_from_rgb(image)\n--\n\nRGB f32 → CIE XYZ f32 (D65).", cie::xyz_from_rgb_impl},
    {"rgb_from_xyz", "rgb_from_xyz(image)\n--\n\nCIE XYZ f32 → RGB f32.", cie::rgb_from_xyz_impl},
    {"lab_from_rgb", "lab_from_rgb(image)\n--\n\nRGB f32 → CIE L*a*b* f32.", cie::lab_from_rgb_impl},
    {"rgb_from_lab", "rgb_from_lab(image)\n--\n\nCIE L*a*b* f32 → RGB f32.", cie::rgb_from_lab_impl},
    {"luv_from_rgb", "luv_from_rgb(image)\n--\n\nRGB f32 → CIE L*u*v* f32.", cie::luv_from_rgb_impl},
    {"rgb_from_luv", "rgb_from_luv(image)\n--\n\nCIE L*u*v* f32 → RGB f32.", cie::rgb_from_luv_impl},
    {"linear_rgb_from_rgb", "linear_rgb_from_rgb(image)\n--\n\nsRGB f32 → linear-RGB f32 (gamma expand).",
     cie::linear_rgb_from_rgb_impl},
    {"rgb_from_linear_rgb", "rgb_from_linear_rgb(image)\n--\n\nlinear-RGB f32 → sRGB f32 (gamma compress).",
     cie::rgb_from_linear_rgb_impl},
};

}  // namespace

void register_color_cie(Entries& imgproc) {
  for (const Conversion& c : kConversions) {
    imgproc.def(Signature{c.name, {"image"}, 1}, c.doc,
                [name = c.name, impl = c.impl](const Args& a) {
                  return color_shapes::convert_f32<3, 3>(a, 0, name, impl);
                });
  }
}

}  // namespace zorvane
