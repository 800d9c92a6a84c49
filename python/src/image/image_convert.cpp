// Image mode and colour conversion: convert(mode), to_float, to_uint8, the
// 8 <-> 16-bit steps, cvt_color with its shortcuts, to_grayscale and to_rgb.
#include <pybind11/pybind11.h>

#include <functional>

#include "image/image_ops_common.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hsv.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/imgproc/color/luv.hpp"
#include "mivra/imgproc/color/rgb.hpp"
#include "mivra/imgproc/color/srgb.hpp"
#include "mivra/imgproc/color/xyz.hpp"
#include "mivra/imgproc/color/ycbcr.hpp"
#include "mivra/imgproc/convert/sample_types.hpp"

namespace zorvane {

using mivra::core::format;
using namespace image_ops;
namespace color = mivra::imgproc::color;
namespace sample_types = mivra::imgproc::convert;
using CS = mi::ColorSpace;

namespace {

// ---- 8 <-> 16 bits and float casts --------------------------------------------------------

// The 8 <-> 16-bit steps: a source of `from` with exactly `channels`
// channels becomes `to` samples through `cast`, with the given mode.
template <typename From, typename To>
PyImageApi convert_depth(const PyImageApi& s, std::size_t channels, const char* mode, const char* refusal,
                         void (*cast)(std::span<const From>, std::span<To>)) {
  // The Dtype tags come from the sample size alone, so From and To must be 8- or 16-bit integers:
  // a 4-byte type would be labelled U16.
  constexpr Dtype from = sizeof(From) == 1 ? Dtype::U8 : Dtype::U16;
  constexpr Dtype to = sizeof(To) == 1 ? Dtype::U8 : Dtype::U16;
  // The dtype is checked before samples<From> reads the buffer as From. The channel check then
  // stops a state whose layout disagrees with the mode about to be stamped on the result.
  if (s.dtype != from) value_err(refusal);
  if (s.channels != channels) value_err(format("convert: source has {} channels, target requires {}", s.channels, channels));
  ensure_host(s);
  // Sized with `to`, not the source dtype: both spans handed to `cast` cover the same number of
  // samples but differ in bytes.
  AlignedBytes bytes = AlignedBytes::zeroed(byte_len(s.height, s.width, channels, to));
  const auto src = samples<From>(s);
  cast(src, samples_of<To>(bytes));
  return owned_state(std::move(bytes), mode, s.height, s.width, channels, to, s.color_space);
}

// `channels` and `mode` must describe the same layout, such as 3 with "RGB;16". Nothing here
// compares them with each other, so the caller has to pass a matching pair.
PyImageApi convert_u8_to_u16(const PyImageApi& s, std::size_t channels, const char* mode) {
  return convert_depth<std::uint8_t, std::uint16_t>(s, channels, mode, "convert_u8_to_u16 called on non-u8 image",
                                                    &sample_types::u16_from_u8);
}

PyImageApi convert_u16_to_u8(const PyImageApi& s, std::size_t channels, const char* mode) {
  return convert_depth<std::uint16_t, std::uint8_t>(s, channels, mode, "convert_u16_to_u8 called on non-u16 image",
                                                    &sample_types::u8_from_u16);
}

// Chooses by dtype: float32 input returns a clone, uint8 goes through f32_from_u8 into a new
// buffer, and the other two dtypes are refused. The colour space tag is carried over, so an Rgb
// image is still Rgb afterwards and can go straight to cvt_color for the float-only spaces.
PyImageApi to_float(const PyImageApi& s) {
  ensure_host(s);
  switch (s.dtype) {
    case Dtype::F32: return clone_handle(s);
    // There is no break here, so this case relies on the helper not returning.
    case Dtype::U16: u16_imgproc_unsupported("to_float");
    case Dtype::I32: raise(PyExc_NotImplementedError, "to_float: int32 label images are not convertible");
    case Dtype::U8: break;
  }
  AlignedBytes bytes = AlignedBytes::zeroed(byte_len(s.height, s.width, s.channels, Dtype::F32));
  const auto src = samples<std::uint8_t>(s);
  sample_types::f32_from_u8(src, samples_of<float>(bytes));
  // The mode is derived anew from the channel count, because the source's 8-bit mode no longer
  // describes float samples.
  return owned_state(std::move(bytes), mode_from_channels_f32(s.channels), s.height, s.width, s.channels, Dtype::F32,
                     s.color_space);
}

// Counterpart of to_float with the same case layout. It also keeps the colour space tag, so a
// float Hsv image becomes a uint8 image still tagged Hsv, which cvt_color then refuses to take
// back to Rgb until to_float is called.
PyImageApi to_uint8(const PyImageApi& s) {
  ensure_host(s);
  switch (s.dtype) {
    case Dtype::U8: return clone_handle(s);
    case Dtype::U16: u16_imgproc_unsupported("to_uint8");
    case Dtype::I32: raise(PyExc_NotImplementedError, "to_uint8: int32 label images are not convertible");
    case Dtype::F32: break;
  }
  const std::size_t n = byte_len(s.height, s.width, s.channels, Dtype::U8);
  // The buffer is read through a float pointer below, which needs a 4-byte aligned address. This
  // must stay ahead of samples<float>.
  require_ptr_aligned(s.backing.data(), 4, "to_uint8: float32 buffer");
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  const auto src = samples<float>(s);
  sample_types::u8_from_f32(src, samples_of<std::uint8_t>(bytes));
  return owned_state(std::move(bytes), mode_from_channels(s.channels, false), s.height, s.width, s.channels, Dtype::U8,
                     s.color_space);
}

// ---- cvt_color ------------------------------------------------------------------------------

bool float_only(CS cs) {
  // These are the spaces convert_pair handles only in its float branch. A space added here needs a
  // case in that branch's switch too, or the conversion ends in internal_failure.
  return cs == CS::Hsv || cs == CS::Hls || cs == CS::Lab || cs == CS::Luv || cs == CS::Xyz || cs == CS::LinearRgb;
}
bool alpha_space(CS cs) { return cs == CS::Rgba || cs == CS::Bgra; }
// Channel count that a tag implies: 1 for Gray, 4 for Rgba and Bgra, 3 for the rest. cvt_color
// compares it with the state's real count.
std::size_t expected_channels(CS cs) {
  if (cs == CS::Gray) return 1;
  if (alpha_space(cs)) return 4;
  return 3;
}
std::string_view cs_name(CS cs) { return mi::debug_name(cs); }

// One routine: source T with Cs channels to Cd channels through `kernel`.
template <typename T, std::size_t Cs, std::size_t Cd, typename Kernel>
PyImageApi routine(const PyImageApi& s, CS target, Dtype dtype, Kernel kernel) {
  // T and Cs must agree with the state's dtype and channel count, which callers check first. The
  // kernel writes into the image owned_result gives it, and its returned status goes back to
  // owned_result.
  const auto src = view_of<T, Cs>(s);
  return owned_result<Cd, T>(s, mode_for_dtype(dtype, Cd), target, dtype,
                             [&](mi::Image<T, Cd>& dst) { return kernel(src, dst); });
}

// Picks the kernel for one conversion. The caller guarantees that `from` and `to` differ and that
// one of them is Rgb, so the pair reduces to the other space plus a direction. Spaces open to both
// sample types are tried first, then those tied to T.
template <typename T>
PyImageApi convert_pair(const PyImageApi& s, CS from, CS to) {
  const Dtype d = s.dtype;
  using color::yuv::YccKind;
  // For Rgb to Hsv, `other` is Hsv and `forward` is true; for Hsv to Rgb, `other` is again Hsv and
  // `forward` is false.
  const CS other = from == CS::Rgb ? to : from;
  const bool forward = from == CS::Rgb;  // Rgb -> other
  switch (other) {
    case CS::Bgr:
      // Swapping the first and third channel undoes itself, so one kernel serves both directions
      // and `forward` is not consulted.
      return routine<T, 3, 3>(s, to, d, [](const auto& a, auto& b) { return color::rgb::bgr_from_rgb_impl(a, b); });
    case CS::Gray:
      if (forward) return routine<T, 3, 1>(s, to, d, [](const auto& a, auto& b) { return color::gray::gray_from_rgb_impl(a, b); });
      return routine<T, 1, 3>(s, to, d, [](const auto& a, auto& b) { return color::gray::rgb_from_gray_impl(a, b); });
    case CS::YCbCr:
    case CS::Yuv: {
      // YCbCr and Yuv share their kernels and differ only in this argument.
      const YccKind family = other == CS::YCbCr ? YccKind::YCbCr : YccKind::Yuv;
      if (forward) {
        return routine<T, 3, 3>(s, to, d, [family](const auto& a, auto& b) { return color::yuv::ycc_from_rgb_impl(a, b, family); });
      }
      return routine<T, 3, 3>(s, to, d, [family](const auto& a, auto& b) { return color::yuv::rgb_from_ycc_impl(a, b, family); });
    }
    default: break;
  }
  // Must be `if constexpr`: the float kernels take Image<float, 3>, so the else branch would not
  // fit a uint8 instantiation, and the alpha kernels are offered for uint8 only.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    switch (other) {
      case CS::Rgba:
        if (forward) return routine<T, 3, 4>(s, to, d, [](const auto& a, auto& b) { return color::rgb::rgba_from_rgb_impl(a, b); });
        return routine<T, 4, 3>(s, to, d, [](const auto& a, auto& b) { return color::rgb::rgb_from_rgba(a, b, std::nullopt); });
      case CS::Bgra:
        if (forward) return routine<T, 3, 4>(s, to, d, [](const auto& a, auto& b) { return color::rgb::bgra_from_rgb_impl(a, b); });
        return routine<T, 4, 3>(s, to, d, [](const auto& a, auto& b) { return color::rgb::rgb_from_bgra(a, b, std::nullopt); });
      default: break;
    }
  } else {
    using F = mi::Image<float, 3>;
    using Fn = std::expected<void, mi::ImageError> (*)(const F&, F&);
    // All kernels in this switch share one signature, so a pointer is enough and routine is
    // instantiated once for them. A space without a case leaves it null and reaches
    // internal_failure.
    Fn fn = nullptr;
    switch (other) {
      case CS::Hsv: fn = forward ? &color::hsv::hsv_from_rgb_impl : &color::hsv::rgb_from_hsv_impl; break;
      case CS::Hls: fn = forward ? &color::hls::hls_from_rgb_impl : &color::hls::rgb_from_hls_impl; break;
      case CS::Lab: fn = forward ? &color::cie::lab_from_rgb_impl : &color::cie::rgb_from_lab_impl; break;
      case CS::Luv: fn = forward ? &color::cie::luv_from_rgb_impl : &color::cie::rgb_from_luv_impl; break;
      case CS::Xyz: fn = forward ? &color::cie::xyz_from_rgb_impl : &color::cie::rgb_from_xyz_impl; break;
      case CS::LinearRgb:
        fn = forward ? &color::cie::linear_rgb_from_rgb_impl : &color::cie::rgb_from_linear_rgb_impl;
        break;
      default: break;
    }
    if (fn != nullptr) return routine<float, 3, 3>(s, to, d, [fn](const F& a, F& b) { return fn(a, b); });
  }
  internal_failure(format("no colour routine for {}->{}", cs_name(from), cs_name(to)));
}

