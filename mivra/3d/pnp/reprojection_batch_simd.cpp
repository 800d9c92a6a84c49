// Vector paths of the reprojection batch: lanes run over correspondences, and
// every lane performs the scalar definition's operations in its order
// (separate multiplies and adds, exact division), so each term's values are
// bit-identical to its factor's.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each extra target, so it must name this very file;
// a stale path after a rename would compile the wrong code or none.
#define HWY_TARGET_INCLUDE "mivra/3d/pnp/reprojection_batch_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/3d/pnp/reprojection_batch.hpp"

// Target-specific code generation holds from here to HWY_AFTER_NAMESPACE, so every kernel and its
// helpers must stay between the two.
HWY_BEFORE_NAMESPACE();
namespace mivra::g3d::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::CappedTag<float, kBlock>;
using VF = hn::Vec<DF>;

// Lane l holds the camera point of correspondence i + l, where i is the caller's block offset.
struct Camera {
  VF x, y, z;
};

// R(q) X + t as 2(u.X) u + (w^2 - u.u) X + 2w (u x X) + t.
HWY_INLINE Camera CameraPoint(DF d, const PoseCoeffs& q, VF x, VF y, VF z) {
  const VF ux = hn::Set(d, q.ux), uy = hn::Set(d, q.uy), uz = hn::Set(d, q.uz);
  const VF s = hn::Set(d, q.s), w2 = hn::Set(d, q.w2);
  // Written as separate Mul and Add: a fused MulAdd rounds once instead of twice and would break
  // bit equality with the scalar form.
  const VF ud = hn::Mul(hn::Set(d, 2.0f), hn::Add(hn::Add(hn::Mul(ux, x), hn::Mul(uy, y)), hn::Mul(uz, z)));
  const VF cx = hn::Add(hn::Add(hn::Add(hn::Mul(ux, ud), hn::Mul(x, s)), hn::Mul(hn::Sub(hn::Mul(uy, z), hn::Mul(uz, y)), w2)),
                        hn::Set(d, q.tx));
  const VF cy = hn::Add(hn::Add(hn::Add(hn::Mul(uy, ud), hn::Mul(y, s)), hn::Mul(hn::Sub(hn::Mul(uz, x), hn::Mul(ux, z)), w2)),
                        hn::Set(d, q.ty));
  const VF cz = hn::Add(hn::Add(hn::Add(hn::Mul(uz, ud), hn::Mul(z, s)), hn::Mul(hn::Sub(hn::Mul(ux, y), hn::Mul(uy, x)), w2)),
                        hn::Set(d, q.tz));
  return {cx, cy, cz};
}

// Divides before scaling, as f * (num / z) rounds differently from (f * num) / z. With num = 0.5,
// z = 2, f = 800 and c = 320 the pixel is 520. A zero z gives infinity or NaN here, so callers
// must flag that lane through StoreState.
HWY_INLINE VF Pixel(DF d, VF num, VF z, float f, float c) {
  return hn::Add(hn::Mul(hn::Set(d, f), hn::Div(num, z)), hn::Set(d, c));
}

// State of the terms: too close at the pose, else behind it, else too close
// at a neighbour.
HWY_INLINE void StoreState(DF d, hn::Mask<DF> too_close, hn::Mask<DF> behind, hn::Mask<DF> near_neighbour,
                           std::int32_t* out) {
  const hn::RebindToSigned<DF> di;
  const auto ok = hn::Set(di, kTermOk), close = hn::Set(di, kTermTooClose), back = hn::Set(di, kTermBehind);
  // The outermost choice wins: a lane with z = 0 is set in both too_close and behind, and gets
  // kTermTooClose.
  const auto s = hn::IfThenElse(hn::RebindMask(di, too_close), close,
                                hn::IfThenElse(hn::RebindMask(di, behind), back,
                                               hn::IfThenElse(hn::RebindMask(di, near_neighbour), close, ok)));
  hn::StoreU(s, di, out);
}

