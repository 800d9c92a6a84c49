// Image.open, load, decode, save and encode: format sniffing, the codecs of
// zorvane.io, the JPEG engine fallback, and the encoder table by format name.
// Every member keeps the interpreter lock.
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/binding.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "io/io.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/rgb.hpp"
#include "mivra/io/file.hpp"
#include "mivra/io/png.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace zorvane {

namespace mi = mivra::image;
namespace mio = mivra::io;
using mivra::core::format;

namespace {

using Span = std::span<const std::uint8_t>;

// A requested decode layout: the mode text and what it asks of the decoders.
struct DecodeMode {
  // Becomes the mode of an image decoded to 8-bit samples. Images with 16-bit samples take their
  // mode from mode_from_channels instead, since this text does not carry the sample depth.
  std::string text;        // "RGB", "RGBA" or "L"
  // The name passed to the turbo JPEG engine and the PNG decoders, which select their output
  // layout by name. The WebP and TIFF paths choose by channels instead.
  const char* codec_name;  // "rgb", "rgba" or "mono"
  std::size_t channels;
};

// Matches the mode exactly, so "rgb" is refused. decode_state calls this before it looks at the
// data, so a bad mode is reported even when the bytes are unreadable too. Code further down relies
// on channels being 1, 3 or 4.
DecodeMode parse_decode_mode(const std::string& mode) {
  if (mode == "RGB") return {mode, "rgb", 3};
  if (mode == "RGBA") return {mode, "rgba", 4};
  if (mode == "L") return {mode, "mono", 1};
  value_err(format("decode: unsupported mode {:?}; expected \"RGB\", \"RGBA\", or \"L\"", mode));
}

// Takes the state by value and returns it, so a freshly wrapped array can be tagged within a
// single return expression. Callers pass string literals, or null when the format is not known.
PyImageApi with_format(PyImageApi state, const char* fmt) {
  state.format = fmt;
  return state;
}

// ---- decode ----------------------------------------------------------------------

template <std::size_t Cs, std::size_t Cd, typename Kernel>
py::object convert_layout(py::handle arr, Kernel&& kernel) {
  // Cs must equal the array's real channel count, which to_requested_layout has tested before it
  // picks the template arguments. The kernel reads src and fills dst, a new array of the same
  // width and height with Cd channels.
  const auto src = wrap_validated<Cs>(arr);
  return run_into_new_output<std::uint8_t, Cd>(src.width(), src.height(),
                                               [&](mi::Image<std::uint8_t, Cd>& dst) { return kernel(src, dst); });
}

// The fallback JPEG engine yields the stream's own layout (1 or 3 channels);
// bring it to the requested one the way PIL's conversions do.
py::object to_requested_layout(py::object arr, std::size_t want) {
  namespace gray = mivra::imgproc::color::gray;
  namespace rgb = mivra::imgproc::color::rgb;
  // Reads the third dimension, so even a grey result has to arrive as (H, W, 1) and not as (H, W).
  const std::size_t have = array_shape(arr)[2];
  if (have == want) return arr;
  if (have == 1) {
    // Grey has no direct kernel to four channels here, so RGBA is reached in two steps. A grey
    // stream requested as "RGBA" goes from 1 to 3 and then from 3 to 4 channels, while "RGB" stops
    // after the first step.
    py::object three = convert_layout<1, 3>(arr, [](const auto& s, auto& d) { return gray::rgb_from_gray_impl(s, d); });
    if (want == 3) return three;
    return convert_layout<3, 4>(three, [](const auto& s, auto& d) { return rgb::rgba_from_rgb_impl(s, d); });
  }
  if (have == 3 && want == 4) {
    return convert_layout<3, 4>(arr, [](const auto& s, auto& d) { return rgb::rgba_from_rgb_impl(s, d); });
  }
  if (have == 3 && want == 1) {
    return convert_layout<3, 1>(arr, [](const auto& s, auto& d) { return gray::gray_from_rgb_impl(s, d); });
  }
  // Reached for a channel count other than 1 or 3 that also differs from the request. The
  // requested count comes from parse_decode_mode, so the mismatch is reported as an internal
  // failure and not as a bad argument.
  internal_failure(format("JPEG decoder gave {} channels", have));
}

// Tries the turbo engine first, which is asked for the requested layout by name. Its failure is
// never reported: arr stays null, and the fallback decodes the same bytes from the start. If the
// fallback fails as well, its error is the one the caller sees.
py::object decode_jpeg(Span data, const DecodeMode& mode) {
  py::object arr;
  try {
    arr = io::decode_image_jpegturbo(data, mode.codec_name);
  } catch (py::error_already_set&) {
    // Dropped: the own engine decides.
  } catch (std::exception&) {
  }
  // A null arr is the only sign that the first engine failed. The fallback is not told the mode,
  // which is why its result needs the layout conversion and the first engine's does not.
  if (!arr) arr = to_requested_layout(io::decode_image_jpeg(data), mode.channels);
  return arr;
}

// C has to be a compile-time value because the output view's type depends on it. The decoder
// writes through out.view, and out.array is the Python object handed back once that has succeeded.
template <std::size_t C>
py::object decode_webp_as(Span data, const mi::ImageSize& size) {
  auto out = io::alloc_decoded<std::uint8_t, C>(size.width, size.height);
  mio::IoResult<> r;
  // Each decoder takes a view of one channel count, so if constexpr is needed to discard the calls
  // that would not compile for this C. The last branch serves C == 4.
  if constexpr (C == 1) r = mio::decode_image_webp_gray8(data, out.view);
  else if constexpr (C == 3) r = mio::decode_image_webp_rgb8(data, out.view);
  else r = mio::decode_image_webp_rgba8(data, out.view);
  // raise_io leaves by an exception, so a partly written array is dropped with out and never
  // reaches Python.
  if (!r) io::raise_io(r.error());
  // A member of a local is not moved implicitly on return, so the explicit move spares a reference
  // count increment and decrement.
  return std::move(out.array);
}

// Works as decode_webp_as does, with the sample type as a second compile-time choice. The callers
// use uint8 and uint16 with one or three channels; four channels are refused before the call
// because no branch here handles them.
template <typename T, std::size_t C>
py::object decode_tiff_as(Span data, const mi::ImageSize& size) {
  auto out = io::alloc_decoded<T, C>(size.width, size.height);
  mio::IoResult<> r;
  // Order matters in this chain. The second test checks only the type, so it means three channels
  // just because C == 1 was taken first, and the last two branches mean uint16 for the same
  // reason.
  if constexpr (std::is_same_v<T, std::uint8_t> && C == 1) r = mio::decode_image_tiff_mono8(data, out.view);
  else if constexpr (std::is_same_v<T, std::uint8_t>) r = mio::decode_image_tiff_rgb8(data, out.view);
  else if constexpr (C == 1) r = mio::decode_image_tiff_mono16(data, out.view);
  else r = mio::decode_image_tiff_rgb16(data, out.view);
  if (!r) io::raise_io(r.error());
  return std::move(out.array);
}

// Checks the length before comparing, so short or empty data gives false without reading past the
// end. Looking for 4 bytes at offset 8, for example, needs at least 12 bytes.
bool starts_with(Span data, const char* magic, std::size_t n, std::size_t at = 0) {
  return data.size() >= at + n && std::memcmp(data.data() + at, magic, n) == 0;
}

// Chooses the decoder by signature alone, so a file name or extension plays no part. The PNG, WebP
// and TIFF branches first read the layout, which gives the size for the output array and, for PNG
// and TIFF, the sample type. Empty data matches no signature and ends at the last error.
PyImageApi decode_state(Span data, const std::string& mode_text) {
  const DecodeMode mode = parse_decode_mode(mode_text);
  if (starts_with(data, "\xFF\xD8", 2)) {
    return with_format(wrap_array(decode_jpeg(data, mode), mode.text), "JPEG");
  }
  if (starts_with(data, "\x89PNG", 4)) {
    const auto layout = mio::decode_image_png_layout(data);
    if (!layout) value_err(format("decode: invalid PNG: {}", layout.error().message()));
    const auto& size = layout->image_size;
    // The stream decides the sample depth and the mode decides only the channels. A 16-bit PNG
    // opened as "RGB" therefore yields uint16 samples, and its mode text is derived anew to say
    // so.
    if (layout->pixel_format == mi::PixelFormat::U16) {
      py::object arr = io::decode_image_png_u16_inner(data, size.width, size.height, mode.codec_name);
      return with_format(wrap_array(std::move(arr), mode_from_channels(mode.channels, true)), "PNG");
    }
    py::object arr = io::decode_image_png_u8_inner(data, size.width, size.height, mode.codec_name);
    return with_format(wrap_array(std::move(arr), mode.text), "PNG");
  }
  // RIFF is a container shared with other kinds of file, so the form type at offset 8 is checked
  // too. Bytes 4 to 7 hold the chunk size and are skipped.
  if (starts_with(data, "RIFF", 4) && starts_with(data, "WEBP", 4, 8)) {
    const auto layout = mio::decode_image_webp_layout(data);
    if (!layout) value_err(format("decode: invalid WebP: {}", layout.error().message()));
    py::object arr = mode.channels == 1   ? decode_webp_as<1>(data, layout->image_size)
                     : mode.channels == 3 ? decode_webp_as<3>(data, layout->image_size)
                                          : decode_webp_as<4>(data, layout->image_size);
    return with_format(wrap_array(std::move(arr), mode.text), "WEBP");
  }
  // The two signatures are the little-endian and big-endian byte orders of TIFF. Each contains a
  // zero byte, which is why the length is passed explicitly and the comparison is not a string
  // comparison.
  if (starts_with(data, "II\x2A\x00", 4) || starts_with(data, "MM\x00\x2A", 4)) {
    const auto layout = mio::decode_image_tiff_layout(data);
    if (!layout) value_err(format("decode: invalid TIFF: {}", layout.error().message()));
    const auto& size = layout->image_size;
    // The cases need no break because each one returns or raises. A pixel format not listed here
    // would leave the switch and meet the unsupported-format error below.
    switch (layout->pixel_format) {
      case mi::PixelFormat::F32: value_err("decode: float32 TIFF must use zorvane.io.read_image_tiff_f32");
      case mi::PixelFormat::U16: {
        // The TIFF decoders used here give one or three channels, so "RGBA" is refused before an
        // array is allocated. This also lets the choice below treat anything other than 1 as 3.
        if (mode.channels == 4) {
          value_err(format("decode: TIFF u16 with mode={:?} not supported (channels={})", mode.text, mode.channels));
        }
        py::object arr = mode.channels == 1 ? decode_tiff_as<std::uint16_t, 1>(data, size)
                                            : decode_tiff_as<std::uint16_t, 3>(data, size);
        return with_format(wrap_array(std::move(arr), mode_from_channels(mode.channels, true)), "TIFF");
      }
      case mi::PixelFormat::U8: {
        if (mode.channels == 4) {
          value_err(format("decode: TIFF u8 with mode={:?} not supported (channels={})", mode.text, mode.channels));
        }
        py::object arr = mode.channels == 1 ? decode_tiff_as<std::uint8_t, 1>(data, size)
                                            : decode_tiff_as<std::uint8_t, 3>(data, size);
        return with_format(wrap_array(std::move(arr), mode.text), "TIFF");
      }
    }
  }
  value_err("Unsupported image format: not JPEG, PNG, WebP, or TIFF");
}

// ---- load / open -------------------------------------------------------------------

const char* static_format(const std::string& fmt) {
  if (fmt == "PNG") return "PNG";
  if (fmt == "JPEG") return "JPEG";
  if (fmt == "TIFF") return "TIFF";
  if (fmt == "WEBP") return "WEBP";
  return nullptr;
}

// Lets read_image decode the file and then wraps the result. No mode is requested, so the channels
// and mode follow from the decoded array.
PyImageApi load_state(const std::string& path) {
  const auto fmt = io::format_from_path(path);
  py::object arr = io::read_image(py::str(path));
  const int type = PyArray_TYPE(as_pyarray(arr.ptr()));
  // Float arrays are refused here because an image loaded this way must hold uint8 or uint16
  // samples. The check comes before wrapping, so no image is built from another dtype.
  if (type != NPY_UBYTE && type != NPY_USHORT) {
    value_err("load: file decoded to unsupported dtype (expected uint8 or uint16)");
  }
  return with_format(wrap_array(std::move(arr), std::nullopt), fmt ? static_format(*fmt) : nullptr);
}

// The bytes of `fp` when the sequence-of-bytes conversion accepts it: bytes
// and bytearray directly, other sequences item by item; never a text.
std::optional<std::vector<std::uint8_t>> try_byte_list(py::handle fp) {
  // Copies the bytes into a vector, so the decoder reads memory that stays put even if the
  // bytearray is later resized.
  if (PyByteArray_Check(fp.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(fp.ptr()));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(fp.ptr()));
  }
  // Text is itself a sequence and has to be excluded by name. Objects that are no sequence, such
  // as most file objects, return nullopt here so that open_image can go on to try read().
  if (PyUnicode_Check(fp.ptr()) || !PySequence_Check(fp.ptr())) return std::nullopt;
  try {
    return from_py<std::vector<std::uint8_t>>(fp);
  } catch (py::error_already_set&) {
    // A failed conversion is an answer and not an error: the caller tries the next kind of input
    // or raises its own message.
    return std::nullopt;
  }
}

