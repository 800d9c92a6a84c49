/*
 * Checks the residual, Jacobian, prior, border-elimination, step-clamping and robust-kernel
 * functions of the Schur bundle adjuster against values worked out independently. Jacobians are
 * tested by central differences: the linearisation at a base state is compared with residuals
 * re-evaluated at states moved by plus and minus a small step. Poses are built and moved through
 * the same `retract`, so Jacobian columns refer to its six delta coordinates. The border tests
 * solve small systems by plain elimination and expect the two-stage solve (border first, then
 * camera step) to agree. The remaining tests are tables of boundary, zero, NaN and infinite
 * inputs.
 */
#include "mivra/3d/ba/schur_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/core/internal.hpp"

namespace mivra::g3d::ba_schur {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Starts from the identity, so `delta` is in the same coordinates that `moved` perturbs.
SE3F32 make_pose(std::array<float, 6> delta) { return SE3F32::identity().retract(delta); }

// Narrows a point so that the f32 pose can transform it.
Vec3AF32 f32(const Vec3F64& p) { return {float(p.x), float(p.y), float(p.z)}; }

// Retracts `t` along coordinate k alone. The difference of the +h and -h results over 2h therefore
// approximates Jacobian column k at `t`.
SE3F32 moved(const SE3F32& t, int k, float h) {
  std::array<float, 6> d{};
  d[k] = h;
  return t.retract(d);
}

// `what` and `k` serve the failure message alone. For a numeric derivative of 500 the tolerance is
// 2e-3 + 2.5 = 2.502; near 0 it is the fixed 2e-3.
void expect_close(float analytic, double numeric, const char* what, int k) {
  // Differences of f32 residuals: a relative tolerance plus the rounding of the residuals.
  EXPECT_NEAR(analytic, numeric, 2e-3 + 5e-3 * std::fabs(numeric)) << what << " column " << k;
}

struct ProjectionCase {
  std::array<float, 6> pose;
  Vec3F64 point;
  SchurCamera camera;
};

// The first case has an identity pose and k1 = 0, so it can be checked by hand: u = 320 + 500 *
// 0.3 / 4 = 357.5 and v = 240 - 520 * 0.2 / 4 = 214. The others add rotation, translation and a k1
// of either sign.
const ProjectionCase kProjectionCases[] = {
    {{0, 0, 0, 0, 0, 0}, {0.3, -0.2, 4.0}, {500, 520, 320, 240, 0, false}},
    {{0.1, -0.2, 0.3, 0.05, -0.1, 0.2}, {0.5, 0.4, 3.0}, {450, 450, 300, 200, -0.08, true}},
    {{-0.4, 0.2, 1.0, -0.3, 0.2, 0.1}, {-1.0, 0.7, 5.0}, {800, 780, 640, 360, 0.15, true}},
};

TEST(SchurResidualBlocks, ReprojectionJacobiansMatchCentralDifferences) {
  for (const auto& tc : kProjectionCases) {
    const SE3F32 pose = make_pose(tc.pose);
    const algebra::Vec2F32 obs{310.0f, 250.0f};
    // Linearised once at the unmoved state; the differences below are compared with these
    // Jacobians. `obs` is the same in both residuals of a difference and cancels out.
    const ObservationLinearization lin = residual_and_jacobians(pose, tc.point, obs, tc.camera);
    // Residual: predicted minus observed under the k1 model.
    const Vec3AF32 pc = pose * f32(tc.point);
    // e is the radial factor 1 + k1 * r^2 on the normalised coordinates, recomputed here in f64 as
    // the reference.
    const double xn = pc.x / pc.z, yn = pc.y / pc.z, e = 1 + tc.camera.k1 * (xn * xn + yn * yn);
    EXPECT_NEAR(lin.residual[0], tc.camera.cx + tc.camera.fx * xn * e - obs.x, 1e-3);
    EXPECT_NEAR(lin.residual[1], tc.camera.cy + tc.camera.fy * yn * e - obs.y, 1e-3);

    // The step balances two errors. f32 values near 300 are about 3e-5 apart, which over 2h = 0.02
    // becomes 1.5e-3, still under the fixed tolerance of 2e-3; a much smaller step would magnify
    // the rounding, a larger one the curvature error.
    const double h = 1e-2;
    for (int k = 0; k < 6; ++k) {
      const auto rp = residual_and_jacobians(moved(pose, k, float(h)), tc.point, obs, tc.camera).residual;
      const auto rm = residual_and_jacobians(moved(pose, k, float(-h)), tc.point, obs, tc.camera).residual;
      // The pose Jacobian is 2x6 row by row: residual row i, column k at 6 * i + k, so row 1,
      // column 2 is element 8.
      for (int i = 0; i < 2; ++i) expect_close(lin.pose_jacobian[6 * i + k], (rp[i] - rm[i]) / (2 * h), "pose", k);
    }
    for (int k = 0; k < 3; ++k) {
      Vec3F64 pp = tc.point, pm = tc.point;
      // The point is moved in f64, so the step itself is not rounded to f32 before the call.
      pp[k] += h;
      pm[k] -= h;
      const auto rp = residual_and_jacobians(pose, pp, obs, tc.camera).residual;
      const auto rm = residual_and_jacobians(pose, pm, obs, tc.camera).residual;
      // Here the layout is 2x3 row by row, with one column per point coordinate.
      for (int i = 0; i < 2; ++i) expect_close(lin.point_jacobian[3 * i + k], (rp[i] - rm[i]) / (2 * h), "point", k);
    }
    // Intrinsics: fx, fy, cx, cy, k1.
    for (int k = 0; k < 5; ++k) {
      // Fresh copies for each k keep the parameters moved in earlier rounds at their base values.
      // The order of the pointer tables must match the column order of the intrinsics Jacobian.
      SchurCamera cp = tc.camera, cm = tc.camera;
      float* fp[] = {&cp.fx, &cp.fy, &cp.cx, &cp.cy, &cp.k1};
      float* fm[] = {&cm.fx, &cm.fy, &cm.cx, &cm.cy, &cm.k1};
      // Linearity means a central difference has no truncation error at any step size, so a large
      // step simply makes rounding matter less.
      const double hk = k == 4 ? 0.05 : 0.5;  // the prediction is linear in each
      *fp[k] += float(hk);
      *fm[k] -= float(hk);
      const auto rp = residual_and_jacobians(pose, tc.point, obs, cp).residual;
      const auto rm = residual_and_jacobians(pose, tc.point, obs, cm).residual;
      // 2x5 row by row. Both residuals use the unmoved pose and point, so just the camera
      // parameter differs.
      for (int i = 0; i < 2; ++i)
        expect_close(lin.intrinsics_jacobian[5 * i + k], (rp[i] - rm[i]) / (2 * hk), "intrinsics", k);
    }
  }
}

// `floor_depth` keeps the sign of Z and raises its magnitude to at least 0.001, so that a
// projection never divides by a depth near zero. Zero of either sign becomes +0.001, and NaN
// passes through.
TEST(SchurResidualBlocks, DepthFloor) {
  struct Case {
    float z, floored;
  };
  // Both sides of the floor and the floor itself: 0.0005 is raised to 0.001, while 0.001 and 0.002
  // come back unchanged.
  const Case cases[] = {{0.0f, 0.001f},     {-0.0f, 0.001f},  {-0.0005f, -0.001f}, {0.0005f, 0.001f},
                        {0.002f, 0.002f},   {-0.002f, -0.002f}, {0.001f, 0.001f},  {-0.001f, -0.001f}};
  for (const Case& c : cases) {
    EXPECT_EQ(floor_depth(c.z), c.floored) << c.z;
    // The sign is compared on its own because == treats 0.0 and -0.0 as equal.
    EXPECT_FALSE(std::signbit(floor_depth(c.z)) != std::signbit(c.floored)) << c.z;
  }
  EXPECT_TRUE(std::isnan(floor_depth(kNaN)));

  // A point on the camera plane projects through Z = +0.001 (and -0 alike).
  const SchurCamera cam{100, 100, 0, 0, 0, false};
  for (double z : {0.0, -0.0}) {
    const auto lin = residual_and_jacobians(SE3F32::identity(), {0.002, -0.001, z}, {0, 0}, cam);
    // 100 * 0.002 / 0.001 gives 200, and the second row gives -100. Without the floor this would
    // be a division by zero.
    EXPECT_FLOAT_EQ(lin.residual[0], 100.0f * 0.002f / 0.001f);
    EXPECT_FLOAT_EQ(lin.residual[1], 100.0f * -0.001f / 0.001f);
  }
  // Z = -0.0005 is floored to -0.001, so the projection stays finite but changes sign: -200
  // instead of 200.
  const auto neg = residual_and_jacobians(SE3F32::identity(), {0.002, 0, -0.0005}, {0, 0}, cam);
  EXPECT_FLOAT_EQ(neg.residual[0], 100.0f * 0.002f / -0.001f);
}

TEST(SchurResidualBlocks, DepthResidualForms) {
  const SE3F32 pose = make_pose({0.1f, 0.0f, 0.2f, 0.05f, 0.02f, -0.03f});
  // `depth_residual` takes the rotation matrix besides the pose, so the caller must keep the two
  // consistent.
  const Mat3AF32 r = pose.rotation.matrix();
  const Vec3AF32 p{0.2f, -0.1f, 3.0f};
  const float z = (pose * p).z;
  // Without scales: Z - d over sigma.
  EXPECT_FLOAT_EQ(depth_residual(pose, r, p, 2.5f, 0.5f, std::nullopt).residual, (z - 2.5f) / 0.5f);
  // With a scale: log ratio against the scaled depth.
  EXPECT_NEAR(depth_residual(pose, r, p, 2.5f, 0.5f, 1.2f).residual, std::log(z / 3.0f) / 0.5f, 1e-6);
  // A sigma of 0 or NaN acts as 1e-6.
  for (float sigma : {0.0f, -1.0f, kNaN}) {
    // The list also holds -1, which shows that a negative sigma ends at the same 1e-6.
    EXPECT_FLOAT_EQ(depth_residual(pose, r, p, 2.5f, sigma, std::nullopt).residual, (z - 2.5f) / 1e-6f) << sigma;
  }
  // Behind the camera with scales: the linear form (Z - ds)/ds, ds floored at 0.001.
  const SE3F32 back = SE3F32::identity();
  // With the identity pose, Z is the point's own third coordinate, -2. A logarithm of Z / ds is
  // undefined there, which is why another form is needed.
  const Mat3AF32 rb = back.rotation.matrix();
  const Vec3AF32 pb{0.0f, 0.0f, -2.0f};
  // ds = 4 * 0.5 = 2, so the residual is (-2 - 2) / 2 = -2.
  EXPECT_FLOAT_EQ(depth_residual(back, rb, pb, 4.0f, 1.0f, 0.5f).residual, (-2.0f - 2.0f) / 2.0f);
  EXPECT_FLOAT_EQ(depth_residual(back, rb, pb, 0.0005f, 1.0f, 1.0f).residual, (-2.0f - 0.001f) / 0.001f);
  // A NaN scale makes ds NaN, and the expected value shows that it too ends at the 0.001 floor.
  EXPECT_FLOAT_EQ(depth_residual(back, rb, pb, 4.0f, 1.0f, kNaN).residual, (-2.0f - 0.001f) / 0.001f);
  // The derivative of (Z - ds) / ds by Z is 1 / ds = 0.5, and under the identity rotation it falls
  // wholly on the third point coordinate.
  EXPECT_FLOAT_EQ(depth_residual(back, rb, pb, 4.0f, 1.0f, 0.5f).point_jacobian[2], 1.0f / 2.0f);

  // Jacobians against central differences, both forms.
  for (std::optional<float> scale : {std::optional<float>(), std::optional<float>(0.9f)}) {
    // The point lies in front of the camera here, so the two rounds cover the unscaled linear form
    // and the logarithmic form with ds = 2.5 * 0.9 = 2.25.
    const DepthLinearization d = depth_residual(pose, r, p, 2.5f, 0.5f, scale);
    const double h = 1e-3;
    for (int k = 0; k < 6; ++k) {
      const SE3F32 tp = moved(pose, k, float(h)), tm = moved(pose, k, float(-h));
      // Each moved pose brings its own matrix; `r` belongs to the unmoved pose and would not
      // reflect a rotation step.
      const float rp = depth_residual(tp, tp.rotation.matrix(), p, 2.5f, 0.5f, scale).residual;
      const float rm = depth_residual(tm, tm.rotation.matrix(), p, 2.5f, 0.5f, scale).residual;
      expect_close(d.pose_jacobian[k], (rp - rm) / (2 * h), "depth pose", k);
    }
    for (int k = 0; k < 3; ++k) {
      Vec3AF32 pp = p, pm = p;
      pp[k] += float(h);
      pm[k] -= float(h);
      // Moving the point leaves the pose alone, so `r` can be reused.
      const float rp = depth_residual(pose, r, pp, 2.5f, 0.5f, scale).residual;
      const float rm = depth_residual(pose, r, pm, 2.5f, 0.5f, scale).residual;
      expect_close(d.point_jacobian[k], (rp - rm) / (2 * h), "depth point", k);
    }
  }
}

// Both priors give three residuals divided by their sigma: camera centre minus prior centre, and
// negated second rotation row minus prior up vector. Reference values come from `camera_center`
// and the matrix itself.
TEST(SchurResidualBlocks, PosePriorsAndTheirJacobians) {
  BaPosePrior prior;
  prior.center = {1.0f, -2.0f, 0.5f};
  prior.sigma_center = 0.1f;
  prior.up = std::array<float, 3>{0.0f, 1.0f, 0.0f};
  prior.sigma_up = 0.25f;
  const SE3F32 pose = make_pose({0.3f, -0.2f, 1.0f, 0.2f, -0.1f, 0.3f});
  const Mat3AF32 r = pose.rotation.matrix();
  const Vec3AF32 c = camera_center(pose);
  const PriorLinearization cl = center_prior(r, pose.translation, prior);
  const PriorLinearization ul = up_prior(r, prior);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(cl.residual[i], (c[i] - prior.center[i]) / 0.1f, 1e-4);
    // The pose maps world to camera, so row 1 of `r` is the camera's y axis in world coordinates;
    // its negative is what the prior compares with `up`.
    EXPECT_NEAR(ul.residual[i], (-r(1, i) - (*prior.up)[i]) / 0.25f, 1e-5);
  }
  const double h = 1e-3;
  for (int k = 0; k < 6; ++k) {
    const SE3F32 tp = moved(pose, k, float(h)), tm = moved(pose, k, float(-h));
    // The moved translation must go with the moved rotation, because the camera centre depends on
    // both. `up_prior` needs the rotation alone.
    const auto cp = center_prior(tp.rotation.matrix(), tp.translation, prior).residual;
    const auto cm = center_prior(tm.rotation.matrix(), tm.translation, prior).residual;
    const auto up = up_prior(tp.rotation.matrix(), prior).residual;
    const auto um = up_prior(tm.rotation.matrix(), prior).residual;
    for (int i = 0; i < 3; ++i) {
      expect_close(cl.pose_jacobian[6 * i + k], (cp[i] - cm[i]) / (2 * h), "centre", k);
      expect_close(ul.pose_jacobian[6 * i + k], (up[i] - um[i]) / (2 * h), "up", k);
    }
  }
  // Sigmas of 0 or NaN act as 1e-6.
  for (float sigma : {0.0f, kNaN}) {
    BaPosePrior p = prior;
    p.sigma_center = sigma;
    p.sigma_up = sigma;
    // Dividing by 1e-6 makes residuals huge, so the tolerance is relative: a centre difference of
    // 0.1 becomes 1e5, where neighbouring f32 values are already about 0.008 apart, and 0.1 is
    // allowed.
    EXPECT_NEAR(center_prior(r, pose.translation, p).residual[0], (c[0] - prior.center[0]) / 1e-6f,
                1e-6 * std::fabs((c[0] - prior.center[0]) / 1e-6f));
    EXPECT_NEAR(up_prior(r, p).residual[1], (-r(1, 1) - 1.0f) / 1e-6f, 1e-6 * std::fabs((-r(1, 1) - 1.0f) / 1e-6f));
  }
}