// Conversion driven by the colour space tag, not the mode string. Rgb is the hub: one side has to
// be Rgb, so Hsv to Lab takes two calls. The checks run from tag to dtype to channel count, and
// that order decides which error a caller sees when several apply.
PyImageApi cvt_color(const PyImageApi& s, CS to) {
  ensure_host(s);
  const CS from = s.color_space;
  // Comes before the dtype checks, so an image already in the target space is cloned whatever its
  // samples are.
  if (to == from) return clone_handle(s);
  if (from != CS::Rgb && to != CS::Rgb) {
    value_err(format("no direct {}->{} color conversion; convert via Rgb", cs_name(from), cs_name(to)));
  }
  const CS other = from == CS::Rgb ? to : from;
  // Tests the non-Rgb side, so it covers both directions: uint8 Rgb to Lab and uint8 Lab to Rgb
  // are both refused.
  if (float_only(other) && s.dtype != Dtype::F32) {
    value_err(format("{} requires float32; call img.to_float() first", cs_name(other)));
  }
  if (s.dtype == Dtype::U16) u16_imgproc_unsupported("cvt_color");
  // The dtype is known to be I32 here, so require_u8 is called purely to raise its usual error.
  if (s.dtype == Dtype::I32) require_u8(s.dtype, "cvt_color");
  // convert_pair has Rgba and Bgra cases only in its uint8 branch; without this check a float
  // image would hit internal_failure instead of a helpful message.
  if (alpha_space(other) && s.dtype == Dtype::F32) {
    value_err(format("alpha-family conversions ({}->{}) require uint8 storage; call to_uint8() first", cs_name(from),
                     cs_name(to)));
  }
  // Tag and layout can disagree. The tensor from resize_normalize_to_tensor keeps an Rgb tag but
  // stores its width as the channel count, so 224 would be compared with 3 and stopped here.
  if (s.channels != expected_channels(from)) {
    to_pyerr(mi::ImageError::data_length_mismatch(s.channels, expected_channels(from)));
  }
  // Only U8 and F32 are left at this point, so the fall-through to float is exact.
  if (s.dtype == Dtype::U8) return convert_pair<std::uint8_t>(s, from, to);
  return convert_pair<float>(s, from, to);
}