// Tries the kinds of input in a fixed order: path text, bytes, other byte sequences, then an
// object with read(). An object that is both a convertible sequence and readable is taken as a
// sequence. The mode applies to the in-memory kinds, while a path goes through load_state, which
// takes none.
py::object open_image(const Args& a) {
  const auto mode = a.get_or<std::string>(1, "RGB");
  py::handle fp = a[0];
  if (PyUnicode_Check(fp.ptr())) return make_image(load_state(from_py<std::string>(fp)));
  if (PyBytes_Check(fp.ptr())) return make_image(decode_state(From<BytesArg>::convert(fp).bytes, mode));
  if (auto bytes = try_byte_list(fp)) return make_image(decode_state(*bytes, mode));
  if (PyObject_HasAttrString(fp.ptr(), "read")) {
    // Keeps the result of read() alive in a local while its bytes are decoded. A file opened in
    // text mode returns str, which fails both checks below and gets the message about bytes.
    py::object content = fp.attr("read")();
    if (PyBytes_Check(content.ptr())) return make_image(decode_state(From<BytesArg>::convert(content).bytes, mode));
    auto bytes = try_byte_list(content);
    if (!bytes) value_err("Image.open: file-like .read() must return bytes/bytearray");
    return make_image(decode_state(*bytes, mode));
  }
  value_err("Image.open: fp must be a path string, bytes/bytearray, or a readable file-like");
}

