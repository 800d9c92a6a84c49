/*
 * Computes the residuals and derivatives that the bundle adjuster sums into its normal equations,
 * together with the robust kernel and the algebra of the small intrinsics block. The functions
 * keep no state between calls. Pose derivatives follow the update T * exp(delta) with the
 * translation part first, and the solver must apply its steps by the same rule. Measurement and
 * prior residuals come out divided by their sigma, except reprojection, which stays in pixels. The
 * border helpers run after the reduced solve: eliminate_border gives the intrinsics step, and
 * pose_step_from_border corrects the camera steps for it.
 */
#include "mivra/3d/ba/schur_blocks.hpp"

#include <cmath>

#include "mivra/core/internal.hpp"

namespace mivra::g3d::ba_schur {

namespace {

Vec3AF32 to_f32(const Vec3F64& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

Vec3AF32 row(const Mat3AF32& m, int i) { return {m(i, 0), m(i, 1), m(i, 2)}; }

// -R^T t.
Vec3AF32 center_of(const Mat3AF32& r, Vec3AF32 t) {
  Vec3AF32 c;
  for (int i = 0; i < 3; ++i) c[i] = -(r(0, i) * t.x + r(1, i) * t.y + r(2, i) * t.z);
  return c;
}

// Negating the vector part inverts a unit quaternion.
algebra::SO3F32 conjugate(const algebra::SO3F32& q) { return algebra::SO3F32::from_xyzw(-q.q[0], -q.q[1], -q.q[2], q.q[3]); }

}  // namespace

Vec3AF32 linearize_reprojection(const Mat3AF32& r, Vec3AF32 t, Vec3AF32 p, float u, float v, const SchurCamera& cam,
                                bool with_jacobians, ObservationLinearization& out) {
  const Vec3AF32 pc = r * p + t;
  // Only the divisor is floored. The returned point keeps its true z, so the caller can still see
  // a point behind the camera.
  const float zf = floor_depth(pc.z);
  const float d = 1.0f / zf;
  const float xn = pc.x * d, yn = pc.y * d;
  const float r2 = xn * xn + yn * yn;
  const float e = 1.0f + cam.k1 * r2;
  // For Pc = (1, 2, 4), k1 = 0.1, fx = 100 and cx = 50: xn = 0.25, r2 = 0.3125, e = 1.03125, so
  // the predicted u is about 75.78.
  out.residual[0] = cam.cx + cam.fx * pc.x * d * e - u;
  out.residual[1] = cam.cy + cam.fy * pc.y * d * e - v;
  // The Jacobian fields of out are left as they were on this path.
  if (!with_jacobians) return pc;

  // d(prediction)/d(Pc), 2x3.
  const float k2 = 2.0f * cam.k1;
  const float fxd = cam.fx * d, fyd = cam.fy * d;
  // Each coordinate acts through xn or yn and again through e, which gives the k2 terms. With k1 =
  // 0 this is the plain pinhole derivative.
  const float jp[2][3] = {
      {fxd * (e + k2 * xn * xn), fxd * k2 * xn * yn, -fxd * xn * (e + k2 * r2)},
      {fyd * k2 * xn * yn, fyd * (e + k2 * yn * yn), -fyd * yn * (e + k2 * r2)},
  };
  // Under T * exp(delta) the camera point moves by R rho - R [p]x phi. The rho columns therefore
  // equal the point Jacobian, and the phi columns are that Jacobian times -[p]x.
  const Mat3AF32 px = algebra::skew<Mat3AF32>(p);
  for (int i = 0; i < 2; ++i) {
    float jr[3];
    for (int c = 0; c < 3; ++c) jr[c] = jp[i][0] * r(0, c) + jp[i][1] * r(1, c) + jp[i][2] * r(2, c);
    for (int c = 0; c < 3; ++c) {
      out.point_jacobian[3 * i + c] = jr[c];
      out.pose_jacobian[6 * i + c] = jr[c];
      out.pose_jacobian[6 * i + 3 + c] = -(jr[0] * px(0, c) + jr[1] * px(1, c) + jr[2] * px(2, c));
    }
  }
  // The focal columns are per unit of fx and fy, not per unit of a focal scale.
  out.intrinsics_jacobian = {xn * e, 0.0f, 1.0f, 0.0f, cam.fx * xn * r2, 0.0f, yn * e, 0.0f, 1.0f, cam.fy * yn * r2};
  return pc;
}

ObservationLinearization residual_and_jacobians(const SE3F32& pose, const Vec3F64& point, algebra::Vec2F32 observed,
                                                const SchurCamera& camera) {
  ObservationLinearization out;
  linearize_reprojection(pose.rotation.matrix(), pose.translation, to_f32(point), observed.x, observed.y, camera, true,
                         out);
  return out;
}

DepthLinearization depth_residual(const SE3F32& pose, const Mat3AF32& r, Vec3AF32 p, float depth, float sigma,
                                  std::optional<float> scale) {
  // The matrix r must belong to this same pose: the value comes from pose, the derivatives from r.
  const Vec3AF32 pc = pose * p;
  const float zf = floor_depth(pc.z);
  const float sp = floor_sigma(sigma);
  float res, dr;
  if (scale) {
    const float ds = std::fmax(depth * *scale, 0.001f);
    // The logarithm needs a positive depth. Behind the camera a relative difference takes over,
    // which still has a slope that pushes the point forward: zf = -1 with ds = 2 gives -1.5.
    if (zf > 0.0f) {
      res = std::log(zf / ds);
      dr = 1.0f / zf;
    } else {
      res = (zf - ds) / ds;
      dr = 1.0f / ds;
    }
  } else {
    res = zf - depth;
    dr = 1.0f;
  }
  DepthLinearization out;
  out.residual = res / sp;
  const float j1 = dr / sp;
  const Vec3AF32 r2 = row(r, 2);
  const Vec3AF32 rot = p.cross(r2);
  for (int c = 0; c < 3; ++c) {
    out.point_jacobian[c] = j1 * r2[c];
    out.pose_jacobian[c] = j1 * r2[c];
    out.pose_jacobian[3 + c] = j1 * rot[c];
  }
  return out;
}

PriorLinearization center_prior(const Mat3AF32& r, Vec3AF32 t, const BaPosePrior& prior) {
  const float s = floor_sigma(prior.sigma_center);
  const Vec3AF32 c = center_of(r, t);
  const Mat3AF32 cx = algebra::skew<Mat3AF32>(c);
  PriorLinearization out;
  for (int i = 0; i < 3; ++i) {
    out.residual[i] = (c[i] - prior.center[i]) / s;
    for (int k = 0; k < 3; ++k) {
      // The updated centre is exp(-phi) (c - rho) in terms of the old one, which gives -I for rho
      // and [c]x for phi.
      out.pose_jacobian[6 * i + k] = i == k ? -1.0f / s : 0.0f;
      out.pose_jacobian[6 * i + 3 + k] = cx(i, k) / s;
    }
  }
  return out;
}

PriorLinearization up_prior(const Mat3AF32& r, const BaPosePrior& prior) {
  const float s = floor_sigma(prior.sigma_up);
  const Vec3AF32 r1 = row(r, 1);
  const Mat3AF32 rx = algebra::skew<Mat3AF32>(r1);
  const std::array<float, 3>& g = *prior.up;
  PriorLinearization out;
  for (int i = 0; i < 3; ++i) {
    // The negated second row is the camera's negative y axis in world coordinates. It does not
    // depend on translation, hence the zero rho columns.
    out.residual[i] = (-r1[i] - g[i]) / s;
    for (int k = 0; k < 3; ++k) {
      out.pose_jacobian[6 * i + k] = 0.0f;
      out.pose_jacobian[6 * i + 3 + k] = -rx(i, k) / s;
    }
  }
  return out;
}

Vec3AF32 camera_center(const SE3F32& pose) { return center_of(pose.rotation.matrix(), pose.translation); }

std::array<float, 6> motion_prior_residual(const BaMotionPrior& prior, const SE3F32& ta, const SE3F32& tb,
                                           const SE3F32& tc) {
  const Vec3AF32 ca = camera_center(ta), cb = camera_center(tb), cc = camera_center(tc);
  const Vec3AF32 d1 = cb - ca, d2 = cc - ca;
  const float st = 1.0f / std::fmax(prior.sigma_t, 1e-6f);
  const float sr = 1.0f / std::fmax(prior.sigma_r, 1e-6f);
  const float rho = prior.ratio;
  std::array<float, 6> out{};
  const float n2 = d2.norm();
  // Compares the ratio of the two distances from a's centre with rho and fills one row, leaving
  // the other two at 0. Centres at 0, 1 and 2 on a line with ratio 0.5 give 0. When a and c nearly
  // coincide the ratio is undefined, so the vector difference is used instead.
  if (n2 > 1e-6f) {
    out[0] = st * (rho - d1.norm() / n2);
  } else {
    const Vec3AF32 tr = (d2 * rho - d1) * st;
    out[0] = tr.x;
    out[1] = tr.y;
    out[2] = tr.z;
  }
  const algebra::SO3F32 qa_inv = conjugate(ta.rotation);
  // Both rotations are taken relative to a. Turning 5 degrees to b and 10 to c about one axis
  // satisfies a ratio of 0.5.
  const auto w1 = (tb.rotation * qa_inv).log();
  const auto w2 = (tc.rotation * qa_inv).log();
  for (int i = 0; i < 3; ++i) out[3 + i] = sr * (w1[i] - rho * w2[i]);
  return out;
}

std::array<float, 36> motion_prior_jacobian(const BaMotionPrior& prior, const std::array<SE3F32, 3>& poses, int which,
                                            const std::array<float, 6>& r0) {
  const float cn = camera_center(poses[which]).norm();
  std::array<float, 36> j{};
  for (int k = 0; k < 6; ++k) {
    // The translation step grows with the distance of the centre from the origin, so it is not
    // lost in single-precision rounding: a norm of 9 gives 1e-3.
    const float h = k < 3 ? 1e-4f * (1.0f + cn) : 1e-4f;
    std::array<float, 6> delta{};
    delta[k] = h;
    // Each column starts again from the unmoved poses, so perturbations do not add up.
    std::array<SE3F32, 3> moved = poses;
    moved[which] = poses[which].retract(delta);
    const auto r1 = motion_prior_residual(prior, moved[0], moved[1], moved[2]);
    for (int i = 0; i < 6; ++i) j[6 * i + k] = (r1[i] - r0[i]) / h;
  }
  return j;
}

std::array<double, 2> eliminate_border(const std::array<double, 4>& c, const std::array<double, 2>& b,
                                       std::span<const double> e, const DenseMatrixF64& y, std::size_t n,
                                       std::size_t nb) {
  if (nb == 0) return {0.0, 0.0};
  double s_a = 0, s_c00 = 0;
  // Column 0 of y is S^-1 g and the later ones S^-1 E, so these sums form E^T S^-1 g and E^T S^-1
  // E. With b = 4, c = 10 and sums 1 and 4, the step is 3 / 6 = 0.5.
  for (std::size_t i = 0; i < n; ++i) {
    s_a += e[i * nb] * y(i, 0);
    s_c00 += e[i * nb] * y(i, 1);
  }
  const double a = b[0] - s_a;
  const double c00 = c[0] - s_c00;
  if (nb == 1) {
    // A zero step leaves the intrinsics unchanged while cameras and points can still move.
    if (!(c00 > 0.0 && std::isfinite(c00))) return {0.0, 0.0};
    const double d0 = a / c00;
    return std::isfinite(d0) ? std::array<double, 2>{d0, 0.0} : std::array<double, 2>{0.0, 0.0};
  }
  double s_c01 = 0, s_b = 0, s_c10 = 0, s_c11 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s_c01 += e[i * nb] * y(i, 2);
    s_b += e[i * nb + 1] * y(i, 0);
    s_c10 += e[i * nb + 1] * y(i, 1);
    s_c11 += e[i * nb + 1] * y(i, 2);
  }
  const double c01 = c[1] - s_c01, bb = b[1] - s_b, c10 = c[2] - s_c10, c11 = c[3] - s_c11;
  if (!(c00 > 0.0 && std::isfinite(c00) && c11 > 0.0 && std::isfinite(c11))) return {0.0, 0.0};
  const double det = c00 * c11 - c01 * c10;
  // The bound is relative to the diagonal, so it does not depend on the units of the two
  // parameters. It rejects a block whose columns are almost parallel, where the division would
  // blow up.
  if (!(std::isfinite(det) && det > 1e-8 * c00 * c11)) return {0.0, 0.0};
  const double d0 = (a * c11 - c01 * bb) / det;
  const double d1 = (c00 * bb - a * c10) / det;
  if (!(std::isfinite(d0) && std::isfinite(d1))) return {0.0, 0.0};
  return {d0, d1};
}

std::vector<double> pose_step_from_border(const DenseMatrixF64& y, std::size_t n, std::size_t nb, double d0,
                                          double d1) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Terms beyond nb are not read, because y has only 1 + nb columns.
    double s = y(i, 0);
    if (nb >= 1) s = s - d0 * y(i, 1);
    if (nb >= 2) s = s - d1 * y(i, 2);
    out[i] = s;
  }
  return out;
}

