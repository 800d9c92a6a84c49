// Image file and byte codecs: open, load, decode (sniffing the format by its
// magic bytes), save and encode, over the codecs of zorvane.io.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>

#include "image/image_ops_common.hpp"
#include "io/io.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/rgb.hpp"
#include "mivra/io/jpeg.hpp"
#include "mivra/io/jpegturbo.hpp"
#include "mivra/io/png.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace zorvane {

using mivra::core::format;
using namespace image_ops;
namespace mio = mivra::io;

namespace {

// A zero-filled (H, W, C) owned image of T decoded by `decode(bytes, view)`;
// a codec error raises Exception with its message.
template <typename T, std::size_t C, typename Decode>
PyImageApi decode_owned(const mi::ImageLayout& layout, std::string mode, Decode decode) {
  const std::size_t w = layout.image_size.width, h = layout.image_size.height;
  // The dtype follows from the sample size alone, so T has to be an 8-bit or a 16-bit integer
  // type.
  constexpr Dtype dtype = sizeof(T) == 1 ? Dtype::U8 : Dtype::U16;
  AlignedBytes bytes = AlignedBytes::zeroed(byte_len(h, w, C, dtype));
  // The view points into the buffer, so decoding through it must be finished before the buffer is
  // moved into the state below.
  auto dst = view_over<T, C>(bytes, h, w);
  if (const auto result = decode(dst); !result) to_pyerr(result.error());
  return owned_state(std::move(bytes), std::move(mode), h, w, C, dtype, default_color_space(C));
}

// Reads the layout first because its width and height fix the size of the buffer. The caller's
// mode has passed mode_spec, so whatever is neither RGBA nor L is RGB.
PyImageApi decode_webp_state(std::span<const std::uint8_t> data, const std::string& mode) {
  const auto layout = mio::decode_image_webp_layout(data);
  if (!layout) value_err(format("decode: invalid WebP: {}", layout.error().message()));
  if (mode == "RGBA") {
    return decode_owned<std::uint8_t, 4>(*layout, mode, [&](auto& dst) { return mio::decode_image_webp_rgba8(data, dst); });
  }
  if (mode == "L") {
    return decode_owned<std::uint8_t, 1>(*layout, mode, [&](auto& dst) { return mio::decode_image_webp_gray8(data, dst); });
  }
  return decode_owned<std::uint8_t, 3>(*layout, mode, [&](auto& dst) { return mio::decode_image_webp_rgb8(data, dst); });
}

PyImageApi decode_tiff_state(std::span<const std::uint8_t> data, const std::string& mode) {
  const auto layout = mio::decode_image_tiff_layout(data);
  if (!layout) value_err(format("decode: invalid TIFF: {}", layout.error().message()));
  // Float samples are refused before the mode is looked at, since the branches below decode to
  // 8-bit or 16-bit samples only.
  if (layout->pixel_format == mi::PixelFormat::F32) value_err("decode: float32 TIFF must use zorvane.io.read_image_tiff_f32");
  const bool wide = layout->pixel_format == mi::PixelFormat::U16;
  if (mode == "RGBA") {
    // There is no four-channel TIFF branch below, so RGBA is refused at both depths.
    value_err(format("decode: TIFF {} with mode={:?} not supported (channels={})", wide ? "u16" : "u8", mode, 4));
  }
  if (wide) {
    if (mode == "L") {
      // The requested mode names an 8-bit layout, so a 16-bit result gets its own label: L becomes
      // I;16 and RGB becomes RGB;16. The samples keep their depth and are not scaled down.
      return decode_owned<std::uint16_t, 1>(*layout, "I;16", [&](auto& dst) { return mio::decode_image_tiff_mono16(data, dst); });
    }
    return decode_owned<std::uint16_t, 3>(*layout, "RGB;16", [&](auto& dst) { return mio::decode_image_tiff_rgb16(data, dst); });
  }
  if (mode == "L") {
    return decode_owned<std::uint8_t, 1>(*layout, mode, [&](auto& dst) { return mio::decode_image_tiff_mono8(data, dst); });
  }
  return decode_owned<std::uint8_t, 3>(*layout, mode, [&](auto& dst) { return mio::decode_image_tiff_rgb8(data, dst); });
}

// The last branch takes the image to have four channels. encode_to_bytes makes that true by
// refusing other counts, and samples other than uint8, before it calls this.
std::vector<std::uint8_t> encode_webp(const PyImageApi& s) {
  std::vector<std::uint8_t> out;
  mio::IoResult<> result;
  if (s.channels == 1) result = mio::encode_image_webp_gray8(view_of<std::uint8_t, 1>(s), out);
  else if (s.channels == 3) result = mio::encode_image_webp_rgb8(view_of<std::uint8_t, 3>(s), out);
  else result = mio::encode_image_webp_rgba8(view_of<std::uint8_t, 4>(s), out);
  if (!result) to_pyerr(result.error());
  return out;
}

std::vector<std::uint8_t> encode_tiff(const PyImageApi& s) {
  mio::IoResult<std::vector<std::uint8_t>> result;
  const bool gray = s.channels == 1;
  // view_of needs the sample type and channel count at compile time, so the runtime values are
  // turned into one template call each. With int32 refused by encode_to_bytes, the default branch
  // reads the samples as float.
  switch (s.dtype) {
    case Dtype::U8:
      result = gray ? mio::encode_image_tiff_mono8(view_of<std::uint8_t, 1>(s))
                    : mio::encode_image_tiff_rgb8(view_of<std::uint8_t, 3>(s));
      break;
    case Dtype::U16:
      result = gray ? mio::encode_image_tiff_mono16(view_of<std::uint16_t, 1>(s))
                    : mio::encode_image_tiff_rgb16(view_of<std::uint16_t, 3>(s));
      break;
    default:
      result = gray ? mio::encode_image_tiff_mono32f(view_of<float, 1>(s)) : mio::encode_image_tiff_rgb32f(view_of<float, 3>(s));
      break;
  }
  if (!result) to_pyerr(result.error());
  return std::move(*result);
}

}  // namespace

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What a mode means to the decoders: the channel count of the result, and the name the PNG
// functions know it by.
struct ModeSpec {
  std::size_t channels;
  const char* decoder;  // the byte decoders' mode name
};