// ---- encode ------------------------------------------------------------------------

const char* dtype_text(Dtype d) { return numpy_name(d); }

// Gives the encoders a typed view of the image's own pixels. T and C have to match the image, so
// each encoder tests dtype and channels before it calls this. A refused borrow becomes a Python
// exception.
template <typename T, std::size_t C>
mi::Image<T, C> view_of(const PyImageApi& s) {
  auto v = borrow_self<T, C>(s);
  if (!v) to_pyerr(v.error());
  return std::move(*v);
}

// Callers pass the encode call and its output vector in one expression. That works because out is
// a reference: the encoder has finished filling the vector before this body reads it.
py::object bytes_or_raise(const mio::IoResult<>& r, const std::vector<std::uint8_t>& out) {
  if (!r) io::raise_io(r.error());
  return io::to_bytes(out);
}

// Maps six combinations of sample type and channel count to one encoder each. Float images and
// two-channel images match neither block and reach the error at the end. A level left as nullopt
// is passed through for the encoder to settle.
py::object encode_png(const PyImageApi& s, std::optional<std::uint8_t> level) {
  std::vector<std::uint8_t> out;
  const std::size_t c = s.channels;
  if (s.dtype == Dtype::U8 && (c == 1 || c == 3 || c == 4)) {
    if (c == 1) return bytes_or_raise(mio::encode_image_png_gray8(view_of<std::uint8_t, 1>(s), out, level), out);
    if (c == 3) return bytes_or_raise(mio::encode_image_png_rgb8(view_of<std::uint8_t, 3>(s), out, level), out);
    return bytes_or_raise(mio::encode_image_png_rgba8(view_of<std::uint8_t, 4>(s), out, level), out);
  }
  if (s.dtype == Dtype::U16 && (c == 1 || c == 3 || c == 4)) {
    if (c == 1) return bytes_or_raise(mio::encode_image_png_gray16(view_of<std::uint16_t, 1>(s), out, level), out);
    if (c == 3) return bytes_or_raise(mio::encode_image_png_rgb16(view_of<std::uint16_t, 3>(s), out, level), out);
    return bytes_or_raise(mio::encode_image_png_rgba16(view_of<std::uint16_t, 4>(s), out, level), out);
  }
  value_err(format("PNG requires 1/3/4-channel image, got {} channels (dtype={})", c, dtype_text(s.dtype)));
}