// ---- PIL-style conversions --------------------------------------------------------------------

PyImageApi to_grayscale(const PyImageApi& s) {
  // Works from the channel count and accepts uint8 only. Four channels are refused, which is why
  // convert goes through to_rgb first for "RGBA" to "L".
  ensure_host(s);
  require_u8(s.dtype, "to_grayscale");
  if (s.channels == 1) return clone_handle(s);
  if (s.channels != 3) value_err(format("Cannot convert {}-channel image to grayscale", s.channels));
  return routine<std::uint8_t, 3, 1>(s, CS::Gray, Dtype::U8,
                                     [](const auto& a, auto& b) { return color::gray::gray_from_rgb_impl(a, b); });
}

PyImageApi to_rgb(const PyImageApi& s) {
  ensure_host(s);
  require_u8(s.dtype, "to_rgb");
  // One channel is expanded, three are cloned, and four lose their alpha; any other count is an
  // error.
  switch (s.channels) {
    case 3: return clone_handle(s);
    case 1:
      return routine<std::uint8_t, 1, 3>(s, CS::Rgb, Dtype::U8,
                                         [](const auto& a, auto& b) { return color::gray::rgb_from_gray_impl(a, b); });
    case 4:
      return routine<std::uint8_t, 4, 3>(
          s, CS::Rgb, Dtype::U8, [](const auto& a, auto& b) { return color::rgb::rgb_from_rgba(a, b, std::nullopt); });
    default: value_err(format("Cannot convert {}-channel image to RGB", s.channels));
  }
}