// The match is exact, so "rgb" is refused while "RGB" passes. value_err throws, which is why no
// return follows it.
ModeSpec mode_spec(const std::string& mode) {
  if (mode == "RGB") return {3, "rgb"};
  if (mode == "RGBA") return {4, "rgba"};
  if (mode == "L") return {1, "mono"};
  value_err(format("decode: unsupported mode {:?}; expected \"RGB\", \"RGBA\", or \"L\"", mode));
}

// Stores the pointer and not a copy of the text, so fmt must outlive the state. The callers pass
// string literals.
PyImageApi with_format(PyImageApi state, const char* fmt) {
  state.format = fmt;
  return state;
}

// The pure engine's (H, W, 1 or 3) result in the requested layout: gray
// replicated, alpha 255 added, colour reduced to gray by the Q14 luma.
PyImageApi jpeg_fallback_in_layout(py::object arr, const std::string& mode, std::size_t channels) {
  PyImageApi got = wrap_array(std::move(arr), std::nullopt);
  // When the channel count already fits, only the label is set and the pixels are left as they
  // are.
  if (got.channels == channels) {
    got.mode = mode;
    return got;
  }
  namespace color = mivra::imgproc::color;
  // The tags carry the channel counts as types, because view_of and owned_result need them as
  // template arguments. The lambda captures got by reference and reads its source from there on
  // each call.
  const auto run = [&](auto kernel, auto tag_src, auto tag_dst) {
    constexpr std::size_t Cs = decltype(tag_src)::value, Cd = decltype(tag_dst)::value;
    const auto src = view_of<std::uint8_t, Cs>(got);
    PyImageApi out = owned_result<Cd, std::uint8_t>(got, mode, default_color_space(Cd), Dtype::U8,
                                                    [&](mi::Image<std::uint8_t, Cd>& dst) { return kernel(src, dst); });
    return out;
  };
  using One = std::integral_constant<std::size_t, 1>;
  using Three = std::integral_constant<std::size_t, 3>;
  using Four = std::integral_constant<std::size_t, 4>;
  if (got.channels == 3 && channels == 1) {
    return run([](const auto& a, auto& b) { return color::gray::gray_from_rgb_impl(a, b); }, Three{}, One{});
  }
  // Here the source is either gray with RGB or RGBA wanted, or RGB with RGBA wanted. Both meet at
  // RGB: a gray JPEG opened as RGBA goes from 1 to 3 to 4 channels, and one that is already RGB
  // skips the first step.
  PyImageApi rgb = got.channels == 1
                       ? run([](const auto& a, auto& b) { return color::gray::rgb_from_gray_impl(a, b); }, One{}, Three{})
                       : std::move(got);
  if (channels == 3) {
    rgb.mode = mode;
    return rgb;
  }
  // run reads its source from got, so the RGB image has to be moved back there before the last
  // conversion.
  got = std::move(rgb);
  return run([](const auto& a, auto& b) { return color::rgb::rgba_from_rgb_impl(a, b); }, Three{}, Four{});
}