// Needs the Python object as well as the state, because both engines take a NumPy view of it.
// Anything but three-channel uint8 is refused first, so the fallback is never tried for an image
// of the wrong kind.
py::object encode_jpeg(py::handle self, const PyImageApi& s, std::uint8_t quality,
                       const std::optional<std::string>& subsampling) {
  if (s.dtype != Dtype::U8) {
    value_err(format("JPEG cannot encode {} images. Use \"png\" or \"tiff\" instead.", dtype_text(s.dtype)));
  }
  if (s.channels != 3) value_err(format("JPEG requires 3-channel RGB image, got {} channels", s.channels));
  py::object view = numpy_view_of(self);
  try {
    // A successful result returns straight away. When this call throws, the same view is encoded
    // again by the call after the handlers, and an error from there is the one that reaches the
    // caller.
    return io::encode_image_jpegturbo(view, quality, subsampling);
  } catch (py::error_already_set&) {
    // Dropped: the own encoder decides.
  } catch (std::exception&) {
  }
  return io::to_bytes(io::encode_image_jpeg(view, quality));
}

py::object encode_webp(const PyImageApi& s) {
  // Tested ahead of the general check so that 16-bit images get a message naming the conversion to
  // use. Other unsuitable types, such as float32, fall to the check below.
  if (s.dtype == Dtype::U16) value_err("WebP encode requires uint8; convert via img.convert('RGB') first");
  const std::size_t c = s.channels;
  if (s.dtype != Dtype::U8 || (c != 1 && c != 3 && c != 4)) {
    value_err(format("WebP requires 1/3/4-channel u8 image, got {} channels (dtype={})", c, dtype_text(s.dtype)));
  }
  std::vector<std::uint8_t> out;
  if (c == 1) return bytes_or_raise(mio::encode_image_webp_gray8(view_of<std::uint8_t, 1>(s), out), out);
  if (c == 3) return bytes_or_raise(mio::encode_image_webp_rgb8(view_of<std::uint8_t, 3>(s), out), out);
  return bytes_or_raise(mio::encode_image_webp_rgba8(view_of<std::uint8_t, 4>(s), out), out);
}

