/*
 * Checks the two-view geometry code from the single solvers and scorers up to the full pose
 * estimator, its refinement and its error messages. Most tests build a synthetic scene with a
 * known rotation and translation, project it into two views, optionally add noise and outliers,
 * and compare the estimate with the truth. Matrices known only up to scale are compared after
 * normalisation, and translations mostly by direction. Generators are seeded, and where one test
 * builds several scenes from one generator, their order affects the data.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "mivra/3d/pose/eigen_mat3.hpp"
#include "mivra/3d/pose/fundamental.hpp"
#include "mivra/3d/pose/homography.hpp"
#include "mivra/3d/pose/twoview.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::g3d {
namespace {

Vec2F64 apply_h(const Eigen::Matrix3d& h, const Vec2F64& p) {
  const Eigen::Vector3d q = h * Eigen::Vector3d(p.x, p.y, 1.0);
  return {q.x() / q.z(), q.y() / q.z()};
}

// Distance between matrices up to scale and sign.
double projective_distance(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // Dividing by the Frobenius norm removes the scale, and the smaller of difference and sum
  // removes the sign, so a matrix and its negated multiple are at distance 0. Both inputs must be
  // nonzero.
  const Eigen::Matrix3d an = a / a.norm(), bn = b / b.norm();
  return std::min((an - bn).norm(), (an + bn).norm());
}

// Focal lengths are 800 and 780 and the principal point is (320, 240), so the point (1, 0, 4)
// lands at pixel (520, 240).
const Eigen::Matrix3d kK = (Eigen::Matrix3d() << 800, 0, 320, 0, 780, 240, 0, 0, 1).finished();

// A calibrated scene: world points in view 1's frame seen by view 2 at (R, t).
struct Scene {
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  std::vector<Vec2F64> p1, p2;
};

// Builds n matches under one fixed pose; only the length of the translation can be chosen, and 0
// gives a pure rotation. Depth is 5 for a planar scene and 3 to 7 otherwise, and the sideways
// spread grows with depth so that the points fill a similar image area.
Scene make_scene(std::mt19937_64& rng, std::size_t n, bool planar, double noise = 0.0, double outliers = 0.0,
                 double translation = 0.5) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  Scene s;
  s.r = Eigen::AngleAxisd(0.15, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
  s.t = Eigen::Vector3d(1.0, 0.1, 0.05).normalized() * translation;
  std::uniform_real_distribution<double> pix(0.0, 640.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double depth = planar ? 5.0 : 3.0 + 4.0 * (u(rng) + 1.0) / 2.0;
    const Eigen::Vector3d x(2.0 * u(rng) * depth / 4.0, 1.5 * u(rng) * depth / 4.0, depth);
    const Eigen::Vector3d y = s.r * x + s.t;
    const Eigen::Vector3d a = kK * x, b = kK * y;
    // The normal draws happen even when noise is 0, so the noise level does not shift the random
    // sequence that later points use.
    Vec2F64 q1{a.x() / a.z() + noise * g(rng), a.y() / a.z() + noise * g(rng)};
    Vec2F64 q2{b.x() / b.z() + noise * g(rng), b.y() / b.z() + noise * g(rng)};
    // Outliers take the first places: with n = 300 and a share of 0.4 they are indices 0 to 119.
    // Only the view 2 point is replaced, by one inside 640 by 480.
    if (static_cast<double>(i) < outliers * static_cast<double>(n)) q2 = {pix(rng), pix(rng) * 0.75};
    s.p1.push_back(q1);
    s.p2.push_back(q2);
  }
  return s;
}

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

TEST(HomographyDlt, ExactAndScaled) {
  // The last entry is -2 so that the solver has to rescale: it must return 1 there, and the truth
  // is divided by h(2, 2) before comparing. Four points are the minimum and six are
  // overdetermined.
  const Eigen::Matrix3d h = (Eigen::Matrix3d() << 1.2, 0.1, 5, -0.05, 0.9, -3, 1e-4, 2e-4, -2).finished();
  std::vector<Vec2F64> src{{0, 0}, {100, 5}, {90, 120}, {-10, 80}, {40, 40}, {60, 10}};
  std::vector<Vec2F64> dst;
  for (const auto& p : src) dst.push_back(apply_h(h, p));
  for (std::size_t n : {4u, 6u}) {
    const auto est = homography_dlt(std::span(src).first(n), std::span(dst).first(n));
    ASSERT_TRUE(est.has_value());
    EXPECT_DOUBLE_EQ((*est)(2, 2), 1.0);
    EXPECT_LT((to_eigen(*est) - h / h(2, 2)).norm(), 1e-9);
  }
  std::vector<Vec2F64> moved;
  for (const auto& p : src) moved.push_back({p.x + 7, p.y - 2});
  const auto tr = homography_dlt(src, moved);
  ASSERT_TRUE(tr.has_value());
  EXPECT_LT((to_eigen(*tr) - (Eigen::Matrix3d() << 1, 0, 7, 0, 1, -2, 0, 0, 1).finished()).norm(), 1e-9);
}

TEST(HomographyDlt, Errors) {
  std::vector<Vec2F64> three{{0, 0}, {1, 0}, {0, 1}};
  EXPECT_EQ(homography_dlt(three, three).error().message(), "Need at least 4 correspondences with equal lengths");
  std::vector<Vec2F64> four{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  EXPECT_FALSE(homography_dlt(four, three).has_value());
  // All targets coincide, so no invertible homography fits them.
  std::vector<Vec2F64> zeros(4, Vec2F64{0, 0});
  EXPECT_EQ(homography_dlt(four, zeros).error().message(),
            "Homography determinant too small (near-singular matrix)");
  // Non-finite input never yields a NaN model reported as success.
  std::vector<Vec2F64> nan_pts{{0, 0}, {1, 0}, {0, 1}, {NAN, 1}};
  EXPECT_FALSE(homography_dlt(four, nan_pts).has_value());
}

TEST(DecomposeHomography, PureRotationIsEmptyPlaneContainsTruth) {
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1, 0).normalized()).toRotationMatrix();
  // Without translation the homography is just K R K^-1 and carries no plane, so no candidates are
  // expected.
  EXPECT_TRUE(decompose_homography(from_eigen(kK * r * kK.inverse()), from_eigen(kK), from_eigen(kK)).empty());

  const Eigen::Vector3d t(0.4, -0.1, 0.2), n(0.1, -0.2, 1.0);
  const double d = 4.0;
  // A plane with unit normal n at distance d induces R + t n^T / d. Scale cannot be recovered from
  // it, so candidate translations have length 1 and are compared with the normalised t.
  const Eigen::Matrix3d hc = r + t * n.normalized().transpose() / d;
  const auto cands = decompose_homography(from_eigen(kK * hc * kK.inverse()), from_eigen(kK), from_eigen(kK));
  ASSERT_EQ(cands.size(), 8u);
  double best = 1e9;
  for (const auto& c : cands) {
    const Eigen::Vector3d ct(c.translation.x, c.translation.y, c.translation.z);
    EXPECT_NEAR(ct.norm(), 1.0, 1e-12);
    // Only one of the eight candidates has to match the truth; the score adds the rotation error
    // in degrees to the translation difference.
    best = std::min(best, angle_deg(to_eigen(c.rotation), r) + (ct - t.normalized()).norm());
  }
  EXPECT_LT(best, 1e-6);
}

TEST(Fundamental8point, EightExactAndLeastSquaresBranches) {
  std::mt19937_64 rng(3);
  const Scene exact = make_scene(rng, 8, false);
  Eigen::Matrix3d tx;
  // The skew matrix of t, so that tx * R is the essential matrix and the inverse intrinsics on
  // both sides turn it into F.
  tx << 0, -exact.t.z(), exact.t.y(), exact.t.z(), 0, -exact.t.x(), -exact.t.y(), exact.t.x(), 0;
  const Eigen::Matrix3d f_true = kK.inverse().transpose() * tx * exact.r * kK.inverse();
  const auto f8 = fundamental_8point(exact.p1, exact.p2);
  ASSERT_TRUE(f8.has_value());
  EXPECT_LT(projective_distance(to_eigen(*f8), f_true), 1e-6);
  for (std::size_t n : {20u, 64u, 65u, 300u}) {
    // make_scene uses the same pose each time, so f_true from the first scene also holds for these
    // noisy ones. The singular value ratio checks that the result has rank 2.
    const Scene s = make_scene(rng, n, false, 0.3);
    const auto f = fundamental_8point(s.p1, s.p2);
    ASSERT_TRUE(f.has_value());
    const Eigen::Matrix3d fe = to_eigen(*f);
    const Eigen::MatrixXd fd = fe;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(fd);
    EXPECT_LT(svd.singularValues()(2) / svd.singularValues()(0), 1e-10) << n;
    EXPECT_LT(projective_distance(fe, f_true), 0.05) << n;
  }
  std::vector<Vec2F64> seven(7);
  EXPECT_EQ(fundamental_8point(seven, seven).error().message(), "Need at least 8 correspondences and equal lengths");
  // With identity intrinsics E equals F, so the comparison can be exact.
  const Mat3F64 i3 = Mat3F64::identity();
  EXPECT_EQ(to_eigen(essential_from_fundamental(*f8, i3, i3)), to_eigen(*f8));
}

TEST(Scorers, ThresholdInclusiveAndFallbacks) {
  const Mat3F64 h = Mat3F64::identity();
  // Under the identity the squared errors are 25, about 25.0006 and 0. At a threshold of 25 the
  // first counts, the second does not and the third does.
  std::vector<double> x1{0, 0, 0}, y1{0, 0, 0}, x2{3, 3.0001, 0}, y2{4, 4, 0};
  std::vector<std::uint8_t> mask(3);
  const auto s = score_inliers_h(h, x1, y1, x2, y2, 25.0, mask);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0, 1}));
  Mat3F64 at_infinity = Mat3F64::identity();
  // A zero last entry sends the origin to infinity, and even a huge threshold must not accept such
  // a point.
  at_infinity(2, 2) = 0.0;
  std::fill(mask.begin(), mask.end(), 0);
  EXPECT_EQ(score_inliers_h(at_infinity, x1, y1, x2, y2, 1e9, mask).count, 0u);
  std::fill(mask.begin(), mask.end(), 0);
  EXPECT_EQ(score_inliers_f(Mat3F64{}, x1, y1, x2, y2, 0.0, mask).count, 3u);  // e = 0 everywhere
}

TEST(Scorers, SampsonDistanceEqualsOpenCv) {
  // Reference values from cv2.sampsonDistance on the same points and F.
  const Mat3F64 f = Mat3F64::from_rows({1e-6, -2e-5, 3e-3, 2.5e-5, 1e-6, -4e-3, -2e-3, 5e-3, 1.0});
  const struct {
    double x1, y1, x2, y2, want;
  } cases[] = {{10, 20, 12, 19, 23608.836202901406},
               {300, 200, 310, 190, 144807.01197295194},
               {-50, 400, -40, 420, 10046.300656056756}};
  // The tolerance is relative because the reference values run from about 10046 to 144807.
  for (const auto& c : cases) EXPECT_NEAR(sampson_distance(f, c.x1, c.y1, c.x2, c.y2), c.want, 1e-9 * c.want);
}

TEST(Scorers, DegenerateSamples) {
  // The first three points are collinear, so their cross product is 0, below the limit of 0.25 for
  // an extent of 5. The square has a limit of 1 and cross products of 100.
  const std::array<Vec2F64, 4> line{{{0, 0}, {1, 1}, {2, 2}, {5, 0}}};
  const std::array<Vec2F64, 4> square{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
  EXPECT_TRUE(sample_is_degenerate(line));
  EXPECT_FALSE(sample_is_degenerate(square));
}

TEST(RansacArms, InputErrorsAndSeededReproducibility) {
  std::mt19937_64 rng(11);
  const Scene s = make_scene(rng, 300, false, 0.2, 0.4);
  TwoViewRansacSettings st;
  st.seed = 5;
  st.refit = true;
  const auto three = std::span(s.p1).first(3);
  EXPECT_EQ(ransac_homography(three, three, st).error().message(),
            "Need at least 4 correspondences and equal lengths");
  EXPECT_EQ(ransac_fundamental(std::span(s.p1).first(7), std::span(s.p2).first(7), st).error().message(),
            "Need at least 8 correspondences and equal lengths");
  TwoViewRansacSettings zero = st;
  zero.max_iterations = 0;
  EXPECT_EQ(ransac_fundamental(s.p1, s.p2, zero).error().message(), "RANSAC failed to find a valid model");

  // Equal seeds must give identical masks and models, since neither call leaves generator state to
  // the other.
  const auto a = ransac_fundamental(s.p1, s.p2, st);
  const auto b = ransac_fundamental(s.p1, s.p2, st);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->inliers, b->inliers);
  EXPECT_EQ(to_eigen(a->model), to_eigen(b->model));
  // The outliers come first; the inliers are recovered.
  std::size_t true_inliers = 0;
  // With 120 outliers in front, 180 matches are genuine, and at least 170 of them must be marked.
  for (std::size_t i = 120; i < 300; ++i) true_inliers += a->inliers[i];
  EXPECT_GE(true_inliers, 170u);

  const auto e = ransac_essential_5pt(s.p1, s.p2, from_eigen(kK), from_eigen(kK), st);
  ASSERT_TRUE(e.has_value());
  EXPECT_GE(e->inlier_count, 170u);
  // Hypotheses are scored in batches of 32, one item each.
  testing::expect_thread_invariant(
      32, 1, [&] { return ransac_essential_5pt(s.p1, s.p2, from_eigen(kK), from_eigen(kK), st); },
      [](const auto& one, const auto& all) {
        // Exact equality is expected because samples are drawn before the parallel step and
        // candidates are taken in draw order, whatever the thread count.
        ASSERT_TRUE(one.has_value() && all.has_value());
        EXPECT_EQ(one->inliers, all->inliers);
        EXPECT_EQ(to_eigen(one->model), to_eigen(all->model));
      });
}

TEST(RansacArms, ExactHomographyStopsWithAllInliers) {
  std::mt19937_64 rng(2);
  // Without noise, points on one plane are all related by one homography, so a single good sample
  // fits all 50 and ends the loop.
  const Scene s = make_scene(rng, 50, true);
  TwoViewRansacSettings st;
  const auto h = ransac_homography(s.p1, s.p2, st);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->inlier_count, 50u);
}

TEST(TwoViewEstimator, GeneralPlanarAndPureRotationScenes) {
  std::mt19937_64 rng(17);
  const Mat3F64 k = from_eigen(kK);
  for (const bool five : {false, true}) {
    const Scene s = make_scene(rng, 400, false, 0.3, 0.3);
    // A non-planar scene leaves the homography arm short of its minimum
    // inlier count at the default settings; the epipolar arm decides alone.
    TwoViewEstimatorBuilder b;
    if (five) b = std::move(b).epipolar_solver(std::make_unique<EssentialNister5ptSolver>());
    const TwoViewEstimator est = std::move(b).build();
    ASSERT_FALSE(ransac_homography(s.p1, s.p2, est.homography).has_value());
    const auto r = est.estimate(s.p1, s.p2, k, k);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->model_type, TwoViewModelKind::Homography);
    EXPECT_LT(angle_deg(to_eigen(r->rotation), s.r), 0.1);
    const Eigen::Vector3d t(r->translation.x, r->translation.y, r->translation.z);
    // Only the direction of the translation is compared. The min guards acos against a dot product
    // rounded just above 1, which would give NaN.
    EXPECT_LT(std::acos(std::min(1.0, t.dot(s.t.normalized()))) * 180.0 / M_PI, 0.5);
    for (std::size_t i = 1; i < r->inlier_indices.size(); ++i) {
      EXPECT_LT(r->inlier_indices[i - 1], r->inlier_indices[i]);
      EXPECT_EQ(r->inliers[r->inlier_indices[i]], 1);
    }
  }
  {
    const Scene s = make_scene(rng, 200, true, 0.1);
    const TwoViewEstimator est = TwoViewEstimatorBuilder{}.build();
    const auto r = est.estimate(s.p1, s.p2, k, k);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->model_type, TwoViewModelKind::Homography);
  }
  {
    // A translation of 0 leaves no baseline, so there is no pose to find and the estimator must
    // report failure.
    const Scene s = make_scene(rng, 200, false, 0.0, 0.0, 0.0);
    const TwoViewEstimator est = TwoViewEstimatorBuilder{}.build();
    const auto r = est.estimate(s.p1, s.p2, k, k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "RANSAC failed to find a valid model");
  }
  {
    // Seven points satisfy the homography arm's minimum of 4 but not the 8-point minimum, and the
    // latter error must come through.
    const Scene s = make_scene(rng, 7, false);
    const auto r = TwoViewEstimatorBuilder{}.build().estimate(s.p1, s.p2, k, k);
    EXPECT_EQ(r.error().message(), "Need at least 8 correspondences and equal lengths");
  }
}

TEST(TwoViewEstimator, NoopRefinerKeepsTheVotedPose) {
  std::mt19937_64 rng(23);
  const Scene s = make_scene(rng, 300, false, 0.5);
  const Mat3F64 k = from_eigen(kK);
  TwoViewEstimatorBuilder a, b;
  a.homography.min_inliers = b.homography.min_inliers = 4;
  const auto noop = std::move(a).refiner(std::make_unique<NoopRefiner>()).build().estimate(s.p1, s.p2, k, k);
  const auto lm = std::move(b).build().estimate(s.p1, s.p2, k, k);
  ASSERT_TRUE(noop && lm);
  // Refinement may move the pose but not the inlier set, so the masks match exactly while the
  // rotations may differ by up to half a degree.
  EXPECT_EQ(noop->inliers, lm->inliers);
  EXPECT_LT(angle_deg(to_eigen(noop->rotation), to_eigen(lm->rotation)), 0.5);
}

TEST(LmPose, PassThroughCasesAndConvergence) {
  std::mt19937_64 rng(5);
  const Scene s = make_scene(rng, 100, false);
  const Mat3F64 k = from_eigen(kK);
  // The start is off by 0.02 radians (about 1.1 degrees) in rotation, and its translation is three
  // times too long with a small offset, so an unchanged t0 is easy to tell from a normalised one.
  const Mat3F64 r0 = from_eigen(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix() * s.r);
  const Vec3F64 t0{s.t.x() * 3 + 0.05, s.t.y() * 3, s.t.z() * 3 - 0.05};
  LmPoseSettings st;
  const auto five = refine_pose_lm(r0, t0, std::span(s.p1).first(5), std::span(s.p2).first(5), k, k, st);
  EXPECT_EQ(five.second, t0);
  // A zero or non-finite translation has no direction to refine, so the rotation must come back
  // exactly as given.
  for (const Vec3F64 bad : {Vec3F64{0, 0, 0}, Vec3F64{NAN, 0, 1}}) {
    const auto kept = refine_pose_lm(r0, bad, s.p1, s.p2, k, k, st);
    EXPECT_EQ(to_eigen(kept.first), to_eigen(r0));
    EXPECT_TRUE(kept.second.x == bad.x || std::isnan(bad.x));
  }
  LmPoseSettings none = st;
  // Even with no iterations the translation is returned with length 1, unlike in the pass-through
  // cases above.
  none.max_iters = 0;
  const auto zero = refine_pose_lm(r0, t0, s.p1, s.p2, k, k, none);
  EXPECT_NEAR(zero.second.norm(), 1.0, 1e-15);
  st.max_iters = 50;
  const auto [r, t] = refine_pose_lm(r0, t0, s.p1, s.p2, k, k, st);
  EXPECT_LT(angle_deg(to_eigen(r), s.r), 1e-3);
}

TEST(TwoViewEstimator, ZeroParallaxWithOutliersIsRefused) {
  // Pure rotation with 20 % outliers: only outliers pass the parallax floor,
  // and a vote among them must not pick the pose.
  const Mat3F64 k = from_eigen(kK);
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    std::mt19937_64 rng(seed);
    // Zero translation leaves the first 60 matches as outliers and the other 240 as a noisy pure
    // rotation. Ten seeds guard against a result that holds by luck.
    const Scene s = make_scene(rng, 300, false, 0.5, 0.2, 0.0);
    for (const bool five : {false, true}) {
      TwoViewEstimatorBuilder b;
      b.homography.seed = seed;
      if (five) {
        // The seed is the first field of the settings, so this sets it alone and leaves the other
        // fields at their defaults.
        b = std::move(b).epipolar_solver(std::make_unique<EssentialNister5ptSolver>(TwoViewRansacSettings{seed}));
      }
      const auto r = std::move(b).build().estimate(s.p1, s.p2, k, k);
      ASSERT_FALSE(r.has_value()) << "seed " << seed << (five ? " five-point" : " eight-point");
    }
  }
}

TEST(TwoViewErrors, Messages) {
  EXPECT_EQ(TwoViewError::insufficient_parallax(5, 158, 16).message(),
            "too little parallax for a reliable pose: 5 of 158 inliers vote for the best candidate (16 needed)");
  // 35 of 40 is 0.875, which the message must show rounded to two decimals as 0.88.
  EXPECT_EQ(TwoViewError::ambiguous(40, 35, 0.875, 0.7).message(),
            "cheirality ambiguous: second-best candidate has 35 of 40 inliers (ratio 0.88 > 0.70)");
  // A wrapped error keeps the inner message and puts the name of the failed stage in front.
  const TwoViewError wrapped = TwoViewError::homography(HomographyError::determinant_too_small());
  EXPECT_EQ(wrapped.message(), "Homography estimation error: Homography determinant too small (near-singular matrix)");
  const TwoViewError fwrapped = TwoViewError::fundamental(FundamentalError::svd_failed());
  EXPECT_EQ(fwrapped.message(), "Fundamental estimation error: SVD failed to produce a valid fundamental matrix");
}

}  // namespace
}  // namespace mivra::g3d