double clamped_step(float value, double step, float lo, float hi) {
  // Written as a negation so that a NaN bound fails as well.
  if (!(lo <= hi)) core::internal_failure("clamped_step: bounds are unordered or NaN");
  float y = value + static_cast<float>(step);
  if (y < lo) y = lo;
  if (y > hi) y = hi;
  // From 0.5 a step of 2 with hi = 1 returns 0.5, the distance actually moved.
  return static_cast<double>(y - value);
}

RobustKernel RobustKernel::from_config(std::uint8_t robust_kind, float robust_scale_sq) {
  // The default kernel is Identity, so an unusable scale turns robust weighting off for every
  // kind.
  if (!(robust_scale_sq > 0.0f && std::isfinite(robust_scale_sq))) return {};
  Kind kind = Kind::Huber;
  if (robust_kind == 0) kind = Kind::Identity;
  if (robust_kind == 2 || robust_kind == 3) kind = Kind::Cauchy;
  return RobustKernel{kind, std::sqrt(robust_scale_sq), robust_scale_sq};
}

// Takes the squared norm and returns the cost together with twice its derivative in q, the weight
// for the normal equations. Huber with sigma_sq = 4 and q = 16 gives cost 2 * 4 - 2 = 6 and weight
// 0.5; at q = 4 both branches give 2 and 1, so cost and weight are continuous.
RobustKernel::Value RobustKernel::operator()(float q) const {
  switch (kind) {
    case Kind::Identity:
      return {q / 2.0f, 1.0f};
    case Kind::Huber: {
      if (q <= sigma_sq) return {q / 2.0f, 1.0f};
      const float sq = std::sqrt(q);
      return {sigma * sq - sigma_sq / 2.0f, sigma / sq};
    }
    case Kind::Cauchy:
      return {sigma_sq / 2.0f * std::log1p(q / sigma_sq), sigma_sq / (sigma_sq + q)};
  }
  return {q / 2.0f, 1.0f};
}

}  // namespace mivra::g3d::ba_schur
