// Vector forms of the descriptor's sample stages; every lane runs the scalar
// definition's rounded steps, so the results equal the scalar ones:
//   - the window row scan turns a vector of consecutive columns, tests their
//     bin coordinates and stores the kept samples in column order (a whole
//     vector at once inside the window, lane by lane at its rim);
//   - the per-sample bins (floors, the NaN-to-0 and saturating conversions, the
//     orientation wrap, the products and differences of the trilinear split).
// The histogram sums stay scalar, in sample order.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/sift/descriptor_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/features/sift/descriptor.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void DescriptorBins(const float* HWY_RESTRICT rbin, const float* HWY_RESTRICT cbin, const float* HWY_RESTRICT ang,
                    const float* HWY_RESTRICT mag, const float* HWY_RESTRICT weight, float ori, std::size_t n,
                    std::int32_t* HWY_RESTRICT bin, float* HWY_RESTRICT parts) {
  std::size_t k = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const std::size_t N = hn::Lanes(d);
  const auto vori = hn::Set(d, ori), per_degree = hn::Set(d, detail::kBinsPerDegree);
  const auto one = hn::Set(di, 1), six = hn::Set(di, 6), ten = hn::Set(di, 10), eight = hn::Set(di, 8);
  const auto seven = hn::Set(di, 7), zero = hn::Zero(di);
  // Saturating conversion with NaN to 0, as core::saturate_cast.
  const auto to_int = [&](auto f) { return hn::ConvertTo(di, hn::IfThenZeroElse(hn::IsNaN(f), f)); };
  for (; k + N <= n; k += N) {
    const auto rb = hn::LoadU(d, rbin + k), cb = hn::LoadU(d, cbin + k);
    const auto ob = hn::Mul(hn::Sub(hn::LoadU(d, ang + k), vori), per_degree);
    const auto rf0 = hn::Floor(rb), cf0 = hn::Floor(cb), of0 = hn::Floor(ob);
    const auto r0 = to_int(rf0), c0 = to_int(cf0);
    auto o0 = to_int(of0);
    const auto rf = hn::Sub(rb, rf0), cf = hn::Sub(cb, cf0), of = hn::Sub(ob, of0);
    o0 = hn::IfThenElse(hn::Lt(o0, zero), hn::Add(o0, eight), o0);
    o0 = hn::IfThenElse(hn::Gt(o0, seven), hn::Sub(o0, eight), o0);
    const auto m = hn::Mul(hn::LoadU(d, mag + k), hn::LoadU(d, weight + k));
    const auto v_r1 = hn::Mul(m, rf), v_r0 = hn::Sub(m, v_r1);
    const auto v_rc11 = hn::Mul(v_r1, cf), v_rc10 = hn::Sub(v_r1, v_rc11);
    const auto v_rc01 = hn::Mul(v_r0, cf), v_rc00 = hn::Sub(v_r0, v_rc01);
    const auto v111 = hn::Mul(v_rc11, of), v110 = hn::Sub(v_rc11, v111);
    const auto v101 = hn::Mul(v_rc10, of), v100 = hn::Sub(v_rc10, v101);
    const auto v011 = hn::Mul(v_rc01, of), v010 = hn::Sub(v_rc01, v011);
    const auto v001 = hn::Mul(v_rc00, of), v000 = hn::Sub(v_rc00, v001);
    const auto cell = hn::Add(hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Add(r0, one), six), c0), one), ten), o0);
    hn::StoreU(cell, di, bin + k);
    hn::StoreU(v000, d, parts + k);
    hn::StoreU(v001, d, parts + n + k);
    hn::StoreU(v010, d, parts + 2 * n + k);
    hn::StoreU(v011, d, parts + 3 * n + k);
    hn::StoreU(v100, d, parts + 4 * n + k);
    hn::StoreU(v101, d, parts + 5 * n + k);
    hn::StoreU(v110, d, parts + 6 * n + k);
    hn::StoreU(v111, d, parts + 7 * n + k);
  }
#endif
  detail::descriptor_bins_scalar(rbin, cbin, ang, mag, weight, ori, k, n, bin, parts);
}

