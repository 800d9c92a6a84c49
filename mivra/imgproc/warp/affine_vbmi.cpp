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
#include "mivra/imgproc/warp/internal/fast.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace mivra::imgproc::warp {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

constexpr char Z = static_cast<char>(0x80);  // a zero byte of a block shuffle

}  // namespace

// The whole function, its lambdas included, is compiled for AVX-512 VBMI.
// GCC 12 takes the self-initialised "undefined" merge operand inside its
// unmasked intrinsics for an uninitialised read.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::size_t affine_inside3_vbmi(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x,
                                std::int64_t y, std::int32_t dx, std::int32_t dy, std::int32_t ahead_x,
                                std::int32_t ahead_y) {
  constexpr std::size_t kLanes = 16;
  // Pixels after a vector that its full-width store may overwrite (16 * 4
  // bytes stored, 16 * 3 its own).
  constexpr std::size_t kFollowing = 6;
  // The columns of 8 pixels differ by at most floor(7 * |dx|) + 1 and their
  // rows by floor(7 * |dy|) + 1. A row's run of (columns + 2) pixels must fit
  // 32 bytes. The rows are limited to 11 (up to rotations by 90 degrees at
  // scale 1), which keeps the pair of rows below 64 in byte 1 of a lane.
  const std::int64_t span_x = 7 * std::abs(static_cast<std::int64_t>(dx));
  const std::int64_t span_y = 7 * std::abs(static_cast<std::int64_t>(dy));
  if ((span_x >> 16) > 7 || (span_y >> 16) > 8) return 0;

  const std::size_t stride = src.stride;
  const std::uint8_t* data = src.data;
  const std::uint8_t* end = data + stride * static_cast<std::size_t>(src.height);
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i vdx = _mm512_mullo_epi32(iota, _mm512_set1_epi32(dx));
  const __m512i vdy = _mm512_mullo_epi32(iota, _mm512_set1_epi32(dy));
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
  const __m512i pair_byte = _mm512_set1_epi8(1);
  // Widening shuffles of a word (left at bytes 0-2, right at 3-5) into 16-bit
  // (left, right) pairs of channels 0 and 1, and of channel 2.
  const __m512i pick01 = _mm512_broadcast_i32x4(_mm_setr_epi8(0, Z, 3, Z, 1, Z, 4, Z, 8, Z, 11, Z, 9, Z, 12, Z));
  const __m512i pick2 = _mm512_broadcast_i32x4(_mm_setr_epi8(2, Z, 5, Z, Z, Z, Z, Z, 10, Z, 13, Z, Z, Z, Z, Z));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const __m512i pack = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, Z, Z, Z, Z));
  const __m512i front = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  const __m512i mask10 = _mm512_set1_epi32(1023), k1024 = _mm512_set1_epi32(1024);
  const __m512i round = _mm512_set1_epi32(1 << 19);

  const bool prefetch = ahead_x != 0 || ahead_y != 0;

  std::size_t k = 0;
  for (; k + kLanes + kFollowing <= count; k += kLanes) {
    const std::int64_t xk = x + static_cast<std::int64_t>(k) * dx, yk = y + static_cast<std::int64_t>(k) * dy;
    if (prefetch) prefetch_ahead<3>(src, kLanes, xk, yk, dx, dy, ahead_x, ahead_y);
    // Column and row of pixel j relative to its half's window corner.
    auto col_of = [&](std::int64_t j) { return static_cast<std::int32_t>((xk + j * dx) >> 16); };
    auto row_of = [&](std::int64_t j) { return static_cast<std::int32_t>((yk + j * dy) >> 16); };
    const std::int32_t c0 = col_of(0), c7 = col_of(7), c8 = col_of(8), c15 = col_of(15);
    const std::int32_t r0 = row_of(0), r7 = row_of(7), r8 = row_of(8), r15 = row_of(15);
    const std::int32_t xlo = std::min(c0, c7), xhi = std::min(c8, c15);
    const std::int32_t ylo = std::min(r0, r7), yhi = std::min(r8, r15);

    const __m512i px = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(xk)), vdx);
    const __m512i py = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(yk)), vdy);
    const __m512i xr = _mm512_sub_epi32(_mm512_srli_epi32(px, 16),
                                        _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(xlo), _mm512_set1_epi32(xhi)));
    const __m512i yr = _mm512_sub_epi32(_mm512_srli_epi32(py, 16),
                                        _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(ylo), _mm512_set1_epi32(yhi)));
    // Byte 0 of a lane: the pixel's first byte in its row run (3 * column),
    // plus 64 when its upper row is the second of a pair of rows (odd row);
    // byte 1: the pair.
    const __m512i sel = _mm512_or_si512(
        _mm512_add_epi32(xr, _mm512_add_epi32(xr, xr)),
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(yr, _mm512_set1_epi32(1)), 6),
                        _mm512_slli_epi32(_mm512_srli_epi32(yr, 1), 8)));

    // Words of 8 pixels whose upper rows are ya..yb: permutes over row pairs
    // (2p, 2p + 1) give the upper rows' words, over (2p + 1, 2p + 2) the
    // lower rows'; each pixel keeps those of its own pair.
    auto words = [&](const __m512i& word, std::int32_t xa, std::int32_t xb, std::int32_t ya, std::int32_t yb,
                     __m512i& top, __m512i& bot) {
      const std::int32_t xmin = std::min(xa, xb), ymin = std::min(ya, yb), ylast = std::max(ya, yb) - ymin + 1;
      const __mmask32 run = _cvtu32_mask32(~std::uint32_t{0} >> (32 - 3 * (std::max(xa, xb) - xmin + 2)));
      const std::uint8_t* corner = data + static_cast<std::size_t>(ymin) * stride + static_cast<std::size_t>(xmin) * 3;
      // Whole 32-byte loads where they stay inside the source, loads of the
      // run's bytes only near its end.
      const bool whole = corner + static_cast<std::size_t>(ylast) * stride + 32 <= end;
      auto row = [&](std::int32_t r) {
        if (r > ylast) return _mm512_setzero_si512();
        const std::uint8_t* p = corner + static_cast<std::size_t>(r) * stride;
        return _mm512_castsi256_si512(whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                                            : _mm256_maskz_loadu_epi8(run, p));
      };
      const __m512i idx = _mm512_add_epi8(_mm512_permutexvar_epi8(word, sel), byte_in_word);
      const __m512i pair = _mm512_permutexvar_epi8(_mm512_add_epi8(word, pair_byte), sel);
      std::int32_t p = 0;
      const std::int32_t last = (ylast - 1) >> 1;
      __m512i a = row(0), b = row(1), c = row(2);
      top = _mm512_permutex2var_epi8(a, idx, b);
      bot = _mm512_permutex2var_epi8(b, idx, c);
      while (p < last) {
        ++p;
        a = c;
        b = row(2 * p + 1);
        c = row(2 * p + 2);
        const __mmask64 own = _mm512_cmpeq_epi8_mask(pair, _mm512_set1_epi8(static_cast<char>(p)));
        top = _mm512_mask_mov_epi8(top, own, _mm512_permutex2var_epi8(a, idx, b));
        bot = _mm512_mask_mov_epi8(bot, own, _mm512_permutex2var_epi8(b, idx, c));
      }
    };
    __m512i top_lo, bot_lo, top_hi, bot_hi;
    words(word_lo, c0, c7, r0, r7, top_lo, bot_lo);
    words(word_hi, c8, c15, r8, r15, top_hi, bot_hi);

    const __m512i fx = _mm512_and_si512(_mm512_srli_epi32(px, 6), mask10);
    const __m512i fy = _mm512_and_si512(_mm512_srli_epi32(py, 6), mask10);
    const __m512i weights = _mm512_or_si512(_mm512_sub_epi32(k1024, fx), _mm512_slli_epi32(fx, 16));
    // gx*left + fx*right of channels 0-2 of one row.
    auto sums = [&](__m512i lo, __m512i hi, __m512i* s) {
      const __m512i lo01 = _mm512_shuffle_epi8(lo, pick01), hi01 = _mm512_shuffle_epi8(hi, pick01);
      const __m512i lo2 = _mm512_shuffle_epi8(lo, pick2), hi2 = _mm512_shuffle_epi8(hi, pick2);
      s[0] = _mm512_madd_epi16(_mm512_permutex2var_epi32(lo01, even, hi01), weights);
      s[1] = _mm512_madd_epi16(_mm512_permutex2var_epi32(lo01, odd, hi01), weights);
      s[2] = _mm512_madd_epi16(_mm512_permutex2var_epi32(lo2, even, hi2), weights);
    };
    __m512i top[3], bot[3];
    sums(top_lo, top_hi, top);
    sums(bot_lo, bot_hi, bot);
    __m512i packed = _mm512_setzero_si512();
    for (int c = 0; c < 3; ++c) {
      const __m512i sum =
          _mm512_add_epi32(_mm512_slli_epi32(top[c], 10), _mm512_mullo_epi32(fy, _mm512_sub_epi32(bot[c], top[c])));
      const __m512i r = _mm512_srli_epi32(_mm512_add_epi32(sum, round), 20);
      packed = _mm512_or_si512(packed, _mm512_slli_epi32(r, 8 * c));
    }
    packed = _mm512_permutexvar_epi32(front, _mm512_shuffle_epi8(packed, pack));
    _mm512_storeu_si512(out + k * 3, packed);
  }
  return k;
}
#pragma GCC diagnostic pop
#pragma GCC pop_options

#else

std::size_t affine_inside3_vbmi(const SourceView&, std::uint8_t*, std::size_t, std::int64_t, std::int64_t,
                                std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  return 0;
}

#endif

}  // namespace mivra::imgproc::warp
