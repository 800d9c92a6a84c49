// The three-channel affine inner span with AVX-512 VBMI byte permutes in place
// of gathers. Along a span the source position advances by the same (dx, dy)
// per pixel, so each half of a vector (8 consecutive pixels) samples a small
// window of the source: a few rows, and on each of them a run of at most 32
// bytes. Each row's run is read with one 32-byte load, and two-register byte
// permutes over pairs of rows move every pixel's left and right neighbours of
// its upper and lower row into the 8-byte words the gathers of the Highway
// path read; from there the blend is the same integer formula (see
// warp_simd.cpp).
//
// Why intrinsics beside Highway: Highway 1.0.3 has no full-width byte permute
// (TableLookupBytes stays within 16-byte blocks, and its AVX3_DL target, the
// only one that implies VBMI, is not in our target list). The four 8 x 64-bit
// gathers per vector of the Highway path took more than half of a 1080p RGB
// rotation by 30 degrees at one thread. Measured on that rotation (one
// thread, fastest of 200 calls, interleaved, AMD EPYC Zen 4 with other jobs
// running): 2.8-3.5 ms with these permutes against 3.4-4.4 ms with the
// gathers, and 4.6 against 5.7 ms at 45 degrees, 2.9 against 3.4 ms at 90.
// Windows of whole vectors (64-byte runs) were slower than the gathers
// (4.2 against 3.3 ms), and so were four-pixel windows of four 16-byte rows
// in one register, one single-register permute each (about even).
//
// From the words on, one zero-masking byte permute per channel and row gives
// the 16 pixels' 16-bit (left, right) pairs, a VNNI multiply-add weighs them
// (with the rounding term), and two byte permutes pack the three channels;
// each step reads the next vector's windows before it blends the current
// one. The kernel alone on the same rotation (one thread, fastest of 180
// calls, the variants interleaved in one process): 2.57-2.66 ms with the
// former blend (block shuffles, lane permutes, shifts and ORs), 2.14-2.22 ms
// with this one, 2.05-2.09 ms with the next windows read first. Two rows
// per register, so that one permute reads four rows, was slower (2.13
// against 1.95 ms).
#include "mivra/imgproc/warp/internal/fast.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>