TEST(SchurResidualBlocks, MotionPrior) {
  // The 0.5 is rho, the expected ratio of the a-b distance to the a-c distance, and 0.1 is the
  // translation sigma, as the expected values below show.
  BaMotionPrior m{0, 1, 2, 0.5f, 0.1f, 0.2f};
  const SE3F32 ta = make_pose({0, 0, 0, 0.1f, 0.0f, 0.0f});
  const SE3F32 tb = make_pose({0.5f, 0, 0, 0.1f, 0.05f, 0.0f});
  const SE3F32 tc = make_pose({1.2f, 0.1f, 0, 0.1f, 0.1f, 0.0f});
  const auto r = motion_prior_residual(m, ta, tb, tc);
  const Vec3AF32 ca = camera_center(ta), cb = camera_center(tb), cc = camera_center(tc);
  // With distinct outer centres the translation part is one scalar in row 0, and rows 1 and 2 are
  // exactly zero. A distance ratio of 0.4 would give (0.5 - 0.4) / 0.1 = 1.
  EXPECT_NEAR(r[0], (0.5f - (cb - ca).norm() / (cc - ca).norm()) / 0.1f, 1e-5);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], 0.0f);

  // Identical rotations: no rotation part.
  const SE3F32 ua = make_pose({0, 0, 0, 0.2f, -0.1f, 0.3f});
  SE3F32 ub = ua, uc = ua;
  ub.translation = ua.translation + Vec3AF32{1, 0, 0};
  uc.translation = ua.translation + Vec3AF32{2, 0, 0};
  const auto same = motion_prior_residual(m, ua, ub, uc);
  // Rows 3 to 5 hold the rotation part. The three rotations are copies of one another, so exact
  // zeros are expected, not merely small values.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(same[i], 0.0f);

  // Tc at the same centre as Ta: the translation part is the full 3-vector st*(rho*d2 - d1).
  const auto degenerate = motion_prior_residual(m, ta, tb, ta);
  const Vec3AF32 d1 = cb - ca;
  // d2 is zero here, so a distance ratio would divide by zero. What is left of the vector form is
  // -d1 / 0.1.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(degenerate[i], -d1[i] / 0.1f, 1e-5);

  // A negated quaternion is the same rotation: the same residual.
  SE3F32 tb_neg = tb;
  // q and -q encode one rotation, yet a logarithm that ignored this could go the long way round
  // and give a very different angle.
  for (float& q : tb_neg.rotation.q) q = -q;
  const auto rn = motion_prior_residual(m, ta, tb_neg, tc);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rn[i], r[i], 1e-5);

  // Rotation part: sr * (log(Rb Ra^T) - rho log(Rc Ra^T)); here all rotate about x and y only.
  const std::array<SE3F32, 3> poses{ta, tb, tc};
  for (int which = 0; which < 3; ++which) {
    // The Jacobian is given the residual `r` of the same three poses, so `r` must not come from a
    // moved or degenerate triple.
    const auto j = motion_prior_jacobian(m, poses, which, r);
    const double h = 1e-3;
    for (int k = 0; k < 6; ++k) {
      auto pp = poses, pm = poses;
      // One pose of the three moves at a time; the other two keep their base values from the copy.
      pp[which] = moved(poses[which], k, float(h));
      pm[which] = moved(poses[which], k, float(-h));
      const auto rp = motion_prior_residual(m, pp[0], pp[1], pp[2]);
      const auto rm = motion_prior_residual(m, pm[0], pm[1], pm[2]);
      // The 6x6 Jacobian is stored row by row. The tolerance grows with the numeric value: 0.05
      // near zero, 1.05 for a derivative of 20.
      for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(j[6 * i + k], (rp[i] - rm[i]) / (2 * h), 0.05 * (1 + std::fabs((rp[i] - rm[i]) / (2 * h))))
            << "pose " << which << " row " << i << " column " << k;
    }
  }
}

