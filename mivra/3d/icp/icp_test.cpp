/*
 * Tests the registration from its parts up to the whole: nearest-point search, median, match gate,
 * closed-form fit, then the full loop. Clouds are drawn from fixed seeds, and expected values come
 * from an exhaustive search, from numbers worked by hand or from a known motion applied to a
 * cloud. Search and gate results are compared exactly, while fitted motions get a small tolerance
 * for rounding.
 */
#include "mivra/3d/icp/icp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "mivra/3d/icp/kdtree.hpp"
#include "mivra/3d/icp/ops.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::g3d {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rot3d kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

std::vector<Point3d> random_cloud(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-scale, scale);
  std::vector<Point3d> pts(n);
  for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
  return pts;
}

// The product Rz(yaw) Ry(pitch) Rx(roll), row by row, so roll acts on a point first and yaw last.
Rot3d rotation_zyx(double yaw, double pitch, double roll) {
  const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const double cr = std::cos(roll), sr = std::sin(roll);
  return {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
          sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
          -sp,     cp * sr,                cp * cr};
}

// Expands along the first row. The sign tells a proper rotation (+1) from a reflection (-1).
double det3(const Rot3d& r) {
  return r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) + r[2] * (r[3] * r[7] - r[4] * r[6]);
}

PointCloud cloud(std::vector<Point3d> pts) { return PointCloud{std::move(pts), std::nullopt, std::nullopt}; }

// The nearest point by exhaustive search: smallest distance, NaN last, first on ties.
Nearest brute_nearest(const std::vector<Point3d>& pts, const Point3d& q) {
  Nearest best{0, squared_distance(q, pts[0])};
  for (std::uint32_t i = 1; i < pts.size(); ++i) {
    const double d = squared_distance(q, pts[i]);
    // A comparison with NaN is false, so a NaN never displaces a number, and the strict < keeps
    // the first of equal distances.
    if (std::isnan(best.sq_distance) ? !std::isnan(d) : d < best.sq_distance) best = {i, d};
  }
  return best;
}

TEST(PointKdTree, MatchesExhaustiveSearch) {
  // Random clouds, a grid with many equal distances, and a single leaf.
  std::vector<std::vector<Point3d>> sets = {random_cloud(5000, 1), random_cloud(20, 2)};
  std::vector<Point3d> grid;
  for (int x = 0; x < 12; ++x)
    for (int y = 0; y < 12; ++y)
      for (int z = 0; z < 12; ++z) grid.push_back({double(x), double(y), double(z)});
  sets.push_back(grid);
  for (const auto& pts : sets) {
    const PointKdTree tree(pts);
    // Queries reach out to 13 on each axis, so many fall well outside the clouds as well as among
    // their points.
    for (const Point3d& q : random_cloud(500, 7, 13.0)) {
      const Nearest got = tree.nearest(q);
      const Nearest want = brute_nearest(pts, q);
      // Distances are compared instead of indices, because the tree may settle on another of
      // several equally near points. The next check ties the returned index to that distance.
      ASSERT_EQ(got.sq_distance, want.sq_distance);
      ASSERT_EQ(squared_distance(q, pts[got.index]), got.sq_distance);
      // Any hint, near or far, leaves the answer exact.
      for (std::uint32_t hint : {want.index, 0u, static_cast<std::uint32_t>(pts.size() - 1)}) {
        ASSERT_EQ(tree.nearest(q, hint).sq_distance, want.sq_distance);
      }
      // Hinting the winner must return that very index even on ties, since the search replaces a
      // hint only by a strictly nearer point.
      ASSERT_EQ(tree.nearest(q, want.index).index, want.index);
    }
  }
}

