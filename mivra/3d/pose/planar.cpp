/*
 * Estimates the pose of a planar four-corner target from its image. estimate_planar_pose fits a
 * homography to the centred and scaled corners, takes a starting rotation from it and runs
 * orthogonal_iteration twice, the second time from a flipped start, because a plane seen in
 * perspective can have two pose minima. The run with the lower reprojection error becomes the
 * first solution; the other is kept only if its corners all lie in front of the camera.
 */
#include "mivra/3d/pose/planar.hpp"

#include <cmath>

#include "mivra/3d/pose/homography_4pt.hpp"
#include "mivra/algebra/svd3.hpp"

namespace mivra::g3d {
namespace {

// Four of these still add up to a finite number, so a pose with every corner behind the camera can
// be compared with others.
constexpr double kBehindPenalty = 4.4942328371557893e307;  // the largest finite f64 over 4

Vec3F64 unit(const Vec3F64& v) { return v * (1.0 / v.norm()); }

Mat3F64 outer(const Vec3F64& a, const Vec3F64& b) {
  Mat3F64 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = a[r] * b[c];
  return m;
}

double reprojection_error(const Mat3F64& r, const Vec3F64& t, const Corners3& object, const Corners2& image,
                          const PinholeIntrinsics& k) {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const Vec3F64 x = r * object[i] + t;
    // Dividing by a negative depth would give a plausible pixel for a point behind the camera, so
    // such corners are penalised instead; a NaN depth also lands there.
    if (x.z > 1e-10) {
      const double du = k.cx + k.fx * x.x / x.z - image[i].x;
      const double dv = k.cy + k.fy * x.y / x.z - image[i].y;
      sum += du * du + dv * dv;
    } else {
      sum += kBehindPenalty;
    }
  }
  return sum;
}

}  // namespace

std::string PlanarPoseError::message() const {
  switch (kind_) {
    case Kind::Homography:
      return "initial homography could not be fitted: " + homography_.message();
    case Kind::SingularRays:
      return "orthogonal-iteration system is singular (degenerate image rays)";
    case Kind::DegenerateObjectPoints:
      return "object points are degenerate (zero extent in the object plane)";
    case Kind::ZeroIterations:
      return "n_iters must be non-zero";
  }
  return {};
}

// Removing the intrinsics from h leaves two scaled rotation axes and the translation at the same
// scale, which is estimated as the mean of the two axis lengths. The axes are normalised
// separately and not made perpendicular, so the matrix is a starting value rather than an exact
// rotation.
std::pair<Mat3F64, Vec3F64> homography_to_pose(const Mat3F64& h, double fx, double fy, double cx, double cy) {
  const auto column = [&](int c) {
    return Vec3F64{(h(0, c) - cx * h(2, c)) / fx, (h(1, c) - cy * h(2, c)) / fy, h(2, c)};
  };
  const Vec3F64 a = column(0), b = column(1), c = column(2);
  const Vec3F64 r1 = unit(a), r2 = unit(b);
  Mat3F64 r;
  r.cols = {r1, r2, r1.cross(r2)};
  return {r, c * (1.0 / ((a.norm() + b.norm()) / 2.0))};
}

// Alternates two closed-form steps that reduce the distance of the camera-space corners from their
// image rays: the best translation for the current rotation, then the best rotation for the
// corners projected onto the rays.
std::expected<PlanarPoseSolution, PlanarPoseError> orthogonal_iteration(const Corners3& object,
                                                                        const std::array<Vec3F64, 4>& rays,
                                                                        const Corners2& image, const Mat3F64& start,
                                                                        std::size_t n_iters,
                                                                        const PinholeIntrinsics& k) {
  const Mat3F64 id = Mat3F64::identity();
  std::array<Mat3F64, 4> f;
  Mat3F64 fsum;
  for (int i = 0; i < 4; ++i) {
    // Projector onto the ray: for (0, 0, 1) it is diag(0, 0, 1), which keeps the depth and drops
    // the sideways part.
    f[i] = outer(rays[i], rays[i]) * (1.0 / rays[i].dot(rays[i]));
    fsum = fsum + f[i];
  }
  const Mat3F64 a = id - fsum * 0.25;
  // Four identical rays along z give a = diag(1, 1, 0) with determinant 0: sliding along the
  // common ray would cost nothing, so no translation can be solved for.
  if (std::abs(a.determinant()) < 1e-8) return std::unexpected(PlanarPoseError::singular_rays());
  const Mat3F64 a_inv = inverse_adjugate(a);

  Vec3F64 pbar{};
  for (const auto& p : object) pbar = pbar + p;
  pbar = pbar * 0.25;
  std::array<Vec3F64, 4> pc;
  for (int i = 0; i < 4; ++i) pc[i] = object[i] - pbar;

  Mat3F64 r = start;
  Vec3F64 t{};
  for (std::size_t pass = 0; pass < n_iters; ++pass) {
    Vec3F64 acc{};
    // Setting the derivative of Σ|(I - f[i])·(r·p + t)|² by t to zero gives t = a⁻¹ times the mean
    // of these terms.
    for (int i = 0; i < 4; ++i) acc = acc + (f[i] - id) * (r * object[i]);
    t = a_inv * (acc * 0.25);
    std::array<Vec3F64, 4> q;
    Vec3F64 qbar{};
    for (int i = 0; i < 4; ++i) {
      q[i] = f[i] * (r * object[i] + t);
      qbar = qbar + q[i];
    }
    qbar = qbar * 0.25;
    Mat3F64 m;
    for (int i = 0; i < 4; ++i) m = m + outer(q[i] - qbar, pc[i]);
    const auto [u, s, v] = algebra::svd3(m);
    r = u * v.transpose();
    // A negative determinant means a reflection. When the corners share one z, pc[i].z is 0, so
    // flipping the third column restores a rotation without moving any rotated centred corner.
    if (r.determinant() < 0.0) r.cols[2] = -r.cols[2];
  }
  return PlanarPoseSolution{r, t, reprojection_error(r, t, object, image, k)};
}