// TurboJPEG straight into the new image's own buffer (no intermediate array
// to copy); nothing for a mode it does not know or on any failure.
std::optional<PyImageApi> decode_turbo_owned(std::span<const std::uint8_t> data, const std::string& mode,
                                             const ModeSpec& spec) {
  // Only the RGB and gray pixel formats are chosen below, so RGBA is left to the fallback decoder.
  if (spec.channels == 4) return std::nullopt;
  auto decoder = mio::JpegTurboDecoder::create();
  if (!decoder) return std::nullopt;
  const auto size = decoder->read_header(data);
  if (!size) return std::nullopt;
  const std::size_t n = byte_len(size->height, size->width, spec.channels, Dtype::U8);
  // The buffer may start uninitialized because it is handed on only after decode_into has
  // succeeded. On failure it is freed here and its contents are never seen.
  AlignedBytes bytes = AlignedBytes::uninitialized(n);
  // The advice comes before the decoder's first write, as memory pages are normally backed when
  // first touched.
  io::advise_huge_pages(bytes.data(), n);
  const int pixel_format = spec.channels == 3 ? mio::kTurboPixelRgb : mio::kTurboPixelGray;
  if (!decoder->decode_into(data, {bytes.data(), n}, size->width, size->height, pixel_format)) return std::nullopt;
  return owned_state(std::move(bytes), mode, size->height, size->width, spec.channels, Dtype::U8,
                     default_color_space(spec.channels));
}

// Two decoders in turn. An empty result or a Python error from the turbo path leads to the
// fallback, so a caller sees a decoding error only if the fallback raises one too.
PyImageApi decode_jpeg(std::span<const std::uint8_t> data, const std::string& mode, const ModeSpec& spec) {
  try {
    if (auto state = decode_turbo_owned(data, mode, spec)) return std::move(*state);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_Exception});  // the fallback decoder tries; not a failed allocation
  }
  return jpeg_fallback_in_layout(io::decode_image_jpeg(data), mode, spec.channels);
}

// The bit depth in the file picks the decoder, while the mode picks the channels. The layout is
// read first to learn both the depth and the size.
PyImageApi decode_png(std::span<const std::uint8_t> data, const std::string& mode, const ModeSpec& spec) {
  const auto layout = mio::decode_image_png_layout(data);
  if (!layout) value_err(format("decode: invalid PNG: {}", layout.error().message()));
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  if (layout->pixel_format == mi::PixelFormat::U16) {
    // A 16-bit file stays 16-bit, so the label is worked out from the channel count and depth in
    // place of the 8-bit mode the caller named.
    return wrap_array(io::decode_image_png_u16_inner(data, w, h, spec.decoder), mode_from_channels(spec.channels, true));
  }
  return wrap_array(io::decode_image_png_u8_inner(data, w, h, spec.decoder), mode);
}