TEST(PointKdTree, NonFiniteQueriesAndPointsStayInside) {
  // In turn: finite and non-finite points mixed, no finite point at all, a lone NaN point, and
  // coordinates so large that their squares overflow to +inf.
  const std::vector<std::vector<Point3d>> sets = {
      {{kNaN, 0, 0}, {kInf, 1, 1}, {0, 0, 0}, {5, 5, 5}},
      {{kNaN, 0, 0}, {kInf, 1, 1}, {-kInf, 0, 0}},
      {{kNaN, kNaN, kNaN}},
      {{1e300, 0, 0}, {-1e300, 0, 0}, {kNaN, 1, 2}},
  };
  const std::vector<Point3d> queries = {{0, 0, 0},   {kNaN, 0, 0},  {kInf, 0, 0}, {-kInf, 1, 1},
                                        {1e300, 0, 0}, {0, 1e200, 0}, {4, 4, 4}};
  for (const auto& pts : sets) {
    const PointKdTree tree(pts);
    for (const Point3d& q : queries) {
      // Point 0 has a NaN coordinate in the first three sets, so the search also has to cope with
      // a hint that is not in its tree.
      const Nearest got = tree.nearest(q, 0);
      ASSERT_LT(got.index, pts.size());
      const Nearest want = brute_nearest(pts, q);
      // NaN is unequal to itself, so this case needs isnan; ASSERT_EQ would fail even on the right
      // answer.
      if (std::isnan(want.sq_distance)) {
        ASSERT_TRUE(std::isnan(got.sq_distance));
      } else {
        ASSERT_EQ(got.sq_distance, want.sq_distance);
      }
    }
  }
}

TEST(UpperMedian, SelectsRankHalfInTotalOrder) {
  struct Case {
    std::vector<double> values;
    double want;
  };
  // The wanted value has index n / 2 in sorted order, counted from 0: {4, 1, 3, 2} sorts to 1, 2,
  // 3, 4 and index 2 holds 3.
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 3},  // even count: the upper middle value
      {{5, 1, 3}, 3},
      {{kNaN, kInf, 1}, kInf},  // NaN after +inf
      {{-kNaN, kInf, 1}, kInf},  // whatever the NaN's sign bit
      {{7}, 7},
  };
  for (auto c : cases) EXPECT_EQ(upper_median(c.values), c.want);
  // The two zeros compare equal, so the sign bit is what shows which was selected: index 1 of {-0,
  // +0} is +0, and index 1 of {-0, -0, +0} is -0.
  std::vector<double> zeros = {0.0, -0.0};  // -0 before +0
  EXPECT_FALSE(std::signbit(upper_median(zeros)));
  std::vector<double> zeros3 = {0.0, -0.0, -0.0};
  EXPECT_TRUE(std::signbit(upper_median(zeros3)));
}

TEST(FindCorrespondences, GateOnSquaredDistances) {
  // Targets on the x axis; each source point sits at a chosen distance.
  std::vector<Point3d> target;
  // A spacing of 10 keeps source i nearest to target i even at offset 3, where the squared
  // distances are 9 and at least 109.
  for (int i = 0; i < 10; ++i) target.push_back({10.0 * i, 0, 0});
  const PointKdTree tree(target);
  const std::vector<double> offsets = {1, 1, 1, 1.1, 0.9, 1, 1, 3, 1, kNaN};
  std::vector<Point3d> current;
  for (int i = 0; i < 10; ++i) current.push_back({10.0 * i, offsets[i], 0});
  const Correspondences c = find_correspondences(tree, current);
  // Squared distances 1,1,1,1.21,0.81,1,1,9,1,NaN: m = 1, |d-m| has upper
  // median 0, so tau = 1 and only the distances <= 1 are kept, in order.
  ASSERT_EQ(c.source.size(), 7u);
  ASSERT_EQ(c.target.size(), 7u);
  // Points 3 (1.21), 7 (9) and 9 (NaN) are dropped. Point 4 (0.81) stays although it differs from
  // the median, because the gate bounds distances only from above.
  const std::vector<int> kept = {0, 1, 2, 4, 5, 6, 8};
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(c.source[k], current[kept[k]]);
    EXPECT_EQ(c.target[k], target[kept[k]]);
    EXPECT_EQ(c.sq_distances[k], offsets[kept[k]] * offsets[kept[k]]);
  }
}

