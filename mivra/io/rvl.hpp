// RVL1: the library's lossless format for single-channel 16-bit depth images.
//
// A stream is "RVL1", width and height (u32 little-endian), then a nibble
// stream (high nibble first) of runs: zero count, non-zero count, then one
// zig-zag delta per non-zero sample against the previous non-zero sample.
// Counts and deltas are variable-length: 3-bit groups, least significant
// first, bit 3 set when another group follows (at most 11 nibbles, 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mivra/io/error.hpp"

namespace mivra::io {

// Largest width * height the reader accepts.
inline constexpr std::uint64_t kRvlMaxPixels = std::uint64_t{1} << 26;

// The stream of `samples` (width * height values in row order). Cannot fail;
// callers keep width, height and run counts within 32 bits (the Python writer
// refuses larger images) so that the reader can read every stream written.
std::vector<std::uint8_t> encode_rvl_stream(std::span<const std::uint16_t> samples, std::uint32_t width,
                                            std::uint32_t height);

// Zero-filled sample memory from calloc: pages are committed only when
// written, so a short stream claiming a large image costs little.
class RvlSamples {
 public:
  RvlSamples() = default;
  // nullopt-like empty buffer when the allocation fails (check data()).
  explicit RvlSamples(std::size_t n);
  std::uint16_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint16_t> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint16_t* p) const;
  };
  std::unique_ptr<std::uint16_t[], Free> data_;
  std::size_t size_ = 0;
};

struct RvlImage {
  RvlSamples samples;  // exactly width * height
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// RvlDecodingError with the reader's text for a malformed stream;
// AllocationFailed when the sample buffer cannot be had. Bytes after the last
// nibble needed are ignored.
[[nodiscard]] IoResult<RvlImage> decode_rvl_stream(std::span<const std::uint8_t> bytes);

}  // namespace mivra::io
