// Vector form of the PnP estimators' residual: the projection in f32 lanes
// (the scalar definition's operations in its order), then the difference and
// squares in f64 per correspondence.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the file named here again for each enabled target, so the
// path must stay this file's own. The code between the HWY namespace macros is compiled once per
// target.
#define HWY_TARGET_INCLUDE "mivra/3d/ransac/pnp_residual_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <limits>

#include "mivra/3d/ransac/pnp_estimators.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::g3d::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void PnpResidualBatch(const AP3PModel& m, float fx, float fy, float cx, float cy, const Match2d3d* data,
                      std::size_t count, double* out) {
  constexpr std::size_t kBlock = 16;
  const hn::CappedTag<float, kBlock> d;
  // The tag is capped at 16 and lane counts are powers of two, so lanes divides kBlock and the
  // vector loop ends exactly at the block's end.
  const std::size_t lanes = hn::Lanes(d);
  const auto& r = m.rotation.cols;
  // Matrix columns are broadcast one component per vector: r1z is the z component of column 1, the
  // one that world y multiplies.
  const auto r0x = hn::Set(d, r[0].x), r0y = hn::Set(d, r[0].y), r0z = hn::Set(d, r[0].z);
  const auto r1x = hn::Set(d, r[1].x), r1y = hn::Set(d, r[1].y), r1z = hn::Set(d, r[1].z);
  const auto r2x = hn::Set(d, r[2].x), r2y = hn::Set(d, r[2].y), r2z = hn::Set(d, r[2].z);
  const auto tx = hn::Set(d, m.translation.x), ty = hn::Set(d, m.translation.y), tz = hn::Set(d, m.translation.z);
  const auto vfx = hn::Set(d, fx), vfy = hn::Set(d, fy), vcx = hn::Set(d, cx), vcy = hn::Set(d, cy);
  HWY_ALIGN float x[kBlock], y[kBlock], z[kBlock], u[kBlock], v[kBlock], depth[kBlock];
  for (std::size_t i = 0; i < count; i += kBlock) {
    const std::size_t len = std::min(kBlock, count - i);
    for (std::size_t l = 0; l < kBlock; ++l) {
      // A short last block repeats its final match, so full vectors load without reading past
      // data. With count = 20 the second block has len = 4, and slots 4 to 15 all hold match 19.
      const Match2d3d& c = data[i + std::min(l, len - 1)];
      x[l] = static_cast<float>(c.world[0]);
      y[l] = static_cast<float>(c.world[1]);
      z[l] = static_cast<float>(c.world[2]);
    }
    for (std::size_t l = 0; l < kBlock; l += lanes) {
      const auto vx = hn::Load(d, x + l), vy = hn::Load(d, y + l), vz = hn::Load(d, z + l);
      // Separate Mul and Add round after each operation; a fused multiply-add would round once and
      // could differ from the scalar result.
      const auto px = hn::Add(tx, hn::Add(hn::Add(hn::Mul(r0x, vx), hn::Mul(r1x, vy)), hn::Mul(r2x, vz)));
      const auto py = hn::Add(ty, hn::Add(hn::Add(hn::Mul(r0y, vx), hn::Mul(r1y, vy)), hn::Mul(r2y, vz)));
      const auto pz = hn::Add(tz, hn::Add(hn::Add(hn::Mul(r0z, vx), hn::Mul(r1z, vy)), hn::Mul(r2z, vz)));
      hn::Store(hn::Add(hn::Mul(hn::Div(px, pz), vfx), vcx), d, u + l);
      hn::Store(hn::Add(hn::Mul(hn::Div(py, pz), vfy), vcy), d, v + l);
      hn::Store(pz, d, depth + l);
    }
    for (std::size_t l = 0; l < len; ++l) {
      // The division has already run for every slot; a depth this close to zero makes its result
      // meaningless, so infinity replaces it. The test uses the magnitude, so negative depths
      // still get a finite residual.
      if (std::fabs(depth[l]) < 1e-6f) {
        out[i + l] = std::numeric_limits<double>::infinity();
        continue;
      }
      const double du = static_cast<double>(u[l]) - data[i + l].image[0];
      const double dv = static_cast<double>(v[l]) - data[i + l].image[1];
      out[i + l] = du * du + dv * dv;
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::g3d::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::g3d {
namespace detail {
HWY_EXPORT(PnpResidualBatch);
}  // namespace detail

// The count comes from data, so out must have room for data.size() values.
void pnp_residual_batch(const AP3PModel& m, float fx, float fy, float cx, float cy, std::span<const Match2d3d> data,
                        std::span<double> out) {
  HWY_DYNAMIC_DISPATCH(detail::PnpResidualBatch)(m, fx, fy, cx, cy, data.data(), data.size(), out.data());
}

}  // namespace mivra::g3d
#endif
