/*
 * Checks the pose solvers, the polynomial root finders, the reprojection residuals and the pose
 * refinement against reference values. Eight fixed world points with their pixel projections, once
 * as given and once flattened to z = 0, feed several of the tests through `fixture`, and the known
 * pose kTrueR, kTrueT is what the solvers have to recover. Small hand-built inputs cover what such
 * data does not reach, such as degenerate polynomials, singular systems and points behind the
 * camera. Many error cases compare the whole message, so a change of wording in PnPError breaks
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "mivra/3d/pnp/ap3p.hpp"
#include "mivra/3d/pnp/epnp.hpp"
#include "mivra/3d/pnp/refine.hpp"
#include "mivra/3d/ransac/pnp_estimators.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::g3d {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Fixtures from OpenCV 4.6 (K below, R = Rodrigues(0.2, -0.4, 0.1), t = (0.3, -0.2, 6),
// pixels of the exact projection rounded to f32).
const Mat3AF32 kK = Mat3AF32::from_rows({800, 0, 320, 0, 780, 240, 0, 0, 1});
// Row-major, as `expect_pose` and Mat3AF32::from_rows read it: entry (i, j) is at 3 * i + j.
const std::array<float, 9> kTrueR{0.916477126, -0.135841448, -0.376320047, 0.0572316851, 0.975434449,
                                  -0.212725574, 0.395972488, 0.173420693, 0.901737796};
const Vec3AF32 kTrueT{0.3f, -0.2f, 6.0f};
// Eight points as x, y, z triples; kImage and kPlanarImage hold the matching u, v pairs, so point
// i begins at 3 * i here and at 2 * i there.
const std::array<float, 24> kWorld{0.915008783, 0.923822343, 0.0459766835, -0.642595887, -1.33820784, -0.349893361,
                                   -0.274580389, -1.36417437, -1.35372686, 1.49752831,  0.457107335, -0.79646939,
                                   -0.195157349, 1.42255855,  1.19303286,  1.03269315,  -0.322786003, -0.020930944,
                                   0.53006804,   -1.31759191, 0.166788355, -0.685645163, 1.13895357, -1.30735672};
const std::array<float, 16> kImage{441.363953, 328.375824, 323.775574, 19.761858, 454.073212, 18.6292439,
                                   576.643494, 305.634491, 262.465637, 339.330322, 483.959656, 184.42511,
                                   437.683411, 50.4164886, 321.498047, 428.930389};
const std::array<float, 16> kPlanarImage{444.257507, 330.107178, 304.454041, 21.8352146, 353.0578,  26.6951656,
                                         513.080994, 278.762878, 310.650726, 388.737701, 482.480652, 184.043549,
                                         449.037292, 50.276268,  254.783203, 354.740112};
// cv2.solvePnP(..., flags=SOLVEPNP_EPNP)
const std::array<float, 9> kCvEpnpR{0.91647713, -0.135841464, -0.376320033, 0.0572316925, 0.975434442,
                                    -0.212725602, 0.395972479, 0.173420717, 0.901737795};
const std::array<float, 9> kCvEpnpPlanarR{0.916477059, -0.135841398, -0.37632023, 0.0572317721, 0.975434532,
                                          -0.212725169, 0.395972632, 0.173420263, 0.901737815};

struct Data {
  std::vector<Vec3AF32> world;
  std::vector<Vec2F32> image;
};

// The flattened points have their own projections in kPlanarImage, so world and image must switch
// together.
Data fixture(bool planar) {
  Data d;
  for (int i = 0; i < 8; ++i) {
    d.world.push_back({kWorld[3 * i], kWorld[3 * i + 1], planar ? 0.0f : kWorld[3 * i + 2]});
    const auto& im = planar ? kPlanarImage : kImage;
    d.image.push_back({im[2 * i], im[2 * i + 1]});
  }
  return d;
}

// Rotation and translation have separate tolerances because rotation entries are at most 1 in
// size, while the translation is in world units, here up to 6.
void expect_pose(const Mat3AF32& r, const Vec3AF32& t, const std::array<float, 9>& r_rows, const Vec3AF32& t_exp,
                 float tol_r, float tol_t) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r(i, j), r_rows[3 * i + j], tol_r) << i << "," << j;
    EXPECT_NEAR(t[i], t_exp[i], tol_t) << i;
  }
}

// Coefficients run from the highest degree down, so {1, -6, 11, -6} is (x - 1)(x - 2)(x - 3). The
// roots are compared index by index, which pins their order as well as their values: a solver
// returning 1, 2, 3 here would fail.
TEST(SolveDeg3, RootOrderAgainstNumpyRoots) {
  struct Case {
    std::array<double, 4> c;
    std::vector<double> roots;  // our order; numpy.roots gives the same set
  } cases[] = {
      {{1, -6, 11, -6}, {3, 1, 2}},    // trigonometric branch
      {{2, -4, -22, 24}, {4, -3, 1}},  // numpy: -3, 4, 1
      {{1, 0, 0, -8}, {2}},            // one real root (Cardano)
      {{1, 3, 3, 1}, {-1, -1, -1}},    // Q = R = 0: the triple root
      {{0, 1, 0, -4}, {2, -2}},        // quadratic
      {{0, 0, 2, -4}, {2}},            // linear
      {{0, 0, 0, 5}, {}},              // no root
      {{0, 1, 0, 4}, {}},              // negative discriminant
  };
  for (const auto& c : cases) {
    const auto r = solve_deg3(c.c[0], c.c[1], c.c[2], c.c[3]);
    // This has to be an ASSERT: with too large a count the loop below would read past the end of
    // c.roots.
    ASSERT_EQ(r.count, static_cast<int>(c.roots.size()));
    for (int i = 0; i < r.count; ++i) EXPECT_NEAR(r.r[i], c.roots[i], 1e-9);
  }
}

// The first case is (x^2 - 1)(x^2 - 4), and the third has x^2 = 1 or 1/2. In the last one a is 0
// and the expected order is 3, 1, 2, as in the cubic test above, not the descending order of the
// true quartics.
TEST(SolveDeg4, RootOrderAgainstNumpyRoots) {
  struct Case {
    std::array<double, 5> c;
    std::vector<double> roots;
  } cases[] = {
      {{1, 0, -5, 0, 4}, {2, 1, -1, -2}},
      {{1, -10, 35, -50, 24}, {4, 3, 2, 1}},
      {{2, 0, -3, 0, 1}, {1, 0.70710678118654757, -0.70710678118654757, -1}},
      {{1, 0, -1, 0, 0.2}, {0.85065080835203988, 0.52573111211913359, -0.52573111211913359, -0.85065080835203988}},
      {{1, 0, 1, 0, 1}, {}},               // no real root
      {{0, 1, -6, 11, -6}, {3, 1, 2}},     // a = 0: the cubic
  };
  for (const auto& c : cases) {
    const auto r = solve_deg4(c.c[0], c.c[1], c.c[2], c.c[3], c.c[4]);
    ASSERT_EQ(r.count, static_cast<int>(c.roots.size())) << c.c[0] << " " << c.c[1];
    for (int i = 0; i < r.count; ++i) EXPECT_NEAR(r.r[i], c.roots[i], 1e-7);
  }
}

// Three correspondences can leave several valid poses, so the test asks for membership, not for a
// fixed list: each returned pose has to equal one of the references, and the true pose has to be
// among them. A reference that is not returned is no failure.
TEST(Ap3p, SolutionSetMatchesOpenCv) {
  const Data d = fixture(false);
  const auto poses = solve_ap3p_multi(std::span(d.world).first(3), std::span(d.image).first(3), kK).value();
  ASSERT_GE(poses.size(), 1u);
  ASSERT_LE(poses.size(), 4u);
  // cv2.solveP3P(..., flags=SOLVEPNP_AP3P): the true pose and a second one (returned twice).
  const std::array<float, 9> cv_r[] = {
      {0.916477145, -0.135841488, -0.376319986, 0.0572317468, 0.975434449, -0.212725559, 0.395972435, 0.173420663,
       0.901737825},
      {0.326486698, 0.230394595, -0.916692297, 0.86069838, 0.328361521, 0.389071985, 0.390646559, -0.916022403,
       -0.091094586},
      {0.309572718, 0.251431547, -0.917031575, 0.854259655, 0.350021238, 0.384350849, 0.417618456, -0.902367614,
       -0.106430801}};
  const Vec3AF32 cv_t[] = {{0.300000062, -0.200000127, 6.00000056},
                           {0.226085214, -0.589326064, 5.07767838},
                           {0.235391427, -0.57201572, 5.05617546}};
  bool found_true = false;
  for (const auto& p : poses) {
    // Every point in front of the camera.
    for (int i = 0; i < 3; ++i) EXPECT_GT((p.rotation * d.world[i] + p.translation).z, 0.0f);
    int match = -1;
    for (int c = 0; c < 3 && match < 0; ++c) {
      // Translation x and z are compared first; `same` is also the condition of the loop below, so
      // the rotation entries are looked at only while everything before has agreed.
      bool same = std::fabs(p.translation.x - cv_t[c].x) < 1e-3f && std::fabs(p.translation.z - cv_t[c].z) < 1e-3f;
      for (int i = 0; i < 9 && same; ++i) same = std::fabs(p.rotation(i / 3, i % 3) - cv_r[c][i]) < 1e-3f;
      if (same) match = c;
    }
    EXPECT_GE(match, 0);
    // Index 0 is the true pose in both cv_r and cv_t, so the order of these arrays matters.
    found_true |= match == 0;
    // rvec is the rotation's axis-angle.
    const auto log = algebra::SO3F32::from_matrix(p.rotation).log();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.rvec[i], log[i], 1e-5f);
  }
  EXPECT_TRUE(found_true);

  // Unequal lengths and too few points both give CorrespondenceCount here, whereas solve_epnp
  // reports unequal lengths as a length mismatch.
  EXPECT_EQ(solve_ap3p_multi(std::span(d.world).first(4), std::span(d.image).first(3), kK).error().kind(),
            PnPError::Kind::CorrespondenceCount);
  EXPECT_EQ(solve_ap3p_multi(std::span(d.world).first(2), std::span(d.image).first(2), kK).error().kind(),
            PnPError::Kind::CorrespondenceCount);
}

// Flat data is a case of its own because the control points come from PCA: with z = 0 throughout,
// one principal axis has no spread, and the control-point basis cannot be relied on to be
// invertible.
TEST(Epnp, MatchesOpenCvOnPlanarAndNonPlanarData) {
  for (bool planar : {false, true}) {
    const Data d = fixture(planar);
    const auto r = solve_epnp(d.world, d.image, kK, std::nullopt, EPnPParams{}).value();
    // kTrueT serves for both data sets, with the looser tolerance of 2e-3, as only the rotations
    // of the OpenCV results are recorded above.
    expect_pose(r.rotation, r.translation, planar ? kCvEpnpPlanarR : kCvEpnpR, kTrueT, 2e-4f, 2e-3f);
    EXPECT_LT(*r.reproj_rmse, 0.05f);
    // Without the polish nothing iterates, so num_iterations stays empty, yet a closed-form result
    // still counts as converged.
    EXPECT_FALSE(r.num_iterations);
    EXPECT_TRUE(r.converged);
    // With the LM polish: iterations reported and converged.
    EPnPParams refine;
    refine.refine = pnp_refit_params();
    const auto p = solve_epnp(d.world, d.image, kK, std::nullopt, refine).value();
    EXPECT_TRUE(p.num_iterations);
    EXPECT_TRUE(p.converged);
    expect_pose(p.rotation, p.translation, kTrueR, kTrueT, 2e-4f, 2e-3f);
  }
  const Data d = fixture(false);
  EXPECT_EQ(solve_epnp(std::span(d.world).first(3), std::span(d.image).first(3), kK, std::nullopt, {}).error().message(),
            "Wrong number of correspondences: required 4, got 3");
  // Five against four: both counts meet the minimum of four, so the unequal lengths are the only
  // reason to fail.
  EXPECT_EQ(solve_epnp(std::span(d.world).first(5), std::span(d.image).first(4), kK, std::nullopt, {}).error().message(),
            "Length mismatch: world points has 5 entries, image points has 4");
}

TEST(GaussNewton, ExactBetasStayAndSingularSystemsReturnTheInput) {
  // Null-space vectors: the four control points of a unit tetrahedron in
  // column 0, zero elsewhere; rho their squared distances at beta = (2, 0, 0, 0).
  std::array<float, 48> kernel{};
  // The control points are (0,0,0), (1,0,0), (0,1,0) and (0,0,1). The kernel is column-major, so
  // its first twelve entries are column 0.
  const float pts[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 12; ++i) kernel[i] = pts[i];
  // A beta of 2 multiplies squared distances by 4: the three pairs with the origin give 1 * 4 = 4,
  // the other three 2 * 4 = 8.
  const std::array<float, 6> rho{4, 4, 4, 8, 8, 8};
  const auto b = gauss_newton({2, 0, 0, 0}, kernel, rho);
  EXPECT_NEAR(b[0], 2.0f, 1e-6f);
  // The distances depend on the square of beta, so -2 would fit equally well; the start at +1.5 is
  // expected to end at +2.
  const auto from_off = gauss_newton({1.5f, 0, 0, 0}, kernel, rho);
  EXPECT_NEAR(from_off[0], 2.0f, 1e-4f);
  std::array<float, 48> zero{};
  // With an all-zero kernel the distances no longer depend on the betas and the normal equations
  // are singular, so the input has to come back exactly.
  EXPECT_EQ(gauss_newton({1, 2, 3, 4}, zero, rho), (std::array<float, 4>{1, 2, 3, 4}));
}

TEST(RefinePoseLm, ConvergesFromPerturbedPoses) {
  const Data d = fixture(false);
  const Mat3AF32 r_true = Mat3AF32::from_rows(kTrueR);
  for (const auto& [rot_delta, t_delta] :
       {std::pair{std::array<float, 3>{0.05f, -0.03f, 0.02f}, Vec3AF32{0.1f, -0.1f, 0.3f}},
        std::pair{std::array<float, 3>{-0.1f, 0.08f, 0.0f}, Vec3AF32{-0.2f, 0.05f, -0.5f}}}) {
    algebra::SE3F32 pose;
    pose.rotation = algebra::SO3F32::from_matrix(r_true);
    // Entries 0 to 2 of a retract delta are translation and 3 to 5 rotation. Only the rotation of
    // `pose` is used, so the first three stay zero and the translation offset is added to kTrueT
    // directly in the call below.
    const float delta[6] = {0, 0, 0, rot_delta[0], rot_delta[1], rot_delta[2]};
    const Mat3AF32 start_r = pose.retract(delta).rotation.matrix();
    const auto r = refine_pose_lm(d.world, d.image, kK, start_r, kTrueT + t_delta, std::nullopt,
                                  LmPoseParams{50, 1e-8f, 1e-8f, 1e-3f, kInf, RobustKernel::None})
                       .value();
    expect_pose(r.rotation, r.translation, kTrueR, kTrueT, 5e-4f, 5e-3f);
    EXPECT_LT(*r.reproj_rmse, 0.1f);
  }
}

TEST(RefinePoseLm, ErrorsAndRobustKernels) {
  const Data d = fixture(false);
  const Mat3AF32 r_true = Mat3AF32::from_rows(kTrueR);
  // The valid baseline: each robust case copies it and changes only the kernel and the scale, so a
  // refusal comes from these two.
  const LmPoseParams plain{20, 1e-6f, 1e-6f, 1e-3f, kInf, RobustKernel::None};
  EXPECT_EQ(refine_pose_lm(std::span(d.world).first(2), std::span(d.image).first(2), kK, r_true, kTrueT, std::nullopt,
                           plain)
                .error()
                .kind(),
            PnPError::Kind::CorrespondenceCount);
  // Three is the smallest count accepted; the call above shows that two are refused.
  EXPECT_TRUE(refine_pose_lm(std::span(d.world).first(3), std::span(d.image).first(3), kK, r_true, kTrueT,
                             std::nullopt, plain));
  EXPECT_EQ(refine_pose_lm(std::span(d.world).first(5), std::span(d.image).first(4), kK, r_true, kTrueT, std::nullopt,
                           plain)
                .error()
                .kind(),
            PnPError::Kind::LengthMismatch);
  LmPoseParams tukey = plain;
  tukey.robust_kernel = RobustKernel::Tukey;
  // The scale has to be finite for this refusal, since the kernel is not examined otherwise.
  tukey.robust_scale_sq = 4;
  EXPECT_EQ(refine_pose_lm(d.world, d.image, kK, r_true, kTrueT, std::nullopt, tukey).error().message(),
            "Tukey robust kernel is not supported for LM pose refinement");
  LmPoseParams huber = plain;
  huber.robust_kernel = RobustKernel::Huber;
  huber.robust_scale_sq = 4;
  EXPECT_TRUE(refine_pose_lm(d.world, d.image, kK, r_true, kTrueT, std::nullopt, huber));
  huber.robust_scale_sq = -4;  // sqrt is NaN: refused, never NaN weights
  EXPECT_EQ(refine_pose_lm(d.world, d.image, kK, r_true, kTrueT, std::nullopt, huber).error().message(),
            "Invalid Huber robust loss parameters: Invalid parameters: Huber delta must be positive");
  LmPoseParams cauchy = plain;
  cauchy.robust_kernel = RobustKernel::Cauchy;
  // The square root of 0 is 0, which fails the check for a positive scale without the NaN of the
  // Huber case.
  cauchy.robust_scale_sq = 0;
  EXPECT_EQ(refine_pose_lm(d.world, d.image, kK, r_true, kTrueT, std::nullopt, cauchy).error().message(),
            "Invalid Cauchy robust loss parameters: Invalid parameters: Cauchy scale must be positive");
  tukey.robust_scale_sq = kInf;  // an infinite scale attaches no loss at all
  EXPECT_TRUE(refine_pose_lm(d.world, d.image, kK, r_true, kTrueT, std::nullopt, tukey));

  // A point behind the start camera fails the linearisation.
  std::vector<Vec3AF32> behind = d.world;
  // The camera depth is 0.9017 * -20 + 6, about -12, so the start pose already fails when the
  // initial cost is computed, before the first iteration.
  behind[2] = {0, 0, -20};
  EXPECT_EQ(refine_pose_lm(behind, d.image, kK, r_true, kTrueT, std::nullopt, plain).error().message(),
            "Optimization failed: Problem error: Factor evaluation failed: Invalid parameters: Point behind camera");

  // compute_rmse leaves points behind the camera out, and fails with none left.
  const Mat3AF32 id = Mat3AF32::identity();
  // Identity rotation and zero translation make world z the camera depth, here -1 and -2.
  const std::vector<Vec3AF32> back{{0, 0, -1}, {1, 0, -2}};
  const std::vector<Vec2F32> px{{320, 240}, {0, 0}};
  EXPECT_EQ(compute_rmse(back, px, id, {}, kK, std::nullopt).error().message(), "No valid points for RMSE computation");
  const std::vector<Vec3AF32> mixed{{0, 0, 1}, {1, 0, -2}};
  // (0, 0, 1) lands on the principal point (320, 240), 3 and 4 pixels from the observation: sqrt(9
  // + 16) = 5. The point behind must stay out of the divisor too, or the result would be sqrt(25 /
  // 2), about 3.54.
  EXPECT_FLOAT_EQ(compute_rmse(mixed, std::vector<Vec2F32>{{323, 244}, {0, 0}}, id, {}, kK, std::nullopt).value(), 5.0f);
}

TEST(Projection, DistortionMatchesOpenCvProjectPoints) {
  // cv2.projectPoints with (k1, k2, p1, p2, k3, k4, k5, k6) = (0.1, -0.05, 0.001, 0.002, 0.01, 0.02, -0.01, 0.005).
  const PolynomialDistortion dist{{0.1, -0.05, 0.01, 0.02, -0.01, 0.005, 0.001, 0.002}};
  const Vec3AF32 pts[] = {{0.3f, -0.2f, 4.0f}, {-1.0f, 0.5f, 6.0f}, {0.8f, 0.7f, 3.0f}};
  const float expected[] = {380.063835f, 200.973294f, 186.425169f, 305.171897f, 535.866998f, 424.088083f};
  const auto pin = PinholeF32::from(kK);
  for (int i = 0; i < 3; ++i) {
    const Vec2F32 p = project_camera_point(pin, dist, pts[i].x, pts[i].y, pts[i].z);
    EXPECT_NEAR(p.x, expected[2 * i], 1e-3f);
    EXPECT_NEAR(p.y, expected[2 * i + 1], 1e-3f);
  }
}

TEST(PnpEstimators, FitRefitAndResidualRules) {
  const Data d = fixture(false);
  std::vector<Match2d3d> m;
  for (std::size_t i = 0; i < d.world.size(); ++i)
    m.push_back({{d.world[i].x, d.world[i].y, d.world[i].z}, {d.image[i].x, d.image[i].y}});
  EPnPParams with_refine;
  with_refine.refine = pnp_refit_params();
  const EPnPEstimator epnp(kK, std::nullopt, with_refine);
  std::vector<AP3PModel> out;
  epnp.fit(std::span(m).first(3), out);
  EXPECT_TRUE(out.empty());
  // Four correspondences: EPnP without the polish even though `params` holds one.
  epnp.fit(std::span(m).first(4), out);
  ASSERT_EQ(out.size(), 1u);
  // The empty parameters rule out a polish in this reference, and the comparison below is exact
  // because both calls have to run the same solver on the same four points.
  const auto plain = solve_epnp(std::span(d.world).first(4), std::span(d.image).first(4), kK, std::nullopt, {}).value();
  EXPECT_EQ(out[0].translation, plain.translation);

  const AP3PEstimator ap3p(kK, std::nullopt);
  out.clear();
  ap3p.fit(std::span(m).first(5), out);  // only the first three are used
  std::vector<AP3PModel> first3;
  ap3p.fit(std::span(m).first(3), first3);
  ASSERT_EQ(out.size(), first3.size());
  EXPECT_EQ(out[0].translation, first3[0].translation);
  out.clear();
  // Three points are enough for `fit` but give no model from `refit`; all eight give exactly one,
  // where `fit` may return several.
  ap3p.refit(std::span(m).first(3), out);
  EXPECT_TRUE(out.empty());
  ap3p.refit(m, out);
  ASSERT_EQ(out.size(), 1u);
  // The residual is a squared pixel distance, so 1e-3 allows about 0.03 pixels.
  EXPECT_LT(ap3p.residual(out[0], m[0]), 1e-3);

  // Behind the camera (depth -5) still projects; |depth| < 1e-6 is +inf.
  const AP3PModel id{Mat3AF32::identity(), {}};
  EXPECT_TRUE(std::isfinite(epnp.residual(id, Match2d3d{{1, 1, -5}, {0, 0}})));
  EXPECT_TRUE(std::isinf(epnp.residual(id, Match2d3d{{1, 1, 5e-7}, {0, 0}})));
  // x / z = y / z = 0.2, so the pixel is (480, 396), and its squared distance to (1, 2) is 479^2 +
  // 394^2 = 384677.
  const double expected = std::pow(800.0 * 0.2 + 320 - 1, 2) + std::pow(780.0 * 0.2 + 240 - 2, 2);
  EXPECT_NEAR(epnp.residual(id, Match2d3d{{1, 1, 5}, {1, 2}}), expected, 1e-3);
}

// The batch residual equals the per-correspondence one on every vector target,
// for counts around the block size and with points at and behind the camera.
TEST(PnpEstimators, ResidualBatchEqualsResidual) {
  std::vector<Match2d3d> m;
  for (int i = 0; i < 37; ++i)
    m.push_back({{0.37 * i - 5.0, 0.11 * i - 2.0, 3.0 + 0.29 * i}, {300.0 + 3.1 * i, 250.0 - 1.7 * i}});
  m[5].world[2] = -5.0;        // behind: projected like any other
  m[9].world[2] = 5e-7;        // at the camera plane: +inf
  m[20].world[2] = -3e-7;
  const AP3PModel model{Mat3AF32::from_rows(kTrueR), kTrueT};
  const PinholeResidual residual(kK);
  testing::for_each_simd_target([&] {
    // The altered points 5 and 9 fall within the runs of 15 and more, point 20 only within the
    // full run of 37.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                m.size()}) {
      // A squared distance cannot be -1, so an entry that the batch leaves unwritten shows up as a
      // mismatch.
      std::vector<double> out(n, -1.0);
      residual.residual_batch(model, std::span(m).first(n), out);
      // Bit patterns are compared instead of values, so a difference in the last bit already
      // fails, while equal infinities pass.
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(residual.residual(model, m[i])))
            << "n " << n << " at " << i;
    }
  });
}

}  // namespace
}  // namespace mivra::g3d