// The counterpart of bytes_or_raise for encoders that return the bytes inside the result instead
// of filling a vector passed to them.
py::object encoded_or_raise(const mio::IoResult<std::vector<std::uint8_t>>& r) {
  if (!r) io::raise_io(r.error());
  return io::to_bytes(*r);
}

py::object encode_tiff(const PyImageApi& s) {
  const std::size_t c = s.channels;
  // Refusing I32 here is what lets the default case below treat the remaining images as float.
  // Testing the channels here likewise lets each conditional read "not 1" as 3.
  if ((c != 1 && c != 3) || s.dtype == Dtype::I32) {
    value_err(format("TIFF requires 1 or 3-channel image, got {} channels (dtype={})", c, dtype_text(s.dtype)));
  }
  switch (s.dtype) {
    case Dtype::U8:
      return encoded_or_raise(c == 1 ? mio::encode_image_tiff_mono8(view_of<std::uint8_t, 1>(s))
                                     : mio::encode_image_tiff_rgb8(view_of<std::uint8_t, 3>(s)));
    case Dtype::U16:
      return encoded_or_raise(c == 1 ? mio::encode_image_tiff_mono16(view_of<std::uint16_t, 1>(s))
                                     : mio::encode_image_tiff_rgb16(view_of<std::uint16_t, 3>(s)));
    default:
      return encoded_or_raise(c == 1 ? mio::encode_image_tiff_mono32f(view_of<float, 1>(s))
                                     : mio::encode_image_tiff_rgb32f(view_of<float, 3>(s)));
  }
}

