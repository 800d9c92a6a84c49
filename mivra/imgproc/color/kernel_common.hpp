// The shared shape of every per-pixel colour conversion.
//
// A conversion is a kernel, a plain function (const Ts* src, Td* dst, n) that
// converts n consecutive interleaved pixels, where destination pixel i depends on
// source pixel i alone. An `_impl` operation checks that source and destination
// have the same width and height (nothing is touched otherwise), then hands the
// kernel to the strip dispatcher:
//
//   * below kSerialThreshold pixels, or on a pool of one thread, the kernel runs
//     once, on the calling thread, over the whole image;
//   * otherwise the pixel run is cut into chunks of at most kChunkPixels pixels
//     (of ceil(n / T) on a pool of T threads when that is smaller, so every
//     thread gets one), each a multiple of the kernel block, so every chunk starts on a vector-loop boundary and only the last
//     one ends in a per-pixel tail. The chunks run on the shared pool, which
//     balances them among its threads and gives each chunk, where it can, to
//     the thread that converted the same share of the previous image
//     (core::parallel_for_items_pinned): a conversion run on frame after
//     frame finds its rows in that core's cache.
//
// Because kernels are per-pixel, the result never depends on the split.
#pragma once

#include <cassert>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "mivra/core/parallel.hpp"
#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/simd/stream_store.hpp"

namespace mivra::imgproc::color {

// Images of fewer pixels than this convert serially on the calling thread.
// Starting a parallel run costs several microseconds, which the cheapest kernel
// (8-bit gray, about 0.1 ns per pixel) earns back from about 90K pixels and the
// float ones (0.3 to 1 ns per pixel) from about 32K: this is the compromise.
inline constexpr std::size_t kSerialThreshold = std::size_t{1} << 16;

// The largest chunk handed to one task (a multiple of every kernel block). Small
// enough for the pool to even out threads that start late or run slow, large
// enough that the per-chunk cost stays in the noise.
inline constexpr std::size_t kChunkPixels = std::size_t{1} << 14;

// Chunks start at multiples of this many pixels as well as of the block: the
// widest vector loop of the targets we compile (a 64-byte vector of 8-bit
// gray), so that no chunk but the last ends in a per-pixel tail whatever
// vector width runs.
inline constexpr std::size_t kVectorPixels = 64;

// How a pixel run of length n is cut: `strip` pixels per chunk (a multiple of the
// block), `chunks` chunks, the last one possibly shorter. Below the threshold
// the run is one chunk of n pixels.
struct StripPlan {
  std::size_t strip;
  std::size_t chunks;
};

// The cut for n pixels on a pool of `threads` threads (0 counts as 1) with a
// kernel block of `block` pixels (a power of two): one chunk below the
// threshold or with one thread, else chunks of min(ceil(n / threads),
// kChunkPixels) pixels rounded up to a multiple of the block and of
// kVectorPixels.
[[nodiscard]] StripPlan plan_strips(std::size_t n, std::size_t threads, std::size_t block);

// Runs body(first_pixel, pixel_count) once per chunk of plan_strips(n,
// max_threads(), block): a single chunk on the calling thread, several on the
// pool. Returns when every chunk has run.
void for_each_strip(std::size_t n, std::size_t block, core::FunctionRef<void(std::size_t, std::size_t)> body);

// The strip dispatcher: runs kernel(src + first*cs, dst + first*cd, count) over
// the chunks of n pixels. `src` holds at least n*cs and `dst` n*cd elements.
template <typename Ts, typename Td, typename Kernel>
void par_strip_dispatch_nm(std::span<const Ts> src, std::span<Td> dst, std::size_t n, std::size_t cs, std::size_t cd,
                           std::size_t block, Kernel&& kernel) {
  assert(src.size() >= n * cs && dst.size() >= n * cd);
  const Ts* s = src.data();
  Td* d = dst.data();
  for_each_strip(n, block, [&](std::size_t first, std::size_t count) { kernel(s + first * cs, d + first * cd, count); });
}

using image::check_same_size;

// The body of every `_impl` operation: size check, host slice access (which
// refuses device memory and read-only destinations as broken preconditions),
// then the strip dispatcher over width*height pixels.
template <typename Ts, std::size_t Cs, typename Td, std::size_t Cd, typename Kernel>
[[nodiscard]] std::expected<void, image::ImageError> convert_pixels(const image::Image<Ts, Cs>& src,
                                                                    image::Image<Td, Cd>& dst, std::size_t block,
                                                                    Kernel&& kernel) {
  if (auto ok = check_same_size(src, dst); !ok) return ok;
  const std::span<const Ts> s = src.as_slice();
  const std::span<Td> d = dst.as_slice_mut();
  par_strip_dispatch_nm(s, d, src.width() * src.height(), Cs, Cd, block, std::forward<Kernel>(kernel));
  return {};
}

// The same with a second kernel that writes the same values with streaming
// stores, taken when the call moves more bytes than stay in cache on the
// threads it runs on (simd::streams_output).
template <typename Ts, std::size_t Cs, typename Td, std::size_t Cd, typename Kernel, typename Streamed>
[[nodiscard]] std::expected<void, image::ImageError> convert_pixels(const image::Image<Ts, Cs>& src,
                                                                    image::Image<Td, Cd>& dst, std::size_t block,
                                                                    Kernel&& kernel, Streamed&& streamed) {
  const std::size_t n = src.width() * src.height(), pool = core::max_threads();
  const std::size_t threads = plan_strips(n, pool, block).chunks > 1 ? pool : 1;
  if (simd::streams_output(n * (Cs * sizeof(Ts) + Cd * sizeof(Td)), threads)) {
    return convert_pixels(src, dst, block, std::forward<Streamed>(streamed));
  }
  return convert_pixels(src, dst, block, std::forward<Kernel>(kernel));
}

}  // namespace mivra::imgproc::color
