/*
 * Reads still WebP files into caller-owned 8-bit buffers and appends lossless ones to a byte
 * vector, using libwebp. Reading starts with a header check that supplies the sides and the alpha
 * flag; the shared decoder compares these with the destination before it decodes pixels. Colour
 * goes straight into the destination, while gray is computed from a temporary colour image. The
 * typed functions only pass an image's buffer, sides and channel count to the shared decoder or
 * encoder. Failures come back as IoResult errors, though growing a vector can still throw.
 */
#include "mivra/io/webp.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "mivra/core/fmt.hpp"

namespace mivra::io {
namespace {

// The switch has no default, so a compiler can warn when an enumerator is missing; the return
// after it covers values outside the enumeration.
std::string_view status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "OK";
    case VP8_STATUS_OUT_OF_MEMORY: return "Out of memory";
    case VP8_STATUS_INVALID_PARAM: return "Invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "Bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "Unsupported feature";
    case VP8_STATUS_SUSPENDED: return "Suspended";
    case VP8_STATUS_USER_ABORT: return "User abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "Not enough data";
  }
  return "Unknown error";
}

struct Features {
  std::size_t width, height;
  bool alpha;
};

// Parses only the header, so a file that passes here can still fail when its pixels are decoded.
IoResult<Features> open(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f;
  const VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (s != VP8_STATUS_OK) return std::unexpected(IoError::webp_decoding(std::string(status_text(s))));
  if (f.has_animation) {
    return std::unexpected(IoError::webp_decoding("Unsupported feature: animated WebP files are not supported"));
  }
  // Must come before the casts below, which would turn a negative side into a huge size_t.
  if (f.width <= 0 || f.height <= 0) return std::unexpected(IoError::webp_decoding("Bitstream error"));
  return Features{static_cast<std::size_t>(f.width), static_cast<std::size_t>(f.height), f.has_alpha != 0};
}

// Decodes as RGB (3) or RGBA (4) into `dst` of exactly width*height*channels.
IoResult<> decode_color(std::span<const std::uint8_t> bytes, std::uint8_t* dst, std::size_t len, std::size_t width,
                        std::uint8_t channels) {
  // Rows are packed without gaps. libwebp checks the stride and `len` against the image and
  // returns null if they are too small, the same result as for damaged data.
  const int stride = static_cast<int>(width * channels);
  const std::uint8_t* r = channels == 4 ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), dst, len, stride)
                                        : WebPDecodeRGBInto(bytes.data(), bytes.size(), dst, len, stride);
  if (r == nullptr) return std::unexpected(IoError::webp_decoding("Bitstream error: the image data cannot be decoded"));
  return {};
}

}  // namespace

IoResult<image::ImageLayout> decode_image_webp_layout(std::span<const std::uint8_t> bytes) {
  auto f = open(bytes);
  if (!f) return std::unexpected(f.error());
  if (exceeds_pixel_limit(f->width, f->height)) return std::unexpected(IoError::pixel_limit_exceeded(f->width, f->height));
  return image::ImageLayout{{f->width, f->height}, static_cast<std::uint8_t>(f->alpha ? 4 : 3), image::PixelFormat::U8};
}

// The file has to match the sides of the destination exactly; nothing is scaled or cropped. With
// one channel, files with and without alpha are both accepted, while the colour paths require the
// alpha flag to agree.
IoResult<> decode_webp_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> dst, std::size_t width,
                            std::size_t height, std::uint8_t channels) {
  auto f = open(bytes);
  if (!f) return std::unexpected(f.error());
  if (f->height != height || f->width != width) {
    return std::unexpected(IoError::image_size_mismatch(f->height, f->width, height, width));
  }
  if (channels != 1) {
    if (f->alpha != (channels == 4)) {
      return std::unexpected(IoError::webp_decoding(
          core::format("Invalid parameter: channel mismatch: file has_alpha={} but dst expects {} channels",
                       f->alpha, channels)));
    }
    const std::size_t expected = width * height * channels;  // sides below 2^14
    if (dst.size() != expected) return std::unexpected(IoError::buffer_size_mismatch(dst.size(), expected));
    return decode_color(bytes, dst.data(), dst.size(), width, channels);
  }
  // This path allocates a buffer whose size comes from the file's header, so the pixel limit is
  // applied before the sizes are computed.
  if (exceeds_pixel_limit(width, height)) return std::unexpected(IoError::pixel_limit_exceeded(width, height));
  const std::uint8_t c = f->alpha ? 4 : 3;
  const std::size_t pixels = width * height;
  const std::size_t scratch_len = pixels * c;
  // calloc: pages the reader does not reach stay uncommitted.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> scratch(static_cast<std::uint8_t*>(std::calloc(scratch_len, 1)),
                                                               &std::free);
  // A failed calloc becomes an error value here, where a vector would throw.
  if (!scratch) return std::unexpected(IoError::allocation_failed(scratch_len));
  if (auto r = decode_color(bytes, scratch.get(), scratch_len, width, c); !r) return r;
  // Unlike the colour path, a differing length is no error: a shorter `dst` gets the first pixels,
  // a longer one keeps its remaining bytes unchanged.
  const std::size_t n = std::min(pixels, dst.size());
  const std::uint8_t* p = scratch.get();
  for (std::size_t i = 0; i < n; ++i, p += c) {
    // The weights add up to 256, so white stays 255 and equal channels keep their value. The
    // largest sum, 256 * 255 = 65280, cannot overflow. `p` moves by `c`, which steps over alpha
    // where there is one.
    dst[i] = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
  return {};
}

