// zorvane.io.read_image: codec chosen by the file name's extension, layout
// from the codec's header probe, a new array of that layout.
#include <sys/stat.h>

#include <cctype>
#include <vector>

#include "io/io.hpp"
#include "mivra/io/jpeg.hpp"
#include "mivra/io/jpegturbo.hpp"
#include "mivra/io/png.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace zorvane::io {
namespace {

namespace mio = mivra::io;
namespace mi = mivra::image;
using mivra::core::format;

// Loads an image file into a new numpy array, choosing the codec from the file name and the
// array's type and channel count from the file's header. read_image resolves the Python path to
// bytes, checks that the file exists, derives the format tag and dispatches to one reader per
// format. The readers probe the header first, then map the run-time layout to a template
// instantiation, and a layout with no instantiation raises an error naming it. PNG, WebP and the
// fallback JPEG path allocate and decode through the template below, while TIFF reads from an open
// file object.
template <typename T, std::size_t C, typename Decode>
py::object decode_new(const mi::ImageLayout& layout, Decode decode) {
  auto out = alloc_decoded<T, C>(layout.image_size.width, layout.image_size.height);
  if (auto r = decode(out.view); !r) to_pyerr(r.error());
  return std::move(out.array);
}

// Unwraps a header probe or raises its error, so the readers below can use the layout directly.
// TIFF does not go through here, because its later read needs the whole probe and not just the
// layout.
template <typename T>
mi::ImageLayout probed(const mio::IoResult<T>& layout) {
  if (!layout) to_pyerr(layout.error());
  return *layout;
}

std::string_view pf_name(mi::PixelFormat f) { return mi::debug_name(f); }

py::object read_png(std::span<const std::uint8_t> src) {
  const auto l = probed(mio::decode_image_png_layout(src));
  using F = mi::PixelFormat;
  // Adapts a decoder taking (src, dst) to the one-argument form decode_new expects. fn is captured
  // by value because the returned lambda outlives the parameter; src belongs to the enclosing
  // function and may be captured by reference.
  auto call = [&](auto fn) { return [&, fn](auto& dst) { return fn(src, dst); }; };
  // Depth and channel count must both match. A count of 2, for example, matches none of the inner
  // tests and falls through to the error at the end.
  if (l.pixel_format == F::U8) {
    if (l.channels == 1) return decode_new<std::uint8_t, 1>(l, call(&mio::decode_image_png_mono8));
    if (l.channels == 3) return decode_new<std::uint8_t, 3>(l, call(&mio::decode_image_png_rgb8));
    if (l.channels == 4) return decode_new<std::uint8_t, 4>(l, call(&mio::decode_image_png_rgba8));
  } else if (l.pixel_format == F::U16) {
    if (l.channels == 1) return decode_new<std::uint16_t, 1>(l, call(&mio::decode_image_png_mono16));
    if (l.channels == 3) return decode_new<std::uint16_t, 3>(l, call(&mio::decode_image_png_rgb16));
    if (l.channels == 4) return decode_new<std::uint16_t, 4>(l, call(&mio::decode_image_png_rgba16));
  }
  value_err(format("Unsupported PNG format: {} channels, {} pixel format", l.channels, pf_name(l.pixel_format)));
}

// TurboJPEG first; any failure of it is dropped (its array with it) and the
// own engine decodes into a new zero-filled one. A successful TurboJPEG
// decode has written every row whole, so its array is not zero-filled first.
template <std::size_t C>
py::object read_jpeg_as(std::span<const std::uint8_t> src, const mi::ImageLayout& l) {
  // When no decoder can be created, control goes straight to the library's own engine below.
  if (auto decoder = mio::JpegTurboDecoder::create()) {
    auto out = alloc_decoded<std::uint8_t, C>(l.image_size.width, l.image_size.height, DecoderWrites::Whole);
    // The pixel format has to agree with C, because the buffer holds width * height * C bytes:
    // grey for 1, RGB for 3.
    mio::TurboResult<> r = C == 1 ? decoder->decode_into(src, out.view.as_slice_mut(), l.image_size.width,
                                                         l.image_size.height, mio::kTurboPixelGray)
                                  : decoder->decode_into(src, out.view.as_slice_mut(), l.image_size.width,
                                                         l.image_size.height, mio::kTurboPixelRgb);
    if (r) return std::move(out.array);
  }
  return decode_new<std::uint8_t, C>(l, [&](mi::Image<std::uint8_t, C>& dst) {
    return mio::decode_jpeg_into(src, dst.as_slice_mut(), dst.width(), dst.height(), C);
  });
}

// Both the pixel format and the channel count are checked before a decoder runs, so the two
// engines see only 8-bit images with 1 or 3 channels.
py::object read_jpeg(std::span<const std::uint8_t> src) {
  const auto l = probed(mio::decode_image_jpeg_layout(src));
  if (l.pixel_format == mi::PixelFormat::U8 && l.channels == 1) return read_jpeg_as<1>(src, l);
  if (l.pixel_format == mi::PixelFormat::U8 && l.channels == 3) return read_jpeg_as<3>(src, l);
  value_err(format("Unsupported JPEG format: {} channels with pixel format {}", l.channels, pf_name(l.pixel_format)));
}

// The layout is a reference into the probe, which stays alive for the whole function and is also
// handed to the reading template.
py::object read_tiff(const mio::TiffFile& file) {
  const auto probe = file.probe();
  if (!probe) to_pyerr(probe.error());
  const mi::ImageLayout& l = probe->layout;
  using F = mi::PixelFormat;
  if (l.channels == 1 || l.channels == 3) {
    const bool one = l.channels == 1;
    const auto& p = *probe;
    // Each case returns, so the error below is reached only when the channel count or the pixel
    // format matched nothing.
    switch (l.pixel_format) {
      case F::U8: return one ? read_tiff_file_as<std::uint8_t, 1>(file, p) : read_tiff_file_as<std::uint8_t, 3>(file, p);
      case F::U16:
        return one ? read_tiff_file_as<std::uint16_t, 1>(file, p) : read_tiff_file_as<std::uint16_t, 3>(file, p);
      case F::F32: return one ? read_tiff_file_as<float, 1>(file, p) : read_tiff_file_as<float, 3>(file, p);
    }
  }
  value_err(format("Unsupported TIFF format: {} channels with pixel format {}", l.channels, pf_name(l.pixel_format)));
}

// The decoder gets its dimensions from the destination view, which was sized from the probed
// layout.
template <std::size_t C>
py::object read_webp_as(std::span<const std::uint8_t> src, const mi::ImageLayout& l) {
  return decode_new<std::uint8_t, C>(l, [&](mi::Image<std::uint8_t, C>& dst) {
    return mio::decode_webp_into(src, dst.as_slice_mut(), dst.width(), dst.height(), C);
  });
}

py::object read_webp(std::span<const std::uint8_t> src) {
  const auto l = probed(mio::decode_image_webp_layout(src));
  if (l.channels == 3) return read_webp_as<3>(src, l);
  if (l.channels == 4) return read_webp_as<4>(src, l);
  value_err(format("Unsupported WebP format: {} channels", l.channels));
}

const Signature kReadImageSig{"read_image", {"file_path"}, 1};

}  // namespace