// The border elimination is the Schur complement of the camera block: the
// border and camera steps equal the joint solve of [[S, E], [E^T, C]].
TEST(SchurBorderSteps, MatchTheJointSolve) {
  const std::size_t n = 3;
  const double s[3][3] = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
  // This is the determinant of S itself, expanded along row 0: 23.84 - 1.9 - 0.65 = 21.29. Being
  // nonzero, it guarantees that S can be inverted.
  const double sinv_det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                          s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                          s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
  ASSERT_GT(sinv_det, 0);
  const double g[3] = {1, -2, 0.5};
  const double e2[3][2] = {{0.3, -0.1}, {0.2, 0.4}, {-0.5, 0.1}};
  const std::array<double, 4> c{3, 0.2, 0.2, 2.5};
  const std::array<double, 2> gb{0.7, -0.3};

  // Solve the 5x5 joint system by Gaussian elimination.
  double a[5][6] = {};
  // Unknowns 0 to 2 are the camera step and 3 to 4 the border step; column 5 is the right-hand
  // side. E is written twice, once transposed, to keep the system symmetric.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < 3; ++k) a[i][k] = s[i][k];
    a[i][3] = e2[i][0];
    a[i][4] = e2[i][1];
    a[3][i] = e2[i][0];
    a[4][i] = e2[i][1];
    a[i][5] = g[i];
  }
  a[3][3] = c[0];
  a[3][4] = c[1];
  a[4][3] = c[2];
  a[4][4] = c[3];
  a[3][5] = gb[0];
  a[4][5] = gb[1];
  // Gauss-Jordan without row exchanges. That works because every diagonal element exceeds the sum
  // of the magnitudes of the others in its row, for example 4 against 1.9 in row 0, so no pivot
  // becomes zero.
  for (int p = 0; p < 5; ++p)
    for (int r = 0; r < 5; ++r) {
      if (r == p) continue;
      // The factor is held in f because the loop below overwrites a[r][p] with zero.
      const double f = a[r][p] / a[p][p];
      for (int k = 0; k < 6; ++k) a[r][k] -= f * a[p][k];
    }
  double joint[5];
  for (int i = 0; i < 5; ++i) joint[i] = a[i][5] / a[i][i];

  // Y = S^-1 [g | E] by the same elimination.
  for (std::size_t nb : {std::size_t{1}, std::size_t{2}}) {
    // Column 0 holds S^-1 g and columns 1 to nb hold S^-1 E, the layout that both border functions
    // read.
    DenseMatrixF64 y(n, 1 + nb);
    std::vector<double> e(n * nb);
    for (std::size_t col = 0; col < 1 + nb; ++col) {
      double m[3][4];
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) m[i][k] = s[i][k];
        m[i][3] = col == 0 ? g[i] : e2[i][col - 1];
      }
      for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r) {
          if (r == p) continue;
          const double f = m[r][p] / m[p][p];
          for (int k = 0; k < 4; ++k) m[r][k] -= f * m[p][k];
        }
      for (int i = 0; i < 3; ++i) y(i, col) = m[i][3] / m[i][i];
    }
    // `e` is stored row by row, unlike the column-major `y`: with nb = 2, element (1, 1) = 0.4
    // lies at e[3].
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < nb; ++k) e[i * nb + k] = e2[i][k];
    const auto d = eliminate_border(c, gb, e, y, n, nb);
    // The border step must be known first, since the camera step is column 0 of `y` minus the
    // border columns weighted by it.
    const auto dc = pose_step_from_border(y, n, nb, d[0], d[1]);
    if (nb == 2) {
      EXPECT_NEAR(d[0], joint[3], 1e-12);
      EXPECT_NEAR(d[1], joint[4], 1e-12);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(dc[i], joint[i], 1e-12);
    } else {
      // One border variable: the reduced scalar solve.
      double sa = gb[0], sc = c[0];
      // Eliminating the camera step leaves the scalars gb0 - e^T S^-1 g and C00 - e^T S^-1 e,
      // whose quotient is the border step.
      for (std::size_t i = 0; i < n; ++i) {
        sa -= e2[i][0] * y(i, 0);
        sc -= e2[i][0] * y(i, 1);
      }
      EXPECT_NEAR(d[0], sa / sc, 1e-12);
      // The unused second component is exactly zero, so a caller can pass both on whatever nb is.
      EXPECT_EQ(d[1], 0.0);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(dc[i], y(i, 0) - d[0] * y(i, 1));
    }
  }
}

