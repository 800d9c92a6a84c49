// zorvane.io TIFF and RVL1 functions (read_image is added from read_image.cpp).
#include <cstring>
#include "io/io.hpp"
#include "mivra/io/rvl.hpp"
#include "mivra/io/tiff.hpp"

namespace zorvane::io {
namespace {

namespace mio = mivra::io;
namespace mi = mivra::image;
using mivra::core::format;

// Reads and writes TIFF images in three sample types, converts 16-bit depth images to and from
// RVL1 streams, and registers these functions for Python. The TIFF faces are templates on the
// sample type; the mode string picks one or three channels and with that the instantiation. RVL1
// has no mode, as it holds a single uint16 channel, and its file and in-memory functions share one
// decoder and one encoder. Images are checked and prepared before an output file is written, and
// codec errors become Python exceptions at the point where they are returned.
constexpr const char* kModePrefix = "The following are the supported values of mode:\n";

// The last branch serves float, the one remaining sample type the faces are instantiated with.
// Another type would silently get the float text.
template <typename T>
const char* tiff_modes() {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "  1) \"rgb\"  -> 8-bit RGB\n  2) \"mono\" -> 8-bit Monochrome";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "  1) \"rgb\"  -> 16-bit RGB\n  2) \"mono\" -> 16-bit Monochrome";
  } else {
    return "  1) \"mono\" -> 32-bit Floating Point Monochrome\n  2) \"rgb\"  -> 32-bit Floating Point RGB";
  }
}

// Returns 3 or 1, or raises with the mode list of T. Callers can therefore treat a result other
// than 1 as three channels.
template <typename T>
int tiff_channels(const std::string& mode) {
  if (mode == "rgb") return 3;
  if (mode == "mono") return 1;
  value_err(std::string(kModePrefix) + tiff_modes<T>());
}

template <typename T>
py::object read_tiff_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  const auto mode = a.get<std::string>(1);
  // The file object must stay open across the probe and the read, since the pixels are fetched
  // from it after the layout is known.
  const auto file = open_tiff_file(path);
  auto probe = file.probe();
  if (!probe) to_pyerr(probe.error());
  // The mode is checked only here, so a missing or malformed file is reported before an unknown
  // mode. T and the channel count are the ones asked for, and the probe goes along for the reader
  // to use.
  return tiff_channels<T>(mode) == 1 ? read_tiff_file_as<T, 1>(file, *probe) : read_tiff_file_as<T, 3>(file, *probe);
}

template <typename T, std::size_t C>
void write_tiff_as(const std::string& path, py::handle image) {
  // The lambda is called on the spot so that one variable can be initialised by either branch.
  // Bytes are viewed after an explicit contiguity check; wider samples go through
  // numpy_as_image_t.
  mi::Image<T, C> view = [&] {
    if constexpr (sizeof(T) == 1) {
      require_c_contig(image, "numpy array");
      return wrap_validated<C>(image);
    } else {
      return numpy_as_image_t<T, C>(image);
    }
  }();
  const auto s = view.as_slice();
  // Every check is made before the file is touched; the samples are written
  // from the array's own memory.
  auto parts = mio::encode_tiff_parts({reinterpret_cast<const std::uint8_t*>(s.data()), s.size() * sizeof(T)},
                                      view.width(), view.height(), C, mi::pixel_format_of<T>());
  if (!parts) to_pyerr(parts.error());
  // The order is the file order. The samples piece refers to image memory, so the view and the
  // array must outlive the write.
  const std::span<const std::uint8_t> pieces[] = {parts->head, parts->samples, parts->tail};
  if (auto r = mio::write_file_parts(path, pieces); !r) to_pyerr(r.error());
}

template <typename T>
py::object write_tiff_py(const Args& a) {
  const auto path = a.get<std::string>(0);
  py::array image = a.array(1, npy_type_of<T>(), 3);
  const auto mode = a.get<std::string>(2);
  // The mode is resolved before the path is used, so an unknown mode leaves the file alone.
  if (tiff_channels<T>(mode) == 1) {
    write_tiff_as<T, 1>(path, image);
  } else {
    write_tiff_as<T, 3>(path, image);
  }
  return py::none();
}

// Decodes into the stream's own sample buffer first and copies it to a numpy array afterwards, so
// a corrupt stream raises before an array is allocated.
py::object decode_rvl(std::span<const std::uint8_t> src) {
  auto img = mio::decode_rvl_stream(src);
  if (!img) to_pyerr(img.error());
  auto out = alloc_output_pyarray_t<std::uint16_t, 1, true>(img->width, img->height);
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  // The copy length comes from the samples, so it relies on there being no more than width *
  // height of them.
  if (!img->samples.empty()) {
    std::memcpy(out.view.as_slice_mut().data(), img->samples.data(), img->samples.size() * sizeof(std::uint16_t));
  }
  return std::move(out.array);
}