void LinearizePinhole(const PointsSoA& pts, const PoseCoeffs* poses, const PinholeF32& k, float* records,
                      std::int32_t* state) {
  const DF d;
  // At most kBlock lanes, because DF is capped; the rows buffer relies on that limit. As n divides
  // the padded length, the loop needs no remainder step.
  const std::size_t n = hn::Lanes(d);
  const VF tiny = hn::Set(d, 1e-10f), zero = hn::Zero(d), scale = hn::Set(d, 500000.0f);
  // Fourteen vectors per block: J0_0..5, r0, J1_0..5, r1.
  HWY_ALIGN float rows[14][kBlock];
  for (std::size_t i = 0; i < pts.padded; i += n) {
    const VF x = hn::LoadU(d, pts.x + i), y = hn::LoadU(d, pts.y + i), z = hn::LoadU(d, pts.z + i);
    const Camera c0 = CameraPoint(d, poses[0], x, y, z);
    hn::StoreU(hn::Sub(Pixel(d, c0.x, c0.z, k.fx, k.cx), hn::LoadU(d, pts.u + i)), d, rows[6]);
    hn::StoreU(hn::Sub(Pixel(d, c0.y, c0.z, k.fy, k.cy), hn::LoadU(d, pts.v + i)), d, rows[13]);
    // An empty mask, to be joined with each neighbour pair's result.
    auto near_neighbour = hn::FirstN(d, 0);
    for (int a = 0; a < 6; ++a) {
      const Camera cp = CameraPoint(d, poses[1 + 2 * a], x, y, z);
      const Camera cm = CameraPoint(d, poses[2 + 2 * a], x, y, z);
      // Only closeness to the plane matters for neighbours, since that is where the division
      // breaks down.
      near_neighbour = hn::Or(near_neighbour, hn::Or(hn::Lt(hn::Abs(cp.z), tiny), hn::Lt(hn::Abs(cm.z), tiny)));
      // The centre c cancels in exact arithmetic but not in f32, so it stays in both pixels to
      // keep the rounding of the factor's own difference.
      const VF du = hn::Sub(Pixel(d, cp.x, cp.z, k.fx, k.cx), Pixel(d, cm.x, cm.z, k.fx, k.cx));
      const VF dv = hn::Sub(Pixel(d, cp.y, cp.z, k.fy, k.cy), Pixel(d, cm.y, cm.z, k.fy, k.cy));
      hn::StoreU(hn::Mul(du, scale), d, rows[a]);
      hn::StoreU(hn::Mul(dv, scale), d, rows[7 + a]);
    }
    // Padding lanes get a state too, so the state array must have the padded length.
    StoreState(d, hn::Lt(hn::Abs(c0.z), tiny), hn::Le(c0.z, zero), near_neighbour, state + i);
    // Transposes the block from one vector per quantity to one record per term. With n = 8, i = 16
    // and l = 3, term 19 is written from float 19 * 16 = 304 onwards.
    for (std::size_t l = 0; l < n; ++l) {
      float* rec = records + (i + l) * kRecord;
      // Index 6 carries the residual along: rows[6] lands in rec[6] and rows[13] in rec[14].
      for (int a = 0; a < 7; ++a) {
        rec[a] = rows[a][l];
        rec[8 + a] = rows[7 + a][l];
      }
      // The buffer is reused between evaluations, so these slots have to be cleared each time.
      rec[7] = 0.0f;
      rec[15] = 0.0f;
    }
  }
}

