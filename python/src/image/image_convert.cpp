// Image.convert, to_float, to_uint8 (mode and sample-type conversion) and the
// colour conversions cvt_color, to_gray, to_bgr, to_hsv, to_lab, to_grayscale
// and to_rgb. Every result is a new owned image; the source never changes.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "frame/binding.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "image/image_ops.hpp"
#include "mivra/imgproc/adjust/adjust.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hsv.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/imgproc/color/luv.hpp"
#include "mivra/imgproc/color/rgb.hpp"
#include "mivra/imgproc/color/srgb.hpp"
#include "mivra/imgproc/color/xyz.hpp"
#include "mivra/imgproc/color/ycbcr.hpp"

namespace zorvane {

namespace mi = mivra::image;
namespace color = mivra::imgproc::color;
namespace adj = mivra::imgproc::adjust;
using mivra::core::format;
using CS = mi::ColorSpace;

namespace {

// ---- to_grayscale / to_rgb ------------------------------------------------------------

PyImageApi to_grayscale(const PyImageApi& s) {
  ensure_host(s);
  require_u8(s.dtype, "to_grayscale");
  if (s.channels == 1) return clone_handle(s);
  if (s.channels != 3) value_err(format("Cannot convert {}-channel image to grayscale", s.channels));
  const auto src = view_of<std::uint8_t, 3>(s);
  return run_into_owned<std::uint8_t, 1>(s.width, s.height, "L", CS::Gray,
                                         [&](auto& dst) { return color::gray::gray_from_rgb_impl(src, dst); });
}

PyImageApi to_rgb(const PyImageApi& s) {
  ensure_host(s);
  require_u8(s.dtype, "to_rgb");
  if (s.channels == 3) return clone_handle(s);
  if (s.channels == 1) {
    const auto src = view_of<std::uint8_t, 1>(s);
    return run_into_owned<std::uint8_t, 3>(s.width, s.height, "RGB", CS::Rgb,
                                           [&](auto& dst) { return color::gray::rgb_from_gray_impl(src, dst); });
  }
  if (s.channels == 4) {
    const auto src = view_of<std::uint8_t, 4>(s);
    return run_into_owned<std::uint8_t, 3>(s.width, s.height, "RGB", CS::Rgb, [&](auto& dst) {
      return color::rgb::rgb_from_rgba(src, dst, std::nullopt);
    });
  }
  value_err(format("Cannot convert {}-channel image to RGB", s.channels));
}

// ---- convert ----------------------------------------------------------------------------

[[noreturn]] void channel_mismatch(std::size_t have, std::size_t want) {
  value_err(format("convert: source has {} channels, target requires {}", have, want));
}

PyImageApi rgba_from_rgb(const PyImageApi& s) {
  require_u8(s.dtype, "convert");
  if (s.channels != 3) channel_mismatch(s.channels, 3);
  const auto src = view_of<std::uint8_t, 3>(s);
  return run_into_owned<std::uint8_t, 4>(s.width, s.height, "RGBA", CS::Rgba,
                                         [&](auto& dst) { return color::rgb::rgba_from_rgb_impl(src, dst); });
}

PyImageApi convert_u8_to_u16(const PyImageApi& s, std::size_t c, const char* mode) {
  if (s.dtype != Dtype::U8) value_err("convert_u8_to_u16 called on non-u8 image");
  if (s.channels != c) channel_mismatch(s.channels, c);
  const auto src = raw_bytes(s);
  AlignedBytes bytes = AlignedBytes::zeroed(byte_len(s.height, s.width, c, Dtype::U16));
  adj::u8_to_u16(src.data(), reinterpret_cast<std::uint16_t*>(bytes.data()), src.size());
  return PyImageApi(Backing(std::move(bytes)), mode, s.height, s.width, c, nullptr, Dtype::U16, s.color_space);
}

PyImageApi convert_u16_to_u8(const PyImageApi& s, std::size_t c, const char* mode) {
  if (s.dtype != Dtype::U16) value_err("convert_u16_to_u8 called on non-u16 image");
  if (s.channels != c) channel_mismatch(s.channels, c);
  const auto src = raw_bytes(s);
  const std::size_t n = byte_len(s.height, s.width, c, Dtype::U8);
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  adj::u16_to_u8(reinterpret_cast<const std::uint16_t*>(src.data()), bytes.data(), n);
  return PyImageApi(Backing(std::move(bytes)), mode, s.height, s.width, c, nullptr, Dtype::U8, s.color_space);
}

PyImageApi convert(const PyImageApi& s, const std::string& to) {
  ensure_host(s);
  if (to == s.mode) return clone_handle(s);
  const std::string& from = s.mode;
  if (from == "L") {
    if (to == "RGB") return to_rgb(s);
    if (to == "RGBA") return rgba_from_rgb(to_rgb(s));
    if (to == "I;16") return convert_u8_to_u16(s, 1, "I;16");
  } else if (from == "RGB") {
    if (to == "L") return to_grayscale(s);
    if (to == "RGBA") return rgba_from_rgb(s);
    if (to == "RGB;16") return convert_u8_to_u16(s, 3, "RGB;16");
  } else if (from == "RGBA") {
    if (to == "L") return to_grayscale(to_rgb(s));
    if (to == "RGB") return to_rgb(s);
    if (to == "RGBA;16") return convert_u8_to_u16(s, 4, "RGBA;16");
  } else if (from == "I;16" && to == "L") {
    return convert_u16_to_u8(s, 1, "L");
  } else if (from == "RGB;16" && to == "RGB") {
    return convert_u16_to_u8(s, 3, "RGB");
  } else if (from == "RGBA;16" && to == "RGBA") {
    return convert_u16_to_u8(s, 4, "RGBA");
  }
  value_err(format("convert: {:?} -> {:?} is not supported", from, to));
}

PyImageApi to_float(const PyImageApi& s) {
  ensure_host(s);
  switch (s.dtype) {
    case Dtype::F32: return clone_handle(s);
    case Dtype::U16: u16_imgproc_unsupported("to_float");
    case Dtype::I32: raise(PyExc_NotImplementedError, "to_float: int32 label images are not convertible");
    case Dtype::U8: break;
  }
  const auto src = raw_bytes(s);
  AlignedBytes bytes = AlignedBytes::zeroed(byte_len(s.height, s.width, s.channels, Dtype::F32));
  adj::u8_to_unit_f32(src.data(), reinterpret_cast<float*>(bytes.data()), src.size());
  return PyImageApi(Backing(std::move(bytes)), mode_from_channels_f32(s.channels), s.height, s.width, s.channels,
                    nullptr, Dtype::F32, s.color_space);
}

PyImageApi to_uint8(const PyImageApi& s) {
  ensure_host(s);
  switch (s.dtype) {
    case Dtype::U8: return clone_handle(s);
    case Dtype::U16: u16_imgproc_unsupported("to_uint8");
    case Dtype::I32: raise(PyExc_NotImplementedError, "to_uint8: int32 label images are not convertible");
    case Dtype::F32: break;
  }
  const std::size_t n = byte_len(s.height, s.width, s.channels, Dtype::U8);
  require_ptr_aligned(s.backing.data(), 4, "to_uint8: float32 buffer");
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  adj::unit_f32_to_u8(static_cast<const float*>(s.backing.data()), bytes.data(), n);
  return PyImageApi(Backing(std::move(bytes)), mode_from_channels(s.channels, false), s.height, s.width, s.channels,
                    nullptr, Dtype::U8, s.color_space);
}

// ---- cvt_color -----------------------------------------------------------------------------

bool float_only(CS cs) {
  return cs == CS::Hsv || cs == CS::Hls || cs == CS::Lab || cs == CS::Luv || cs == CS::Xyz || cs == CS::LinearRgb;
}
bool alpha_space(CS cs) { return cs == CS::Rgba || cs == CS::Bgra; }

std::string_view name_of(CS cs) { return mi::debug_name(cs); }

// The result state of a conversion to `to` with C result channels.
template <typename T, std::size_t Cs, std::size_t Cd, typename Kernel>
PyImageApi convert_space(const PyImageApi& s, CS to, Kernel&& kernel) {
  const auto src = view_of<T, Cs>(s);
  const std::string mode = mode_for_dtype(dtype_for(T{}), Cd);
  return run_into_owned<T, Cd>(s.width, s.height, mode, to, [&](auto& dst) { return kernel(src, dst); });
}

// Conversions available for both uint8 and float32 samples.
template <typename T>
PyImageApi cvt_either(const PyImageApi& s, CS from, CS to) {
  namespace yuv = color::yuv;
  const auto same = [](const auto& a, auto& b) { return color::rgb::bgr_from_rgb_impl(a, b); };
  if ((from == CS::Rgb && to == CS::Bgr) || (from == CS::Bgr && to == CS::Rgb)) {
    return convert_space<T, 3, 3>(s, to, same);
  }
  if (to == CS::Gray) {
    return convert_space<T, 3, 1>(s, to, [](const auto& a, auto& b) { return color::gray::gray_from_rgb_impl(a, b); });
  }
  if (from == CS::Gray) {
    return convert_space<T, 1, 3>(s, to, [](const auto& a, auto& b) { return color::gray::rgb_from_gray_impl(a, b); });
  }
  const yuv::YccKind family = (from == CS::Yuv || to == CS::Yuv) ? yuv::YccKind::Yuv : yuv::YccKind::YCbCr;
  if (from == CS::Rgb) {
    return convert_space<T, 3, 3>(s, to,
                                  [family](const auto& a, auto& b) { return yuv::ycc_from_rgb_impl(a, b, family); });
  }
  return convert_space<T, 3, 3>(s, to,
                                [family](const auto& a, auto& b) { return yuv::rgb_from_ycc_impl(a, b, family); });
}

PyImageApi cvt_float_only(const PyImageApi& s, CS from, CS to) {
  namespace cie = color::cie;
  const CS other = from == CS::Rgb ? to : from;
  const bool forward = from == CS::Rgb;
  const auto run = [&](auto fwd, auto back) {
    if (forward) return convert_space<float, 3, 3>(s, to, fwd);
    return convert_space<float, 3, 3>(s, to, back);
  };
#define ZV_PAIR(ns, fwd, back)                                            \
  run([](const auto& a, auto& b) { return ns::fwd(a, b); }, [](const auto& a, auto& b) { return ns::back(a, b); })
  switch (other) {
    case CS::Hsv: return ZV_PAIR(color::hsv, hsv_from_rgb_impl, rgb_from_hsv_impl);
    case CS::Hls: return ZV_PAIR(color::hls, hls_from_rgb_impl, rgb_from_hls_impl);
    case CS::Lab: return ZV_PAIR(cie, lab_from_rgb_impl, rgb_from_lab_impl);
    case CS::Luv: return ZV_PAIR(cie, luv_from_rgb_impl, rgb_from_luv_impl);
    case CS::Xyz: return ZV_PAIR(cie, xyz_from_rgb_impl, rgb_from_xyz_impl);
    default: return ZV_PAIR(cie, linear_rgb_from_rgb_impl, rgb_from_linear_rgb_impl);
  }
#undef ZV_PAIR
}

PyImageApi cvt_alpha(const PyImageApi& s, CS from, CS to) {
  namespace rgb = color::rgb;
  if (to == CS::Rgba) {
    return convert_space<std::uint8_t, 3, 4>(s, to, [](const auto& a, auto& b) { return rgb::rgba_from_rgb_impl(a, b); });
  }
  if (to == CS::Bgra) {
    return convert_space<std::uint8_t, 3, 4>(s, to, [](const auto& a, auto& b) { return rgb::bgra_from_rgb_impl(a, b); });
  }
  if (from == CS::Rgba) {
    return convert_space<std::uint8_t, 4, 3>(
        s, to, [](const auto& a, auto& b) { return rgb::rgb_from_rgba(a, b, std::nullopt); });
  }
  return convert_space<std::uint8_t, 4, 3>(
      s, to, [](const auto& a, auto& b) { return rgb::rgb_from_bgra(a, b, std::nullopt); });
}

PyImageApi cvt_color(const PyImageApi& s, CS to) {
  ensure_host(s);
  const CS from = s.color_space;
  if (to == from) return clone_handle(s);
  if (from != CS::Rgb && to != CS::Rgb) {
    value_err(format("no direct {}->{} color conversion; convert via Rgb", name_of(from), name_of(to)));
  }
  const CS other = from == CS::Rgb ? to : from;
  if (float_only(other)) {
    if (s.dtype != Dtype::F32) value_err(format("{} requires float32; call img.to_float() first", name_of(other)));
    return cvt_float_only(s, from, to);
  }
  if (s.dtype == Dtype::U16) u16_imgproc_unsupported("cvt_color");
  if (s.dtype == Dtype::I32) require_u8(s.dtype, "cvt_color");
  if (alpha_space(other)) {
    if (s.dtype == Dtype::F32) {
      value_err(format("alpha-family conversions ({}->{}) require uint8 storage; call to_uint8() first", name_of(from),
                       name_of(to)));
    }
    return cvt_alpha(s, from, to);
  }
  if (s.dtype == Dtype::F32) return cvt_either<float>(s, from, to);
  return cvt_either<std::uint8_t>(s, from, to);
}

// A method without arguments mapping the borrowed state to a new image.
template <PyImageApi (*Op)(const PyImageApi&)>
py::object unary(py::handle self, const Args&) {
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  return make_image(Op(s));
}

template <CS To>
py::object cvt_to(py::handle self, const Args&) {
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  return make_image(cvt_color(s, To));
}

}  // namespace

void image_convert_members(ImageMembers& m) {
  m.method({"convert", {"mode"}, 1}, "convert($self, mode)\n--\n\nConvert to another PIL-style mode.",
           [](py::handle self, const Args& a) {
             const auto mode = a.get<std::string>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(convert(s, mode));
           });
  m.method({"to_grayscale", {}, 0}, "to_grayscale($self)\n--\n\nConvert RGB image to grayscale (1 channel). 8-bit only.",
           &unary<to_grayscale>);
  m.method({"to_rgb", {}, 0}, "to_rgb($self)\n--\n\nConvert grayscale to RGB (3 channels). 8-bit only.",
           &unary<to_rgb>);
  m.method({"to_float", {}, 0}, "to_float($self)\n--\n\nConvert uint8 samples to float32 in [0, 1].",
           &unary<to_float>);
  m.method({"to_uint8", {}, 0},
           "to_uint8($self)\n--\n\nConvert float32 samples in [0, 1] to uint8 (rounded, saturated).",
           &unary<to_uint8>);
  m.method({"cvt_color", {"to"}, 1},
           "cvt_color($self, to)\n--\n\n"
           "Convert to another color space, returning a new tagged Image. Strict\n"
           "dtype: f32-only spaces require a float image (call `to_float()` first).",
           [](py::handle self, const Args& a) {
             const CS to = a.get<CS>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(cvt_color(s, to));
           });
  m.method({"to_gray", {}, 0},
           "to_gray($self)\n--\n\nConvert to grayscale. 8-bit: u8 output. Alias for\n`cvt_color(ColorSpace.Gray)`.",
           &cvt_to<CS::Gray>);
  m.method({"to_hsv", {}, 0},
           "to_hsv($self)\n--\n\nConvert to HSV (requires float input — call `to_float()` first).", &cvt_to<CS::Hsv>);
  m.method({"to_lab", {}, 0},
           "to_lab($self)\n--\n\nConvert to CIE L*a*b* (requires float input — call `to_float()` first).",
           &cvt_to<CS::Lab>);
  m.method({"to_bgr", {}, 0},
           "to_bgr($self)\n--\n\nConvert to BGR (channel-swap of RGB). Works on u8 or f32 storage.", &cvt_to<CS::Bgr>);
}

}  // namespace zorvane
