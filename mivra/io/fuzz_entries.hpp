// Decoder entry points for fuzzing: each takes arbitrary bytes and runs them
// through one decoder family every way the library offers (probe, then each
// destination layout), with outputs capped at kFuzzMaxOutputBytes. They must
// return for every input without crashing; the fuzz targets under fuzz/ call
// them, and a C++ test replays the inputs kept in fuzz/regressions/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::io {

inline constexpr std::size_t kFuzzMaxOutputBytes = std::size_t{1} << 22;

void fuzz_png(const std::uint8_t* data, std::size_t size);
void fuzz_jpeg(const std::uint8_t* data, std::size_t size);
void fuzz_jpegturbo(const std::uint8_t* data, std::size_t size);
void fuzz_tiff(const std::uint8_t* data, std::size_t size);
void fuzz_webp(const std::uint8_t* data, std::size_t size);
void fuzz_rvl(const std::uint8_t* data, std::size_t size);

}  // namespace mivra::io
