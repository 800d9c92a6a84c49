// zorvane.io TurboJPEG functions and the ImageDecoder / ImageEncoder classes.
#include "io/io.hpp"
#include "mivra/io/jpegturbo.hpp"

namespace zorvane::io {
namespace {

namespace mio = mivra::io;
using mivra::core::format;

constexpr const char* kTurboModes =
    "The following are the supported values of mode:\n  1) \"rgb\"  -> 8-bit RGB\n  2) \"mono\" -> 8-bit Monochrome";

// Gives the value of a successful result, or raises its error as a Python exception. T may be
// void, for calls that only report success; the dereference is then compiled out.
template <typename T>
T unwrap(mio::TurboResult<T> r) {
  if (!r) to_pyerr(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

mio::JpegTurboDecoder new_decoder() { return unwrap(mio::JpegTurboDecoder::create()); }
mio::JpegTurboEncoder new_encoder() { return unwrap(mio::JpegTurboEncoder::create()); }

// A successful TurboJPEG decode has written every row whole (a warning fails
// it), so the array is not zero-filled first.
template <std::size_t C>
py::object decode_new(const mio::JpegTurboDecoder& decoder, std::span<const std::uint8_t> data,
                      const mivra::image::ImageSize& size) {
  // The array takes its shape from the size the caller read from the header, and out.view writes
  // into the memory of out.array. A 640×480 stream with C = 3 gets 480 * 640 * 3 = 921600 bytes.
  auto out = alloc_decoded<std::uint8_t, C>(size.width, size.height, DecoderWrites::Whole);
  if constexpr (C == 1) {
    unwrap(decoder.decode_gray8_into(data, out.view));
  } else {
    unwrap(decoder.decode_rgb8_into(data, out.view));
  }
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid an
  // extra reference count.
  return std::move(out.array);
}

// Reads the header first, because the output must be allocated at its final size before any pixel
// is decoded. C is the caller's choice and does not depend on what the stream holds.
template <std::size_t C>
py::object decode_with(const mio::JpegTurboDecoder& decoder, std::span<const std::uint8_t> data) {
  const auto size = unwrap(decoder.read_header(data));
  return decode_new<C>(decoder, data, size);
}

// C-contiguity, then a 3-channel borrow.
mivra::image::Image<std::uint8_t, 3> rgb_view(py::handle image) {
  // The encoder is handed the pixels as one flat slice, so rows with gaps or a reversed stride
  // must be refused before the view is made. The view borrows the array's memory, so callers keep
  // the array alive while they use it.
  require_c_contig(image, "numpy array");
  return wrap_validated<3>(image);
}

// Compresses straight into a new bytes object, which is then cut to the
// stream's length (realloc shrinks a large block in place). Its pages are
// committed only as the stream reaches them, 2 MiB at a time when large.
py::object encode_to_bytes(const mio::JpegTurboEncoder& encoder, const mivra::image::Image<std::uint8_t, 3>& view) {
  PyObject* bytes = nullptr;
  // The callback supplies an output buffer of n bytes and may run more than once, so it first
  // drops the buffer of an earlier request. On success r holds the length of the finished stream,
  // which can be less than the last n.
  const auto r = encoder.encode_rgb8_slice_to(view.as_slice(), view.width(), view.height(), [&](std::size_t n) {
    Py_CLEAR(bytes);
    // A larger n would turn negative in the cast to Py_ssize_t below.
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return static_cast<std::uint8_t*>(nullptr);
    // A null source leaves the contents uninitialised. Writing into the object is allowed only
    // because no other code holds a reference to it yet.
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (bytes == nullptr) {
      // Only a failed allocation gets here (nothing else runs); the encoder
      // then asks again for the stream's length, or reports its own
      // out-of-memory error.
      PyErr_Clear();
      return static_cast<std::uint8_t*>(nullptr);
    }
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
    // The advice has to come before the encoder's first writes, since it affects how pages are
    // brought in when they are first touched.
    advise_huge_pages(data, n);
    return data;
  });
  if (!r) {
    // bytes is null if the last request failed, hence the X form. It must be released before
    // to_pyerr, which leaves the function by throwing.
    Py_XDECREF(bytes);
    to_pyerr(r.error());
  }
  // Resizing requires that this is the sole reference, and it may move the object, so bytes is
  // passed by address. On failure Python frees the object, nulls the pointer and sets the
  // exception, so nothing is left to release here.
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(*r)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bytes);
}

// The match is exact: "4:2:2" is accepted, while "422" raises ValueError with the text quoted in
// the message.
int parse_subsampling(const std::optional<std::string>& text) {
  if (!text || *text == "4:2:0") return mio::kTurboSamp420;
  if (*text == "4:2:2") return mio::kTurboSamp422;
  if (*text == "4:4:4") return mio::kTurboSamp444;
  value_err(format("subsampling must be \"4:2:0\", \"4:2:2\", or \"4:4:4\", got {}", mivra::core::debug_str(*text)));
}

const Signature kReadSig{"read_image_jpegturbo", {"file_path"}, 1};
const Signature kWriteSig{"write_image_jpegturbo", {"file_path", "image", "quality"}, 3};
const Signature kDecodeSig{"decode_image_jpegturbo", {"jpeg_data", "mode"}, 2};
const Signature kEncodeSig{"encode_image_jpegturbo", {"image", "quality", "subsampling"}, 2};
const Signature kNoArgsDecoder{"ImageDecoder", {}, 0};
const Signature kNoArgsEncoder{"ImageEncoder", {}, 0};
const Signature kReadHeaderSig{"read_header", {"jpeg_data"}, 1};
const Signature kDecodeMethodSig{"decode", {"jpeg_data"}, 1};
const Signature kDecodeGrayMethodSig{"decode_gray8", {"jpeg_data"}, 1};
const Signature kEncodeMethodSig{"encode", {"image"}, 1};
const Signature kSetQualitySig{"set_quality", {"quality"}, 1};

py::object read_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  // file is kept in a named local because the decoder reads from its bytes until decode_with
  // returns.
  const auto file = read_file_bytes(path);
  const auto decoder = new_decoder();
  return decode_with<3>(decoder, file.bytes());
}

py::object write_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  py::array image = a.array(1, NPY_UBYTE, 3);
  const auto quality = a.get<std::uint8_t>(2);
  const auto view = rgb_view(image);
  std::vector<std::uint8_t> jpeg;
  {
    auto encoder = mio::JpegTurboEncoder::create();
    // This starting error is only a placeholder: each of the three branches below assigns r before
    // it is tested.
    mio::TurboResult<std::vector<std::uint8_t>> r = std::unexpected(mio::JpegTurboError::mutex_poisoned());
    if (!encoder) {
      r = std::unexpected(encoder.error());
    } else if (auto q = encoder->set_quality(quality); !q) {
      r = std::unexpected(q.error());
    } else {
      r = encoder->encode_rgb8(view);
    }
    // Failures from creating the encoder, setting the quality and encoding all meet here, so they
    // are wrapped as the same IoError kind. The unwrap helper would raise the bare TurboJPEG error
    // instead.
    if (!r) to_pyerr(mio::IoError::jpeg_turbo(r.error()));
    jpeg = std::move(*r);
  }
  // The path is touched only once the whole stream exists in memory, so a failed encode leaves an
  // existing file as it was.
  write_file_bytes(path, jpeg);
  return py::none();
}

py::object decode_py(const Args& a) {
  const auto data = a.get<BytesArg>(0);
  const auto mode = a.get<std::string>(1);
  return decode_image_jpegturbo(data.bytes, mode);
}

py::object encode_py(const Args& a) {
  py::array image = a.array(0, NPY_UBYTE, 3);
  const auto quality = a.get<std::int32_t>(1);
  // An omitted subsampling becomes nullopt, which parse_subsampling maps to 4:2:0.
  const auto subsampling = a.get_or<std::optional<std::string>>(2, std::nullopt);
  return encode_image_jpegturbo(image, quality, subsampling);
}

struct PyImageDecoder {
  mio::JpegTurboDecoder decoder;
};
// The encoder lives as long as its Python object, so a quality set through set_quality carries
// over to later encode calls. The module-level functions create a new encoder for each call and
// keep no such state.
struct PyImageEncoder {
  mio::JpegTurboEncoder encoder;
};

using DecoderClass = NativeClass<PyImageDecoder>;
using EncoderClass = NativeClass<PyImageEncoder>;

// Builds the Python class inside once, then attaches its methods. Each method fetches the native
// decoder from self, so its calls reuse one decoder, unlike the module-level functions.
py::object decoder_class() {
  return once([] {
    py::object dec = DecoderClass::define({"zorvane.io.ImageDecoder", "ImageDecoder()\n--\n\nA reusable TurboJPEG decoder."},
                                          &kNoArgsDecoder, [](const Args&) { return PyImageDecoder{new_decoder()}; });
    def_method(dec, kReadHeaderSig, "read_header($self, jpeg_data)\n--\n\nWidth and height of a JPEG stream.",
               [](py::handle self, const Args& a) {
                 const auto data = a.get<BytesArg>(0);
                 return image_size_object(unwrap(DecoderClass::get(self).decoder.read_header(data.bytes)));
               });
    def_method(dec, kDecodeMethodSig, "decode($self, jpeg_data)\n--\n\nDecode into a uint8 (H, W, 3) array.",
               [](py::handle self, const Args& a) {
                 const auto data = a.get<BytesArg>(0);
                 // The class fixes the channel count per method: decode yields 3 and decode_gray8
                 // yields 1, so there is no mode string to check.
                 return decode_with<3>(DecoderClass::get(self).decoder, data.bytes);
               });
    def_method(dec, kDecodeGrayMethodSig,
               "decode_gray8($self, jpeg_data)\n--\n\nDecode into a uint8 (H, W, 1) array.",
               [](py::handle self, const Args& a) {
                 const auto data = a.get<BytesArg>(0);
                 return decode_with<1>(DecoderClass::get(self).decoder, data.bytes);
               });
    return dec;
  });
}

// Follows the same pattern as decoder_class. Its encode method passes neither quality nor
// subsampling, so the output depends on the state of the held encoder.
py::object encoder_class() {
  return once([] {
    py::object enc = EncoderClass::define(
        {"zorvane.io.ImageEncoder", "ImageEncoder()\n--\n\nA reusable TurboJPEG encoder (quality 95, 4:4:4)."},
        &kNoArgsEncoder, [](const Args&) { return PyImageEncoder{new_encoder()}; });
    def_method(enc, kEncodeMethodSig, "encode($self, image)\n--\n\nEncode a uint8 (H, W, 3) array as JPEG bytes.",
               [](py::handle self, const Args& a) {
                 py::array image = a.array(0, NPY_UBYTE, 3);
                 const auto view = rgb_view(image);
                 return encode_to_bytes(EncoderClass::get(self).encoder, view);
               });
    def_method(enc, kSetQualitySig, "set_quality($self, quality)\n--\n\nQuality (1..100) of later encodes.",
               [](py::handle self, const Args& a) {
                 const auto quality = a.get<std::int32_t>(0);
                 // The value is passed on as given, and a quality the encoder refuses is raised by
                 // unwrap.
                 unwrap(EncoderClass::get(self).encoder.set_quality(quality));
                 return py::none();
               });
    return enc;
  });
}

}  // namespace

