// Streaming (non-temporal) stores for outputs too large to stay in cache.
//
// A conversion whose source and destination together exceed the last-level
// cache finds none of its destination lines there: every ordinary store first
// reads its line from memory, and the written lines then push the source out
// before it is read. Streaming stores write whole lines straight to memory,
// a third less traffic, and leave the cache to the source. An output that fits
// keeps ordinary stores, so that the next step finds it in cache.
//
// Streaming stores need destinations aligned to the vector, so a streamed
// kernel writes the pixels before its first aligned destination vector the
// ordinary way (aligned_start) and ends with a fence (hwy::FlushStream) before
// its work item completes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::simd {

// Bytes a call on one thread moves (source plus destination) from which it
// streams its output: 3/4 of the last-level cache, the share that source and
// destination can hold beside everything else. The size is the largest cache
// Linux lists for CPU 0 under /sys, else sysconf's level-3 size, else 32 MiB
// (glibc's sysconf told 320 MiB on a VM whose /sys and CPUID tell 32 MiB). On
// that 32 MiB cache one thread converting 1920x1080 floats (33-50 MB) took
// 0.6-0.85x the time streamed (gray at best 0.6 against 0.95 ms), while 8-bit
// 1920x1080 channel moves (12-15 MB) took 1.05-1.15x.
[[nodiscard]] std::size_t stream_threshold();

// On several threads a call reaches more cache than that (its cores' own
// caches, and a VM's threads may run on more than one of the host's
// last-level caches): at 16 threads a 1920x1080 HSV conversion (50 MB) ran
// in 0.24 ms with ordinary stores and 0.31 ms streamed (the rate at which
// memory takes writes), while at 3840x2160 (200 MB) streaming took
// 0.8-0.98x the time. So a parallel call streams from kParallelStreamFactor
// times the threshold.
inline constexpr std::size_t kParallelStreamFactor = 4;

// Whether a call that reads and writes `bytes` bytes in all on `threads`
// threads streams its output.
[[nodiscard]] inline bool streams_output(std::size_t bytes, std::size_t threads) {
  return bytes >= (threads > 1 ? kParallelStreamFactor : 1) * stream_threshold();
}

// No index makes the address aligned.
inline constexpr std::size_t kNeverAligned = SIZE_MAX;

// The least k >= first with p + k * stride a multiple of `align` (a power of
// two), or kNeverAligned when there is none (p and stride share no such
// multiple, e.g. an odd address and an even stride).
[[nodiscard]] inline std::size_t aligned_start(const void* p, std::size_t stride, std::size_t align,
                                               std::size_t first = 0) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  for (std::size_t k = first; k < first + align; ++k) {
    if ((a + k * stride) % align == 0) return k;
  }
  return kNeverAligned;
}

}  // namespace mivra::imgproc::simd
