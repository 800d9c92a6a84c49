/*
 * Decides from an environment variable whether tracing is on, and turns clock readings and counts
 * into the numbers and padded text of a trace line.
 */
#include "mivra/features/orb/trace.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mivra::features::orb {

namespace {

// Consumes one code point per pass. The closing zero byte is no continuation byte, so a sequence
// cut short returns false before anything past the end is read.
bool valid_utf8(const unsigned char* s) {
  while (*s != 0) {
    const unsigned char c = *s;
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++s;
    for (std::size_t i = 0; i < extra; ++i, ++s) {
      if ((*s & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*s & 0x3F);
    }
    // Smallest code point for each count of continuation bytes, which rejects overlong forms: C0
    // 80 decodes to 0, below 0x80.
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

bool trace_enabled() {
  const char* v = std::getenv("MIVRA_ORB_TRACE");
  return v != nullptr && valid_utf8(reinterpret_cast<const unsigned char*>(v));
}

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Whole seconds and remainder convert separately: 1500000000 ns gives 1 + 0.5 s, so 1500 ms.
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return seconds * 1000.0;
}

std::string pad_left(std::size_t value, std::size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace mivra::features::orb