// Tests for magic bytes at an offset. Data too short to hold them is a mismatch, not an error: the
// WEBP tag at offset 8 needs at least 12 bytes.
bool starts_with(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
  if (data.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Validates the mode before sniffing, so a bad mode is reported even when the data is no known
// image. The contents alone decide the format; no file name takes part.
PyImageApi decode_image_state(std::span<const std::uint8_t> data, const std::string& mode) {
  const ModeSpec spec = mode_spec(mode);
  if (starts_with(data, {0xFF, 0xD8})) return with_format(decode_jpeg(data, mode, spec), "JPEG");
  if (data.size() >= 4) {
    if (starts_with(data, {0x89, 'P', 'N', 'G'})) return with_format(decode_png(data, mode, spec), "PNG");
    // RIFF is a container shared with other formats such as WAV, so the type tag at offset 8 must
    // match as well. Bytes 4 to 7 hold the chunk size and are skipped.
    if (starts_with(data, {'R', 'I', 'F', 'F'}) && starts_with(data, {'W', 'E', 'B', 'P'}, 8)) {
      return with_format(decode_webp_state(data, mode), "WEBP");
    }
    // The two byte orders of TIFF: II is little-endian and stores 42 as 2A 00, MM is big-endian
    // and stores it as 00 2A.
    if (starts_with(data, {'I', 'I', 0x2A, 0x00}) || starts_with(data, {'M', 'M', 0x00, 0x2A})) {
      return with_format(decode_tiff_state(data, mode), "TIFF");
    }
  }
  value_err("Unsupported image format: not JPEG, PNG, WebP, or TIFF");
}

namespace {

// The FORMAT_NAMES entry of a format text, for the state's static field.
const char* static_format(const std::string& fmt) {
  // Returns the literal and not a pointer into fmt, which may be gone before the state is. The
  // comparison is exact, so a name in lower case or outside the list gives nullptr.
  for (const char* name : {"PNG", "JPEG", "TIFF", "WEBP"}) {
    if (fmt == name) return name;
  }
  return nullptr;
}

// Reads through zorvane.io, so samples and channels come as the reader delivers them; there is no
// mode to convert to.
PyImageApi load(const std::string& path) {
  const auto fmt = io::format_from_path(path);
  py::object arr = io::read_image(py::str(path));
  const int type = PyArray_TYPE(as_pyarray(arr.ptr()));
  // The dtype is checked before the array is wrapped, so float data, for instance, ends here with
  // an error.
  if (type != NPY_UBYTE && type != NPY_USHORT) value_err("load: file decoded to unsupported dtype (expected uint8 or uint16)");
  // The decoded array is new and held by nobody else: the image takes over its
  // aligned buffer instead of copying it.
  PyImageApi state = wrap_array(std::move(arr), std::nullopt);
  state.format = fmt ? static_format(*fmt) : nullptr;
  return state;
}

std::vector<std::uint8_t> encode_png(const PyImageApi& s, std::optional<std::uint8_t> level) {
  std::vector<std::uint8_t> out;
  mio::IoResult<> result;
  // Six pairs of sample type and channel count have an encoder. Anything else, such as two
  // channels or float samples, falls through to the error, and view_of is never given a type that
  // differs from the stored one.
  if (s.dtype == Dtype::U8 && s.channels == 1) result = mio::encode_image_png_gray8(view_of<std::uint8_t, 1>(s), out, level);
  else if (s.dtype == Dtype::U8 && s.channels == 3) result = mio::encode_image_png_rgb8(view_of<std::uint8_t, 3>(s), out, level);
  else if (s.dtype == Dtype::U8 && s.channels == 4) result = mio::encode_image_png_rgba8(view_of<std::uint8_t, 4>(s), out, level);
  else if (s.dtype == Dtype::U16 && s.channels == 1) result = mio::encode_image_png_gray16(view_of<std::uint16_t, 1>(s), out, level);
  else if (s.dtype == Dtype::U16 && s.channels == 3) result = mio::encode_image_png_rgb16(view_of<std::uint16_t, 3>(s), out, level);
  else if (s.dtype == Dtype::U16 && s.channels == 4) result = mio::encode_image_png_rgba16(view_of<std::uint16_t, 4>(s), out, level);
  else value_err(format("PNG requires 1/3/4-channel image, got {} channels (dtype={})", s.channels, numpy_name(s.dtype)));
  if (!result) to_pyerr(result.error());
  return out;
}

// Takes both the Python object and its state: the state for the checks, the object for the NumPy
// view that the two encoders read.
std::vector<std::uint8_t> encode_jpeg(py::handle self, const PyImageApi& s, std::uint8_t quality,
                                      const std::optional<std::string>& subsampling) {
  if (s.dtype != Dtype::U8) {
    value_err(format("JPEG cannot encode {} images. Use \"png\" or \"tiff\" instead.", numpy_name(s.dtype)));
  }
  if (s.channels != 3) value_err(format("JPEG requires 3-channel RGB image, got {} channels", s.channels));
  py::object view = numpy_view_of(self);
  try {
    py::object encoded = io::encode_image_jpegturbo(view, quality, subsampling);
    const auto bytes = from_py<BytesArg>(encoded).bytes;
    // Copies the data out, because the span points into the Python object, which is released when
    // this block ends.
    return {bytes.begin(), bytes.end()};
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_Exception});  // the fallback encoder tries; not a failed allocation
  }
  return io::encode_image_jpeg(view, quality);
}

// Picks the encoder and refuses layouts it cannot take. fmt must already be lower case, since the
// names are compared exactly. The checks here are the preconditions of encode_webp and
// encode_tiff, so loosening one means adding a branch there.
std::vector<std::uint8_t> encode_to_bytes(py::handle self, const PyImageApi& s, const std::string& fmt,
                                          std::uint8_t quality, std::optional<std::uint8_t> level,
                                          const std::optional<std::string>& subsampling) {
  // Runs before any branch, as the encoders below read the pixels through views of host memory.
  ensure_host(s);
  if (fmt == "png") return encode_png(s, level);
  if (fmt == "jpeg" || fmt == "jpg") return encode_jpeg(self, s, quality, subsampling);
  if (fmt == "webp") {
    // uint16 gets its own message with a hint to convert; the general check after it would refuse
    // it as well.
    if (s.dtype == Dtype::U16) value_err("WebP encode requires uint8; convert via img.convert('RGB') first");
    if (s.dtype != Dtype::U8 || (s.channels != 1 && s.channels != 3 && s.channels != 4)) {
      value_err(format("WebP requires 1/3/4-channel u8 image, got {} channels (dtype={})", s.channels,
                       numpy_name(s.dtype)));
    }
    return encode_webp(s);
  }
  if (fmt == "tiff" || fmt == "tif") {
    if (s.dtype == Dtype::I32 || (s.channels != 1 && s.channels != 3)) {
      value_err(format("TIFF requires 1 or 3-channel image, got {} channels (dtype={})", s.channels,
                       numpy_name(s.dtype)));
    }
    return encode_tiff(s);
  }
  value_err(format("Unsupported format {:?}. Supported: \"jpeg\"/\"jpg\", \"png\", \"webp\", \"tiff\"/\"tif\"", fmt));
}

// The bytes of `fp` when it converts to a list of bytes (bytes, bytearray,
// a sequence of 0..255; never a str).
std::optional<std::vector<std::uint8_t>> byte_list_of(py::handle fp) {
  // A str is turned away first, so text is never tried as a sequence of bytes.
  if (PyUnicode_Check(fp.ptr())) return std::nullopt;
  if (PyBytes_Check(fp.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(fp.ptr()));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(fp.ptr()));
  }
  if (PyByteArray_Check(fp.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(fp.ptr()));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(fp.ptr()));
  }
  // Other objects are tried as a sequence of integers. A file-like object normally fails here, and
  // the empty result is what sends open_image on to its read method.
  try {
    return from_py<std::vector<std::uint8_t>>(fp);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
    return std::nullopt;
  }
}