// With E zero, elimination leaves the border block and its right-hand side (1, 1) unchanged. The
// values in the table are therefore the very ones that the acceptance limits judge.
TEST(SchurBorderSteps, RefusedBorderBlocksGiveNoStep) {
  const std::size_t n = 1;
  DenseMatrixF64 y(1, 3);
  y(0, 0) = 1.0;
  const std::vector<double> e1{0.0}, e2{0.0, 0.0};
  struct Case {
    std::array<double, 4> c;
    std::size_t nb;
    bool moves;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{1, 0, 0, 1}, 0, false},               // no border
      {{0, 0, 0, 1}, 1, false},               // C'00 <= 0
      {{-1, 0, 0, 1}, 1, false},
      {{inf, 0, 0, 1}, 1, false},             // not finite
      {{2, 0, 0, 1}, 1, true},
      {{1, 1, 1, 1}, 2, false},               // det = 0 <= 1e-8 C00 C11
      {{1, 1 - 1e-9, 1, 1}, 2, false},        // det 1e-9 <= 1e-8
      {{1, 1 - 1e-7, 1, 1}, 2, true},         // det 1e-7 > 1e-8
      {{1, 0, 0, 0}, 2, false},               // C'11 <= 0
      {{1, 0, 0, 1}, 2, true},
  };
  for (const Case& tc : cases) {
    const auto d = eliminate_border(tc.c, {1.0, 1.0}, tc.nb == 2 ? e2 : e1, y, n, tc.nb);
    if (tc.moves) {
      // One zero component is allowed: the block with 1 - 1e-7 has the exact solution (1, 0).
      EXPECT_TRUE(d[0] != 0.0 || d[1] != 0.0) << tc.c[0] << " " << tc.c[1] << " nb " << tc.nb;
    } else {
      EXPECT_EQ(d[0], 0.0) << tc.c[0] << " " << tc.c[1] << " nb " << tc.nb;
      EXPECT_EQ(d[1], 0.0);
    }
  }
  // nb = 0 leaves column 0 as the camera step.
  DenseMatrixF64 y0(2, 1);
  y0(0, 0) = 0.25;
  y0(1, 0) = -3.0;
  // The border steps 5 and 7 must be ignored when nb is 0, as `y0` has no columns for them.
  EXPECT_EQ(pose_step_from_border(y0, 2, 0, 5.0, 7.0), (std::vector<double>{0.25, -3.0}));
}