std::size_t DescriptorRowSamples(const detail::SampleRow& r, std::int64_t jlo, std::int64_t jhi,
                                 const detail::SampleOut& out, std::size_t n) {
  std::int64_t j = jlo;
#if HWY_TARGET != HWY_SCALAR
  constexpr std::int64_t kMaxColumn = std::int64_t{1} << 22;
  if (jlo > -kMaxColumn && jhi < kMaxColumn) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const auto N = static_cast<std::int64_t>(hn::Lanes(d));
    const auto vcos = hn::Set(d, r.cos_t), vsin = hn::Set(d, r.sin_t);
    // The row's products fi * sin_t and fi * cos_t, rounded once as in every
    // scalar step.
    const auto row_sin = hn::Set(d, r.fi * r.sin_t), row_cos = hn::Set(d, r.fi * r.cos_t);
    const auto half3 = hn::Set(d, 1.5f), lo = hn::Set(d, -1.0f), hi = hn::Set(d, 4.0f), eighth = hn::Set(d, -0.125f);
    const auto iota = hn::Iota(di, 0);
    const std::int64_t W = r.stride;
    for (; j + N - 1 <= jhi; j += N) {
      const auto fj = hn::ConvertTo(d, hn::Add(iota, hn::Set(di, static_cast<std::int32_t>(j))));
      const auto c_rot = hn::Sub(hn::Mul(fj, vcos), row_sin);
      const auto r_rot = hn::Add(hn::Mul(fj, vsin), row_cos);
      const auto rbin = hn::Add(r_rot, half3), cbin = hn::Add(c_rot, half3);
      const auto keep = hn::And(hn::And(hn::Gt(rbin, lo), hn::Lt(rbin, hi)), hn::And(hn::Gt(cbin, lo), hn::Lt(cbin, hi)));
      if (hn::AllFalse(d, keep)) continue;
      const float* p = r.row + r.ptx + j;
      const auto dx = hn::Sub(hn::LoadU(d, p + 1), hn::LoadU(d, p - 1));
      const auto dy = hn::Sub(hn::LoadU(d, p - W), hn::LoadU(d, p + W));
      const auto weight = hn::Mul(hn::Add(hn::Mul(c_rot, c_rot), hn::Mul(r_rot, r_rot)), eighth);
      if (hn::AllTrue(d, keep)) {
        hn::StoreU(dx, d, out.dx + n);
        hn::StoreU(dy, d, out.dy + n);
        hn::StoreU(rbin, d, out.rbin + n);
        hn::StoreU(cbin, d, out.cbin + n);
        hn::StoreU(weight, d, out.weight + n);
        n += static_cast<std::size_t>(N);
        continue;
      }
      // A partly kept vector (at the window's rim) goes lane by lane.
      HWY_ALIGN float lanes[5][hn::MaxLanes(d)];
      std::uint8_t bits[8] = {};
      hn::Store(dx, d, lanes[0]);
      hn::Store(dy, d, lanes[1]);
      hn::Store(rbin, d, lanes[2]);
      hn::Store(cbin, d, lanes[3]);
      hn::Store(weight, d, lanes[4]);
      hn::StoreMaskBits(d, keep, bits);
      for (std::int64_t k = 0; k < N; ++k) {
        if (((bits[k >> 3] >> (k & 7)) & 1) == 0) continue;
        out.dx[n] = lanes[0][k], out.dy[n] = lanes[1][k], out.rbin[n] = lanes[2][k], out.cbin[n] = lanes[3][k];
        out.weight[n] = lanes[4][k];
        ++n;
      }
    }
  }
#endif
  return detail::descriptor_row_samples_scalar(r, j, jhi, out, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

HWY_EXPORT(DescriptorBins);
HWY_EXPORT(DescriptorRowSamples);

namespace detail {
void descriptor_bins(const float* rbin, const float* cbin, const float* ang, const float* mag, const float* weight,
                     float ori, std::size_t n, std::int32_t* bin, float* parts) {
  HWY_DYNAMIC_DISPATCH(DescriptorBins)(rbin, cbin, ang, mag, weight, ori, n, bin, parts);
}
std::size_t descriptor_row_samples(const SampleRow& row, std::int64_t jlo, std::int64_t jhi, const SampleOut& out,
                                   std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(DescriptorRowSamples)(row, jlo, jhi, out, n);
}
}  // namespace detail

}  // namespace mivra::features::sift
#endif
