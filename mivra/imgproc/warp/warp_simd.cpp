// Vector paths of the warps. Each computes exactly what the portable loops in
// kernels.hpp and internal/fast.hpp compute: the float steps are the same IEEE
// operations in the same order (no fused multiply-add), and the blend is the
// same integer formula, factored as gy*(gx*p00 + fx*p01) + fy*(gx*p10 + fx*p11).
//
// The vector blend reads all four neighbours of a cell as 32-bit gathers, so
// it needs x0 <= width - 2 and y0 <= height - 2. A cell on the last column or
// row (whose right or lower neighbour is itself) is shifted one step back with
// fraction 1024 instead: 1024 * p(x0) is the same sum either way.
//
// Three-channel cells on x86 read each row's two neighbours as one 8-byte
// gather and form gx*p + fx*q with 16-bit multiply-adds; the column step is
// 1024*top + fy*(bot - top), the same integer as gy*top + fy*bot. Their
// stores may run past the vector into pixels stored later.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/warp/warp_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "mivra/imgproc/simd/vbmi.hpp"
#include "mivra/imgproc/warp/internal/fast.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::warp {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DI = hn::ScalableTag<std::int32_t>;
using VI = hn::Vec<DI>;

// Channel `c` of a gathered little-endian word.
HWY_INLINE VI Byte(VI v, int shift) {
  const DI d;
  return hn::And(hn::ShiftRightSame(v, shift), hn::Set(d, 0xFF));
}

#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR
// BlendPacked for three channels. A gathered row word holds a pixel's left
// and right neighbours, channels 0-2 of each; one byte shuffle per 16-byte
// block widens them into 16-bit pairs (left, right) of channels 0 and 1 and
// another those of channel 2, and the concatenations put each channel's pairs
// in pixel order. x86's 16-bit multiply-add then gives gx*left + fx*right of
// each pair in its 32-bit lane (every factor fits in 16 bits: bytes, and
// weights up to 1024).
HWY_INLINE VI BlendRgb(const std::uint8_t* HWY_RESTRICT base, std::int32_t stride, VI off, VI gx, VI fx, VI fy) {
  const DI d;
  const hn::Half<DI> dh;
  const hn::Rebind<std::int64_t, decltype(dh)> d64;
  const hn::Repartition<std::uint8_t, DI> d8;
  const hn::Repartition<std::int16_t, DI> d16;
  const std::int64_t* b = reinterpret_cast<const std::int64_t*>(base);
  constexpr std::uint8_t Z = 0x80;  // a zero byte
  // Upper row words start at the cell: left at bytes 0-2, right at 3-5. Lower
  // row words start two bytes before it, so that no read passes the buffer's
  // end: left at 2-4, right at 5-7. Pixels sit at bytes 0 and 8 of a block.
  alignas(16) static constexpr std::uint8_t kUpper01[16] = {0, Z, 3, Z, 1, Z, 4, Z, 8, Z, 11, Z, 9, Z, 12, Z};
  alignas(16) static constexpr std::uint8_t kUpper2[16] = {2, Z, 5, Z, Z, Z, Z, Z, 10, Z, 13, Z, Z, Z, Z, Z};
  alignas(16) static constexpr std::uint8_t kLower01[16] = {2, Z, 5, Z, 3, Z, 6, Z, 10, Z, 13, Z, 11, Z, 14, Z};
  alignas(16) static constexpr std::uint8_t kLower2[16] = {4, Z, 7, Z, Z, Z, Z, Z, 12, Z, 15, Z, Z, Z, Z, Z};
  const auto weights = hn::BitCast(d16, hn::Or(gx, hn::ShiftLeft<16>(fx)));
  // gx*left + fx*right of channels 0-2 of one row.
  auto row = [&](VI o, const std::uint8_t* pick01, const std::uint8_t* pick2, VI* sums) {
    const auto lo = hn::BitCast(d8, hn::GatherOffset(d64, b, hn::PromoteTo(d64, hn::LowerHalf(dh, o))));
    const auto hi = hn::BitCast(d8, hn::GatherOffset(d64, b, hn::PromoteTo(d64, hn::UpperHalf(dh, o))));
    const auto t01 = hn::LoadDup128(d8, pick01), t2 = hn::LoadDup128(d8, pick2);
    const VI lo01 = hn::BitCast(d, hn::TableLookupBytesOr0(lo, t01));
    const VI hi01 = hn::BitCast(d, hn::TableLookupBytesOr0(hi, t01));
    const VI lo2 = hn::BitCast(d, hn::TableLookupBytesOr0(lo, t2));
    const VI hi2 = hn::BitCast(d, hn::TableLookupBytesOr0(hi, t2));
    const VI pairs[3] = {hn::ConcatEven(d, hi01, lo01), hn::ConcatOdd(d, hi01, lo01), hn::ConcatEven(d, hi2, lo2)};
    for (int c = 0; c < 3; ++c) {
      VI unused;
      sums[c] = hn::ReorderWidenMulAccumulate(d, hn::BitCast(d16, pairs[c]), weights, hn::Zero(d), unused);
    }
  };
  VI top[3], bot[3];
  row(off, kUpper01, kUpper2, top);
  row(hn::Add(off, hn::Set(d, stride - 2)), kLower01, kLower2, bot);
  const VI round = hn::Set(d, 1 << 19);
  VI r[3];
  for (int c = 0; c < 3; ++c) {
    const VI sum = hn::Add(hn::ShiftLeft<10>(top[c]), hn::Mul(fy, hn::Sub(bot[c], top[c])));
    r[c] = hn::ShiftRight<20>(hn::Add(sum, round));
  }
  return hn::Or(r[0], hn::Or(hn::ShiftLeft<8>(r[1]), hn::ShiftLeft<16>(r[2])));
}
#endif

