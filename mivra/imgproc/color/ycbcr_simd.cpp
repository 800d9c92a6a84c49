// Highway bodies of the YCbCr/YUV kernels. 8-bit pixels are unpacked into
// 32-bit lanes for the Q14 sums and packed back with saturation; float pixels go through
// the same operations in the same order as the scalar definitions, so both
// agree bit for bit.

#undef HWY_TARGET_INCLUDE
// Converts interleaved three-channel runs between RGB and luma-chroma, as bytes and as floats.
// foreach_target.h includes the file again for each enabled instruction set, so the macro must
// name this same path; each pass puts its bodies into a namespace of its own. The wrappers at the
// end are compiled once: they call the body that suits the running CPU, take the number of pixels
// it finished and hand the rest to the scalar kernel. A run too short for one vector simply yields
// 0.
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/ycbcr_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/interleave-inl.h"
#include "mivra/imgproc/color/ycbcr.hpp"
#include "mivra/imgproc/color/yuv_pack-inl.h"

// Enables the target's instructions for the functions up to HWY_AFTER_NAMESPACE; code outside the
// pair keeps the baseline flags.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::yuv::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One-lane fallback target: the scalar kernels do all the work.
std::size_t YccFromRgbU8(const std::uint8_t*, std::uint8_t*, std::size_t, YccKind) { return 0; }
// A count of 0 makes the wrapper pass the full run to the scalar kernel. The signature must match
// the vector body, since the same export names both.
std::size_t RgbFromYccU8(const std::uint8_t*, std::uint8_t*, std::size_t, YccKind) { return 0; }
std::size_t YccFromRgbF32(const float*, float*, std::size_t, YccKind) { return 0; }
std::size_t RgbFromYccF32(const float*, float*, std::size_t, YccKind) { return 0; }
#else

using D32 = hn::ScalableTag<std::int32_t>;
using V32 = hn::Vec<D32>;
using DF = hn::ScalableTag<float>;
using Store = mivra::imgproc::color::HWY_NAMESPACE::PackedStore3<D32>;
using Load = mivra::imgproc::color::HWY_NAMESPACE::PackedLoad3<D32>;
using VF = hn::Vec<DF>;

// bias + wa * a + wb * b, leaving out zero weights.
template <int kWa, int kWb>
HWY_INLINE V32 weighted(D32 d, V32 a, V32 b, int bias) {
  V32 s = hn::Set(d, bias);
  // Weights are template arguments, so this test is settled at compile time and a channel fed by
  // one chroma input costs one multiply.
  if constexpr (kWa != 0) s = hn::Add(s, hn::Mul(a, hn::Set(d, kWa)));
  if constexpr (kWb != 0) s = hn::Add(s, hn::Mul(b, hn::Set(d, kWb)));
  return s;
}

// W refers to a compile-time table, so its entries can be template arguments of weighted. Each
// family gets its own loop without a branch per block.
template <const kernels::YccWeightsU8& W>
std::size_t YccFromRgbU8Family(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const D32 d;
  const std::size_t step = hn::Lanes(d);
  // With 4 lanes and n = 6 one block runs (16 <= 18) and 4 is returned; with n = 5 none does (16 >
  // 15). The bytes stored beyond a block land on later pixels, which the next block or the scalar
  // tail writes again, so src and dst must not be the same buffer.
  std::size_t i = 0;
  const Load load(d);
  const Store store(d);
  // A block reads and stores 4N bytes: 3N for its pixels, N beyond.
  for (; 3 * (i + step) + step <= 3 * n; i += step) {
    V32 r, g, b;
    load(src + 3 * i, r, g, b);
    // The weights add up to 16384, which is 1.0 in Q14, and 8192 is the rounding half. Pure red
    // gives (255 * 4899 + 8192) >> 14 = 76. A grey pixel keeps its value exactly, so both
    // differences are then 0.
    const V32 y = hn::ShiftRight<14>(hn::Add(
        hn::Add(hn::Mul(r, hn::Set(d, 4899)), hn::Mul(g, hn::Set(d, 9617))),
        hn::Add(hn::Mul(b, hn::Set(d, 1868)), hn::Set(d, 8192))));
    const V32 dr = hn::Sub(r, y), db = hn::Sub(b, y);
    // 2105344 is 128 * 16384 + 8192: the chroma offset and the rounding half in one bias. Zero
    // differences therefore give exactly 128.
    const V32 c1 = hn::ShiftRight<14>(weighted<W.c1[0], W.c1[1]>(d, dr, db, 2105344));
    const V32 c2 = hn::ShiftRight<14>(weighted<W.c2[0], W.c2[1]>(d, dr, db, 2105344));
    store(y, c1, c2, dst + 3 * i);
  }
  return i;
}

template <const kernels::YccWeightsU8& W>
std::size_t RgbFromYccU8Family(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const D32 d;
  const std::size_t step = hn::Lanes(d);
  const V32 k128 = hn::Set(d, 128);
  std::size_t i = 0;
  const Load load(d);
  const Store store(d);
  // A block reads and stores 4N bytes: 3N for its pixels, N beyond.
  for (; 3 * (i + step) + step <= 3 * n; i += step) {
    V32 y, c1, c2;
    load(src + 3 * i, y, c1, c2);
    const V32 d1 = hn::Sub(c1, k128), d2 = hn::Sub(c2, k128);
    // The bias is just the rounding half, because 128 was already taken off the chroma. The shift
    // keeps the sign, so the term is a signed correction to y.
    const V32 r = hn::Add(y, hn::ShiftRight<14>(weighted<W.r[0], W.r[1]>(d, d1, d2, 8192)));
    const V32 g = hn::Add(y, hn::ShiftRight<14>(weighted<W.g[0], W.g[1]>(d, d1, d2, 8192)));
    const V32 b = hn::Add(y, hn::ShiftRight<14>(weighted<W.b[0], W.b[1]>(d, d1, d2, 8192)));
    store(r, g, b, dst + 3 * i);
  }
  return i;
}

