/*
 * Moves poses between double matrices and the seven-float blocks of the optimisers, and rejects
 * dense systems too large to allocate. A round trip passes through f32, so it keeps only single
 * precision.
 */
#include "mivra/3d/pose/pose_params.hpp"

#include <cmath>
#include <cstdint>
#include <new>

#include "mivra/core/checked.hpp"

namespace mivra::g3d {

algebra::SE3F32 se3_from_f64(const algebra::Mat3F64& rotation, const algebra::Vec3F64& translation) {
  algebra::Mat3AF32 r;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) r(i, c) = static_cast<float>(rotation(i, c));
  algebra::SE3F32 t;
  t.rotation = algebra::SO3F32::from_matrix(r);
  t.translation = {static_cast<float>(translation.x), static_cast<float>(translation.y),
                   static_cast<float>(translation.z)};
  return t;
}

std::array<float, 7> pose_params(const Pose3d& pose) { return se3_from_f64(pose.rotation, pose.translation).params(); }

Pose3d pose_from_params(std::span<const float, 7> p) {
  const float w = p[0], x = p[1], y = p[2], z = p[3];
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  // The block stores w first while from_xyzw takes it last. An all-zero quaternion has n = 0 and
  // yields NaN.
  const algebra::Mat3AF32 r = algebra::SO3F32::from_xyzw(x / n, y / n, z / n, w / n).matrix();
  Pose3d out;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) out.rotation(i, c) = static_cast<double>(r(i, c));
  out.translation = {static_cast<double>(p[4]), static_cast<double>(p[5]), static_cast<double>(p[6])};
  return out;
}

void require_dense_system_fits(std::size_t unknowns) {
  const auto bytes = core::checked_product({unknowns, unknowns, sizeof(float)});
  // With a 64-bit size_t, 1.6e9 unknowns need about 1.02e19 bytes: no overflow, but above
  // PTRDIFF_MAX, hence the second test.
  if (!bytes || *bytes > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
}

}  // namespace mivra::g3d