// Blends one vector of cells (byte offset of the top-left neighbour, fractions
// 0..1024) and returns each pixel's channels packed into the low bytes of its
// lane, channel 0 lowest.
template <std::size_t C>
HWY_INLINE VI BlendPacked(const std::uint8_t* HWY_RESTRICT base, std::int32_t stride, VI off, VI fx, VI fy) {
  const DI d;
  const std::int32_t* b = reinterpret_cast<const std::int32_t*>(base);
  const VI k1024 = hn::Set(d, 1024), round = hn::Set(d, 1 << 19);
  const VI gx = hn::Sub(k1024, fx), gy = hn::Sub(k1024, fy);
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR
  if constexpr (C == 3) return BlendRgb(base, stride, off, gx, fx, fy);
#endif
  auto blend = [&](VI p00, VI p01, VI p10, VI p11) {
    const VI top = hn::Add(hn::Mul(gx, p00), hn::Mul(fx, p01));
    const VI bot = hn::Add(hn::Mul(gx, p10), hn::Mul(fx, p11));
    return hn::ShiftRight<20>(hn::Add(hn::Add(hn::Mul(gy, top), hn::Mul(fy, bot)), round));
  };
  const VI vs = hn::Set(d, stride);
  if constexpr (C == 1) {
    // Row y0: bytes x0, x0 + 1 of a word at x0. Row y0 + 1: bytes 2, 3 of a
    // word two bytes before the cell, which never reaches past the buffer.
    const VI w0 = hn::GatherOffset(d, b, off);
    const VI w1 = hn::GatherOffset(d, b, hn::Add(off, hn::Set(d, stride - 2)));
    return blend(Byte(w0, 0), Byte(w0, 8), Byte(w1, 16), Byte(w1, 24));
  } else {
    // Right neighbours are read from the word ending at their last channel.
    constexpr std::int32_t kRight = C == 3 ? 2 : 4;
    constexpr int kShift = C == 3 ? 8 : 0;
    const VI w00 = hn::GatherOffset(d, b, off);
    const VI w01 = hn::GatherOffset(d, b, hn::Add(off, hn::Set(d, kRight)));
    const VI w10 = hn::GatherOffset(d, b, hn::Add(off, vs));
    const VI w11 = hn::GatherOffset(d, b, hn::Add(off, hn::Add(vs, hn::Set(d, kRight))));
    VI packed = hn::Zero(d);
    for (std::size_t c = 0; c < C; ++c) {
      const int s = static_cast<int>(8 * c);
      const VI r = blend(Byte(w00, s), Byte(w01, s + kShift), Byte(w10, s), Byte(w11, s + kShift));
      packed = hn::Or(packed, hn::ShiftLeftSame(r, s));
    }
    return packed;
  }
}