TEST(FindCorrespondences, OrderHintsAndThreadCountChangeNothing) {
  const auto target = random_cloud(3000, 12);
  auto current = random_cloud(2500, 13, 1.2);
  current[7] = {kNaN, 0, 0};
  current[8] = {kInf, 1, 2};
  current[9] = {1e300, -1e300, 0};
  const PointKdTree tree(target);
  const std::vector<std::uint32_t> order = spatial_order(current);
  std::vector<std::uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, the order must read 0, 1, 2 and so on, which proves that no point is skipped or
  // repeated.
  for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  // Queried in spatial order, then again after a small motion with the last
  // matches as hints: the same matches as fresh queries in source order.
  MatchState state;
  state.order = order;
  for (int step = 0; step < 3; ++step) {
    const Correspondences fresh = [&] {
      // The limit lives until the lambda returns, so it covers the fresh search but not the hinted
      // one below.
      core::ScopedThreadLimit one(1);
      return find_correspondences(tree, current);
    }();
    const Correspondences hinted = find_correspondences(tree, current, state);
    EXPECT_EQ(hinted.source, fresh.source);
    EXPECT_EQ(hinted.target, fresh.target);
    EXPECT_EQ(hinted.sq_distances, fresh.sq_distances);
    // Some points must have been dropped, so the equalities above cover filtered lists and not
    // just full ones.
    EXPECT_LT(fresh.source.size(), current.size());
    for (auto& p : current) p = apply_motion(rotation_zyx(0.01, 0.02, -0.01), {0.003, 0.0, -0.002}, p);
  }
}

