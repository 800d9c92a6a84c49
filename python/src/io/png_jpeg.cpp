// zorvane.io PNG and JPEG functions (the library's own JPEG engine); the
// TurboJPEG functions and classes are added from jpegturbo.cpp.
#include "io/io.hpp"
#include "mivra/io/jpeg.hpp"
#include "mivra/io/png.hpp"

namespace zorvane::io {
namespace {

namespace mio = mivra::io;
using mivra::core::format;

// Reads, writes, decodes and encodes PNG and JPEG images for Python, with numpy arrays as the
// pixel store. A Python face takes its arguments by position and hands them to a template whose
// sample type is fixed by the function and whose channel count comes from the mode string or, for
// in-memory JPEG decoding, from the header. Decoding allocates a new array and lets the codec fill
// it through a view; encoding views the caller's array and passes its samples on. Codec failures
// travel as result values up to the nearest check, where to_pyerr raises them. The registration
// function at the end ties signatures, docstrings and faces together.
constexpr const char* kPngModes8 =
    "The following are the supported values of mode:\n"
    "  1) \"rgb\"  -> 8-bit RGB\n  2) \"rgba\" -> 8-bit RGBA\n  3) \"mono\" -> 8-bit Monochrome";
constexpr const char* kPngModes16 =
    "The following are the supported values of mode:\n"
    "  1) \"rgb\"  -> 16-bit RGB\n  2) \"rgba\" -> 16-bit RGBA\n  3) \"mono\" -> 16-bit Monochrome";
constexpr const char* kJpegModes =
    "\\\n        The following are the supported values of mode:\n"
    "        1) \"rgb\" -> 8-bit RGB\n"
    "        2) \"mono\" -> 8-bit Monochrome\n        ";

// Channels of a PNG mode, 0 for an unknown one.
int png_channels(const std::string& mode) {
  // The match is exact and case-sensitive, so "RGB" gives 0. Callers switch on the count to choose
  // the template argument C, and 0 matches no case there and ends in their mode error.
  if (mode == "rgb") return 3;
  if (mode == "rgba") return 4;
  if (mode == "mono") return 1;
  return 0;
}

// Allocation and error handling shared by the PNG and JPEG decoders here. Width comes before
// height, and decode is called once with the view of the new array and must return a result that
// tests false on failure.
template <typename T, std::size_t C, typename Decode>
py::object decode_new(std::size_t width, std::size_t height, Decode decode) {
  auto out = alloc_decoded<T, C>(width, height);
  // The array is still a local at this point, so a failed decode releases it and the caller never
  // receives half-written pixels.
  if (auto r = decode(out.view); !r) to_pyerr(r.error());
  // A member of a local is not moved implicitly on return, so the move is spelled out to hand over
  // the reference.
  return std::move(out.array);
}

template <typename T, std::size_t C>
py::object decode_png_new(std::span<const std::uint8_t> src, std::size_t width, std::size_t height) {
  return decode_new<T, C>(width, height, [&](mivra::image::Image<T, C>& dst) {
    // The sample size picks the decoder at compile time: bytes go to the general entry with a bit
    // depth of 8, 16-bit samples to an entry of their own. The branch not taken is not
    // instantiated, so a slice meets only the decoder called for its type.
    if constexpr (sizeof(T) == 1) {
      return mio::decode_png_impl(src, dst.as_slice_mut(), width, height, C, 8);
    } else {
      return mio::decode_png_u16(src, dst.as_slice_mut(), width, height, C);
    }
  });
}

// Turns the run-time mode into the compile-time channel count. The caller supplies the size, and
// the mode is settled before an array is allocated.
template <typename T>
py::object decode_png_inner(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                            const std::string& mode) {
  switch (png_channels(mode)) {
    case 1: return decode_png_new<T, 1>(src, width, height);
    case 3: return decode_png_new<T, 3>(src, width, height);
    case 4: return decode_png_new<T, 4>(src, width, height);
  }
  // Reached when the count was 0. The sample size selects the text, so the message lists the modes
  // of the depth that was asked for.
  value_err(sizeof(T) == 1 ? kPngModes8 : kPngModes16);
}

// Takes only the width and height from the header probe; the channel count follows from mode and
// the sample type from T.
template <typename T>
py::object read_png(const std::string& file_path, const std::string& mode) {
  // The local must stay in scope until the decode returns, because both the probe and the decoder
  // read through spans of it.
  const auto file = read_file_bytes(file_path);
  auto layout = mio::decode_image_png_layout(file.bytes());
  if (!layout) to_pyerr(layout.error());
  return decode_png_inner<T>(file.bytes(), layout->image_size.width, layout->image_size.height, mode);
}

// color_type has to describe the same channel count as C, since the writer receives both the
// samples and the colour type. write_png keeps the two paired.
template <typename T, std::size_t C>
void write_png_typed(const std::string& file_path, py::handle image, std::uint8_t color_type) {
  if constexpr (sizeof(T) == 1) {
    // The layout check comes before the view, because the writer takes the samples as one flat
    // run, which a strided array does not provide.
    require_c_contig(image, "numpy array");
    auto view = wrap_validated<C>(image);
    if (auto r = mio::write_png_impl(file_path, view.as_slice(), view.width(), view.height(), 8, color_type); !r) {
      to_pyerr(r.error());
    }
  } else {
    auto view = numpy_as_image_t<T, C>(image);
    // The writer accepts bytes, so 16-bit samples are converted into a separate buffer that lives
    // until the write is done, and the depth is given as 16.
    const auto bytes = mio::convert_buf_u16_u8(view.as_slice());
    if (auto r = mio::write_png_impl(file_path, bytes, view.width(), view.height(), 16, color_type); !r) {
      to_pyerr(r.error());
    }
  }
}

// Pairs each mode with its template channel count and PNG colour type: "mono" with 1 and grey,
// "rgb" with 3, "rgba" with 4. An unknown mode raises before the file is opened for writing.
template <typename T>
void write_png(const std::string& file_path, py::handle image, const std::string& mode) {
  switch (png_channels(mode)) {
    case 1: return write_png_typed<T, 1>(file_path, image, mio::kPngGray);
    case 3: return write_png_typed<T, 3>(file_path, image, mio::kPngRgb);
    case 4: return write_png_typed<T, 4>(file_path, image, mio::kPngRgba);
  }
  value_err(sizeof(T) == 1 ? kPngModes8 : kPngModes16);
}

// The layout sizes the new array, and the decoder is then told the size of that array, so buffer
// and dimensions agree.
template <std::size_t C>
py::object decode_jpeg_new(std::span<const std::uint8_t> src, const mivra::image::ImageLayout& layout) {
  return decode_new<std::uint8_t, C>(layout.image_size.width, layout.image_size.height,
                                     [&](mivra::image::Image<std::uint8_t, C>& dst) {
                                       return mio::decode_jpeg_into(src, dst.as_slice_mut(), dst.width(),
                                                                    dst.height(), C);
                                     });
}

// Reads the header and returns the layout by value, so it does not depend on src afterwards.
// Dereferencing is valid because to_pyerr leaves the function by throwing.
mivra::image::ImageLayout jpeg_layout(std::span<const std::uint8_t> src) {
  auto layout = mio::decode_image_jpeg_layout(src);
  if (!layout) to_pyerr(layout.error());
  return *layout;
}

// ---- Python faces -----------------------------------------------------------

const Signature kReadPngU8Sig{"read_image_png_u8", {"file_path", "mode"}, 2};
const Signature kReadPngU16Sig{"read_image_png_u16", {"file_path", "mode"}, 2};
// The position of a name here is the index its face passes to Args: for the writers 0 is the path,
// 1 the image and 2 the mode. Reordering names means changing the face too.
const Signature kWritePngU8Sig{"write_image_png_u8", {"file_path", "image", "mode"}, 3};
const Signature kWritePngU16Sig{"write_image_png_u16", {"file_path", "image", "mode"}, 3};
const Signature kDecodePngU8Sig{"decode_image_png_u8", {"src", "image_shape", "mode"}, 3};
const Signature kDecodePngU16Sig{"decode_image_png_u16", {"src", "image_shape", "mode"}, 3};
const Signature kReadJpegSig{"read_image_jpeg", {"file_path", "mode"}, 2};
const Signature kWriteJpegSig{"write_image_jpeg", {"file_path", "image", "mode", "quality"}, 4};
const Signature kDecodeJpegSig{"decode_image_jpeg", {"src"}, 1};
const Signature kEncodeJpegSig{"encode_image_jpeg", {"image", "quality"}, 2};

template <typename T>
py::object read_png_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  const auto mode = a.get<std::string>(1);
  return read_png<T>(path, mode);
}

template <typename T>
py::object write_png_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  // The array is requested with the numpy type of T and three dimensions, so a mono image also
  // needs its channel axis, as (H, W, 1).
  py::array image = a.array(1, npy_type_of<T>(), 3);
  const auto mode = a.get<std::string>(2);
  write_png<T>(path, image, mode);
  return py::none();
}