// Byte shuffle that moves a 16-byte block's four packed pixels (three bytes
// each, in 32-bit lanes) to its first 12 bytes.
alignas(16) constexpr std::uint8_t kPackRgb[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};

// Stores one vector of packed pixels (C bytes each).
template <std::size_t C>
HWY_INLINE void StorePacked(VI packed, std::uint8_t* HWY_RESTRICT out) {
  const DI d;
  if constexpr (C == 4) {
    hn::StoreU(packed, d, reinterpret_cast<std::int32_t*>(out));
  } else if constexpr (C == 1) {
    const hn::Rebind<std::uint8_t, DI> d8;
    hn::StoreU(hn::DemoteTo(d8, packed), d8, out);
  } else {
#if HWY_TARGET == HWY_SCALAR
    alignas(64) std::int32_t tmp[hn::MaxLanes(d)];
    hn::Store(packed, d, tmp);
    std::memcpy(out, tmp, 3);
#else
    // Each 16-byte block puts its four pixels' 12 bytes first; the blocks are
    // copied with 16-byte stores whose last four bytes the next block
    // overwrites, and the last block's 12 bytes exactly.
    const hn::Repartition<std::uint8_t, DI> d8;
    alignas(64) std::uint8_t tmp[hn::MaxLanes(d8)];
    hn::Store(hn::TableLookupBytesOr0(hn::BitCast(d8, packed), hn::LoadDup128(d8, kPackRgb)), d8, tmp);
    const std::size_t blocks = hn::Lanes(d8) / 16;
    for (std::size_t b = 0; b + 1 < blocks; ++b) std::memcpy(out + 12 * b, tmp + 16 * b, 16);
    std::memcpy(out + 12 * (blocks - 1), tmp + 16 * (blocks - 1), 12);
#endif
  }
}

// StorePacked of three-channel pixels that may also overwrite the Lanes(d)
// bytes after the vector's own: for a vector followed by at least
// kRgbFollowing more pixels that the same loop, or the caller, stores later.
// The whole vector goes to memory in one store, where the exact store's copy
// through a buffer stalls on reloading the wide store.
constexpr std::size_t kRgbFollowing = (hn::MaxLanes(DI()) + 2) / 3;