TEST(FitTransformation, RecoversRigidMotionAndFixesReflections) {
  const auto src = random_cloud(50, 3);
  const Rot3d r = rotation_zyx(0.3, -0.2, 0.1);
  const Point3d t{0.5, -1.0, 2.0};
  std::vector<Point3d> dst;
  for (const auto& p : src) dst.push_back(apply_motion(r, t, p));
  const auto fit = fit_transformation(src, dst);
  ASSERT_TRUE(fit.has_value());
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(fit->rotation[i], r[i], 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(fit->translation[i], t[i], 1e-12);

  std::vector<Point3d> mirrored;
  // Negating z makes a reflection the best orthogonal match, yet the fit must still return a
  // determinant of +1.
  for (const auto& p : src) mirrored.push_back({p[0], p[1], -p[2]});
  const auto flip = fit_transformation(src, mirrored);
  ASSERT_TRUE(flip.has_value());
  EXPECT_NEAR(det3(flip->rotation), 1.0, 1e-12);

  // Products of such coordinates overflow to infinity, and the fit must report failure instead of
  // returning a motion.
  const std::vector<Point3d> huge = {{1e300, 0, 0}, {-1e300, 0, 0}, {0, 1, 0}};
  EXPECT_FALSE(fit_transformation(huge, huge).has_value());
}

TEST(IcpVanilla, ZeroIterationsReturnsTheInitialGuess) {
  const auto pts = random_cloud(40, 4);
  const Rot3d r = rotation_zyx(0.1, 0.2, 0.3);
  const Point3d t{1, 2, 3};
  const auto res = icp_vanilla(cloud(pts), cloud(pts), r, t, {0, 1e-6});
  ASSERT_TRUE(res.has_value());
  // Exact equality holds because no fit is composed onto the initial guess.
  EXPECT_EQ(res->rotation, r);
  EXPECT_EQ(res->translation, t);
  EXPECT_EQ(res->num_iterations, 0u);
  EXPECT_EQ(res->rmse, kInf);
}

TEST(IcpVanilla, IdenticalCloudsStopAfterTwoIterations) {
  const auto pts = random_cloud(100, 5);
  const auto res = icp_vanilla(cloud(pts), cloud(pts), kIdentity, {0, 0, 0}, {30, 1e-9});
  ASSERT_TRUE(res.has_value());
  // The first iteration is compared with +inf and cannot stop; the second RMS distance differs
  // from the first by less than 1e-9, so the loop ends there.
  EXPECT_EQ(res->num_iterations, 2u);
  EXPECT_LT(res->rmse, 1e-12);  // zero up to the rounding of the first fit
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(res->rotation[i], kIdentity[i], 1e-12);
}

TEST(IcpVanilla, ZeroToleranceRunsEveryIteration) {
  const auto pts = random_cloud(100, 6);
  const auto res = icp_vanilla(cloud(pts), cloud(pts), kIdentity, {0, 0, 0}, {7, 0.0});
  ASSERT_TRUE(res.has_value());
  // The stop test is a strict <, so even an unchanged RMS distance, a difference of 0, does not
  // end the run at tolerance 0.
  EXPECT_EQ(res->num_iterations, 7u);
}

TEST(IcpVanilla, RegistersAMovedCloudAndKeepsTheOutlierOutOfTheFit) {
  auto target = random_cloud(2000, 8);
  const Rot3d r = rotation_zyx(0.05, -0.04, 0.03);
  const Point3d t{0.02, -0.03, 0.01};
  // source = R^-1 (target - t), so the sought motion is (R, t); one far outlier.
  std::vector<Point3d> source;
  for (const auto& p : target) {
    const Point3d q{p[0] - t[0], p[1] - t[1], p[2] - t[2]};
    // Reading r by columns multiplies by its transpose, which is the inverse of a rotation.
    source.push_back({r[0] * q[0] + r[3] * q[1] + r[6] * q[2], r[1] * q[0] + r[4] * q[1] + r[7] * q[2],
                      r[2] * q[0] + r[5] * q[1] + r[8] * q[2]});
  }
  // This point lies about 85 from the nearest corner of the target's cube. If its pair entered the
  // fit, the translation could not come within 1e-9 of t.
  source.push_back({50, 50, 50});
  const auto res = icp_vanilla(cloud(source), cloud(target), kIdentity, {0, 0, 0}, {60, 1e-12});
  ASSERT_TRUE(res.has_value());
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(res->rotation[i], r[i], 1e-9);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(res->translation[i], t[i], 1e-9);
  EXPECT_LT(res->rmse, 1e-9);
  EXPECT_NEAR(det3(res->rotation), 1.0, 1e-12);
}

TEST(IcpVanilla, MirroredSourceEndsWithAProperRotation) {
  const auto target = random_cloud(300, 9);
  std::vector<Point3d> source;
  for (const auto& p : target) source.push_back({p[0], p[1], -p[2]});
  // Tolerance 0 makes all five iterations run, so the determinant below belongs to a product of
  // five fits.
  const auto res = icp_vanilla(cloud(source), cloud(target), kIdentity, {0, 0, 0}, {5, 0.0});
  ASSERT_TRUE(res.has_value());
  EXPECT_NEAR(det3(res->rotation), 1.0, 1e-9);
}

TEST(IcpVanilla, EmptySourceRunsToTheLimitWithNaN) {
  const auto res = icp_vanilla(cloud({}), cloud(random_cloud(10, 10)), kIdentity, {0, 0, 0}, {4, 1.0});
  ASSERT_TRUE(res.has_value());
  // The mean over zero matches is NaN, which never passes the stop test, so even a tolerance as
  // wide as 1.0 cannot end the run early.
  EXPECT_EQ(res->num_iterations, 4u);
  EXPECT_TRUE(std::isnan(res->rmse));
  EXPECT_TRUE(std::isnan(res->translation[0]));
}

TEST(IcpVanilla, RefusesCloudsItCannotIndexAndNonFiniteFits) {
  const auto pts = random_cloud(10, 11);
  // The limit of 0 iterations shows that the size check comes before the loop: an empty target is
  // refused even when no matching would take place.
  const auto empty = icp_vanilla(cloud(pts), cloud({}), kIdentity, {0, 0, 0}, {0, 1.0});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "target point cloud is empty");
  const std::size_t too_many = std::size_t{1} << 32;
  // Calling the check with bare counts tests the 2^32 bound without allocating such a cloud.
  EXPECT_EQ(check_cloud_sizes(too_many, 1).error().message(), "point cloud has too many points");
  EXPECT_EQ(check_cloud_sizes(1, too_many).error().message(), "point cloud has too many points");
  // The largest accepted size is 2^32 - 1, and an empty source is allowed.
  EXPECT_TRUE(check_cloud_sizes(0, too_many - 1).has_value());

  const std::vector<Point3d> huge = {{1e300, 0, 0}, {-1e300, 0, 0}, {0, 1, 0}};
  // Each point coincides with its own target, so the failure comes from overflow inside the fit,
  // not from the matching distances.
  const auto svd = icp_vanilla(cloud(huge), cloud(huge), kIdentity, {0, 0, 0}, {3, 1.0});
  ASSERT_FALSE(svd.has_value());
  EXPECT_EQ(svd.error().message(), "SVD failed in fit_transformation");
}

}  // namespace
}  // namespace mivra::g3d