template <typename T>
py::object decode_png_py(const Args& a) {
  const auto src = a.get<BytesArg>(0);
  const auto shape = a.get<TupleOf<std::size_t, 2>>(1);
  const auto mode = a.get<std::string>(2);
  // Python gives the shape as (height, width) while the decoder takes width first, hence the swap:
  // (480, 640) becomes width 640 and height 480.
  return decode_png_inner<T>(src.bytes, shape[1], shape[0], mode);
}

py::object read_jpeg_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  const auto mode = a.get<std::string>(1);
  return read_image_jpeg(path, mode);
}

py::object write_jpeg_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  py::array image = a.array(1, NPY_UBYTE, 3);
  const auto mode = a.get<std::string>(2);
  const auto quality = a.get<std::uint8_t>(3);
  write_image_jpeg(path, image, mode, quality);
  return py::none();
}

// The temporary BytesArg lives until the end of the full expression, so its bytes stay valid for
// the whole decode.
py::object decode_jpeg_py(const Args& a) { return decode_image_jpeg(a.get<BytesArg>(0).bytes); }

py::object encode_jpeg_py(const Args& a) {
  py::array image = a.array(0, NPY_UBYTE, 3);
  const auto quality = a.get<std::uint8_t>(1);
  return to_bytes(encode_image_jpeg(image, quality));
}

}  // namespace