HWY_INLINE void StoreRgbFollowed(VI packed, std::uint8_t* HWY_RESTRICT out) {
#if !HWY_ARCH_X86 || HWY_TARGET == HWY_SCALAR
  StorePacked<3>(packed, out);
#else
  const DI d;
  const hn::Repartition<std::uint8_t, DI> d8;
  VI v = hn::BitCast(d, hn::TableLookupBytesOr0(hn::BitCast(d8, packed), hn::LoadDup128(d8, kPackRgb)));
  // Lanes 0-2 of every block to the front, in order; one block already is.
  if constexpr (hn::MaxLanes(d) == 16) {
    alignas(64) static constexpr std::int32_t kFront[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
    v = hn::TableLookupLanes(v, hn::SetTableIndices(d, kFront));
  } else if constexpr (hn::MaxLanes(d) == 8) {
    alignas(32) static constexpr std::int32_t kFront[8] = {0, 1, 2, 4, 5, 6, 3, 7};
    v = hn::TableLookupLanes(v, hn::SetTableIndices(d, kFront));
  }
  hn::StoreU(hn::BitCast(d8, v), d8, out);
#endif
}

// Affine inner span; positions (x + k*dx, y + k*dy) all lie in
// [0, (w - 1) << 16) x [0, (h - 1) << 16) and fit in 32 bits.
template <std::size_t C>
void AffineInside(const SourceView& src, std::uint8_t* HWY_RESTRICT out, std::size_t count, std::int64_t x,
                  std::int64_t y, std::int32_t dx, std::int32_t dy, std::int32_t ahead_x, std::int32_t ahead_y,
                  std::size_t after) {
  const DI d;
  const std::size_t lanes = hn::Lanes(d);
  const std::int32_t stride = static_cast<std::int32_t>(src.stride);
  const VI vdx = hn::Mul(hn::Iota(d, 0), hn::Set(d, dx)), vdy = hn::Mul(hn::Iota(d, 0), hn::Set(d, dy));
  const VI mask = hn::Set(d, 1023), vstride = hn::Set(d, stride), vc = hn::Set(d, static_cast<std::int32_t>(C));
  // A rotated row crosses a new source row, often on a new page, every pixel
  // or two, a walk the hardware prefetchers do not follow. One prefetch per
  // four pixels of the position a later row samples covers its lines.
  const bool prefetch = ahead_x != 0 || ahead_y != 0;
  std::size_t k = 0;
#if HWY_TARGET == HWY_AVX3
  // With AVX-512 VBMI, three-channel vectors read source windows with loads
  // and byte permutes instead of gathers (affine_vbmi.cpp), where the steps
  // fit its window; this loop does the rest.
  if constexpr (C == 3) {
    if (simd::cpu_has_vbmi() && simd::cpu_has_vnni()) {
      k = affine_inside3_vbmi(src, out, count, x, y, dx, dy, ahead_x, ahead_y, after);
    }
  }
#endif
  for (; k + lanes <= count; k += lanes) {
    const std::int64_t xk = x + static_cast<std::int64_t>(k) * dx, yk = y + static_cast<std::int64_t>(k) * dy;
    if (prefetch) prefetch_ahead<C>(src, lanes, xk, yk, dx, dy, ahead_x, ahead_y);
    const VI px = hn::Add(hn::Set(d, static_cast<std::int32_t>(xk)), vdx);
    const VI py = hn::Add(hn::Set(d, static_cast<std::int32_t>(yk)), vdy);
    const VI off = hn::Add(hn::Mul(hn::ShiftRight<16>(py), vstride), hn::Mul(hn::ShiftRight<16>(px), vc));
    const VI fx = hn::And(hn::ShiftRight<6>(px), mask), fy = hn::And(hn::ShiftRight<6>(py), mask);
    if (C == 3 && k + lanes + kRgbFollowing <= count + after) {
      StoreRgbFollowed(BlendPacked<C>(src.data, stride, off, fx, fy), out + k * C);
      continue;
    }
    StorePacked<C>(BlendPacked<C>(src.data, stride, off, fx, fy), out + k * C);
  }
  affine_span_inside_scalar<C>(src, out + k * C, count - k, x + static_cast<std::int64_t>(k) * dx,
                               y + static_cast<std::int64_t>(k) * dy, dx, dy);
}

void AffineInside1(const SourceView& s, std::uint8_t* o, std::size_t n, std::int64_t x, std::int64_t y,
                   std::int32_t dx, std::int32_t dy, std::int32_t ax, std::int32_t ay, std::size_t after) {
  AffineInside<1>(s, o, n, x, y, dx, dy, ax, ay, after);
}
void AffineInside3(const SourceView& s, std::uint8_t* o, std::size_t n, std::int64_t x, std::int64_t y,
                   std::int32_t dx, std::int32_t dy, std::int32_t ax, std::int32_t ay, std::size_t after) {
  AffineInside<3>(s, o, n, x, y, dx, dy, ax, ay, after);
}
void AffineInside4(const SourceView& s, std::uint8_t* o, std::size_t n, std::int64_t x, std::int64_t y,
                   std::int32_t dx, std::int32_t dy, std::int32_t ax, std::int32_t ay, std::size_t after) {
  AffineInside<4>(s, o, n, x, y, dx, dy, ax, ay, after);
}

// Perspective columns [first, end) of a span-mode row by the per-pixel rule.
// Requires width, height >= 2, and width, height and end at most 2^24 so that
// every integer involved converts to float exactly; then the float bounds
// test below equals the integer one of the per-pixel rule.
template <std::size_t C>
void PerspectiveInside(const SourceView& src, std::uint8_t* HWY_RESTRICT row, std::size_t first, std::size_t end,
                       const PerspectiveRow& r) {
  const hn::ScalableTag<float> df;
  const DI d;
  const std::size_t lanes = hn::Lanes(df);
  const std::int32_t stride = static_cast<std::int32_t>(src.stride);
  const auto i0 = hn::Set(df, r.i0), i3 = hn::Set(df, r.i3), i6 = hn::Set(df, r.i6);
  const auto bx = hn::Set(df, r.bx), by = hn::Set(df, r.by), bw = hn::Set(df, r.bw);
  const auto ws = hn::Set(df, static_cast<float>(src.width)), hs = hn::Set(df, static_cast<float>(src.height));
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), scale = hn::Set(df, 1024.0f);
  const VI xlast = hn::Set(d, src.width - 1), ylast = hn::Set(d, src.height - 1);
  const VI k1 = hn::Set(d, 1), k1024 = hn::Set(d, 1024);
  const VI vstride = hn::Set(d, stride), vc = hn::Set(d, static_cast<std::int32_t>(C));
  // Cells of a chunk first, then the blend: the gathers of one step do not
  // wait on the division chain of the same step.
  constexpr std::size_t kChunk = 256;
  alignas(64) std::int32_t offs[kChunk], fxs[kChunk], fys[kChunk], keep[kChunk];
  std::size_t x = first;
  while (x + lanes <= end) {
    const std::size_t count = std::min(kChunk, (end - x) / lanes * lanes);
    for (std::size_t k = 0; k < count; k += lanes) {
      const auto xf = hn::Iota(df, static_cast<float>(x + k));
      const auto q = hn::Div(one, hn::Add(hn::Mul(i6, xf), bw));
      const auto sx = hn::Mul(q, hn::Add(hn::Mul(i0, xf), bx));
      const auto sy = hn::Mul(q, hn::Add(hn::Mul(i3, xf), by));
      // NaN fails every comparison and each infinity fails one bound.
      const auto inside =
          hn::And(hn::And(hn::Ge(sx, zero), hn::Lt(sx, ws)), hn::And(hn::Ge(sy, zero), hn::Lt(sy, hs)));
      const auto sxi = hn::IfThenElseZero(inside, sx), syi = hn::IfThenElseZero(inside, sy);
      const auto flx = hn::Floor(sxi), fly = hn::Floor(syi);
      VI xi = hn::ConvertTo(d, flx), yi = hn::ConvertTo(d, fly);
      VI fx = hn::ConvertTo(d, hn::Mul(hn::Sub(sxi, flx), scale));
      VI fy = hn::ConvertTo(d, hn::Mul(hn::Sub(syi, fly), scale));
      const auto at_xlast = hn::Eq(xi, xlast), at_ylast = hn::Eq(yi, ylast);
      xi = hn::IfThenElse(at_xlast, hn::Sub(xi, k1), xi);
      fx = hn::IfThenElse(at_xlast, k1024, fx);
      yi = hn::IfThenElse(at_ylast, hn::Sub(yi, k1), yi);
      fy = hn::IfThenElse(at_ylast, k1024, fy);
      hn::Store(hn::Add(hn::Mul(yi, vstride), hn::Mul(xi, vc)), d, offs + k);
      hn::Store(fx, d, fxs + k);
      hn::Store(fy, d, fys + k);
      hn::Store(hn::VecFromMask(d, hn::RebindMask(d, inside)), d, keep + k);
    }
    for (std::size_t k = 0; k < count; k += lanes) {
      const VI packed = BlendPacked<C>(src.data, stride, hn::Load(d, offs + k), hn::Load(d, fxs + k),
                                       hn::Load(d, fys + k));
      const VI kept = hn::And(packed, hn::Load(d, keep + k));
      if (C == 3 && x + k + lanes + kRgbFollowing <= end) {
        StoreRgbFollowed(kept, row + (x + k) * C);
      } else {
        StorePacked<C>(kept, row + (x + k) * C);
      }
    }
    x += count;
  }
  perspective_span_checked<C>(src, row, x, end, r);
}