py::object decode_image_jpegturbo(std::span<const std::uint8_t> jpeg_data, const std::string& mode) {
  const auto decoder = new_decoder();
  // The header is read before mode is looked at, so an unreadable stream is reported even when the
  // mode is wrong too. An unknown mode raises ValueError before any output is allocated.
  const auto size = unwrap(decoder.read_header(jpeg_data));
  if (mode == "mono") return decode_new<1>(decoder, jpeg_data, size);
  if (mode == "rgb") return decode_new<3>(decoder, jpeg_data, size);
  value_err(kTurboModes);
}

py::object encode_image_jpegturbo(py::handle image, std::int32_t quality,
                                  const std::optional<std::string>& subsampling) {
  // The array is checked before an encoder is created, then quality is applied, then subsampling.
  // With several bad arguments, the first in that order decides the exception.
  const auto view = rgb_view(image);
  const auto encoder = new_encoder();
  unwrap(encoder.set_quality(quality));
  unwrap(encoder.set_subsamp(parse_subsampling(subsampling)));
  return encode_to_bytes(encoder, view);
}

void add_jpegturbo(Entries& e) {
  e.def(kReadSig, "read_image_jpegturbo(file_path)\n--\n\nRead a JPEG file with TurboJPEG as uint8 (H, W, 3).",
        &read_py);
  e.def(kWriteSig,
        "write_image_jpegturbo(file_path, image, quality)\n--\n\nWrite a uint8 (H, W, 3) array as JPEG (4:4:4).",
        &write_py);
  e.def(kDecodeSig, "decode_image_jpegturbo(jpeg_data, mode)\n--\n\nDecode JPEG bytes in mode \"rgb\" or \"mono\".",
        &decode_py);
  e.def(kEncodeSig,
        "encode_image_jpegturbo(image, quality, subsampling=None)\n--\n\nEncode a uint8 (H, W, 3) array as JPEG "
        "bytes; subsampling \"4:2:0\" (default), \"4:2:2\" or \"4:4:4\".",
        &encode_py);
  // The classes are finished Python objects and are added by name, while the functions above are
  // registered with a signature that describes their arguments.
  e.add("ImageDecoder", decoder_class());
  e.add("ImageEncoder", encoder_class());
}

}  // namespace zorvane::io