// Only format is required here and only fp in save. Both lists end in quality, compress_level and
// subsampling in that order, which settings relies on.
const Signature kEncodeSig{"encode", {"format", "quality", "compress_level", "subsampling"}, 1};
const Signature kSaveSig{"save", {"fp", "format", "quality", "compress_level", "subsampling"}, 1};

struct EncoderSettings {
  std::uint8_t quality;
  std::optional<std::uint8_t> level;
  std::optional<std::string> subsampling;
};

// first is the index of quality in the caller's signature: 1 for encode and 2 for save, where fp
// comes before format. Level and subsampling follow at the next two indices, so save reads them at
// 3 and 4.
EncoderSettings settings(const Args& a, std::size_t first) {
  return {a.get_or<std::uint8_t>(first, 95), a.get_or<std::optional<std::uint8_t>>(first + 1, std::nullopt),
          a.get_or<std::optional<std::string>>(first + 2, std::nullopt)};
}

py::object save(py::handle self, const Args& a) {
  const auto fmt = a.get_or<std::optional<std::string>>(1, std::nullopt);
  const EncoderSettings e = settings(a, 2);
  const PyImageApi& s = self_state(self);
  // The shared borrow lasts until save returns, so it covers the encoding and also the call into
  // the target's write method.
  SharedBorrow borrow(s);
  py::handle fp = a[0];
  if (PyUnicode_Check(fp.ptr())) {
    const std::string path = from_py<std::string>(fp);
    std::string chosen;
    // An explicit format wins over the extension: saving to a.png with format="JPEG" writes JPEG
    // bytes. Both sources are lowered because encode_to_bytes compares lower-case names.
    if (fmt) {
      chosen = lower(*fmt);
    } else if (const auto from_path = io::format_from_path(path)) {
      chosen = lower(*from_path);
    } else {
      value_err(format("save: could not determine format from path {:?}; pass format=", path));
    }
    // The image is encoded in memory before write_file is called, so a refused layout or a codec
    // error leaves a file already at that path untouched.
    const auto bytes = encode_to_bytes(self, s, chosen, e.quality, e.level, e.subsampling);
    if (const auto written = mio::write_file(path, bytes); !written) {
      raise(PyExc_OSError, format("save: failed to write {}: {}", path, written.error().message()));
    }
    return py::none();
  }
  // A file-like target has no path to take a format from, so the caller must name one.
  if (!fmt) value_err("save: format= is required when target is a file-like object");
  const auto bytes = encode_to_bytes(self, s, lower(*fmt), e.quality, e.level, e.subsampling);
  // The temporary bytes object lives until this statement ends, which covers the call. The call
  // takes its own reference for the argument.
  PyObject* result = PyObject_CallMethod(fp.ptr(), "write", "O", io::to_bytes(bytes).ptr());
  if (result == nullptr) {
    // Constructing error_already_set takes over the pending Python error and clears it, so its
    // text can go into the new message.
    value_err(format("save: target object must have .write(bytes) \xE2\x80\x94 {}", error_text(py::error_already_set())));
  }
  Py_DECREF(result);
  return py::none();
}

