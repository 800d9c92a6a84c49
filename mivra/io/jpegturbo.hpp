// TurboJPEG codec objects. JpegTurboDecoder reads JPEG headers and decodes
// into caller buffers (RGB or gray, tightly packed rows); JpegTurboEncoder
// compresses interleaved RGB with a quality (default 95) and chroma
// subsampling (default 4:4:4) that persist in the object.
//
// Both objects may be shared between threads: a mutex serialises every use of
// the libjpeg-turbo instance. A C++ exception that leaves a locked section
// (an internal fault) poisons the object; from then on every operation fails
// with MutexPoisoned, and the caller makes a new object.
//
// Every libjpeg-turbo failure, warnings included (a truncated stream), is
// TurboJpegError "Something went wrong with the JPEG compressor".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/io/error.hpp"

namespace mivra::io {

template <typename T = void>
using TurboResult = std::expected<T, JpegTurboError>;

// TurboJPEG pixel formats and subsampling codes used by the library.
inline constexpr int kTurboPixelRgb = 0;   // TJPF_RGB
inline constexpr int kTurboPixelGray = 6;  // TJPF_GRAY
inline constexpr int kTurboSamp444 = 0;    // TJSAMP_444
inline constexpr int kTurboSamp422 = 1;    // TJSAMP_422
inline constexpr int kTurboSamp420 = 2;    // TJSAMP_420

namespace detail {
// The lock, the poisoned flag and the instance of one codec object.
struct TurboState {
  void* handle = nullptr;
  std::mutex mutex;
  bool poisoned = false;
  int quality = 95;
  int subsampling = kTurboSamp444;
  ~TurboState();
};

// Sets the poisoned flag when destroyed by an exception leaving the section.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(TurboState& s) : s_(s), depth_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > depth_) s_.poisoned = true;
  }

 private:
  TurboState& s_;
  int depth_;
};

// Runs f(state) under the lock: MutexPoisoned without calling f when poisoned.
template <typename F>
auto locked(TurboState& s, F&& f) -> TurboResult<typename std::invoke_result_t<F, TurboState&>::value_type> {
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::unexpected(JpegTurboError::mutex_poisoned());
  PoisonOnUnwind guard(s);
  return f(s);
}
}  // namespace detail

class JpegTurboDecoder {
 public:
  // TurboJpegError when libjpeg-turbo cannot create a decompressor.
  static TurboResult<JpegTurboDecoder> create();

  // {width, height}; JpegTooLarge above kMaxDecodePixels.
  TurboResult<image::ImageSize> read_header(std::span<const std::uint8_t> jpeg_data) const;
  // Decodes into `dst`, whose size must equal the header's (ImageCreationError
  // otherwise, nothing written). After a TurboJpegError `dst` may hold rows.
  TurboResult<> decode_rgb8_into(std::span<const std::uint8_t> jpeg_data, image::Image<std::uint8_t, 3>& dst) const;
  TurboResult<> decode_gray8_into(std::span<const std::uint8_t> jpeg_data, image::Image<std::uint8_t, 1>& dst) const;
  // The shared body: `pixels` holds width*height pixels of `pixel_format`
  // (kTurboPixelRgb or kTurboPixelGray); InvalidBufferLength otherwise.
  TurboResult<> decode_into(std::span<const std::uint8_t> jpeg_data, std::span<std::uint8_t> pixels,
                            std::size_t width, std::size_t height, int pixel_format) const;

  // Runs f(state) in the object's locked section (for extensions and tests).
  template <typename F>
  auto with_lock(F&& f) const {
    return detail::locked(*state_, std::forward<F>(f));
  }

 private:
  explicit JpegTurboDecoder(std::unique_ptr<detail::TurboState> s) : state_(std::move(s)) {}
  std::unique_ptr<detail::TurboState> state_;
};

class JpegTurboEncoder {
 public:
  // Quality 95, 4:4:4; TurboJpegError when no compressor can be created.
  static TurboResult<JpegTurboEncoder> create();

  // 1..100; anything else is TurboJpegError and keeps the previous quality.
  TurboResult<> set_quality(std::int32_t quality) const;
  // A TurboJPEG subsampling code (kTurboSamp444, ...); others TurboJpegError.
  TurboResult<> set_subsamp(int subsampling) const;

  TurboResult<std::vector<std::uint8_t>> encode_rgb8(const image::Image<std::uint8_t, 3>& image) const;
  // InvalidBufferLength unless pixels.size() == height*width*3 (0 for an
  // empty image, which libjpeg-turbo then refuses).
  TurboResult<std::vector<std::uint8_t>> encode_rgb8_slice(std::span<const std::uint8_t> pixels, std::size_t width,
                                                           std::size_t height) const;

  // Memory for an encoded stream: called with a byte count, returns that many
  // writable bytes, or null when they cannot be had. It may be called more
  // than once; the stream is at the start of the last buffer it returned. It
  // runs in the locked section and must not throw.
  using OutputBuffer = std::function<std::uint8_t*(std::size_t)>;
  // The same encode into the caller's memory; the result is the stream's
  // length. The first request is libjpeg-turbo's bound for the image, which
  // the stream is compressed straight into (no growing, no copy); only when
  // that fails does libjpeg-turbo grow a buffer of its own, which is copied
  // into a second request of the stream's length. Same stream and errors as
  // encode_rgb8_slice; TurboJpegError (detail "out of memory for the JPEG
  // stream") when the last request gives null.
  TurboResult<std::size_t> encode_rgb8_slice_to(std::span<const std::uint8_t> pixels, std::size_t width,
                                                std::size_t height, const OutputBuffer& out) const;

  template <typename F>
  auto with_lock(F&& f) const {
    return detail::locked(*state_, std::forward<F>(f));
  }

 private:
  explicit JpegTurboEncoder(std::unique_ptr<detail::TurboState> s) : state_(std::move(s)) {}
  std::unique_ptr<detail::TurboState> state_;
};

}  // namespace mivra::io