// Uses Python's own str.lower, so "PNG" and "Png" both become "png" before the exact comparisons
// in encode_to_bytes.
std::string lower(const std::string& text) { return py::str(text).attr("lower")().cast<std::string>(); }

// The encoder of a lower-cased format name; the image is borrowed by the caller.
py::object encode_to_bytes(py::handle self, const PyImageApi& s, const std::string& fmt, std::uint8_t quality,
                           std::optional<std::uint8_t> compress_level, const std::optional<std::string>& subsampling) {
  // Comes before any encoder takes a view of the pixels, since they all read host memory.
  ensure_host(s);
  if (fmt == "png") return encode_png(s, compress_level);
  if (fmt == "jpeg" || fmt == "jpg") return encode_jpeg(self, s, quality, subsampling);
  if (fmt == "webp") return encode_webp(s);
  if (fmt == "tiff" || fmt == "tif") return encode_tiff(s);
  value_err(format("Unsupported format {:?}. Supported: \"jpeg\"/\"jpg\", \"png\", \"webp\", \"tiff\"/\"tif\"", fmt));
}

struct EncodeSettings {
  std::uint8_t quality;
  std::optional<std::uint8_t> compress_level;
  std::optional<std::string> subsampling;
};

// Shared by encode and save, whose settings stand in the same order but start at different places.
// The argument first is the index of quality: 1 for encode and 2 for save, where fp comes before
// format.
EncodeSettings encode_settings(const Args& a, std::size_t first) {
  EncodeSettings e;
  e.quality = a.get_or<std::uint8_t>(first, 95);
  e.compress_level = a.get_or<std::optional<std::uint8_t>>(first + 1, std::nullopt);
  e.subsampling = a.get_or<std::optional<std::string>>(first + 2, std::nullopt);
  return e;
}

py::object encode(py::handle self, const Args& a) {
  const auto fmt = a.get<std::string>(0);
  const EncodeSettings e = encode_settings(a, 1);
  const PyImageApi& s = self_state(self);
  // Stays in force until the function returns, so it covers the whole time the encoder reads the
  // pixels.
  SharedBorrow borrow(s);
  return encode_to_bytes(self, s, lower(fmt), e.quality, e.compress_level, e.subsampling);
}

// Gives the exception as type and message, in the form "AttributeError: ...", so the text can be
// embedded in another error.
std::string rendered_error(py::error_already_set& err) {
  const std::string type = py::str(err.type().attr("__name__")).cast<std::string>();
  return type + ": " + py::str(err.value()).cast<std::string>();
}