std::size_t YccFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  // The family is resolved once per run, outside the pixel loop.
  return family == YccKind::YCbCr ? YccFromRgbU8Family<kernels::kWeightsYCbCr>(src, dst, n)
                                  : YccFromRgbU8Family<kernels::kWeightsYuv>(src, dst, n);
}

std::size_t RgbFromYccU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  return family == YccKind::YCbCr ? RgbFromYccU8Family<kernels::kWeightsYCbCr>(src, dst, n)
                                  : RgbFromYccU8Family<kernels::kWeightsYuv>(src, dst, n);
}

std::size_t YccFromRgbF32(const float* src, float* dst, std::size_t n, YccKind family) {
  const DF d;
  const std::size_t step = hn::Lanes(d);
  const VF half = hn::Set(d, 0.5f);
  const bool ycbcr = family == YccKind::YCbCr;
  std::size_t i = 0;
  // Needs only step whole pixels, without the spare room of the byte loops: with 4 lanes and n = 4
  // the run is finished here.
  for (; i + step <= n; i += step) {
    VF r, g, b;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, r, g, b);
    // Multiply and add stay separate: a fused MulAdd rounds once instead of twice and could break
    // the bit equality with the scalar kernel.
    const VF y = hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.299f), r), hn::Mul(hn::Set(d, 0.587f), g)),
                         hn::Mul(hn::Set(d, 0.114f), b));
    const VF dr = hn::Sub(r, y), db = hn::Sub(b, y);
    // Channel order depends on the family: YCbCr puts the red difference first, Yuv the blue one.
    // Adding half centres chroma on 0.5.
    const VF c1 = hn::Add(ycbcr ? hn::Mul(dr, hn::Set(d, 0.713f)) : hn::Mul(db, hn::Set(d, 0.492f)), half);
    const VF c2 = hn::Add(ycbcr ? hn::Mul(db, hn::Set(d, 0.564f)) : hn::Mul(dr, hn::Set(d, 0.877f)), half);
    color::HWY_NAMESPACE::StoreRgb(y, c1, c2, d, dst + 3 * i);
  }
  return i;
}

std::size_t RgbFromYccF32(const float* src, float* dst, std::size_t n, YccKind family) {
  const DF d;
  const std::size_t step = hn::Lanes(d);
  const VF half = hn::Set(d, 0.5f);
  std::size_t i = 0;
  for (; i + step <= n; i += step) {
    VF y, c1, c2;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, y, c1, c2);
    c1 = hn::Sub(c1, half);
    c2 = hn::Sub(c2, half);
    VF r, g, b;
    if (family == YccKind::YCbCr) {
      // Red and blue must come first, because green is then solved from the luma equation with
      // them. Multiplying by a reciprocal instead of dividing would round differently.
      r = hn::Add(y, hn::Div(c1, hn::Set(d, 0.713f)));
      b = hn::Add(y, hn::Div(c2, hn::Set(d, 0.564f)));
      g = hn::Div(hn::Sub(hn::Sub(y, hn::Mul(hn::Set(d, 0.299f), r)), hn::Mul(hn::Set(d, 0.114f), b)),
                  hn::Set(d, 0.587f));
    } else {
      // These rounded constants undo the forward factors only nearly: 1.14 * 0.877 = 0.99978 and
      // 2.032 * 0.492 = 0.99974.
      r = hn::Add(y, hn::Mul(hn::Set(d, 1.14f), c2));
      g = hn::Sub(hn::Sub(y, hn::Mul(hn::Set(d, 0.395f), c1)), hn::Mul(hn::Set(d, 0.581f), c2));
      b = hn::Add(y, hn::Mul(hn::Set(d, 2.032f), c1));
    }
    color::HWY_NAMESPACE::StoreRgb(r, g, b, d, dst + 3 * i);
  }
  return i;
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::yuv::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::yuv::kernels {

// Builds the table of per-target functions that the dispatch reads; it must sit in the namespace
// that encloses HWY_NAMESPACE.
HWY_EXPORT(YccFromRgbU8);
HWY_EXPORT(RgbFromYccU8);
HWY_EXPORT(YccFromRgbF32);
HWY_EXPORT(RgbFromYccF32);

// The vector bodies convert whole vectors of pixels and return how many they
// did; the scalar definitions finish the run.

void ycc_from_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(YccFromRgbU8)(src, dst, n, family);
  // done counts pixels, so both pointers move on by three elements for each.
  ycc_from_rgb_u8_scalar(src + 3 * done, dst + 3 * done, n - done, family);
}

void rgb_from_ycc_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(RgbFromYccU8)(src, dst, n, family);
  rgb_from_ycc_u8_scalar(src + 3 * done, dst + 3 * done, n - done, family);
}

void ycc_from_rgb_f32(const float* src, float* dst, std::size_t n, YccKind family) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(YccFromRgbF32)(src, dst, n, family);
  // Here done can equal n, and the scalar kernel then gets a length of 0.
  ycc_from_rgb_f32_scalar(src + 3 * done, dst + 3 * done, n - done, family);
}

void rgb_from_ycc_f32(const float* src, float* dst, std::size_t n, YccKind family) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(RgbFromYccF32)(src, dst, n, family);
  rgb_from_ycc_f32_scalar(src + 3 * done, dst + 3 * done, n - done, family);
}

}  // namespace mivra::imgproc::color::yuv::kernels
#endif