// The writer refuses what its header or the reader cannot hold, so every
// stream it writes reads back.
std::vector<std::uint8_t> encode_rvl(py::handle image) {
  const auto view = numpy_as_image_t<std::uint16_t, 1>(image);
  const std::size_t w = view.width(), h = view.height();
  // Must come before the casts below, which would drop the high bits: a width of 4294967296 would
  // become 0.
  if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull) {
    value_err(format("image dimensions {}x{} do not fit the 32-bit RVL header", w, h));
  }
  // Both factors fit in 32 bits by now, so their product cannot overflow an unsigned 64-bit
  // integer and the comparison is exact.
  if (w * h > mio::kRvlMaxPixels) value_err(format("image {}x{} exceeds max {} pixels", w, h, mio::kRvlMaxPixels));
  return mio::encode_rvl_stream(view.as_slice(), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

// As in the other tables, the order of names fixes the indexes the faces read: path 0, then image
// 1 and mode 2 for the writers.
const Signature kReadTiffU8{"read_image_tiff_u8", {"file_path", "mode"}, 2};
const Signature kReadTiffU16{"read_image_tiff_u16", {"file_path", "mode"}, 2};
const Signature kReadTiffF32{"read_image_tiff_f32", {"file_path", "mode"}, 2};
const Signature kWriteTiffU8{"write_image_tiff_u8", {"file_path", "image", "mode"}, 3};
const Signature kWriteTiffU16{"write_image_tiff_u16", {"file_path", "image", "mode"}, 3};
const Signature kWriteTiffF32{"write_image_tiff_f32", {"file_path", "image", "mode"}, 3};
const Signature kReadRvl{"read_image_rvl", {"file_path"}, 1};
const Signature kWriteRvl{"write_image_rvl", {"file_path", "image"}, 2};
const Signature kDecodeRvl{"decode_image_rvl", {"src"}, 1};
const Signature kEncodeRvl{"encode_image_rvl", {"image"}, 1};

}  // namespace
}  // namespace zorvane::io

namespace zorvane {

void register_io_tiff_rvl(Entries& e) {
  using namespace io;
  // read_image has no hook of its own in this code and is added through this one.
  add_read_image(e);
  e.def(kReadTiffU8, "read_image_tiff_u8(file_path, mode)\n--\n\nRead an 8-bit TIFF file in mode \"rgb\" or \"mono\".",
        &read_tiff_py<std::uint8_t>);
  e.def(kReadTiffU16, "read_image_tiff_u16(file_path, mode)\n--\n\nRead a 16-bit TIFF file in mode \"rgb\" or \"mono\".",
        &read_tiff_py<std::uint16_t>);
  e.def(kReadTiffF32,
        "read_image_tiff_f32(file_path, mode)\n--\n\nRead a 32-bit float TIFF file in mode \"rgb\" or \"mono\".",
        &read_tiff_py<float>);
  e.def(kWriteTiffU8, "write_image_tiff_u8(file_path, image, mode)\n--\n\nWrite a uint8 (H, W, C) array as TIFF.",
        &write_tiff_py<std::uint8_t>);
  e.def(kWriteTiffU16, "write_image_tiff_u16(file_path, image, mode)\n--\n\nWrite a uint16 (H, W, C) array as TIFF.",
        &write_tiff_py<std::uint16_t>);
  e.def(kWriteTiffF32, "write_image_tiff_f32(file_path, image, mode)\n--\n\nWrite a float32 (H, W, C) array as TIFF.",
        &write_tiff_py<float>);
  e.def(kReadRvl, "read_image_rvl(file_path)\n--\n\nRead an RVL1 depth file as uint16 (H, W, 1).",
        [](const Args& a) {
          const auto path = a.get<std::string>(0);
          auto file = mivra::io::read_file(path);
          // The result object owns or maps the data and stays in scope until decode_rvl has copied
          // the pixels out.
          if (!file) to_pyerr(file.error());
          return decode_rvl(file->bytes());
        });
  e.def(kWriteRvl, "write_image_rvl(file_path, image)\n--\n\nWrite a uint16 (H, W, 1) array as an RVL1 file.",
        [](const Args& a) {
          const auto path = a.get<std::string>(0);
          py::array image = a.array(1, NPY_USHORT, 3);
          // The argument is evaluated before the call, so an image the encoder refuses raises
          // before the file is written.
          write_file_bytes(path, encode_rvl(image));
          return py::none();
        });
  e.def(kDecodeRvl, "decode_image_rvl(src)\n--\n\nDecode RVL1 bytes into a uint16 (H, W, 1) array.",
        [](const Args& a) { return decode_rvl(a.get<BytesArg>(0).bytes); });
  e.def(kEncodeRvl, "encode_image_rvl(image)\n--\n\nEncode a uint16 (H, W, 1) array as RVL1 bytes.",
        [](const Args& a) {
          // Asks for three dimensions, so a depth image is passed as (H, W, 1) and not as (H, W).
          py::array image = a.array(0, NPY_USHORT, 3);
          return to_bytes(encode_rvl(image));
        });
}

}  // namespace zorvane