bool all_in_front(const Mat3F64& rotation, const Vec3F64& translation, const Corners3& object) {
  for (const auto& p : object) {
    if (!((rotation * p + translation).z > 1e-10)) return false;
  }
  return true;
}

std::expected<PlanarPoseResult, PlanarPoseError> estimate_planar_pose(const Corners3& object, const Corners2& image,
                                                                      const PinholeIntrinsics& k,
                                                                      std::size_t n_iters) {
  // Only the loop in orthogonal_iteration assigns a translation, so zero passes would leave it at
  // the origin.
  if (n_iters == 0) return std::unexpected(PlanarPoseError::zero_iterations());
  double gx = 0.0, gy = 0.0;
  for (const auto& p : object) {
    gx += p.x;
    gy += p.y;
  }
  gx /= 4.0;
  gy /= 4.0;
  double d = 0.0;
  for (const auto& p : object) d += std::sqrt((p.x - gx) * (p.x - gx) + (p.y - gy) * (p.y - gy));
  d /= 4.0;
  const double s = 1.0 / d;
  // Coincident corners give d = 0 and s = inf, while an infinite d gives s = 0; both are refused
  // here, as is NaN. Corners at (±1, ±1) have d = √2 and are scaled to ±0.707.
  if (!std::isfinite(s) || s == 0.0) {
    return std::unexpected(PlanarPoseError::degenerate_object_points());
  }
  std::array<Vec2F64, 4> src;
  for (int i = 0; i < 4; ++i) src[i] = {(object[i].x - gx) * s, (object[i].y - gy) * s};
  std::array<double, 9> hv;
  // A non-finite homography is a failure too, never a NaN pose reported as success.
  if (!homography_4pt2d(src, image, hv)) {
    return std::unexpected(
        PlanarPoseError::homography(HomographyError::determinant_too_small()));
  }
  // Centring and uniform scaling change only the third column's direction and the length of the
  // first two, so ra holds for the original corners; ta does not and is left unused.
  const auto [ra, ta] = homography_to_pose(Mat3F64::from_rows(hv), k.fx, k.fy, k.cx, k.cy);
  std::array<Vec3F64, 4> rays;
  for (int i = 0; i < 4; ++i) rays[i] = {(image[i].x - k.cx) / k.fx, (image[i].y - k.cy) / k.fy, 1.0};
  auto s1 = orthogonal_iteration(object, rays, image, ra, n_iters, k);
  if (!s1) return std::unexpected(s1.error());
  Mat3F64 rb = ra;
  // Negating two columns is a half turn about the target's z axis, which keeps the determinant and
  // starts the second run from the opposite tilt.
  rb.cols[0] = -ra.cols[0];
  rb.cols[1] = -ra.cols[1];
  auto s2 = orthogonal_iteration(object, rays, image, rb, n_iters, k);
  if (!s2) return std::unexpected(s2.error());
  // A tie goes to the run started from the homography's own rotation.
  const bool first_best = s1->error <= s2->error;
  PlanarPoseResult out{first_best ? *s1 : *s2, std::nullopt};
  const PlanarPoseSolution& other = first_best ? *s2 : *s1;
  if (all_in_front(other.rotation, other.translation, object)) out.second = other;
  return out;
}

}  // namespace mivra::g3d
