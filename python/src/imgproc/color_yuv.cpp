// Python faces of the luma/chroma conversions, the YUV byte-buffer decoders
// and encoders, Bayer demosaicing, sepia and colormaps (zorvane.imgproc).
#include <string>

#include "frame/binding.hpp"
#include "imgproc/color_shapes.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/imgproc/color/bayer.hpp"
#include "mivra/imgproc/color/colormap.hpp"
#include "mivra/imgproc/color/sepia.hpp"
#include "mivra/imgproc/color/ycbcr.hpp"
#include "mivra/imgproc/color/yuv_decode.hpp"
#include "mivra/imgproc/color/yuv_encode.hpp"

namespace zorvane {
namespace {

namespace yuv = mivra::imgproc::color::yuv;
using mivra::image::ImageError;
using Result = std::expected<void, ImageError>;
using U8 = std::uint8_t;

// Shape A: an 8-bit image of Cs channels in, an 8-bit image of Cd channels out.
template <std::size_t Cs, std::size_t Cd, typename Op>
py::object u8_image_function(const Args& a, Op op) {
  // The body reads only argument 0. Functions with a further parameter, such as a Bayer pattern or
  // a colormap, parse it first and pass it in inside `op`, so a bad name is reported before the
  // image is examined.
  ImageArg image(a, 0);
  const auto src = image.require(NPY_UBYTE, true).view<U8, Cs>();
  return image.result(color_shapes::run_conversion<U8, Cd>(src, op));
}

// The float32 (H, W, 3) body shared by the YCbCr/YUV, sepia paths.
template <typename Op>
py::object f32_image_body(ImageArg& image, Op op) {
  // Callers settle the dtype before coming here, either through require_f32_host or by comparing
  // the dtype name, so that a wrong dtype gets an error naming the Python function.
  const auto src = image.require(NPY_FLOAT, true).view<float, 3>();
  return image.result(color_shapes::run_conversion<float, 3>(src, op));
}

// Shape B: float32-only 3-to-3 conversions.
template <typename Op>
py::object f32_image_function(const Args& a, const char* name, Op op) {
  ImageArg image(a, 0);
  // Must precede the borrow in f32_image_body, whose own dtype check is not given the function
  // name.
  require_f32_host(image, name);
  return f32_image_body(image, op);
}

// ---- YCbCr and YUV ------------------------------------------------------------

template <bool kForward>
py::object ycbcr_function(const Args& a, const char* name) {
  ImageArg image(a, 0);
  // The dtype is read as text before any typed borrow, because it decides which of the two element
  // types the view will have.
  const std::string dtype = image.require_array().dtype_name();
  // A generic lambda lets one operation serve both the float32 and the uint8 path; overload
  // resolution on src and dst picks the kernel. The direction is fixed at compile time by
  // kForward.
  auto op = [](const auto& src, auto& dst) {
    if constexpr (kForward) {
      return yuv::ycc_from_rgb_impl(src, dst, yuv::YccKind::YCbCr);
    } else {
      return yuv::rgb_from_ycc_impl(src, dst, yuv::YccKind::YCbCr);
    }
  };
  if (dtype == "float32") return f32_image_body(image, op);
  if (dtype == "uint8") {
    const auto src = image.require(NPY_UBYTE, true).view<U8, 3>();
    return image.result(color_shapes::run_conversion<U8, 3>(src, op));
  }
  // value_err raises, so no return statement is needed after it. The message covers every dtype
  // other than the two handled above.
  value_err(mivra::core::format("{}: host path supports uint8 or float32, got dtype={}", name, dtype));
}

// Follows the YCbCr pair in using kForward for the direction, but passes YccKind::Yuv and accepts
// float32 only, so a uint8 image is refused here though ycbcr_function would take it.
template <bool kForward>
py::object yuv_function(const Args& a, const char* name) {
  return f32_image_function(a, name, [](const auto& src, auto& dst) {
    if constexpr (kForward) {
      return yuv::ycc_from_rgb_impl(src, dst, yuv::YccKind::Yuv);
    } else {
      return yuv::rgb_from_ycc_impl(src, dst, yuv::YccKind::Yuv);
    }
  });
}

// ---- YUV byte buffers ------------------------------------------------------------

using Decoder = Result (*)(std::span<const U8>, mivra::image::Image<U8, 3>&);

// Describes one byte-buffer format, so that a single decode routine can serve them all. The
// decoder does the unpacking, while `planar` decides the checks made before it.
struct BufferLayout {
  const char* name;
  const char* doc;
  Decoder decode;
  // Also selects the expected buffer length, so a wrong flag would make correctly sized buffers
  // fail the length check.
  bool planar;  // 4:2:0 (width and height even) or 4:2:2 (width even)
};

// Turns a flat byte buffer into an RGB array. The buffer carries no shape, so width and height
// come from the caller and must pass the parity, size and length checks, in that order, before any
// output exists.
py::object decode_buffer(const Args& a, const BufferLayout& layout) {
  py::array data = a.array(0, NPY_UBYTE, 1);
  const auto width = a.get<std::uint64_t>(1);
  const auto height = a.get<std::uint64_t>(2);
  // Chroma is shared by pairs of columns, and in 4:2:0 by pairs of rows too. A size of 640x481 is
  // therefore refused for a planar layout but passes this test for a packed one.
  if (width % 2 != 0 || (layout.planar && height % 2 != 0)) {
    value_err(mivra::core::format("{}: {} must be even, got {}x{}", layout.name,
                                  layout.planar ? "width and height" : "width", width, height));
  }
  const auto bytes = c_slice<U8>(data, "YUV buffer");  // borrowed shared, also while read without the lock
  // Sizes are checked against the buffer before the output is allocated, so a
  // short buffer with a huge claimed size never allocates: oversized
  // dimensions first, then the buffer length.
  checked_numel({height, width, 3}, 1);
  // Both helpers return a value that is dereferenced without a test, so the parity and size checks
  // have to stay ahead of this line.
  const std::size_t want = layout.planar ? *yuv::planar420_len(width, height) : *yuv::packed422_len(width, height);
  // The length must match exactly: a buffer with spare bytes, such as row padding, is refused just
  // like a short one.
  if (bytes.size() != want) to_pyerr(ImageError::invalid_image_size(bytes.size(), width, height, want));
  // The output is three-channel uint8 in both layouts; only the decoder stored in the layout
  // differs.
  return run_into_new_output<U8, 3>(width, height, [&](auto& dst) { return layout.decode(bytes, dst); });
}

// The registered callables keep references to these rows, so the table needs static storage, which
// it has at namespace scope.
constexpr BufferLayout kBufferLayouts[] = {
    {"rgb_from_nv12", "rgb_from_nv12(data, width, height)\n--\n\nDecode planar 4:2:0 NV12 to RGB.", yuv::rgb_from_nv12,
     true},
    {"rgb_from_nv21", "rgb_from_nv21(data, width, height)\n--\n\nDecode planar 4:2:0 NV21 to RGB.", yuv::rgb_from_nv21,
     true},
    {"rgb_from_i420", "rgb_from_i420(data, width, height)\n--\n\nDecode planar 4:2:0 I420 to RGB.", yuv::rgb_from_i420,
     true},
    {"rgb_from_yv12", "rgb_from_yv12(data, width, height)\n--\n\nDecode planar 4:2:0 YV12 to RGB.", yuv::rgb_from_yv12,
     true},
    {"rgb_from_yuyv", "rgb_from_yuyv(data, width, height)\n--\n\nDecode packed 4:2:2 YUYV to RGB.", yuv::rgb_from_yuyv,
     false},
    {"rgb_from_uyvy", "rgb_from_uyvy(data, width, height)\n--\n\nDecode packed 4:2:2 UYVY to RGB.", yuv::rgb_from_uyvy,
     false},
    {"rgb_from_yvyu", "rgb_from_yvyu(data, width, height)\n--\n\nDecode packed 4:2:2 YVYU to RGB.", yuv::rgb_from_yvyu,
     false},
};

using Encoder = Result (*)(const mivra::image::Image<U8, 3>&, std::span<U8>);

// Packs an RGB array into a new one-dimensional byte array. `planar` sets the output length and
// must agree with `encode`, which receives the buffer as a span of that size. The input must be a
// NumPy array, as ImageArg::array takes no Image.
py::object encode_buffer(const Args& a, Encoder encode, bool planar) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const auto src = image.view<U8, 3>();
  const std::size_t w = src.width(), h = src.height();
  // A 4x2 image needs 4 * 2 * 3 / 2 = 12 bytes in the planar form (8 luma and 4 chroma) and 4 * 2
  // * 2 = 16 in the packed one. Multiplying before the shift keeps the halving from losing a
  // fraction too early.
  const std::size_t len = planar ? (w * h * 3) >> 1 : w * h * 2;
  const std::size_t shape[1] = {len};
  py::object out = detail::new_array(NPY_UBYTE, shape, false);
  // The data pointer is fetched while the lock is still held, so the released section works on raw
  // memory and touches no Python object.
  const std::span<U8> bytes(static_cast<U8*>(array_data(out)), len);
  // `out` and `image` both stay owned by this frame while the encoder runs, which keeps the two
  // buffers alive without the lock.
  run_released([&] { return encode(src, bytes); });
  return out;
}

constexpr const char* kNv12FromRgbDoc =
    "nv12_from_rgb(image)\n--\n\n"
    "Encode an `(H, W, 3)` uint8 RGB image to a planar 4:2:0 **NV12** byte buffer (1-D `uint8`, length `W*H*3/2`: "
    "Y plane + interleaved `UV`), BT.601 limited range. Inverse of `rgb_from_nv12`. `width` and `height` must be "
    "even.";
constexpr const char* kYuyvFromRgbDoc =
    "yuyv_from_rgb(image)\n--\n\n"
    "Encode an `(H, W, 3)` uint8 RGB image to a packed 4:2:2 **YUYV** byte buffer (1-D `uint8`, length `W*H*2`), "
    "BT.601 limited range. Inverse of `rgb_from_yuyv`. `width` must be even.";

// ---- Bayer, sepia, colormaps ---------------------------------------------------

constexpr const char* kBayerDoc =
    "rgb_from_bayer(image, pattern)\n--\n\n"
    "Demosaic a single-channel u8 Bayer mosaic to RGB (bilinear).\n\n"
    "`pattern` names the true sensor layout: \"rggb\", \"bggr\", \"grbg\" or \"gbrg\" (R at (0,0) for \"rggb\"). "
    "OpenCV names its Bayer codes from a shifted position, so \"rggb\" here corresponds to OpenCV's "
    "`COLOR_BayerBG2RGB`.";

py::object rgb_from_bayer(const Args& a) {
  namespace bayer = mivra::imgproc::color::bayer;
  // Lowercasing makes the pattern name case-insensitive: "RGGB" and "rggb" select the same layout.
  // The error below therefore quotes the lowered text, not the caller's spelling.
  const auto lowered = lower_text(a.get<std::string>(1));
  const auto pattern = bayer::pattern_from_name(lowered);
  if (!pattern) value_err(mivra::core::format("unknown Bayer pattern '{}'; valid: rggb, bggr, grbg, gbrg", lowered));
  // The kernel takes the pattern between source and destination, so the lambda adapts it to the
  // (src, dst) form. `pattern` is dereferenced only here, after the empty case has raised.
  return u8_image_function<1, 3>(
      a, [p = *pattern](const auto& src, auto& dst) { return bayer::rgb_from_bayer(src, p, dst); });
}

py::object apply_colormap(const Args& a) {
  namespace cm = mivra::imgproc::color::colormap;
  const auto name = a.get<std::string>(1);
  // The name is passed on as typed, without the lowercasing used for Bayer patterns, and the error
  // quotes it unchanged.
  const auto map = cm::parse_colormap(name);
  if (!map) {
    value_err(mivra::core::format(
        "unknown colormap '{}'; valid names: autumn, bone, jet, winter, rainbow, ocean, summer, spring, cool, hsv, "
        "pink, hot, parula, magma, inferno, plasma, viridis, cividis, twilight, turbo, deepgreen",
        name));
  }
  // One channel goes in and three come out, each input byte being mapped to a colour. The parsed
  // map is copied into the lambda, which also puts it in the kernel's last argument position.
  return u8_image_function<1, 3>(a, [m = *map](const auto& src, auto& dst) { return cm::apply_colormap(src, dst, m); });
}

}  // namespace

