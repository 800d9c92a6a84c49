/*
 * Converts rotations between quaternion, matrix and rotation-vector form, maps poses to and from
 * parameter blocks, and moves poses along tangent vectors. SO3F32 does the quaternion work; SE3F32
 * builds on its logarithm, product and point rotation and adds the coupling between rotation and
 * translation. Tiny angles take separate paths so that nothing is divided by a vanishing angle.
 */
#include "mivra/algebra/lie.hpp"

#include <cmath>

#include "mivra/core/internal.hpp"

namespace mivra::algebra {

// Each branch solves first for a component that cannot be small: f is four times its square and at
// least 1 for a rotation matrix, so the root and the division are well defined. The other three
// follow from sums or differences of mirrored entries. For diag(1, -1, -1), d = -2 and m = 2 give
// f = 4, k = 0.25 and x = 1.
SO3F32 SO3F32::from_matrix(const Mat3AF32& r) {
  float x, y, z, w;
  if (r(2, 2) <= 0.0f) {
    const float d = r(1, 1) - r(0, 0);
    const float m = 1.0f - r(2, 2);
    if (d <= 0.0f) {
      const float f = m - d;
      const float k = 0.5f / std::sqrt(f);
      x = f * k;
      y = (r(1, 0) + r(0, 1)) * k;
      z = (r(2, 0) + r(0, 2)) * k;
      w = (r(2, 1) - r(1, 2)) * k;
    } else {
      const float f = m + d;
      const float k = 0.5f / std::sqrt(f);
      x = (r(1, 0) + r(0, 1)) * k;
      y = f * k;
      z = (r(2, 1) + r(1, 2)) * k;
      w = (r(0, 2) - r(2, 0)) * k;
    }
  } else {
    const float s = r(0, 0) + r(1, 1);
    const float p = 1.0f + r(2, 2);
    if (s <= 0.0f) {
      const float f = p - s;
      const float k = 0.5f / std::sqrt(f);
      x = (r(2, 0) + r(0, 2)) * k;
      y = (r(2, 1) + r(1, 2)) * k;
      z = f * k;
      w = (r(1, 0) - r(0, 1)) * k;
    } else {
      const float f = p + s;
      const float k = 0.5f / std::sqrt(f);
      x = (r(2, 1) - r(1, 2)) * k;
      y = (r(0, 2) - r(2, 0)) * k;
      z = (r(1, 0) - r(0, 1)) * k;
      w = f * k;
    }
  }
  return from_xyzw(x, y, z, w);
}

Mat3AF32 SO3F32::matrix() const {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  Mat3AF32 m;
  m.cols[0] = {1 - 2 * (y * y + z * z), 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w};
  m.cols[1] = {2 * x * y - 2 * z * w, 1 - 2 * (x * x + z * z), 2 * y * z + 2 * x * w};
  m.cols[2] = {2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, 1 - 2 * (x * x + y * y)};
  return m;
}

std::array<float, 3> SO3F32::log() const {
  float x = q[0], y = q[1], z = q[2], w = q[3];
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  const float n = std::sqrt(x * x + y * y + z * z);
  // atan2(n, w) is half the angle, so s turns the vector part into axis times angle. As n goes to
  // 0 the ratio tends to 2 / w, which avoids 0 / 0.
  const float s = n > 1e-8f ? 2.0f * std::atan2(n, w) / n : 2.0f / w;
  return {x * s, y * s, z * s};
}

Vec3AF32 SO3F32::rotate(Vec3AF32 p) const {
  const Vec3AF32 v{q[0], q[1], q[2]};
  const float w = q[3];
  return p * (w * w - v.dot(v)) + v * (2.0f * v.dot(p)) + v.cross(p) * (2.0f * w);
}

SO3F32 SO3F32::operator*(const SO3F32& b) const {
  const Vec3AF32 a_v{q[0], q[1], q[2]}, b_v{b.q[0], b.q[1], b.q[2]};
  const float s = q[3], t = b.q[3];
  // The order of the cross product puts this on the left, so the result applies b first and then
  // this.
  const Vec3AF32 v = b_v * s + a_v * t + a_v.cross(b_v);
  return from_xyzw(v.x, v.y, v.z, s * t - a_v.dot(b_v));
}

SE3F32 SE3F32::from_params(std::span<const float> p) {
  if (p.size() < 7) core::internal_failure("SE3F32::from_params needs seven values");
  SE3F32 t;
  t.rotation = SO3F32::from_xyzw(p[1], p[2], p[3], p[0]);
  t.translation = {p[4], p[5], p[6]};
  return t;
}

std::array<float, 7> SE3F32::params() const {
  const auto& q = rotation.q;
  return {q[3], q[0], q[1], q[2], translation.x, translation.y, translation.z};
}

std::array<float, 6> SE3F32::log() const {
  const auto omega = rotation.log();
  const Vec3AF32 w{omega[0], omega[1], omega[2]};
  const float theta = w.norm();
  Vec3AF32 u = translation;
  if (theta > 1e-8f) {
    const float s = std::sin(theta / 2.0f), c = std::cos(theta / 2.0f);
    // qq tends to 1/12 as theta shrinks. theta is at most pi here, so the sine of its half stays
    // positive.
    const float qq = (1.0f - theta * c / (2.0f * s)) / (theta * theta);
    // (I - W/2 + Q W^2) t with W t = w x t.
    const Vec3AF32 wt = w.cross(translation);
    const Vec3AF32 wwt = w.cross(wt);
    u = translation - wt * 0.5f + wwt * qq;
  }
  return {u.x, u.y, u.z, omega[0], omega[1], omega[2]};
}

SE3F32 SE3F32::retract(std::span<const float> d) const {
  if (d.size() < 6) core::internal_failure("SE3F32::retract needs six values");
  const Vec3AF32 rho{d[0], d[1], d[2]};
  const Vec3AF32 phi{d[3], d[4], d[5]};
  const float theta2 = phi.x * phi.x + phi.y * phi.y + phi.z * phi.z;
  const float theta = std::sqrt(theta2);
  float a, b;
  if (theta >= 1e-8f) {
    a = std::sin(theta / 2.0f) / theta;
    b = std::cos(theta / 2.0f);
  } else {
    // Leading Taylor terms of sin(theta/2)/theta and cos(theta/2); phi = 0 gives exactly the
    // identity quaternion.
    a = 0.5f - theta2 / 48.0f;
    b = 1.0f - theta2 / 8.0f;
  }
  Vec3AF32 u = rho;
  if (theta > 1e-8f) {
    const float ca = (1.0f - std::cos(theta)) / theta2;
    const float cb = (theta - std::sin(theta)) / (theta2 * theta);
    const Vec3AF32 wr = phi.cross(rho);
    const Vec3AF32 wwr = phi.cross(wr);
    u = rho + wr * ca + wwr * cb;
  }
  const SO3F32 p = SO3F32::from_xyzw(a * phi.x, a * phi.y, a * phi.z, b);
  SE3F32 out;
  out.rotation = rotation * p;
  // The step is expressed in the pose's own frame, so u is turned by the rotation from before the
  // update.
  out.translation = translation + rotation.rotate(u);
  return out;
}

}  // namespace mivra::algebra
