/*
 * Probes the cache size on the first call of stream_threshold and keeps the derived byte count for
 * the life of the process, so later calls read no files.
 */
#include "mivra/imgproc/simd/stream_store.hpp"

#include <unistd.h>

#include <cstdio>

namespace mivra::imgproc::simd {

namespace {

constexpr std::size_t kFallbackCache = std::size_t{32} << 20;

// The last-level cache of CPU 0 as Linux lists it ("32768K"), 0 if none.
std::size_t sysfs_cache_size() {
  std::size_t best = 0;
  for (int index = 0; index < 8; ++index) {
    char path[80];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) break;
    unsigned long value = 0;
    char unit = 0;
    const int got = std::fscanf(f, "%lu%c", &value, &unit);
    std::fclose(f);
    if (got < 1) continue;
    std::size_t bytes = value;
    // "32768K" gives 32768 << 10 = 33554432; a number without K or M stays a byte count.
    if (got == 2 && (unit == 'K' || unit == 'k')) bytes <<= 10;
    if (got == 2 && (unit == 'M' || unit == 'm')) bytes <<= 20;
    if (bytes > best) best = bytes;
  }
  return best;
}

std::size_t detect_threshold() {
  std::size_t bytes = sysfs_cache_size();
#ifdef _SC_LEVEL3_CACHE_SIZE
  if (bytes == 0) {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    // sysconf may return 0 or -1 for an unknown size; cast unchecked, -1 would become a huge
    // threshold.
    if (l3 > 0) bytes = static_cast<std::size_t>(l3);
  }
#endif
  // Dividing first keeps the product from overflowing; 32 MiB gives 25165824.
  return (bytes != 0 ? bytes : kFallbackCache) / 4 * 3;
}

}  // namespace

std::size_t stream_threshold() {
  // Initialised once, even when several threads make the first call together.
  static const std::size_t threshold = detect_threshold();
  return threshold;
}

}  // namespace mivra::imgproc::simd