// Width comes first here, unlike the (height, width) order of the Python function.
py::object decode_image_png_u8_inner(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                                     const std::string& mode) {
  return decode_png_inner<std::uint8_t>(src, width, height, mode);
}

py::object decode_image_png_u16_inner(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                                      const std::string& mode) {
  return decode_png_inner<std::uint16_t>(src, width, height, mode);
}

py::object read_image_png_u8(const std::string& file_path, const std::string& mode) {
  return read_png<std::uint8_t>(file_path, mode);
}

void write_image_png_u8(const std::string& file_path, py::handle image, const std::string& mode) {
  write_png<std::uint8_t>(file_path, image, mode);
}

// The file is read and its header probed before the mode is looked at, so a missing file or a bad
// header is reported ahead of an unknown mode. The mode, not the header, decides the channel count
// of the result.
py::object read_image_jpeg(const std::string& file_path, const std::string& mode) {
  const auto file = read_file_bytes(file_path);
  const auto layout = jpeg_layout(file.bytes());
  if (mode == "mono") return decode_jpeg_new<1>(file.bytes(), layout);
  if (mode == "rgb") return decode_jpeg_new<3>(file.bytes(), layout);
  value_err(kJpegModes);
}

// Checks the mode, then the memory layout, then encodes into memory, and writes the file last.
void write_image_jpeg(const std::string& file_path, py::handle image, const std::string& mode, std::uint8_t quality) {
  std::uint8_t components;
  if (mode == "mono") {
    components = 1;
  } else if (mode == "rgb") {
    components = 3;
  } else {
    // components is unset on this path, so the code after it relies on value_err throwing.
    value_err(kJpegModes);
  }
  require_c_contig(image, "numpy array");
  std::vector<std::uint8_t> out;
  // Declared ahead of the branches because the view type differs with the channel count while the
  // error check below is shared.
  mivra::io::IoResult<> r;
  if (components == 1) {
    auto view = wrap_validated<1>(image);
    r = mio::encode_jpeg_pixels(view.as_slice(), view.width(), view.height(), 1, quality, out);
  } else {
    auto view = wrap_validated<3>(image);
    r = mio::encode_jpeg_pixels(view.as_slice(), view.width(), view.height(), 3, quality, out);
  }
  if (!r) to_pyerr(r.error());
  // Runs only after a successful encode, so a refused image leaves an existing file at this path
  // as it was.
  write_file_bytes(file_path, out);
}