namespace mivra::imgproc::warp {

#if defined(__x86_64__) && defined(__GNUC__)

// The whole function, its lambdas included, is compiled for AVX-512 VBMI
// and VNNI.
// GCC 12 takes the self-initialised "undefined" merge operand inside its
// unmasked intrinsics for an uninitialised read. The lambdas are forced
// inline: a call would pass their vectors through memory.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::size_t affine_inside3_vbmi(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x,
                                std::int64_t y, std::int32_t dx, std::int32_t dy, std::int32_t ahead_x,
                                std::int32_t ahead_y, std::size_t after) {
  constexpr std::size_t kLanes = 16;
  // Pixels after a vector that its full-width store may overwrite (16 * 4
  // bytes stored, 16 * 3 its own).
  constexpr std::size_t kFollowing = 6;
  // Whether the vector of pixels [k, k + 16) is done here.
  auto fits = [&](std::size_t k) { return k + kLanes <= count && k + kLanes + kFollowing <= count + after; };
  // The columns of 8 pixels differ by at most floor(7 * |dx|) + 1 and their
  // rows by floor(7 * |dy|) + 1. A row's run of (columns + 2) pixels must fit
  // 32 bytes. The rows are limited to 11 (up to rotations by 90 degrees at
  // scale 1), five pairs of rows.
  const std::int64_t span_x = 7 * std::abs(static_cast<std::int64_t>(dx));
  const std::int64_t span_y = 7 * std::abs(static_cast<std::int64_t>(dy));
  if ((span_x >> 16) > 7 || (span_y >> 16) > 8) return 0;

  const std::size_t stride = src.stride;
  const std::uint8_t* data = src.data;
  const std::uint8_t* end = data + stride * static_cast<std::size_t>(src.height);
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Byte b of pixel j's 8-byte word (j = 0..7 of a half): byte 0 of lane j
  // (or 8 + j) plus b, which is the pixel's first byte in its row run plus b.
  alignas(64) static constexpr std::uint8_t kWordLo[64] = {
      0,  0,  0,  0,  0,  0,  0,  0,  4,  4,  4,  4,  4,  4,  4,  4,  8,  8,  8,  8,  8,  8,
      8,  8,  12, 12, 12, 12, 12, 12, 12, 12, 16, 16, 16, 16, 16, 16, 16, 16, 20, 20, 20, 20,
      20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 28, 28, 28, 28, 28, 28, 28, 28};
  alignas(64) static constexpr std::uint8_t kByteInWord[64] = {
      0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5,
      0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5, 0, 1, 2, 3, 4, 5, 5, 5};
  const __m512i word_lo = _mm512_load_si512(kWordLo);
  const __m512i word_hi = _mm512_add_epi8(word_lo, _mm512_set1_epi8(32));
  const __m512i byte_in_word = _mm512_load_si512(kByteInWord);
  // Row pair p in every byte, for the pair test of each pixel.
  alignas(64) static constexpr auto kPairs = [] {
    std::array<std::array<std::uint8_t, 64>, 5> t{};
    for (std::size_t p = 0; p < t.size(); ++p) t[p].fill(static_cast<std::uint8_t>(p));
    return t;
  }();
  // Byte permutes of the blend: from the words of both halves (bytes 0-63
  // the lower half's, 64-127 the upper's) the 16-bit (left, right) pairs of
  // one channel, one pixel per 32-bit lane (the odd bytes zeroed by the
  // mask); and from the three channels' results (byte 3 of each lane) the 48
  // bytes of the 16 pixels in order.
  struct Tables {
    std::uint8_t pick[3][64];
    std::uint8_t front01[64];
    std::uint8_t front2[64];
  };
  alignas(64) static constexpr Tables kTables = [] {
    Tables t{};
    for (int c = 0; c < 3; ++c) {
      for (int j = 0; j < 16; ++j) {
        t.pick[c][4 * j] = static_cast<std::uint8_t>(8 * j + c);
        t.pick[c][4 * j + 2] = static_cast<std::uint8_t>(8 * j + 3 + c);
      }
    }
    for (int j = 0; j < 16; ++j) {
      t.front01[3 * j] = static_cast<std::uint8_t>(4 * j + 3);
      t.front01[3 * j + 1] = static_cast<std::uint8_t>(64 + 4 * j + 3);
      t.front2[3 * j + 2] = static_cast<std::uint8_t>(4 * j + 3);
    }
    return t;
  }();
  const __m512i pick0 = _mm512_load_si512(kTables.pick[0]), pick1 = _mm512_load_si512(kTables.pick[1]);
  const __m512i pick2 = _mm512_load_si512(kTables.pick[2]);
  const __m512i front01 = _mm512_load_si512(kTables.front01), front2 = _mm512_load_si512(kTables.front2);
  constexpr __mmask64 kEvenBytes = 0x5555555555555555ull;
  constexpr __mmask64 kThirdBytes = 0x4924924924924924ull;  // bytes 3j + 2
  const __m512i mask10 = _mm512_set1_epi32(1023), mask10x16 = _mm512_set1_epi32(1023 << 4);
  const __m512i k1024 = _mm512_set1_epi32(1024), k512 = _mm512_set1_epi32(512);

  const bool prefetch = ahead_x != 0 || ahead_y != 0;
  // Positions of the 16 pixels of a vector in 32-bit lanes (wrapping as the
  // Highway path's do), advanced by 16 steps per vector.
  __m512i px = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(x)),
                                _mm512_mullo_epi32(iota, _mm512_set1_epi32(dx)));
  __m512i py = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(y)),
                                _mm512_mullo_epi32(iota, _mm512_set1_epi32(dy)));
  const __m512i step_x = _mm512_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(dx) * kLanes));
  const __m512i step_y = _mm512_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(dy) * kLanes));

  // The row words of the 16 pixels from position (xk, yk), whose 32-bit
  // positions are px, py; pixels past lane `last` repeat that lane's.
  struct Words {
    __m512i top_lo, bot_lo, top_hi, bot_hi;
  };
  auto fetch = [&](std::int64_t xk, std::int64_t yk, __m512i px, __m512i py, std::int64_t last,
                   Words& w) __attribute__((always_inline)) {
    if (prefetch) prefetch_ahead<3>(src, kLanes, xk, yk, dx, dy, ahead_x, ahead_y);
    // Column and row of pixel j relative to its half's window corner.
    auto col_of = [&](std::int64_t j) { return static_cast<std::int32_t>((xk + std::min(j, last) * dx) >> 16); };
    auto row_of = [&](std::int64_t j) { return static_cast<std::int32_t>((yk + std::min(j, last) * dy) >> 16); };
    const std::int32_t c0 = col_of(0), c7 = col_of(7), c8 = col_of(8), c15 = col_of(15);
    const std::int32_t r0 = row_of(0), r7 = row_of(7), r8 = row_of(8), r15 = row_of(15);
    const std::int32_t xlo = std::min(c0, c7), xhi = std::min(c8, c15);
    const std::int32_t ylo = std::min(r0, r7), yhi = std::min(r8, r15);

    const __m512i xr = _mm512_sub_epi32(_mm512_srli_epi32(px, 16),
                                        _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(xlo), _mm512_set1_epi32(xhi)));
    const __m512i yr = _mm512_sub_epi32(_mm512_srli_epi32(py, 16),
                                        _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(ylo), _mm512_set1_epi32(yhi)));
    // Byte 0 of a lane, bits 0-6: the pixel's first byte in its row run (3 *
    // column, below 30), plus 64 when its upper row is the second of a pair
    // of rows (odd row). Byte 0 of pair_sel: the pair.
    const __m512i sel = _mm512_add_epi32(_mm512_add_epi32(xr, _mm512_add_epi32(xr, xr)), _mm512_slli_epi32(yr, 6));
    const __m512i pair_sel = _mm512_srli_epi32(sel, 7);

    // Words of 8 pixels whose upper rows are ya..yb: permutes over row pairs
    // (2p, 2p + 1) give the upper rows' words, over (2p + 1, 2p + 2) the
    // lower rows'; each pixel keeps those of its own pair.
    auto words = [&](const __m512i& word, std::int32_t xa, std::int32_t xb, std::int32_t ya,
                     std::int32_t yb, __m512i& top, __m512i& bot) __attribute__((always_inline)) {
      const std::int32_t xmin = std::min(xa, xb), ymin = std::min(ya, yb), ylast = std::max(ya, yb) - ymin + 1;
      const std::int32_t last = (ylast - 1) >> 1;
      const std::uint8_t* corner = data + static_cast<std::size_t>(ymin) * stride + static_cast<std::size_t>(xmin) * 3;
      const __m512i idx = _mm512_add_epi8(_mm512_permutexvar_epi8(word, sel), byte_in_word);
      const __m512i pair = _mm512_permutexvar_epi8(word, pair_sel);
      // The words from rows 0 .. 2 * last + 2 as row(r) reads them.
      auto gather = [&](auto&& row) __attribute__((always_inline)) {
        __m512i a = row(0), b = row(1), c = row(2);
        top = _mm512_permutex2var_epi8(a, idx, b);
        bot = _mm512_permutex2var_epi8(b, idx, c);
        for (std::int32_t p = 1; p <= last; ++p) {
          a = c;
          b = row(2 * p + 1);
          c = row(2 * p + 2);
          const __mmask64 own = _mm512_cmpeq_epi8_mask(pair, _mm512_load_si512(kPairs[p].data()));
          top = _mm512_mask_mov_epi8(top, own, _mm512_permutex2var_epi8(a, idx, b));
          bot = _mm512_mask_mov_epi8(bot, own, _mm512_permutex2var_epi8(b, idx, c));
        }
      };
      // Whole 32-byte loads where they stay inside the source (the last row
      // may lie below the window: no pixel reads it). Near the source's end
      // the loads take the run's bytes of the window's rows only.
      if (corner + static_cast<std::size_t>(2 * last + 2) * stride + 32 <= end) {
        gather([&](std::int32_t r) {
          return _mm512_castsi256_si512(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corner + static_cast<std::size_t>(r) * stride)));
        });
        return;
      }
      const __mmask32 run = _cvtu32_mask32(~std::uint32_t{0} >> (32 - 3 * (std::max(xa, xb) - xmin + 2)));
      gather([&](std::int32_t r) {
        if (r > ylast) return _mm512_setzero_si512();
        return _mm512_castsi256_si512(_mm256_maskz_loadu_epi8(run, corner + static_cast<std::size_t>(r) * stride));
      });
    };
    words(word_lo, c0, c7, r0, r7, w.top_lo, w.bot_lo);
    words(word_hi, c8, c15, r8, r15, w.top_hi, w.bot_hi);
  };
  // The blend of those pixels, packed: 48 bytes and 16 more.
  auto blend = [&](const Words& w, __m512i px, __m512i py) __attribute__((always_inline)) {

    // (gx, fx) in the 16-bit halves of each lane, and 16 * fy.
    const __m512i fx = _mm512_and_si512(_mm512_srli_epi32(px, 6), mask10);
    const __m512i weights = _mm512_or_si512(_mm512_sub_epi32(k1024, fx), _mm512_slli_epi32(fx, 16));
    const __m512i fy16 = _mm512_and_si512(_mm512_srli_epi32(py, 2), mask10x16);
    // One channel: with top = gx*left + fx*right of the upper row and bot
    // that of the lower, 16 * (1024*top + fy*(bot - top) + 2^19), computed as
    // ((top + 512) << 14) + 16*fy*(bot - top) modulo 2^32 (the true value is
    // below 2^32). Its byte 3 is (1024*top + fy*(bot - top) + 2^19) >> 20.
    auto channel = [&](const __m512i& pick) __attribute__((always_inline)) {
      const __m512i t = _mm512_dpwssd_epi32(k512, _mm512_maskz_permutex2var_epi8(kEvenBytes, w.top_lo, pick, w.top_hi),
                                            weights);
      const __m512i b = _mm512_dpwssd_epi32(k512, _mm512_maskz_permutex2var_epi8(kEvenBytes, w.bot_lo, pick, w.bot_hi),
                                            weights);
      return _mm512_add_epi32(_mm512_slli_epi32(t, 14), _mm512_mullo_epi32(fy16, _mm512_sub_epi32(b, t)));
    };
    const __m512i s0 = channel(pick0), s1 = channel(pick1), s2 = channel(pick2);
    return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(s0, front01, s1), kThirdBytes, front2, s2);
  };

  // Each step fetches the next vector's words before it blends the current
  // one, so that the loads and permutes of the one overlap the arithmetic of
  // the other.
  std::size_t k = 0;
  if (fits(0)) {
    std::int64_t xk = x, yk = y;
    Words cur;
    fetch(xk, yk, px, py, kLanes - 1, cur);
    for (; fits(k + kLanes); k += kLanes) {
      const __m512i px_next = _mm512_add_epi32(px, step_x), py_next = _mm512_add_epi32(py, step_y);
      xk += kLanes * dx;
      yk += kLanes * dy;
      Words next;
      fetch(xk, yk, px_next, py_next, kLanes - 1, next);
      _mm512_storeu_si512(out + k * 3, blend(cur, px, py));
      cur = next;
      px = px_next;
      py = py_next;
    }
    _mm512_storeu_si512(out + k * 3, blend(cur, px, py));
    k += kLanes;
  }
  // The rest in vectors of up to 16 pixels whose lanes past the span repeat
  // its last pixel, stored under a mask.
  while (k < count) {
    const std::size_t m = std::min(kLanes, count - k);
    const std::int64_t xk = x + static_cast<std::int64_t>(k) * dx, yk = y + static_cast<std::int64_t>(k) * dy;
    const __m512i lanes = _mm512_min_epi32(iota, _mm512_set1_epi32(static_cast<std::int32_t>(m - 1)));
    const __m512i pxt = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(xk)),
                                         _mm512_mullo_epi32(lanes, _mm512_set1_epi32(dx)));
    const __m512i pyt = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(yk)),
                                         _mm512_mullo_epi32(lanes, _mm512_set1_epi32(dy)));
    Words w;
    fetch(xk, yk, pxt, pyt, static_cast<std::int64_t>(m - 1), w);
    _mm512_mask_storeu_epi8(out + k * 3, _cvtu64_mask64((std::uint64_t{1} << (3 * m)) - 1), blend(w, pxt, pyt));
    k += m;
  }
  return k;
}
#pragma GCC diagnostic pop
#pragma GCC pop_options

#else

std::size_t affine_inside3_vbmi(const SourceView&, std::uint8_t*, std::size_t, std::int64_t, std::int64_t,
                                std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::size_t) {
  return 0;
}

#endif

}  // namespace mivra::imgproc::warp