// Both kinds of target encode the whole image to a bytes object before any output starts. An
// unsupported format or a failed encode therefore leaves an existing file untouched and never
// calls write.
py::object save(py::handle self, const Args& a) {
  const auto fmt = a.get_or<std::optional<std::string>>(1, std::nullopt);
  const EncodeSettings e = encode_settings(a, 2);
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  py::handle fp = a[0];
  if (PyUnicode_Check(fp.ptr())) {
    const auto path = from_py<std::string>(fp);
    std::string name;
    // An explicit format wins over the extension, so a path ending in .png with format="tiff"
    // holds TIFF data. Without either one there is nothing to choose an encoder by.
    if (fmt) {
      name = lower(*fmt);
    } else {
      const auto from_path = io::format_from_path(path);
      if (!from_path) value_err(format("save: could not determine format from path {:?}; pass format=", path));
      name = lower(*from_path);
    }
    py::object bytes = encode_to_bytes(self, s, name, e.quality, e.compress_level, e.subsampling);
    // Points into the bytes object without copying, so that object has to live until write_file
    // has returned.
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
    const auto written = mio::write_file(path, Span(p, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
    if (!written) raise(PyExc_OSError, format("save: failed to write {}: {}", path, written.error().message()));
    return py::none();
  }
  // Nothing like an extension is consulted for an object target, so the format cannot be inferred.
  if (!fmt) value_err("save: format= is required when target is a file-like object");
  py::object bytes = encode_to_bytes(self, s, lower(*fmt), e.quality, e.compress_level, e.subsampling);
  try {
    // An object with no write attribute and an exception raised inside write both arrive in the
    // handler below, which puts the original error's text into its own message.
    fp.attr("write")(bytes);
  } catch (py::error_already_set& err) {
    value_err(format("save: target object must have .write(bytes) — {}", rendered_error(err)));
  }
  return py::none();
}

}  // namespace

void image_codec_members(ImageMembers& m) {
  // The number after the argument names is how many of them are required. Handlers read arguments
  // by their position in that list, so reordering the names means changing the indexes as well.
  m.static_method({"load", {"path"}, 1}, "load(path)\n--\n\nRead an image file (PNG, JPEG, TIFF or WebP by extension).",
                  [](const Args& a) { return make_image(load_state(a.get<std::string>(0))); });
  m.static_method({"decode", {"data", "mode"}, 1},
                  "decode(data, mode=\"RGB\")\n--\n\n"
                  "Decode JPEG, PNG, WebP or TIFF bytes (recognised by their signature) in mode \"RGB\", \"RGBA\" or "
                  "\"L\".",
                  [](const Args& a) {
                    const BytesArg data = a.get<BytesArg>(0);
                    const auto mode = a.get_or<std::string>(1, "RGB");
                    return make_image(decode_state(data.bytes, mode));
                  });
  m.static_method({"open", {"fp", "mode"}, 1},
                  "open(fp, mode=\"RGB\")\n--\n\n"
                  "Open an image from a path, from bytes, or from a file-like object's read().",
                  &open_image);
  // Has quality at index 2, which is the offset save passes to encode_settings. The default values
  // shown in the text are set there and must be kept in step.
  m.method({"save", {"fp", "format", "quality", "compress_level", "subsampling"}, 1},
           "save($self, fp, format=None, quality=95, compress_level=None, subsampling=None)\n--\n\n"
           "Encode and write to a path (format from the extension unless given) or a file-like object.",
           &save);
  m.method({"encode", {"format", "quality", "compress_level", "subsampling"}, 1},
           "encode($self, format, quality=95, compress_level=None, subsampling=None)\n--\n\n"
           "Encode to bytes as \"png\", \"jpeg\"/\"jpg\", \"webp\" or \"tiff\"/\"tif\".",
           &encode);
}

}  // namespace zorvane