// Maps the last extension to a format tag, ignoring case: "/a/photo.JPG/" has the last part
// "photo.JPG" and gives "JPEG", and "x.tar.png" gives "PNG".
std::optional<std::string> format_from_path(std::string_view path) {
  // The file name: the last component, trailing separators and "." components
  // not counting; none for an empty path, a root, or a final "..".
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Steps over the separator. After the last part this is size + 1, which ends the loop: for
    // "a/b.png" i goes 0, 2, 8 with a size of 7.
    i = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  const std::string_view name = parts.back();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".png" has no format. A trailing
  // dot leaves an empty extension, which matches none of the names below.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "PNG";
  if (ext == "jpg" || ext == "jpeg") return "JPEG";
  if (ext == "tif" || ext == "tiff") return "TIFF";
  if (ext == "webp") return "WEBP";
  return std::nullopt;
}

py::object read_image(py::handle file_path) {
  // A failed __fspath__() (a str has none) leaves file_path itself; a failed
  // allocation, a recursion overflow or an interrupt propagates.
  py::object path = py::reinterpret_borrow<py::object>(file_path);
  PyObject* fspath = PyObject_GetAttrString(file_path.ptr(), "__fspath__");
  PyObject* r = fspath != nullptr ? PyObject_CallNoArgs(fspath) : nullptr;
  Py_XDECREF(fspath);
  if (r != nullptr) {
    // The call returned a new reference, so it is stolen and not counted again.
    path = py::reinterpret_steal<py::object>(r);
  } else {
    // Covers both a missing attribute and a failing call. The pending error must be cleared before
    // more Python calls are made.
    clear_expected({PyExc_Exception});
  }
  constexpr const char* kPathType = "file_path must implement __fspath__ and return a valid path";
  if (!PyUnicode_Check(path.ptr())) type_err(kPathType);
  // Uses the file system encoding, so the bytes are those the operating system calls below expect.
  PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (encoded == nullptr) {
    clear_expected({PyExc_UnicodeError});  // not encodable: not a valid path
    type_err(kPathType);
  }
  const py::object owner = py::reinterpret_steal<py::object>(encoded);
  // The length is passed explicitly so that an embedded NUL is kept and can be detected below.
  const std::string bytes(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  std::string display;
  bool utf8 = true;
  {
    // Decoded only to test whether the bytes are valid UTF-8 for messages and the extension
    // lookup; the decoded text itself is dropped.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) {
      clear_expected({PyExc_UnicodeDecodeError});
      utf8 = false;
      display = "<non-utf8 path>";
    } else {
      Py_DECREF(text);
      display = bytes;
    }
  }
  struct stat st {};
  // The NUL test comes first because stat stops at the first NUL and would check a shorter path
  // than the one given.
  if (bytes.find('\0') != std::string::npos || ::stat(bytes.c_str(), &st) != 0) {
    raise(PyExc_FileNotFoundError, format("File does not exist: {}", display));
  }
  // A path that is not UTF-8 gets no format, whatever its extension, and ends in the unsupported
  // format error.
  const auto fmt = utf8 ? format_from_path(display) : std::nullopt;
  if (!fmt) {
    value_err(format("Unsupported file format for path {}. Supported: png, tiff, jpeg, webp",
                     mivra::core::debug_str(display)));
  }
  // TIFF is read in place (uncompressed strips go straight into the array);
  // the other formats are read whole first.
  if (*fmt == "TIFF") return read_tiff(open_tiff_file(bytes));
  const auto file = read_file_bytes(bytes);
  if (*fmt == "PNG") return read_png(file.bytes());
  if (*fmt == "JPEG") return read_jpeg(file.bytes());
  // format_from_path yields four tags and three are handled above, so only WEBP is left. A new tag
  // needs its own branch before this line.
  return read_webp(file.bytes());
}

// Passes the raw argument on, since read_image does its own path conversion and accepts path
// objects as well as strings.
void add_read_image(Entries& e) {
  e.def(kReadImageSig,
        "read_image(file_path)\n--\n\nRead a PNG, JPEG, TIFF or WebP file, chosen by its extension, into a new "
        "array of the file's own layout (H, W, C).",
        [](const Args& a) { return read_image(a[0]); });
}

}  // namespace zorvane::io
