/*
 * Moves JPEG data through the TurboJPEG C API in both directions and turns its return codes into
 * JpegTurboError values. Decoding ends in decode_into, which reads the header, compares size and
 * buffer length with it, and only then lets the library write pixels. Encoding ends in
 * encode_rgb8_slice_to, which asks a callback for output memory and may ask twice. Between
 * creation and destruction, the handle and the encoder settings are touched only inside
 * detail::locked, so threads sharing an object take turns. A decode takes that lock twice, once
 * for the header and once for the pixels.
 */
#include "mivra/io/jpegturbo.hpp"

#include <turbojpeg.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "mivra/core/checked.hpp"

namespace mivra::io {
namespace detail {
// The handle can be null here: create() drops a state whose initialisation failed, and
// renew_decompressor may have found no replacement.
TurboState::~TurboState() {
  if (handle != nullptr) tjDestroy(handle);
}
}  // namespace detail

namespace {

// Call this under the lock and before the handle is destroyed or used again, because the library
// keeps the text per instance and a later call can replace it.
JpegTurboError turbo_error(void* handle) { return JpegTurboError::turbo(tjGetErrorStr2(handle)); }

// Does not test the handle; both create() functions do, and discard the state when it is null.
std::unique_ptr<detail::TurboState> new_state(bool compress) {
  auto s = std::make_unique<detail::TurboState>();
  s->handle = compress ? tjInitCompress() : tjInitDecompress();
  return s;
}

// A failed header read leaves libjpeg-turbo's decompressor part way into the
// old stream, and the next header read then reports success without a frame;
// a fresh instance starts clean. Should none be available, later calls fail
// with libjpeg-turbo's invalid-handle error.
void renew_decompressor(detail::TurboState& s) {
  // Null when an earlier renewal failed, in which case this one is simply another attempt.
  if (s.handle != nullptr) tjDestroy(s.handle);
  s.handle = tjInitDecompress();
}

}  // namespace

TurboResult<JpegTurboDecoder> JpegTurboDecoder::create() {
  auto s = new_state(false);
  // There is no instance to ask for its message, so the null argument fetches the library's
  // general error text.
  if (s->handle == nullptr) return std::unexpected(JpegTurboError::turbo(tjGetErrorStr2(nullptr)));
  return JpegTurboDecoder(std::move(s));
}

TurboResult<image::ImageSize> JpegTurboDecoder::read_header(std::span<const std::uint8_t> jpeg_data) const {
  // Both start at 0 and live outside the lambda, so a header read that succeeds without setting a
  // size is caught by the test below.
  int w = 0, h = 0;
  auto r = detail::locked(*state_, [&](detail::TurboState& s) -> TurboResult<int> {
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(s.handle, jpeg_data.data(), jpeg_data.size(), &w, &h, &subsamp, &colorspace) != 0) {
      // The text has to be taken first, since renewing destroys the instance that holds it.
      auto error = turbo_error(s.handle);
      renew_decompressor(s);
      return std::unexpected(std::move(error));
    }
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  // libjpeg-turbo reports a stream that ends before its frame header as a
  // tables-only stream, with success and no size.
  if (w < 1 || h < 1) return std::unexpected(JpegTurboError::turbo("no frame header in the JPEG stream"));
  const std::uint64_t uw = static_cast<std::uint64_t>(w), uh = static_cast<std::uint64_t>(h);
  if (exceeds_pixel_limit(uw, uh)) return std::unexpected(JpegTurboError::jpeg_too_large(uw, uh, kMaxDecodePixels));
  return image::ImageSize{uw, uh};
}

// The lock is released between the header read and the decode. No decoder state has to survive
// that gap, because tjDecompress2 parses the header again from the same bytes; the caller must
// keep those bytes unchanged throughout.
TurboResult<> JpegTurboDecoder::decode_into(std::span<const std::uint8_t> jpeg_data, std::span<std::uint8_t> pixels,
                                            std::size_t width, std::size_t height, int pixel_format) const {
  auto header = read_header(jpeg_data);
  if (!header) return std::unexpected(header.error());
  if (header->width != width || header->height != height) {
    return std::unexpected(JpegTurboError::image_creation(
        image::ImageError::invalid_image_size(header->width, header->height, width, height)));
  }
  // Every format other than gray is counted as three bytes per pixel. A 640 x 480 image needs
  // 921,600 bytes as RGB and 307,200 as gray.
  const std::size_t bpp = pixel_format == kTurboPixelGray ? 1 : 3;
  // Within the pixel limit: no overflow.
  const std::size_t expected = width * height * bpp;
  if (pixels.size() != expected) return std::unexpected(JpegTurboError::invalid_buffer_length(pixels.size(), expected));
  // A warning fails the decode in any case; stopping at the first one keeps a
  // truncated stream from having every missing row filled in (and a
  // progressive one its whole coefficient store) before it is refused.
  auto r = detail::locked(*state_, [&](detail::TurboState& s) -> TurboResult<int> {
    // The pitch is width * bpp, 1,920 bytes for 640 RGB pixels, so rows follow each other without
    // padding. The casts to int hold because width and height were just found equal to sizes the
    // library itself reported as int.
    if (tjDecompress2(s.handle, jpeg_data.data(), jpeg_data.size(), pixels.data(), static_cast<int>(width),
                      static_cast<int>(width * bpp), static_cast<int>(height), pixel_format,
                      TJFLAG_STOPONWARNING) != 0) {
      return std::unexpected(turbo_error(s.handle));
    }
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The image's own dimensions serve as the expected size, so it has to be allocated from
// read_header's result beforehand.
TurboResult<> JpegTurboDecoder::decode_rgb8_into(std::span<const std::uint8_t> jpeg_data,
                                                 image::Image<std::uint8_t, 3>& dst) const {
  return decode_into(jpeg_data, dst.as_slice_mut(), dst.width(), dst.height(), kTurboPixelRgb);
}

TurboResult<> JpegTurboDecoder::decode_gray8_into(std::span<const std::uint8_t> jpeg_data,
                                                  image::Image<std::uint8_t, 1>& dst) const {
  return decode_into(jpeg_data, dst.as_slice_mut(), dst.width(), dst.height(), kTurboPixelGray);
}

TurboResult<JpegTurboEncoder> JpegTurboEncoder::create() {
  auto s = new_state(true);
  if (s->handle == nullptr) return std::unexpected(JpegTurboError::turbo(tjGetErrorStr2(nullptr)));
  return JpegTurboEncoder(std::move(s));
}

TurboResult<> JpegTurboEncoder::set_quality(std::int32_t quality) const {
  // The range test sits inside the section, so a poisoned object reports MutexPoisoned even for an
  // invalid quality. The method can be const because the setting lives behind state_.
  auto r = detail::locked(*state_, [&](detail::TurboState& s) -> TurboResult<int> {
    if (quality < 1 || quality > 100) return std::unexpected(JpegTurboError::turbo("Invalid quality"));
    s.quality = quality;
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

TurboResult<> JpegTurboEncoder::set_subsamp(int subsampling) const {
  auto r = detail::locked(*state_, [&](detail::TurboState& s) -> TurboResult<int> {
    // TJ_NUMSAMP is the number of codes, so the largest accepted one is TJ_NUMSAMP - 1.
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP) {
      return std::unexpected(JpegTurboError::turbo("Invalid subsampling"));
    }
    s.subsampling = subsampling;
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

TurboResult<std::size_t> JpegTurboEncoder::encode_rgb8_slice_to(std::span<const std::uint8_t> pixels,
                                                                std::size_t width, std::size_t height,
                                                                const OutputBuffer& out) const {
  std::size_t expected = 0;
  // With a zero side the product is skipped and expected stays 0, so a huge other side is not
  // reported as an overflow.
  if (width != 0 && height != 0) {
    auto n = core::checked_product({height, width, 3});
    if (!n) {
      return std::unexpected(JpegTurboError::image_creation(
          image::ImageError::tensor(tensor::TensorError::shape_overflow({height, width, 3}))));
    }
    expected = *n;
  }
  if (pixels.size() != expected) return std::unexpected(JpegTurboError::invalid_buffer_length(pixels.size(), expected));
  return detail::locked(*state_, [&](detail::TurboState& s) -> TurboResult<std::size_t> {
    // The pitch w * 3 is computed as int. INT_MAX / 3 is 715,827,882, and three times that is
    // 2,147,483,646, which still fits.
    if (width > static_cast<std::size_t>(INT_MAX / 3) || height > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(JpegTurboError::turbo("Image too large"));
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // Both attempts share this call and differ only in the flags and the buffer, which keeps their
    // streams the same.
    const auto compress = [&](unsigned char** buf, unsigned long* size, int flags) {
      return tjCompress2(s.handle, pixels.data(), w, w * 3, h, TJPF_RGB, buf, size, s.subsampling, s.quality,
                         TJFLAG_ACCURATEDCT | flags);
    };
    // Straight into the caller's memory when it can hold the bound; an empty
    // image has none and goes to libjpeg-turbo's own refusal below.
    if (w > 0 && h > 0) {
      const unsigned long bound = tjBufSize(w, h, s.subsampling);
      // tjBufSize signals failure with the value -1 converted to unsigned long; it must not be
      // passed on as a byte count.
      if (bound != static_cast<unsigned long>(-1)) {
        if (std::uint8_t* dst = out(bound)) {
          unsigned char* buf = dst;
          unsigned long size = bound;
          // TJFLAG_NOREALLOC keeps buf at dst. size goes in as the capacity and comes back as the
          // stream length. A failure here is not reported; the second attempt runs and supplies
          // the error text.
          if (compress(&buf, &size, TJFLAG_NOREALLOC) == 0) return static_cast<std::size_t>(size);
        }
      }
    }
    // A null buffer with size 0 makes the library allocate and grow its own, which must be
    // released with tjFree on each path out.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int rc = compress(&buf, &size, 0);
    if (rc != 0) {
      tjFree(buf);
      return std::unexpected(turbo_error(s.handle));
    }
    std::uint8_t* dst = out(size);
    if (dst != nullptr && size != 0) std::memcpy(dst, buf, size);
    // Freed before dst is tested, so the out-of-memory return does not leak the library's buffer.
    tjFree(buf);
    if (dst == nullptr) return std::unexpected(JpegTurboError::turbo("out of memory for the JPEG stream"));
    return static_cast<std::size_t>(size);
  });
}

TurboResult<std::vector<std::uint8_t>> JpegTurboEncoder::encode_rgb8_slice(std::span<const std::uint8_t> pixels,
                                                                           std::size_t width,
                                                                           std::size_t height) const {
  // The block comes from malloc, hence std::free as its deleter. A failed malloc gives null
  // instead of throwing, as the callback contract demands; an exception inside the locked section
  // would poison the encoder.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> buf(nullptr, std::free);
  auto n = encode_rgb8_slice_to(pixels, width, height, [&](std::size_t bytes) {
    // A second request frees the first block, whose contents are no longer needed. Zero bytes are
    // raised to 1 because malloc(0) may return null, which would be taken for lack of memory.
    buf.reset(static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
    return buf.get();
  });
  if (!n) return std::unexpected(n.error());
  // Copies only the *n bytes of the stream; the block itself may be as large as the library's
  // bound.
  return std::vector<std::uint8_t>(buf.get(), buf.get() + *n);
}

TurboResult<std::vector<std::uint8_t>> JpegTurboEncoder::encode_rgb8(const image::Image<std::uint8_t, 3>& image) const {
  return encode_rgb8_slice(image.as_slice(), image.width(), image.height());
}

}  // namespace mivra::io
