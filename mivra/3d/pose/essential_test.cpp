/*
 * Checks the essential-matrix helpers and the linear triangulation against reference values from
 * OpenCV. The decomposition is compared in ways that allow for the freedom the SVD leaves in sign
 * and candidate order. The projection is checked through the singular values of its result. Inputs
 * without an answer, a NaN entry or parallel rays, must give an empty optional.
 */
#include "mivra/3d/pose/essential.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/3d/pose/triangulation.hpp"

namespace mivra::g3d {
namespace {

// E = [t]x R for R = exp([0.1, -0.3, 0.2]), t = (0.5, -0.2, 1); the two
// rotations and the translation of cv2.decomposeEssentialMat(E).
const std::array<double, 9> kE{-0.24112661937492511, -0.98889657223403371, -0.062781548663588038,
                               0.78428844657660024,  -0.24420736415321281, -0.75845526951811937,
                               0.27742099900278261,  0.4456068132863743,   -0.12030027957182987};
// The rotation E was built from, up to rounding. kR2 is the same rotation followed by a half turn
// about kT, the other solution that fits E.
const std::array<double, 9> kR1{0.93575480327791893, -0.21019170595074277, -0.28316496056507384,
                                0.18054007669439764, 0.9752903089530458,   -0.12733457491763031,
                                0.30293271340263733, 0.068031316404940034, 0.9505806179060915};
const std::array<double, 9> kR2{-0.36621829188046384, 0.030251707221254004, 0.93003709436901216,
                                -0.40835468125337981, -0.90331430946125035, -0.13141427860394514,
                                0.83614030939227302,  -0.42791131386391762, 0.34316364970178548};
// (0.5, -0.2, 1) divided by its length sqrt(1.29), about 1.1358, since E does not fix the length
// of the translation.
const Vec3F64 kT{0.44022545316281186, -0.17609018126512482, 0.88045090632562384};

// Entrywise comparison with an absolute tolerance; a tolerance of 0 asks for equal entries.
bool near(const Mat3F64& a, const Mat3F64& b, double tol) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (std::fabs(a(r, c) - b(r, c)) > tol) return false;
  return true;
}

TEST(DecomposeEssential, MatchesOpenCvAsASetInTheFixedOrder) {
  const auto cands = decompose_essential(Mat3F64::from_rows(kE)).value();
  const Mat3F64 r1 = Mat3F64::from_rows(kR1), r2 = Mat3F64::from_rows(kR2);
  // The first two share one rotation, the last two the other.
  EXPECT_TRUE(near(cands[0].first, cands[1].first, 0));
  EXPECT_TRUE(near(cands[2].first, cands[3].first, 0));
  // Which of U W V^T and U W^T V^T equals kR1 depends on the signs the SVD picks, so either
  // assignment passes, but both rotations must appear.
  const bool order_a = near(cands[0].first, r1, 1e-12) && near(cands[2].first, r2, 1e-12);
  const bool order_b = near(cands[0].first, r2, 1e-12) && near(cands[2].first, r1, 1e-12);
  EXPECT_TRUE(order_a || order_b);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(cands[k].first.determinant(), 1.0, 1e-12);
    EXPECT_NEAR(cands[k].second.norm(), 1.0, 1e-12);
    // Candidates alternate +t, -t, +t, -t. Undoing the sign at odd k must therefore give back the
    // translation of candidate 0.
    const double sign = (k % 2 == 0) ? 1.0 : -1.0;
    const Vec3F64 t = cands[k].second * sign;
    const Vec3F64 t0 = cands[0].second;
    EXPECT_NEAR((t - t0).norm(), 0.0, 1e-15);
    // Both vectors have unit length, so an absolute dot product of 1 means they are parallel,
    // whichever sign u3 came out with.
    EXPECT_NEAR(std::fabs(t.dot(kT)), 1.0, 1e-12);
  }
  // A negated E gives the same candidate set.
  const auto neg = decompose_essential(Mat3F64::from_rows(kE) * -1.0).value();
  // Steps by two because the rotations come in equal pairs, so entries 0 and 2 cover both.
  for (int k = 0; k < 4; k += 2) {
    const bool same = near(neg[k].first, cands[0].first, 1e-12) || near(neg[k].first, cands[2].first, 1e-12);
    EXPECT_TRUE(same);
  }
}

TEST(EnforceEssential, SingularValuesOneOneZero) {
  // The determinant is 253, so this matrix has full rank and the projection really has to remove
  // its smallest singular value.
  const Mat3F64 m = Mat3F64::from_rows({1, 2, 3, -4, 5, 6, 7, -8, 10});
  const Mat3F64 e = enforce_essential_constraints(m).value();
  const auto s = svd3_robust(e).value();
  EXPECT_NEAR(s.s.x, 1, 1e-12);
  EXPECT_NEAR(s.s.y, 1, 1e-12);
  EXPECT_NEAR(s.s.z, 0, 1e-12);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A single NaN is enough for the finiteness check to reject the matrix, and the decomposition
  // passes that empty result on.
  EXPECT_FALSE(svd3_robust(Mat3F64::from_rows({nan, 0, 0, 0, 1, 0, 0, 0, 1})));
  EXPECT_FALSE(decompose_essential(Mat3F64::from_rows({nan, 0, 0, 0, 1, 0, 0, 0, 1})));
}

TEST(TriangulatePointLinear, MatchesOpenCvTriangulatePoints) {
  const Mat3F64 r = Mat3F64::from_rows({0.93575480327791882, -0.21019170595074282, -0.28316496056507368,
                                        0.1805400766943977, 0.97529030895304569, -0.12733457491763026,
                                        0.30293271340263705, 0.068031316404940007, 0.95058061790609139});
  // Left at its full length, unlike kT: the translation sets the scale of the triangulated points,
  // and the expected coordinates rely on it.
  const Vec3F64 t{0.5, -0.2, 1};
  struct Case {
    Vec2F64 x1, x2;
    Vec3F64 expected;  // cv2.triangulatePoints with P1 = [I|0], P2 = [R|t]
  } cases[] = {
      {{0.074999999999999997, -0.050000000000000003}, {-0.063508343450248583, -0.17424277226147741},
       {0.30000000000000004, -0.20000000000000004, 4.0000000000000009}},
      {{-0.16666666666666666, 0.083333333333333329}, {-0.34809499080489886, -0.1020896055984353},
       {-1.0000000000000004, 0.50000000000000033, 6.0000000000000053}},
      {{0.080000000000000002, 0.040000000000000001}, {-0.012131979581584861, -0.11170648313512066},
       {0.19999999999999993, 0.099999999999999992, 2.5000000000000004}},
  };
  // The image points are normalised coordinates of the expected point. In the first case (0.3,
  // -0.2, 4) gives x1 = (0.3/4, -0.2/4) = (0.075, -0.05), and x2 comes from R X + t in the same
  // way.
  for (const auto& c : cases) {
    const auto x = triangulate_point_linear(r, t, c.x1, c.x2).value();
    EXPECT_NEAR(x.x, c.expected.x, 1e-9);
    EXPECT_NEAR(x.y, c.expected.y, 1e-9);
    EXPECT_NEAR(x.z, c.expected.z, 1e-9);
  }
  // Parallel rays: the point is at infinity and nothing is returned.
  EXPECT_FALSE(triangulate_point_linear(Mat3F64::identity(), Vec3F64{1, 0, 0}, {0.1, 0.2}, {0.1, 0.2}));
}

}  // namespace
}  // namespace mivra::g3d
