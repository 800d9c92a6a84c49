// Single-precision rigid-body algebra: `SO3F32` (a rotation held as a
// quaternion, stored x, y, z, w) and `SE3F32` (rotation plus translation,
// mapping p to R*p + t).
//
// Tangent convention of all geometry code: a 6-vector delta = [rho, phi] holds
// the translational part first and the rotational part second, and an update
// is applied on the right: T (+) delta = T * exp(delta).
//
// Parameter block of a pose: seven f32 [qw, qx, qy, qz, tx, ty, tz], scalar
// first (unlike the x, y, z, w storage of SO3F32). No operation here
// renormalises a quaternion; rotations of points use
//   p*(w^2 - |v|^2) + 2*(v.p)*v + 2*w*(v x p),
// which is exact for unit quaternions only.
#pragma once

#include <array>
#include <span>

#include "mivra/algebra/vec.hpp"

namespace mivra::algebra {

struct SO3F32 {
  // x, y, z, w.
  std::array<float, 4> q{0, 0, 0, 1};

  static SO3F32 identity() { return {}; }
  static SO3F32 from_xyzw(float x, float y, float z, float w) { return SO3F32{{x, y, z, w}}; }
  // Quaternion of a rotation matrix: branch chosen by signs (a NaN in R(2,2)
  // takes the z/w branch); not normalised.
  static SO3F32 from_matrix(const Mat3AF32& r);
  // Rotation matrix of the quaternion as stored (not normalised).
  Mat3AF32 matrix() const;
  // Rotation vector (axis times angle), angle in [0, pi] after flipping w < 0.
  std::array<float, 3> log() const;
  Vec3AF32 rotate(Vec3AF32 p) const;
  // Hamilton product (this on the left).
  SO3F32 operator*(const SO3F32& b) const;
};

struct SE3F32 {
  SO3F32 rotation;
  Vec3AF32 translation;

  static SE3F32 identity() { return {}; }
  // From a parameter block [qw, qx, qy, qz, tx, ty, tz] (extra values ignored);
  // fewer than seven values throw InternalFailure.
  static SE3F32 from_params(std::span<const float> params);
  // The parameter block [qw, qx, qy, qz, tx, ty, tz].
  std::array<float, 7> params() const;
  // Tangent vector [upsilon, omega].
  std::array<float, 6> log() const;
  // self * exp(delta) for delta = [rho, phi] (first six values used; fewer
  // throw InternalFailure). The product quaternion is not renormalised.
  SE3F32 retract(std::span<const float> delta) const;
  // R*p + t.
  Vec3AF32 operator*(Vec3AF32 p) const { return rotation.rotate(p) + translation; }
};

}  // namespace mivra::algebra