// "RGB" -> "RGBA": alpha 255 appended.
PyImageApi rgba_from_rgb_step(const PyImageApi& s) {
  require_u8(s.dtype, "convert");
  if (s.channels != 3) value_err(format("convert: source has {} channels, target requires {}", s.channels, 3));
  // Called for its check alone, with the result dropped: the size with four channels is validated
  // before routine allocates.
  checked_numel({s.height, s.width, 4}, 1);
  return routine<std::uint8_t, 3, 4>(s, CS::Rgba, Dtype::U8,
                                     [](const auto& a, auto& b) { return color::rgb::rgba_from_rgb_impl(a, b); });
}

// Conversion driven by mode strings, matched exactly and case-sensitively against the pairs below.
// A pair without a direct kernel is either chained here or refused, so "I;16" to "RGB" needs two
// calls, by way of "L".
PyImageApi convert(const PyImageApi& s, const std::string& mode) {
  ensure_host(s);
  // Compared before the table, so a mode that appears in no pair can still be converted to itself.
  if (mode == s.mode) return clone_handle(s);
  const std::string& from = s.mode;
  const auto pair = [&](const char* a, const char* b) { return from == a && mode == b; };
  if (pair("L", "RGB")) return to_rgb(s);
  // The temporary from to_rgb lives until the end of the full expression, long enough for the
  // second step to read it.
  if (pair("L", "RGBA")) return rgba_from_rgb_step(to_rgb(s));
  if (pair("L", "I;16")) return convert_u8_to_u16(s, 1, "I;16");
  if (pair("RGB", "L")) return to_grayscale(s);
  if (pair("RGB", "RGBA")) return rgba_from_rgb_step(s);
  if (pair("RGB", "RGB;16")) return convert_u8_to_u16(s, 3, "RGB;16");
  if (pair("RGBA", "L")) return to_grayscale(to_rgb(s));
  if (pair("RGBA", "RGB")) return to_rgb(s);
  if (pair("RGBA", "RGBA;16")) return convert_u8_to_u16(s, 4, "RGBA;16");
  if (pair("I;16", "L")) return convert_u16_to_u8(s, 1, "L");
  if (pair("RGB;16", "RGB")) return convert_u16_to_u8(s, 3, "RGB");
  if (pair("RGBA;16", "RGBA")) return convert_u16_to_u8(s, 4, "RGBA");
  value_err(format("convert: {:?} -> {:?} is not supported", from, mode));
}