IoResult<> decode_image_webp_rgb8(std::span<const std::uint8_t> b, image::Image<std::uint8_t, 3>& d) {
  return decode_webp_into(b, d.as_slice_mut(), d.width(), d.height(), 3);
}
IoResult<> decode_image_webp_rgba8(std::span<const std::uint8_t> b, image::Image<std::uint8_t, 4>& d) {
  return decode_webp_into(b, d.as_slice_mut(), d.width(), d.height(), 4);
}
IoResult<> decode_image_webp_gray8(std::span<const std::uint8_t> b, image::Image<std::uint8_t, 1>& d) {
  return decode_webp_into(b, d.as_slice_mut(), d.width(), d.height(), 1);
}

// Appends to `out` only after the whole file has been encoded, so a failed call leaves earlier
// content as it was. Every refusal gives the same error, without the cause.
IoResult<> encode_webp_pixels(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                              std::uint8_t channels, std::vector<std::uint8_t>& out) {
  // libwebp refuses empty images and sides above WEBP_MAX_DIMENSION itself;
  // sizes are checked here only so that the int conversions stay exact.
  if (width == 0 || height == 0 || width > 16384 || height > 16384 || pixels.size() != width * height * channels) {
    // The sides are tested before the product in the condition is formed, so it cannot overflow:
    // at most 16384 * 16384 * 4 = 2^30.
    return std::unexpected(IoError::webp_encoding());
  }
  // Declared outside the branch because `src` may point into it until the import has run.
  std::vector<std::uint8_t> expanded;
  const std::uint8_t* src = pixels.data();
  if (channels == 1) {
    expanded.resize(pixels.size() * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) expanded[3 * i] = expanded[3 * i + 1] = expanded[3 * i + 2] = pixels[i];
    src = expanded.data();
    // From here on the pixels count as RGB, so the stride and the choice of import function
    // follow.
    channels = 3;
  }
  // Lossless with `exact`: the colour of fully transparent pixels is kept too.
  WebPConfig config;
  // Fills in the defaults, so it has to run before the fields are set. It fails if the header and
  // the linked library have incompatible versions.
  if (!WebPConfigInit(&config)) return std::unexpected(IoError::webp_encoding());
  config.lossless = 1;
  config.exact = 1;
  // In lossless mode this sets the effort spent on compression, not the fidelity.
  config.quality = 70;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(IoError::webp_encoding());
  // Must be set before the import. Otherwise the pixels would be converted to YUV, which loses
  // colour detail before the lossless encoder sees them.
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int stride = static_cast<int>(width * channels);
  // The import copies the pixels into the picture, and a failed import skips the encoding.
  const bool ok = (channels == 4 ? WebPPictureImportRGBA(&picture, src, stride)
                                 : WebPPictureImportRGB(&picture, src, stride)) &&
                  WebPEncode(&config, &picture);
  // Frees the picture's pixels on success and failure alike. The encoded bytes belong to `writer`
  // and have to be released separately on each path below.
  WebPPictureFree(&picture);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    return std::unexpected(IoError::webp_encoding());
  }
  // Growing `out` can throw, and nothing else would free the writer's memory, so it is cleared
  // before the exception goes on.
  try {
    out.insert(out.end(), writer.mem, writer.mem + writer.size);
  } catch (...) {
    WebPMemoryWriterClear(&writer);
    throw;
  }
  WebPMemoryWriterClear(&writer);
  return {};
}

IoResult<> encode_image_webp_gray8(const image::Image<std::uint8_t, 1>& i, std::vector<std::uint8_t>& out) {
  return encode_webp_pixels(i.as_slice(), i.width(), i.height(), 1, out);
}
IoResult<> encode_image_webp_rgb8(const image::Image<std::uint8_t, 3>& i, std::vector<std::uint8_t>& out) {
  return encode_webp_pixels(i.as_slice(), i.width(), i.height(), 3, out);
}
IoResult<> encode_image_webp_rgba8(const image::Image<std::uint8_t, 4>& i, std::vector<std::uint8_t>& out) {
  return encode_webp_pixels(i.as_slice(), i.width(), i.height(), 4, out);
}

}  // namespace mivra::io
