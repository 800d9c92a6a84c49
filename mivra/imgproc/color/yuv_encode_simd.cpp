// Highway bodies of the NV12 and YUYV encoders. Luma sums (at most 56,228)
// fit unsigned 16-bit lanes; pixel-pair sums are taken by viewing two 16-bit
// lanes as one 32-bit lane, and chroma is formed in 32-bit lanes. Every byte
// equals the scalar definition.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/yuv_encode_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/yuv_encode.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::yuv::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One-lane fallback target: the scalar row functions do all the work.
std::size_t EncodeYRow(const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
std::size_t Nv12ChromaRow(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
std::size_t YuyvFromRgbRow(const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
#else

// N 32-bit lanes, 2N 16-bit lanes, 2N bytes: one step covers 2N pixels.
using D32 = hn::ScalableTag<std::int32_t>;
using DU32 = hn::RebindToUnsigned<D32>;
using DU16 = hn::Repartition<std::uint16_t, D32>;
using D8 = hn::Rebind<std::uint8_t, DU16>;
using VU16 = hn::Vec<DU16>;
using V32 = hn::Vec<D32>;

struct Planes {
  VU16 r, g, b;
};

HWY_INLINE Planes load_rgb(const std::uint8_t* p) {
  const D8 d8;
  const DU16 d16;
  hn::Vec<D8> r, g, b;
  hn::LoadInterleaved3(d8, p, r, g, b);
  return {hn::PromoteTo(d16, r), hn::PromoteTo(d16, g), hn::PromoteTo(d16, b)};
}

// ((66R + 129G + 25B + 128) >> 8) + 16 in unsigned 16-bit lanes.
HWY_INLINE VU16 luma(const Planes& p) {
  const DU16 d;
  const VU16 s = hn::Add(hn::Add(hn::Mul(p.r, hn::Set(d, 66)), hn::Mul(p.g, hn::Set(d, 129))),
                         hn::Add(hn::Mul(p.b, hn::Set(d, 25)), hn::Set(d, 128)));
  return hn::Add(hn::ShiftRight<8>(s), hn::Set(d, 16));
}

HWY_INLINE void store_luma(VU16 y, std::uint8_t* out) {
  const D8 d8;
  hn::StoreU(hn::DemoteTo(d8, hn::BitCast(hn::RebindToSigned<DU16>(), y)), d8, out);
}

// Sums of neighbouring 16-bit lanes (pixels 2k and 2k+1) as 32-bit lanes.
HWY_INLINE V32 pair_sum(VU16 v) {
  const DU32 du;
  const auto w = hn::BitCast(du, v);
  return hn::BitCast(D32(), hn::Add(hn::And(w, hn::Set(du, 0xFFFFu)), hn::ShiftRight<16>(w)));
}

HWY_INLINE V32 chroma(V32 r, V32 g, V32 b, int kr, int kg, int kb) {
  const D32 d;
  const V32 s = hn::Add(hn::Add(hn::Mul(r, hn::Set(d, kr)), hn::Mul(g, hn::Set(d, kg))),
                        hn::Add(hn::Mul(b, hn::Set(d, kb)), hn::Set(d, 128)));
  return hn::Add(hn::ShiftRight<8>(s), hn::Set(d, 128));
}

std::size_t EncodeYRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const std::size_t step = hn::Lanes(DU16());
  std::size_t x = 0;
  for (; x + step <= n; x += step) store_luma(luma(load_rgb(src + 3 * x)), dst + x);
  return x;
}

std::size_t Nv12ChromaRow(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t width) {
  const D32 d;
  const hn::Rebind<std::uint16_t, D32> dpair;
  const std::size_t step = hn::Lanes(DU16());
  const V32 two = hn::Set(d, 2);
  std::size_t x = 0;
  for (; x + step <= width; x += step) {
    const Planes a = load_rgb(row0 + 3 * x);
    const Planes b = load_rgb(row1 + 3 * x);
    const V32 r = hn::ShiftRight<2>(hn::Add(pair_sum(hn::Add(a.r, b.r)), two));
    const V32 g = hn::ShiftRight<2>(hn::Add(pair_sum(hn::Add(a.g, b.g)), two));
    const V32 bl = hn::ShiftRight<2>(hn::Add(pair_sum(hn::Add(a.b, b.b)), two));
    const V32 u = chroma(r, g, bl, -38, -74, 112);
    const V32 v = chroma(r, g, bl, 112, -94, -18);
    // One 16-bit lane per pair holds the bytes U, V in memory order.
    const auto uv = hn::DemoteTo(dpair, hn::Or(u, hn::ShiftLeft<8>(v)));
    hn::StoreU(uv, dpair, reinterpret_cast<std::uint16_t*>(dst + x));
  }
  return x;
}

std::size_t YuyvFromRgbRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t width) {
  const D32 d;
  const DU32 du;
  const std::size_t step = hn::Lanes(DU16());
  const V32 one = hn::Set(d, 1);
  std::size_t x = 0;
  for (; x + step <= width; x += step) {
    const Planes p = load_rgb(src + 3 * x);
    const V32 r = hn::ShiftRight<1>(hn::Add(pair_sum(p.r), one));
    const V32 g = hn::ShiftRight<1>(hn::Add(pair_sum(p.g), one));
    const V32 b = hn::ShiftRight<1>(hn::Add(pair_sum(p.b), one));
    const V32 u = chroma(r, g, b, -38, -74, 112);
    const V32 v = chroma(r, g, b, 112, -94, -18);
    // A 32-bit lane per pair: Y0 | U << 8 | Y1 << 16 | V << 24.
    const auto ys = hn::BitCast(du, luma(p));
    const auto group = hn::Or(ys, hn::BitCast(du, hn::Or(hn::ShiftLeft<8>(u), hn::ShiftLeft<24>(v))));
    hn::StoreU(group, du, reinterpret_cast<std::uint32_t*>(dst + 2 * x));
  }
  return x;
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::yuv::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::yuv::kernels {

HWY_EXPORT(EncodeYRow);
HWY_EXPORT(Nv12ChromaRow);
HWY_EXPORT(YuyvFromRgbRow);

// The vector bodies handle a prefix of the row and return how many pixels they
// did; the scalar definitions finish it.
void encode_y_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  encode_y_row_scalar(src, dst, HWY_DYNAMIC_DISPATCH(EncodeYRow)(src, dst, n), n);
}

void nv12_chroma_row(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t width) {
  nv12_chroma_row_scalar(row0, row1, dst, HWY_DYNAMIC_DISPATCH(Nv12ChromaRow)(row0, row1, dst, width), width);
}

void yuyv_from_rgb_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width) {
  yuyv_from_rgb_row_scalar(src, dst, HWY_DYNAMIC_DISPATCH(YuyvFromRgbRow)(src, dst, width), width);
}

}  // namespace mivra::imgproc::color::yuv::kernels
#endif
