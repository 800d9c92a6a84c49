// Vector versions of the exact 2x rows. The reduction reads 2N source pixels
// per step as three channel planes, adds even and odd pixels through 16-bit
// lanes and packs back; the enlargement uses rounding averages, which are
// exactly avg(a, b) = (a + b + 1) >> 1 on bytes.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/resize/exact_2x_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/resize/exact_2x.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::resize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

void BoxHalveRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w) {
  box_halve_row_scalar(top, bottom, out, dst_w);
}
void BilinearDoubleHrow(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  bilinear_double_hrow_scalar(src, out, n);
}
void BilinearDoubleVrows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a, std::uint8_t* out_b,
                         std::size_t len) {
  bilinear_double_vrows_scalar(a, b, out_a, out_b, len);
}

#else

void BoxHalveRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w) {
  const hn::ScalableTag<std::uint8_t> d8;
  const hn::Repartition<std::uint16_t, decltype(d8)> d16;
  const hn::Repartition<std::int16_t, decltype(d8)> di16;
  const hn::Rebind<std::uint8_t, decltype(d16)> dh;  // half as many bytes
  const std::size_t n = hn::Lanes(d8);               // source pixels per step
  const auto mask = hn::Set(d16, 0x00FF);
  const auto two = hn::Set(d16, 2);
  // Sum of the even and odd pixels of a plane, per 16-bit lane.
  const auto pairs = [&](auto v) {
    const auto w = hn::BitCast(d16, v);
    return hn::Add(hn::And(w, mask), hn::ShiftRight<8>(w));
  };
  std::size_t x = 0;
  for (; x + n / 2 <= dst_w; x += n / 2) {
    hn::Vec<decltype(d8)> t0, t1, t2, b0, b1, b2;
    hn::LoadInterleaved3(d8, top + 6 * x, t0, t1, t2);
    hn::LoadInterleaved3(d8, bottom + 6 * x, b0, b1, b2);
    const auto r = hn::ShiftRight<2>(hn::Add(hn::Add(pairs(t0), pairs(b0)), two));
    const auto g = hn::ShiftRight<2>(hn::Add(hn::Add(pairs(t1), pairs(b1)), two));
    const auto b = hn::ShiftRight<2>(hn::Add(hn::Add(pairs(t2), pairs(b2)), two));
    const auto narrow = [&](auto v) { return hn::DemoteTo(dh, hn::BitCast(di16, v)); };  // values <= 255
    hn::StoreInterleaved3(narrow(r), narrow(g), narrow(b), dh, out + 3 * x);
  }
  box_halve_row_scalar(top + 6 * x, bottom + 6 * x, out + 3 * x, dst_w - x);
}

void BilinearDoubleHrow(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  // Pixel i of the source gives destination pixels 2i + 1 and 2i + 2. Work on
  // 128-bit planes so that the zip of the two results is in lane order.
  const hn::Full128<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = src[c];
    out[3 * (2 * n - 1) + c] = src[3 * (n - 1) + c];
  }
  std::size_t i = 0;
  for (; i + lanes + 1 <= n; i += lanes) {
    hn::Vec<decltype(d8)> s0[3], s1[3], lo[3], hi[3];
    hn::LoadInterleaved3(d8, src + 3 * i, s0[0], s0[1], s0[2]);
    hn::LoadInterleaved3(d8, src + 3 * i + 3, s1[0], s1[1], s1[2]);
    for (int c = 0; c < 3; ++c) {
      const auto m = hn::AverageRound(s0[c], s1[c]);
      const auto a = hn::AverageRound(s0[c], m);
      const auto b = hn::AverageRound(s1[c], m);
      lo[c] = hn::InterleaveLower(d8, a, b);
      hi[c] = hn::InterleaveUpper(d8, a, b);
    }
    std::uint8_t* o = out + 3 * (2 * i + 1);
    hn::StoreInterleaved3(lo[0], lo[1], lo[2], d8, o);
    hn::StoreInterleaved3(hi[0], hi[1], hi[2], d8, o + 3 * lanes);
  }
  if (i + 1 < n) {
    // Remaining pairs i .. n - 2 (the edge pixels are already written).
    for (; i + 1 < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint8_t v0 = src[3 * i + c], v1 = src[3 * i + 3 + c];
        const std::uint8_t m = static_cast<std::uint8_t>((v0 + v1 + 1) >> 1);
        out[3 * (2 * i + 1) + c] = static_cast<std::uint8_t>((v0 + m + 1) >> 1);
        out[3 * (2 * i + 2) + c] = static_cast<std::uint8_t>((v1 + m + 1) >> 1);
      }
    }
  }
}

void BilinearDoubleVrows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a, std::uint8_t* out_b,
                         std::size_t len) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  std::size_t j = 0;
  for (; j + lanes <= len; j += lanes) {
    const auto va = hn::LoadU(d8, a + j);
    const auto vb = hn::LoadU(d8, b + j);
    const auto m = hn::AverageRound(va, vb);
    hn::StoreU(hn::AverageRound(va, m), d8, out_a + j);
    hn::StoreU(hn::AverageRound(vb, m), d8, out_b + j);
  }
  bilinear_double_vrows_scalar(a + j, b + j, out_a + j, out_b + j, len - j);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::resize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::resize {

HWY_EXPORT(BoxHalveRow);
HWY_EXPORT(BilinearDoubleHrow);
HWY_EXPORT(BilinearDoubleVrows);

void box_halve_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w) {
  HWY_DYNAMIC_DISPATCH(BoxHalveRow)(top, bottom, out, dst_w);
}
void bilinear_double_hrow(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BilinearDoubleHrow)(src, out, n);
}
void bilinear_double_vrows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a, std::uint8_t* out_b,
                           std::size_t len) {
  HWY_DYNAMIC_DISPATCH(BilinearDoubleVrows)(a, b, out_a, out_b, len);
}

}  // namespace mivra::imgproc::resize
#endif