void PerspectiveInside1(const SourceView& s, std::uint8_t* row, std::size_t a, std::size_t b,
                        const PerspectiveRow& r) {
  PerspectiveInside<1>(s, row, a, b, r);
}
void PerspectiveInside3(const SourceView& s, std::uint8_t* row, std::size_t a, std::size_t b,
                        const PerspectiveRow& r) {
  PerspectiveInside<3>(s, row, a, b, r);
}
void PerspectiveInside4(const SourceView& s, std::uint8_t* row, std::size_t a, std::size_t b,
                        const PerspectiveRow& r) {
  PerspectiveInside<4>(s, row, a, b, r);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::warp
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::warp {

HWY_EXPORT(AffineInside1);
HWY_EXPORT(AffineInside3);
HWY_EXPORT(AffineInside4);
HWY_EXPORT(PerspectiveInside1);
HWY_EXPORT(PerspectiveInside3);
HWY_EXPORT(PerspectiveInside4);

namespace {

constexpr std::int64_t kInt32Max = 0x7FFFFFFF;

// Byte offsets of every source pixel fit in 32 bits.
bool offsets_fit(const SourceView& src) {
  return static_cast<std::uint64_t>(src.stride) * static_cast<std::uint64_t>(src.height) <=
         static_cast<std::uint64_t>(kInt32Max);
}

}  // namespace

template <std::size_t C>
void affine_span_inside(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x, std::int64_t y,
                        std::int32_t dx, std::int32_t dy, std::int32_t ahead_x, std::int32_t ahead_y,
                        std::size_t after) {
  // 32-bit lanes hold every position ((w - 1) << 16 fits) and every step of a
  // vector (|step| * lanes stays far from overflow).
  constexpr std::int32_t kMaxLen = 1 << 15, kMaxStep = 1 << 24;
  if (src.width > kMaxLen || src.height > kMaxLen || dx > kMaxStep || dx < -kMaxStep || dy > kMaxStep ||
      dy < -kMaxStep || !offsets_fit(src)) {
    affine_span_inside_scalar<C>(src, out, count, x, y, dx, dy);
    return;
  }
  if constexpr (C == 1) HWY_DYNAMIC_DISPATCH(AffineInside1)(src, out, count, x, y, dx, dy, ahead_x, ahead_y, after);
  if constexpr (C == 3) HWY_DYNAMIC_DISPATCH(AffineInside3)(src, out, count, x, y, dx, dy, ahead_x, ahead_y, after);
  if constexpr (C == 4) HWY_DYNAMIC_DISPATCH(AffineInside4)(src, out, count, x, y, dx, dy, ahead_x, ahead_y, after);
}

template <std::size_t C>
void perspective_span_inside(const SourceView& src, std::uint8_t* row, std::size_t first, std::size_t end,
                             const PerspectiveRow& r) {
  constexpr std::size_t kExact = std::size_t{1} << 24;
  if (end > kExact || src.width < 2 || src.height < 2 || static_cast<std::size_t>(src.width) > kExact ||
      static_cast<std::size_t>(src.height) > kExact || !offsets_fit(src)) {
    perspective_span_checked<C>(src, row, first, end, r);
    return;
  }
  if constexpr (C == 1) HWY_DYNAMIC_DISPATCH(PerspectiveInside1)(src, row, first, end, r);
  if constexpr (C == 3) HWY_DYNAMIC_DISPATCH(PerspectiveInside3)(src, row, first, end, r);
  if constexpr (C == 4) HWY_DYNAMIC_DISPATCH(PerspectiveInside4)(src, row, first, end, r);
}

#define MIVRA_WARP_SIMD(C)                                                                                        \
  template void affine_span_inside<C>(const SourceView&, std::uint8_t*, std::size_t, std::int64_t, std::int64_t, \
                                      std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::size_t);                   \
  template void perspective_span_inside<C>(const SourceView&, std::uint8_t*, std::size_t, std::size_t,           \
                                           const PerspectiveRow&);
MIVRA_WARP_SIMD(1)
MIVRA_WARP_SIMD(3)
MIVRA_WARP_SIMD(4)
#undef MIVRA_WARP_SIMD

}  // namespace mivra::imgproc::warp
#endif  // HWY_ONCE