// A method whose body maps the state to a new state, under a shared borrow.
using StateOp = std::function<PyImageApi(const PyImageApi&, const Args&)>;
// Wraps an operation without arguments of its own into a method body. `op` is moved into the
// closure, which the registered method keeps for later calls.
MethodBody state_method(StateOp op) {
  return [op = std::move(op)](py::handle self, const Args& a) -> py::object {
    const PyImageApi& s = self_state(self);
    // Held until make_image has finished, so the source stays borrowed for the whole time its
    // pixels are read.
    SharedBorrow borrow(s);
    return make_image(op(s, a));
  };
}

MethodBody to_space(CS target) {
  return state_method([target](const PyImageApi& s, const Args&) { return cvt_color(s, target); });
}

}  // namespace

void image_convert_members(ImageMembers& m) {
  // The text up to the "--" line is the signature form CPython parses for introspection, so it has
  // to agree with the argument names given beside it.
  m.method({"convert", {"mode"}, 1}, "convert($self, mode)\n--\n\nConvert to another PIL-style mode (a new image).",
           [](py::handle self, const Args& a) -> py::object {
             // Converted before the borrow is taken, so a bad argument raises while the image is
             // not held.
             const auto mode = a.get<std::string>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(convert(s, mode));
           });
  m.method({"to_grayscale", {}, 0},
           "to_grayscale($self)\n--\n\nConvert RGB image to grayscale (1 channel). 8-bit only.",
           state_method([](const PyImageApi& s, const Args&) { return to_grayscale(s); }));
  m.method({"to_rgb", {}, 0}, "to_rgb($self)\n--\n\nConvert grayscale to RGB (3 channels). 8-bit only.",
           state_method([](const PyImageApi& s, const Args&) { return to_rgb(s); }));
  m.method({"to_float", {}, 0}, "to_float($self)\n--\n\nuint8 samples as float32 in [0, 1] (v / 255).",
           state_method([](const PyImageApi& s, const Args&) { return to_float(s); }));
  m.method({"to_uint8", {}, 0},
           "to_uint8($self)\n--\n\nfloat32 samples as uint8: round(x * 255), saturated, NaN -> 0.",
           state_method([](const PyImageApi& s, const Args&) { return to_uint8(s); }));
  // Has its own body because to_space fixes its target at registration, while here the target
  // arrives with each call.
  m.method({"cvt_color", {"to"}, 1},
           "cvt_color($self, to)\n--\n\nConvert to another color space, returning a new tagged Image. Strict\n"
           "dtype: f32-only spaces require a float image (call `to_float()` first).",
           [](py::handle self, const Args& a) -> py::object {
             const CS to = a.get<CS>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(cvt_color(s, to));
           });
  // Not the same as to_grayscale: this one follows the tag and accepts float Rgb images, while
  // to_grayscale counts channels and takes uint8 only.
  m.method({"to_gray", {}, 0},
           "to_gray($self)\n--\n\nConvert to grayscale. 8-bit: u8 output. Alias for\n`cvt_color(ColorSpace.Gray)`.",
           to_space(CS::Gray));
  // The hex escapes spell a UTF-8 dash. Keep a non-hex character after them, since a hex escape
  // swallows any hex digits that follow.
  m.method({"to_hsv", {}, 0},
           "to_hsv($self)\n--\n\nConvert to HSV (requires float input \xE2\x80\x94 call `to_float()` first).",
           to_space(CS::Hsv));
  m.method({"to_lab", {}, 0},
           "to_lab($self)\n--\n\nConvert to CIE L*a*b* (requires float input \xE2\x80\x94 call `to_float()` first).",
           to_space(CS::Lab));
  // On an image already tagged Bgr this returns a clone and does not swap the channels back.
  m.method({"to_bgr", {}, 0},
           "to_bgr($self)\n--\n\nConvert to BGR (channel-swap of RGB). Works on u8 or f32 storage.", to_space(CS::Bgr));
}

}  // namespace zorvane
