// The native operations behind zorvane.io, shared with the Image class and
// the deprecated top-level functions. Each raises the Python exception of its
// Python function (see python/src/README.md for the classes); results are
// new NumPy arrays of shape (height, width, channels) over owned 64-byte-
// aligned buffers, allocated only after every header check has passed:
// zero-filled (calloc-backed, so nothing is committed before it is decoded),
// or not cleared at all for a decoder that writes every byte before it
// succeeds. Every operation keeps the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/io/error.hpp"
#include "mivra/io/file.hpp"
#include "mivra/io/tiff.hpp"

namespace zorvane {

// A `bytes` argument (subclasses accepted; bytearray, memoryview and the rest
// refused with TypeError "'<type>' object is not an instance of 'bytes'").
// The span stays valid while the argument object lives (the call's duration).
struct BytesArg {
  std::span<const std::uint8_t> bytes;
};
template <>
struct From<BytesArg> {
  static BytesArg convert(py::handle obj);
};

namespace io {

// The whole file; OSError "<system text> (os error N)" on failure.
mivra::io::FileBytes read_file_bytes(std::string_view path);
// Decodes a probed TIFF file into a new (H, W, C) array of T.
template <typename T, std::size_t C>
py::object read_tiff_file_as(const mivra::io::TiffFile& file, const mivra::io::TiffProbe& probe);

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + len) (nothing below 4 MiB, or where the system has none).
void advise_huge_pages(void* data, std::size_t len);
// Writes an encoded stream; Exception with the system's text on failure.
void write_file_bytes(std::string_view path, std::span<const std::uint8_t> bytes);
py::object to_bytes(std::span<const std::uint8_t> data);
// A TIFF file opened for reading in place; OSError as read_file_bytes.
mivra::io::TiffFile open_tiff_file(std::string_view path);

// How a decoder fills its output: Partly (a decode that may leave bytes
// unwritten) gets a zero-filled buffer; Whole (every byte is written before a
// decode succeeds, and a failed decode's array is dropped) one that is not
// cleared first.
enum class DecoderWrites { Partly, Whole };

// A new (H, W, C) output array for a decoder, over an owned 64-byte-aligned
// buffer (array_over_owned). Its memory is committed only as it is written
// (calloc-backed when zero-filled); large arrays lie in whole transparent
// huge pages, so the decoder's first writes fault 2 MiB at a time instead of
// 4 KiB.
template <typename T, std::size_t C>
OutputArray<T, C> alloc_decoded(std::size_t width, std::size_t height, DecoderWrites writes = DecoderWrites::Partly) {
  const std::size_t n = checked_numel({height, width, C}, sizeof(T)) * sizeof(T);
  AlignedBytes bytes = writes == DecoderWrites::Whole ? AlignedBytes::uninitialized_huge(n)
                                                      : AlignedBytes::zeroed_huge(n);
  auto view = mivra::image::Image<T, C>::from_resource({width, height}, host_view_resource(bytes.data(), n, false));
  if (!view) to_pyerr(view.error());
  const std::size_t shape[3] = {height, width, C};
  py::object array = array_over_owned(std::move(bytes), npy_type_of<T>(), shape);
  return {std::move(array), std::move(*view)};
}

// PNG: decode into a new array of the given size in mode "rgb", "rgba" or
// "mono" (ValueError for other modes, before anything is allocated).
py::object decode_image_png_u8_inner(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                                     const std::string& mode);
py::object decode_image_png_u16_inner(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                                      const std::string& mode);
py::object read_image_png_u8(const std::string& file_path, const std::string& mode);
void write_image_png_u8(const std::string& file_path, py::handle image, const std::string& mode);

// Own JPEG engine.
py::object read_image_jpeg(const std::string& file_path, const std::string& mode);
void write_image_jpeg(const std::string& file_path, py::handle image, const std::string& mode, std::uint8_t quality);
// Decodes with the stream's own layout (1 or 3 channels).
py::object decode_image_jpeg(std::span<const std::uint8_t> src);
// A uint8 (H, W, 3) array -> JPEG bytes.
std::vector<std::uint8_t> encode_image_jpeg(py::handle image, std::uint8_t quality);

// TurboJPEG: decode in mode "rgb" or "mono"; encode a uint8 (H, W, 3) array
// with `subsampling` "4:2:0" (also for nullopt), "4:2:2" or "4:4:4".
py::object decode_image_jpegturbo(std::span<const std::uint8_t> jpeg_data, const std::string& mode);
py::object encode_image_jpegturbo(py::handle image, std::int32_t quality, const std::optional<std::string>& subsampling);

// "PNG", "JPEG", "TIFF" or "WEBP" from the extension of the path's file name
// (any letter case), or nothing.
std::optional<std::string> format_from_path(std::string_view path);

// zorvane.io.read_image: the file's own layout by its extension; JPEG tries
// TurboJPEG first and falls back to the own engine silently.
py::object read_image(py::handle file_path);

// Entries of the TurboJPEG functions and classes (called by the PNG/JPEG hook).
void add_jpegturbo(Entries& io);
// Entry of read_image (called by the TIFF/RVL hook).
void add_read_image(Entries& io);

template <typename T, std::size_t C>
py::object read_tiff_file_as(const mivra::io::TiffFile& file, const mivra::io::TiffProbe& probe) {
  const mivra::image::ImageLayout& l = probe.layout;
  auto out = alloc_decoded<T, C>(l.image_size.width, l.image_size.height,
                                 probe.writes_every_byte ? DecoderWrites::Whole : DecoderWrites::Partly);
  const auto s = out.view.as_slice_mut();
  if (auto r = file.decode_into({reinterpret_cast<std::uint8_t*>(s.data()), s.size() * sizeof(T)},
                                l.image_size.width, l.image_size.height, C, mivra::image::pixel_format_of<T>());
      !r) {
    to_pyerr(r.error());
  }
  return std::move(out.array);
}

}  // namespace io
}  // namespace zorvane