// The result is the step that can really be taken: value plus step is clamped to the bounds and
// the value subtracted again. A NaN step stays NaN, whereas reversed or NaN bounds throw.
TEST(SchurBorderSteps, ClampedStep) {
  // 1 + 20 = 21 is clamped to 10, which leaves a step of 9.
  EXPECT_EQ(clamped_step(1.0f, 20.0, 0.1f, 10.0f), 9.0);
  EXPECT_EQ(clamped_step(1.0f, -5.0, 0.1f, 10.0f), double(0.1f - 1.0f));
  EXPECT_EQ(clamped_step(1.0f, 0.5, 0.1f, 10.0f), 0.5);
  EXPECT_TRUE(std::isnan(clamped_step(1.0f, std::nan(""), 0.1f, 10.0f)));
  const float inf = std::numeric_limits<float>::infinity();
  // Infinite bounds do not limit the step, but the sum is still rounded to f32, hence
  // double(1e30f) rather than 1e30.
  EXPECT_EQ(clamped_step(0.0f, 1e30, -inf, inf), double(1e30f));
  EXPECT_THROW(clamped_step(1.0f, 0.0, 2.0f, 1.0f), core::InternalFailure);
  EXPECT_THROW(clamped_step(1.0f, 0.0, kNaN, 1.0f), core::InternalFailure);
}

