// Highway bodies of the YUV buffer decoders. The arithmetic is the 32-bit
// fixed-point pixel formula of kernels::decode_px lane by lane, so every byte
// equals the scalar definition; only the data movement is vectorised.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/yuv_decode_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/yuv_decode.hpp"
#include "mivra/imgproc/color/yuv_pack-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::yuv::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One-lane fallback target: the scalar row functions do all the work.
std::size_t Planar420Pair(const std::uint8_t*, const std::uint8_t*, kernels::ChromaRow, std::uint8_t*, std::uint8_t*,
                          std::size_t) {
  return 0;
}
std::size_t Packed422Row(const std::uint8_t*, std::uint8_t*, std::size_t, Packed422Layout) { return 0; }
#else

using D32 = hn::ScalableTag<std::int32_t>;
using V32 = hn::Vec<D32>;
using D8 = hn::Rebind<std::uint8_t, D32>;

// Chroma contributions of N pixels, given per-pixel U and V minus 128.
struct Chroma {
  V32 r, g, b;
};

HWY_INLINE Chroma chroma_terms(D32 d, V32 du, V32 dv) {
  return {hn::Mul(dv, hn::Set(d, 1673527)),
          hn::Sub(hn::Mul(dv, hn::Set(d, -852492)), hn::Mul(du, hn::Set(d, 409993))),
          hn::Mul(du, hn::Set(d, 2116026))};
}

// Chroma contributions from lanes that alternate between the two chroma
// samples of each pixel pair (minus 128): each product is formed once per
// pair and then doubled to pixel resolution, halving the multiplies.
struct PairWeights {
  V32 rb, g;  // per lane: the R or B weight, and the G weight, of its sample
  bool u_first;
};

HWY_INLINE PairWeights pair_weights(D32 d, bool u_first) {
  const V32 u_rb = hn::Set(d, 2116026), v_rb = hn::Set(d, 1673527);
  const V32 u_g = hn::Set(d, -409993), v_g = hn::Set(d, -852492);
  // OddEven(odd, even): odd lanes from the first argument.
  return {u_first ? hn::OddEven(v_rb, u_rb) : hn::OddEven(u_rb, v_rb),
          u_first ? hn::OddEven(v_g, u_g) : hn::OddEven(u_g, v_g), u_first};
}

HWY_INLINE Chroma chroma_terms_pairs(V32 pairs, const PairWeights& w) {
  const V32 rb = hn::Mul(pairs, w.rb);
  const V32 g = hn::Mul(pairs, w.g);
  const V32 u_term = w.u_first ? hn::DupEven(rb) : hn::DupOdd(rb);
  const V32 v_term = w.u_first ? hn::DupOdd(rb) : hn::DupEven(rb);
  return {v_term, hn::Add(hn::DupEven(g), hn::DupOdd(g)), u_term};
}

using Store = mivra::imgproc::color::HWY_NAMESPACE::PackedStore3<D32>;

// Decodes N pixels from luma already floored (Y' = max(Y,16) - 16) and stores
// them as interleaved R, G, B bytes (writing 4N bytes, see PackedStore3).
HWY_INLINE void store_rgb(D32 d, const Store& store, V32 yp, const Chroma& c, std::uint8_t* out) {
  const V32 t = hn::Add(hn::Mul(yp, hn::Set(d, 1220542)), hn::Set(d, 524288));
  store(hn::ShiftRight<20>(hn::Add(t, c.r)), hn::ShiftRight<20>(hn::Add(t, c.g)),
        hn::ShiftRight<20>(hn::Add(t, c.b)), out);
}

HWY_INLINE V32 load_luma(D32 d, const std::uint8_t* p) {
  const D8 d8;
  return hn::PromoteTo(d, hn::SaturatedSub(hn::LoadU(d8, p), hn::Set(d8, 16)));
}

