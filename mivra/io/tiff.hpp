// TIFF: a header probe, decoders for 1 or 3 channels of u8, u16 or f32 (the
// first image of a file, any compression libtiff reads, strips with
// interleaved samples), and a writer of classic little-endian uncompressed
// TIFF. Files stored plane by plane, tiled files and sample sizes other than
// the destination's are refused, never misread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/io/error.hpp"

namespace mivra::io {

// {width, height, channels (Gray 1, GrayA 2, RGB 3, RGBA 4), U8/U16/F32 by
// bits per sample 8/16/32}; the sample format is not consulted here.
[[nodiscard]] IoResult<image::ImageLayout> decode_image_tiff_layout(std::span<const std::uint8_t> bytes);

[[nodiscard]] IoResult<> decode_image_tiff_mono8(std::span<const std::uint8_t> bytes, image::Image<std::uint8_t, 1>& dst);
[[nodiscard]] IoResult<> decode_image_tiff_rgb8(std::span<const std::uint8_t> bytes, image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_tiff_mono16(std::span<const std::uint8_t> bytes,
                                                  image::Image<std::uint16_t, 1>& dst);
[[nodiscard]] IoResult<> decode_image_tiff_rgb16(std::span<const std::uint8_t> bytes,
                                                 image::Image<std::uint16_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_tiff_mono32f(std::span<const std::uint8_t> bytes, image::Image<float, 1>& dst);
[[nodiscard]] IoResult<> decode_image_tiff_rgb32f(std::span<const std::uint8_t> bytes, image::Image<float, 3>& dst);

// The shared decoder: `dst_bytes` receives width*height*channels samples of
// `format` in native byte order; the file must be exactly that.
[[nodiscard]] IoResult<> decode_tiff_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> dst_bytes,
                                          std::size_t width, std::size_t height, std::uint8_t channels,
                                          image::PixelFormat format);

// What the probe of a TIFF file found: the layout its decoders give, and
// whether a successful decode writes every byte of its destination from the
// file (uncompressed samples), so that the destination need not be zeroed
// before.
struct TiffProbe {
  image::ImageLayout layout;
  bool writes_every_byte;
};

// A TIFF file read in place: the probe and the decoder read it with pread,
// so uncompressed strips go from the file straight into the destination
// (one copy, no whole-file buffer; large images in pieces read in parallel).
// Same results and errors as the byte functions; FileError when the file
// cannot be opened or is not a regular file (a directory gives "Is a
// directory (os error 21)").
class TiffFile {
 public:
  static IoResult<TiffFile> open(std::string_view path);
  TiffFile(TiffFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  TiffFile& operator=(TiffFile&&) = delete;
  ~TiffFile();

  // The layout as decode_image_tiff_layout gives it, with the same errors.
  IoResult<TiffProbe> probe() const;
  IoResult<> decode_into(std::span<std::uint8_t> dst_bytes, std::size_t width, std::size_t height,
                         std::uint8_t channels, image::PixelFormat format) const;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  TiffFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// A complete TIFF file: "II", 42, one directory with ImageWidth, ImageLength,
// BitsPerSample, Compression (1), PhotometricInterpretation, StripOffsets,
// SamplesPerPixel, RowsPerStrip (ceil(1e6 / row bytes)), StripByteCounts,
// X/YResolution (1/1), ResolutionUnit (1), Predictor (1), SampleFormat; the
// strips hold the samples uncompressed, little-endian. TiffError for an empty
// image or a file that would not fit classic TIFF's 32-bit offsets.
// The same file in three parts: header, the samples (the caller's memory, on
// little-endian hosts; a byte-swapped copy elsewhere) and the directory with
// its values, so that a file writer can write the samples without copying.
struct TiffFileParts {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> swapped;  // only on big-endian hosts
  std::span<const std::uint8_t> samples;
  std::vector<std::uint8_t> tail;
};
[[nodiscard]] IoResult<TiffFileParts> encode_tiff_parts(std::span<const std::uint8_t> sample_bytes, std::size_t width,
                                                        std::size_t height, std::uint8_t channels,
                                                        image::PixelFormat format);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_tiff(std::span<const std::uint8_t> sample_bytes,
                                                              std::size_t width, std::size_t height,
                                                              std::uint8_t channels, image::PixelFormat format);

[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono8(const image::Image<std::uint8_t, 1>& image);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb8(const image::Image<std::uint8_t, 3>& image);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono16(const image::Image<std::uint16_t, 1>& image);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb16(const image::Image<std::uint16_t, 3>& image);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono32f(const image::Image<float, 1>& image);
[[nodiscard]] IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb32f(const image::Image<float, 3>& image);

}  // namespace mivra::io