// Has no mode argument: the header's channel count selects the array, 1 or 3, and a count of 4,
// for example, raises with that number in the message.
py::object decode_image_jpeg(std::span<const std::uint8_t> src) {
  const auto layout = jpeg_layout(src);
  if (layout.channels == 1) return decode_jpeg_new<1>(src, layout);
  if (layout.channels == 3) return decode_jpeg_new<3>(src, layout);
  value_err(format("Unsupported number of channels: {}", layout.channels));
}

// Takes three channels only and returns the encoded bytes to the caller instead of writing a file.
std::vector<std::uint8_t> encode_image_jpeg(py::handle image, std::uint8_t quality) {
  require_c_contig(image, "numpy array");
  auto view = wrap_validated<3>(image);
  std::vector<std::uint8_t> out;
  if (auto r = mio::encode_image_jpeg_rgb8(view, quality, out); !r) to_pyerr(r.error());
  return out;
}

}  // namespace zorvane::io

namespace zorvane {

void register_io_png_jpeg(Entries& e) {
  using namespace io;
  e.def(kReadPngU8Sig, "read_image_png_u8(file_path, mode)\n--\n\nRead an 8-bit PNG file in mode \"rgb\", \"rgba\" or \"mono\".",
        &read_png_py<std::uint8_t>);
  // The 8-bit and 16-bit entries share one face template, so the signature and the template
  // argument must be changed together.
  e.def(kReadPngU16Sig,
        "read_image_png_u16(file_path, mode)\n--\n\nRead a 16-bit PNG file in mode \"rgb\", \"rgba\" or \"mono\".",
        &read_png_py<std::uint16_t>);
  e.def(kWritePngU8Sig,
        "write_image_png_u8(file_path, image, mode)\n--\n\nWrite a uint8 (H, W, C) array as an 8-bit PNG file.",
        &write_png_py<std::uint8_t>);
  e.def(kWritePngU16Sig,
        "write_image_png_u16(file_path, image, mode)\n--\n\nWrite a uint16 (H, W, C) array as a 16-bit PNG file.",
        &write_png_py<std::uint16_t>);
  e.def(kDecodePngU8Sig,
        "decode_image_png_u8(src, image_shape, mode)\n--\n\nDecode 8-bit PNG bytes of the given (height, width).",
        &decode_png_py<std::uint8_t>);
  e.def(kDecodePngU16Sig,
        "decode_image_png_u16(src, image_shape, mode)\n--\n\nDecode 16-bit PNG bytes of the given (height, width).",
        &decode_png_py<std::uint16_t>);
  e.def(kReadJpegSig, "read_image_jpeg(file_path, mode)\n--\n\nRead a JPEG file in mode \"rgb\" or \"mono\".",
        &read_jpeg_py);
  e.def(kWriteJpegSig,
        "write_image_jpeg(file_path, image, mode, quality)\n--\n\nWrite a uint8 (H, W, 3) or (H, W, 1) array as JPEG.",
        &write_jpeg_py);
  e.def(kDecodeJpegSig, "decode_image_jpeg(src)\n--\n\nDecode JPEG bytes into a uint8 (H, W, 1 or 3) array.",
        &decode_jpeg_py);
  e.def(kEncodeJpegSig, "encode_image_jpeg(image, quality)\n--\n\nEncode a uint8 (H, W, 3) array as JPEG bytes.",
        &encode_jpeg_py);
  // Adds the TurboJPEG entries to the same table, so one hook registers both sets.
  add_jpegturbo(e);
}

}  // namespace zorvane