std::size_t Planar420Pair(const std::uint8_t* y0, const std::uint8_t* y1, kernels::ChromaRow c, std::uint8_t* d0,
                          std::uint8_t* d1, std::size_t width) {
  const D32 d;
  const D8 d8;
  const hn::Half<D8> d8h;
  const std::size_t n = hn::Lanes(d);
  const V32 k128 = hn::Set(d, 128);
  const bool u_first = c.u < c.v;
  const PairWeights w = pair_weights(d, u_first);
  const Store store(d);
  std::size_t x = 0;
  // A block stores 4N bytes of the row: 3N for its pixels, N scratch.
  for (; 3 * (x + n) + n <= 3 * width; x += n) {
    Chroma ct;
    if (c.step == 2) {
      // N interleaved chroma bytes cover N pixels: even lanes hold the first
      // sample of each pair, odd lanes the second.
      ct = chroma_terms_pairs(hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, (u_first ? c.u : c.v) + x)), k128), w);
    } else {
      // N/2 samples per plane, each doubled to pixel resolution (the byte
      // vector is at most one 128-bit block, so the interleave keeps order).
      const auto u = hn::ZeroExtendVector(d8, hn::LoadU(d8h, c.u + x / 2));
      const auto v = hn::ZeroExtendVector(d8, hn::LoadU(d8h, c.v + x / 2));
      ct = chroma_terms(d, hn::Sub(hn::PromoteTo(d, hn::InterleaveLower(d8, u, u)), k128),
                        hn::Sub(hn::PromoteTo(d, hn::InterleaveLower(d8, v, v)), k128));
    }
    store_rgb(d, store, load_luma(d, y0 + x), ct, d0 + 3 * x);
    store_rgb(d, store, load_luma(d, y1 + x), ct, d1 + 3 * x);
  }
  return x;
}

std::size_t Packed422Row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, Packed422Layout layout) {
  const D32 d;
  const hn::Rebind<std::uint16_t, D32> d16;
  const std::size_t n = hn::Lanes(d);
  const V32 k128 = hn::Set(d, 128);
  const V32 k16 = hn::Set(d, 16);
  const V32 low = hn::Set(d, 0xFF);
  const bool luma_high = layout == Packed422Layout::Uyvy;
  const PairWeights wts = pair_weights(d, layout != Packed422Layout::Yvyu);
  const Store store(d);
  std::size_t x = 0;
  for (; 3 * (x + n) + n <= 3 * width; x += n) {
    // 2N bytes as N 16-bit lanes: one luma and one chroma byte per pixel.
    const V32 w = hn::PromoteTo(d, hn::LoadU(d16, reinterpret_cast<const std::uint16_t*>(src + 2 * x)));
    const V32 lo = hn::And(w, low);
    const V32 hi = hn::ShiftRight<8>(w);
    const V32 y = hn::Sub(hn::Max(luma_high ? hi : lo, k16), k16);
    const V32 pairs = hn::Sub(luma_high ? lo : hi, k128);
    store_rgb(d, store, y, chroma_terms_pairs(pairs, wts), dst + 3 * x);
  }
  return x;
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::yuv::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::yuv::kernels {

HWY_EXPORT(Planar420Pair);
HWY_EXPORT(Packed422Row);

// The vector bodies convert a prefix of the row and return how many pixels
// they did; the scalar definitions finish it.
void rgb_from_planar420_pair(const std::uint8_t* y0, const std::uint8_t* y1, ChromaRow c, std::uint8_t* d0,
                             std::uint8_t* d1, std::size_t width) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(Planar420Pair)(y0, y1, c, d0, d1, width);
  rgb_from_planar420_pair_scalar(y0, y1, c, d0, d1, done, width);
}

void rgb_from_packed422_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, Packed422Layout layout) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(Packed422Row)(src, dst, width, layout);
  rgb_from_packed422_row_scalar(src, dst, done, width, layout);
}

}  // namespace mivra::imgproc::color::yuv::kernels
#endif
