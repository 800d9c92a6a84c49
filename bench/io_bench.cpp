// C entry points of codecs that have no Python function of their own (the
// WebP encoders are reached from Python through Image.encode/save).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mivra/io/webp.hpp"

extern "C" {

// Lossless WebP of interleaved RGB pixels into `out` (capacity `cap`);
// returns the stream length, 0 on failure or when it does not fit.
std::size_t mivra_bench_webp_encode_rgb(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                        std::uint8_t* out, std::size_t cap) {
  std::vector<std::uint8_t> stream;
  if (!mivra::io::encode_webp_pixels({pixels, width * height * 3}, width, height, 3, stream)) return 0;
  if (stream.size() > cap) return 0;
  std::memcpy(out, stream.data(), stream.size());
  return stream.size();
}

}