// The kernel takes a squared residual q and a squared scale, and returns the cost `rho` and the
// weight. The identity kernel gives q / 2 and weight 1, which is also the result for a scale that
// is zero, negative, NaN or infinite.
TEST(SchurRobustKernel, KindsAndScales) {
  struct Case {
    std::uint8_t kind;
    float scale_sq, q, rho, weight;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // For scale_sq = 4 the scale is 2. Huber at q = 16 gives 2 * 4 - 2 = 6 with weight 2 / 4 = 0.5;
  // Cauchy at q = 4 gives 2 * log(1 + 4 / 4) with weight 1 / (1 + 1) = 0.5.
  const Case cases[] = {
      {0, 4.0f, 9.0f, 4.5f, 1.0f},                                      // identity
      {1, 4.0f, 1.0f, 0.5f, 1.0f},                                      // Huber, inside
      {1, 4.0f, 4.0f, 2.0f, 1.0f},                                      // Huber, at the scale
      {1, 4.0f, 16.0f, 2.0f * 4.0f - 2.0f, 0.5f},                       // Huber, outside
      {2, 4.0f, 4.0f, 2.0f * std::log(2.0f), 0.5f},                     // Cauchy
      {3, 4.0f, 4.0f, 2.0f * std::log(2.0f), 0.5f},                     // tukey handled as Cauchy
      {7, 4.0f, 16.0f, 6.0f, 0.5f},                                     // unknown kinds are Huber
      {1, 0.0f, 16.0f, 8.0f, 1.0f},                                     // no scale: identity
      {2, -1.0f, 16.0f, 8.0f, 1.0f},
      {2, kNaN, 16.0f, 8.0f, 1.0f},
      {1, inf, 16.0f, 8.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const auto v = RobustKernel::from_config(c.kind, c.scale_sq)(c.q);
    EXPECT_FLOAT_EQ(v.rho, c.rho) << int(c.kind) << " " << c.scale_sq << " " << c.q;
    EXPECT_FLOAT_EQ(v.weight, c.weight) << int(c.kind) << " " << c.scale_sq << " " << c.q;
  }
  // Another scale for the depth blocks keeps the kind.
  const auto depth = RobustKernel::from_config(1, 4.0f).with_scale(100.0f);
  // q = 16 lies inside the new squared scale of 100, so the weight is 1; the old scale of 4 would
  // give 0.5. At q = 400 it is 10 / 20 = 0.5.
  EXPECT_FLOAT_EQ(depth(16.0f).weight, 1.0f);
  EXPECT_FLOAT_EQ(depth(400.0f).weight, 0.5f);
}

}  // namespace
}  // namespace mivra::g3d::ba_schur
