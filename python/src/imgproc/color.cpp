// zorvane.imgproc: gray, channel order, alpha removal, HSV and HLS.
#include <optional>

#include "frame/binding.hpp"
#include "imgproc/color_shapes.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hsv.hpp"
#include "mivra/imgproc/color/rgb.hpp"

namespace zorvane {
namespace {

namespace color = mivra::imgproc::color;
namespace shapes = color_shapes;
// Registers the basic colour conversions by pairing each Python name with a kernel and a calling
// shape from color_shapes. The small helpers fix the element type and channel counts, then store a
// callable that borrows the image, converts it and returns the result when Python calls it. Most
// of the uint8 and float32 kernels share overloaded names, so the function pointer types decide
// which overload is stored.
template <typename T, std::size_t C>
using Img = mivra::image::Image<T, C>;

// Overloaded `_impl` operations, pinned to one element type.
template <typename T, std::size_t Cs, std::size_t Cd>
using ImplFn = std::expected<void, mivra::image::ImageError> (*)(const Img<T, Cs>&, Img<T, Cd>&);

// The ImplFn parameter does the overload selection: with <3, 1>, passing gray_from_rgb_impl picks
// the version from three uint8 channels to one. A wrong channel pair fails to compile instead of
// failing at call time.
template <std::size_t Cs, std::size_t Cd>
void def_u8(Entries& imgproc, const char* name, const char* doc, ImplFn<std::uint8_t, Cs, Cd> impl) {
  imgproc.def(Signature{name, {"image"}, 1}, doc,
              [impl](const Args& a) { return shapes::convert_u8<Cs, Cd>(a, 0, impl); });
}

// The lambda keeps `name` as a bare pointer for the dtype error, so the text must live as long as
// the registered function. String literals meet this.
void def_f32(Entries& imgproc, const char* name, const char* doc, ImplFn<float, 3, 3> impl) {
  imgproc.def(Signature{name, {"image"}, 1}, doc,
              [name, impl](const Args& a) { return shapes::convert_f32<3, 3>(a, 0, name, impl); });
}

// rgb_from_rgba / rgb_from_bgra: the background is converted before the image
// is looked at.
using RemoveAlphaFn = std::expected<void, mivra::image::ImageError> (*)(const Img<std::uint8_t, 4>&,
                                                                       Img<std::uint8_t, 3>&,
                                                                       std::optional<color::rgb::Background>);

void def_remove_alpha(Entries& imgproc, const char* name, const char* doc, RemoveAlphaFn fn) {
  imgproc.def(Signature{name, {"image", "background"}, 1}, doc, [fn](const Args& a) {
    // An omitted background becomes nullopt and reaches the kernel as such, leaving the treatment
    // of alpha without a background to the kernel.
    const auto background = a.get_or<std::optional<color::rgb::Background>>(1, std::nullopt);
    // convert_u8 calls its operation with only (src, dst), so this lambda supplies the background
    // as the third argument. Capturing it by reference is enough because the conversion finishes
    // before this call returns.
    return shapes::convert_u8<4, 3>(a, 0, [&](const auto& src, auto& dst) { return fn(src, dst, background); });
  });
}

}  // namespace

void register_color(Entries& imgproc) {
  def_u8<1, 3>(imgproc, "rgb_from_gray", "rgb_from_gray(image)\n--\n\n", color::gray::rgb_from_gray_impl);
  def_u8<3, 4>(imgproc, "rgba_from_rgb", "rgba_from_rgb(image)\n--\n\n", color::rgb::rgba_from_rgb_impl);
  def_u8<3, 3>(imgproc, "bgr_from_rgb", "bgr_from_rgb(image)\n--\n\n", color::rgb::bgr_from_rgb_impl);
  def_u8<3, 1>(imgproc, "gray_from_rgb", "gray_from_rgb(image)\n--\n\n", color::gray::gray_from_rgb_impl);
  def_remove_alpha(imgproc, "rgb_from_rgba", "rgb_from_rgba(image, background=None)\n--\n\n", color::rgb::rgb_from_rgba);
  def_remove_alpha(imgproc, "rgb_from_bgra", "rgb_from_bgra(image, background=None)\n--\n\n", color::rgb::rgb_from_bgra);

  // Registered by hand because def_f32 is fixed at three channels in and out and also accepts
  // Image objects, while this function gives one channel and takes NumPy arrays only.
  imgproc.def(Signature{"gray_from_rgb_f32", {"image"}, 1},
              "gray_from_rgb_f32(image)\n--\n\n"
              "RGB f32 → grayscale f32, zero-copy in and out.\n\n"
              "Accepts a (H, W, 3) numpy float32 array; returns a (H, W, 1) numpy float32 array.\n"
              "GIL is released for the NEON/AVX2/scalar kernel invocation.",
              [](const Args& a) {
                // The cast is needed because convert_f32_array deduces the type of its operation,
                // and an overloaded name alone gives it nothing to deduce from.
                return shapes::convert_f32_array<3, 1>(
                    a, 0, static_cast<ImplFn<float, 3, 1>>(color::gray::gray_from_rgb_impl));
              });

  def_f32(imgproc, "hsv_from_rgb", "hsv_from_rgb(image)\n--\n\nRGB f32 → HSV f32 (H,S,V in [0,255]).",
          color::hsv::hsv_from_rgb_impl);
  def_f32(imgproc, "rgb_from_hsv", "rgb_from_hsv(image)\n--\n\nHSV f32 → RGB f32.", color::hsv::rgb_from_hsv_impl);
  def_f32(imgproc, "hls_from_rgb", "hls_from_rgb(image)\n--\n\nRGB f32 → HLS f32.", color::hls::hls_from_rgb_impl);
  def_f32(imgproc, "rgb_from_hls", "rgb_from_hls(image)\n--\n\nHLS f32 → RGB f32.", color::hls::rgb_from_hls_impl);
}

}  // namespace zorvane