// Tries three kinds of input in order: a str is a path, something that converts to bytes is
// decoded directly, and the rest must have a read method. A str therefore never counts as image
// data. The mode steers the last two routes.
py::object open_image(const Args& a) {
  const auto mode = a.get_or<std::string>(1, "RGB");
  py::handle fp = a[0];
  if (PyUnicode_Check(fp.ptr())) return make_image(load(from_py<std::string>(fp)));
  if (auto bytes = byte_list_of(fp)) return make_image(decode_image_state(*bytes, mode));
  PyObject* read = PyObject_GetAttrString(fp.ptr(), "read");
  if (read == nullptr) {
    // Only a missing attribute is expected here and replaced by the clearer message below.
    clear_expected({PyExc_AttributeError});
    value_err("Image.open: fp must be a path string, bytes/bytearray, or a readable file-like");
  }
  py::object method = py::reinterpret_steal<py::object>(read);
  py::object content = method();
  // What read returned goes through the same conversion as fp did, so a file opened in text mode,
  // whose read gives a str, ends in the error below.
  auto bytes = byte_list_of(content);
  if (!bytes) value_err("Image.open: file-like .read() must return bytes/bytearray");
  return make_image(decode_image_state(*bytes, mode));
}

}  // namespace

// Binds the functions above to the Image class. The last number of each signature counts the
// required arguments, so mode may be left out of open and decode and then falls back to RGB in the
// function bodies.
void image_codec_members(ImageMembers& m) {
  m.static_method({"open", {"fp", "mode"}, 1},
                  "open(fp, mode=\"RGB\")\n--\n\n"
                  "Open an image from a path, from bytes, or from a readable file-like object.",
                  &open_image);
  m.static_method({"load", {"path"}, 1}, "load(path)\n--\n\nRead an image file (format by extension).",
                  [](const Args& a) -> py::object { return make_image(load(a.get<std::string>(0))); });
  m.static_method({"decode", {"data", "mode"}, 1},
                  "decode(data, mode=\"RGB\")\n--\n\nDecode JPEG, PNG, WebP or TIFF bytes (sniffed by magic).",
                  [](const Args& a) -> py::object {
                    const auto data = a.get<BytesArg>(0);
                    const auto mode = a.get_or<std::string>(1, "RGB");
                    return make_image(decode_image_state(data.bytes, mode));
                  });
  m.method(kSaveSig,
           "save($self, fp, format=None, quality=95, compress_level=None, subsampling=None)\n--\n\n"
           "Encode and write to a path or a file-like object.",
           &save);
  m.method(kEncodeSig,
           "encode($self, format, quality=95, compress_level=None, subsampling=None)\n--\n\n"
           "Encode to bytes in the given format (jpeg/jpg, png, webp, tiff/tif).",
           [](py::handle self, const Args& a) -> py::object {
             // The name is lowered here because encode_to_bytes expects that, so "PNG" and "png"
             // are equal to the caller.
             const auto fmt = lower(a.get<std::string>(0));
             const EncoderSettings e = settings(a, 1);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return io::to_bytes(encode_to_bytes(self, s, fmt, e.quality, e.level, e.subsampling));
           });
}

}  // namespace zorvane