void ResidualsPinhole(const PointsSoA& pts, const PoseCoeffs& pose, const PinholeF32& k, float* sq_norm,
                      std::int32_t* state) {
  const DF d;
  const std::size_t n = hn::Lanes(d);
  const VF tiny = hn::Set(d, 1e-10f), zero = hn::Zero(d);
  for (std::size_t i = 0; i < pts.padded; i += n) {
    const Camera c = CameraPoint(d, pose, hn::LoadU(d, pts.x + i), hn::LoadU(d, pts.y + i), hn::LoadU(d, pts.z + i));
    const VF r0 = hn::Sub(Pixel(d, c.x, c.z, k.fx, k.cx), hn::LoadU(d, pts.u + i));
    const VF r1 = hn::Sub(Pixel(d, c.y, c.z, k.fy, k.cy), hn::LoadU(d, pts.v + i));
    hn::StoreU(hn::Add(hn::Mul(r0, r0), hn::Mul(r1, r1)), d, sq_norm + i);
    // No neighbours are examined, so a pose can have a valid cost while its linearisation fails on
    // a neighbour.
    StoreState(d, hn::Lt(hn::Abs(c.z), tiny), hn::Le(c.z, zero), hn::FirstN(d, 0), state + i);
  }
}

// Walks all records once per group of n columns, keeping the six partial rows in registers: one
// pass with 8 lanes, two with 4. Every entry of h is its own chain of additions in record order,
// so the vector width does not affect the rounding.
void AccumulateRecords(const float* records, std::size_t count, float* h) {
  const hn::CappedTag<float, 8> d;
  const std::size_t n = hn::Lanes(d);
  for (std::size_t c = 0; c < 8; c += n) {
    auto h0 = hn::LoadU(d, h + c), h1 = hn::LoadU(d, h + 8 + c), h2 = hn::LoadU(d, h + 16 + c);
    auto h3 = hn::LoadU(d, h + 24 + c), h4 = hn::LoadU(d, h + 32 + c), h5 = hn::LoadU(d, h + 40 + c);
    for (std::size_t f = 0; f < count; ++f) {
      const float* rec = records + f * kRecord;
      // The u row goes before the v row of the same term; swapping these loops would reorder the
      // additions and change the bits.
      for (int k = 0; k < 2; ++k) {
        const float* row = rec + 8 * k;
        const auto j = hn::LoadU(d, row + c);
        h0 = hn::Add(h0, hn::Mul(hn::Set(d, row[0]), j));
        h1 = hn::Add(h1, hn::Mul(hn::Set(d, row[1]), j));
        h2 = hn::Add(h2, hn::Mul(hn::Set(d, row[2]), j));
        h3 = hn::Add(h3, hn::Mul(hn::Set(d, row[3]), j));
        h4 = hn::Add(h4, hn::Mul(hn::Set(d, row[4]), j));
        h5 = hn::Add(h5, hn::Mul(hn::Set(d, row[5]), j));
      }
    }
    hn::StoreU(h0, d, h + c);
    hn::StoreU(h1, d, h + 8 + c);
    hn::StoreU(h2, d, h + 16 + c);
    hn::StoreU(h3, d, h + 24 + c);
    hn::StoreU(h4, d, h + 32 + c);
    hn::StoreU(h5, d, h + 40 + c);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::g3d::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::g3d::detail {

// The export tables collect one function pointer per compiled target and may be defined only once,
// hence the HWY_ONCE guard.
HWY_EXPORT(LinearizePinhole);
HWY_EXPORT(ResidualsPinhole);
HWY_EXPORT(AccumulateRecords);

void linearize_pinhole(const PointsSoA& pts, const PoseCoeffs* poses, const PinholeF32& k, float* records,
                       std::int32_t* state) {
  // Chooses at run time the best compiled target that the CPU supports.
  HWY_DYNAMIC_DISPATCH(LinearizePinhole)(pts, poses, k, records, state);
}

void residuals_pinhole(const PointsSoA& pts, const PoseCoeffs& pose, const PinholeF32& k, float* sq_norm,
                       std::int32_t* state) {
  HWY_DYNAMIC_DISPATCH(ResidualsPinhole)(pts, pose, k, sq_norm, state);
}

void accumulate_records(const float* records, std::size_t n, float* h) {
  HWY_DYNAMIC_DISPATCH(AccumulateRecords)(records, n, h);
}

}  // namespace mivra::g3d::detail
#endif