// The two directions of a conversion share a template and differ by its flag: true converts from
// RGB, false back to it. The name given to the lambda is repeated from the signature because it
// appears in dtype errors.
void register_color_yuv(Entries& imgproc) {
  imgproc.def({"ycbcr_from_rgb", {"image"}, 1},
              "ycbcr_from_rgb(image)\n--\n\n"
              "RGB → YCbCr (full range). Host accepts uint8 (Q14 fixed-point) or float32.",
              [](const Args& a) { return ycbcr_function<true>(a, "ycbcr_from_rgb"); });
  imgproc.def({"rgb_from_ycbcr", {"image"}, 1},
              "rgb_from_ycbcr(image)\n--\n\nYCbCr → RGB. Host accepts uint8 or float32.",
              [](const Args& a) { return ycbcr_function<false>(a, "rgb_from_ycbcr"); });
  imgproc.def({"yuv_from_rgb", {"image"}, 1}, "yuv_from_rgb(image)\n--\n\nRGB f32 → YUV f32 (planar, full range).",
              [](const Args& a) { return yuv_function<true>(a, "yuv_from_rgb"); });
  imgproc.def({"rgb_from_yuv", {"image"}, 1}, "rgb_from_yuv(image)\n--\n\nYUV f32 → RGB f32.",
              [](const Args& a) { return yuv_function<false>(a, "rgb_from_yuv"); });
  for (const BufferLayout& layout : kBufferLayouts) {
    imgproc.def({layout.name, {"data", "width", "height"}, 3}, layout.doc,
                [&layout](const Args& a) { return decode_buffer(a, layout); });
  }
  // The last argument gives the length rule and has to fit the encoder: false for packed YUYV
  // here, true for planar NV12 below.
  imgproc.def({"yuyv_from_rgb", {"image"}, 1}, kYuyvFromRgbDoc,
              [](const Args& a) { return encode_buffer(a, yuv::yuyv_from_rgb, false); });
  imgproc.def({"nv12_from_rgb", {"image"}, 1}, kNv12FromRgbDoc,
              [](const Args& a) { return encode_buffer(a, yuv::nv12_from_rgb, true); });
  imgproc.def({"rgb_from_bayer", {"image", "pattern"}, 2}, kBayerDoc, &rgb_from_bayer);
  imgproc.def({"sepia_from_rgb", {"image"}, 1}, "sepia_from_rgb(image)\n--\n\nRGB f32 → sepia-toned RGB f32.",
              [](const Args& a) {
                // The lambda wraps a kernel that is named for float32 and needs no kind or
                // direction, so it fits the float-only shape directly.
                return f32_image_function(a, "sepia_from_rgb", [](const auto& src, auto& dst) {
                  return mivra::imgproc::color::sepia::sepia_from_rgb_f32(src, dst);
                });
              });
  imgproc.def({"apply_colormap", {"image", "colormap"}, 2}, "apply_colormap(image, colormap)\n--\n\n",
              &apply_colormap);
}

}  // namespace zorvane
