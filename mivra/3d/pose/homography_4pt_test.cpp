/*
 * Checks the four-point solver against stored reference matrices and by mapping the source points
 * through its result, then checks that nearly singular, singular and NaN inputs are refused. The
 * nearly singular case also pins down that the output is written despite the refusal.
 */
#include "mivra/3d/pose/homography_4pt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivra::g3d {
namespace {

using algebra::Vec2F64;

struct Case {
  std::array<Vec2F64, 4> src, dst;
  std::array<double, 9> expected;  // cv2.getPerspectiveTransform(src, dst), row order (its own elimination order: ~1e-9 apart)
};

TEST(Homography4pt, MatchesOpenCvPerspectiveTransform) {
  const Case cases[] = {
      {{{{10, 20}, {300, 15}, {320, 240}, {5, 250}}},
       {{{12, 30}, {290, 5}, {330, 260}, {0, 230}}},
       {7.3399087620620085e-01, -3.5560080592480038e-02, 5.2200657670890056e+00, -7.4976434014305759e-02,
        8.0029146713110344e-01, 1.4365867290774519e+01, -7.3533842270587734e-04, -2.6244363322451130e-04, 1.0}},
      {{{{0.5, 0.25}, {2.0, 0.10000000149011612}, {1.7999999523162842, 1.899999976158142}, {0.20000000298023224, 1.5}}},
       {{{-1, -1}, {1, -1.2000000476837158}, {1.2999999523162842, 1.100000023841858}, {-0.8999999761581421, 0.800000011920929}}},
       {1.5176183070125309, 0.41850033212639176, -1.9155212613133747, -0.0755154997552279, 1.52345498009403,
        -1.3951930199214049, 0.0781836536445989, 0.05198079181284809, 1.0}},
      // The unit square onto itself: the identity.
      {{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::array<double, 9> h{};
    ASSERT_TRUE(homography_4pt2d(c.src, c.dst, h));
    // The tolerance is relative above magnitude 1 and absolute below it: the entry 14.37 is
    // allowed about 1.4e-7, the entry 0.73 just 1e-8.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(h[i], c.expected[i], 1e-8 * std::max(1.0, std::fabs(c.expected[i])));
    // Each source point lands exactly on its destination.
    for (int k = 0; k < 4; ++k) {
      const double x = c.src[k].x, y = c.src[k].y;
      // The first two cases have non-zero h[6] and h[7], so w varies from point to point and the
      // division cannot be dropped.
      const double w = h[6] * x + h[7] * y + h[8];
      EXPECT_NEAR((h[0] * x + h[1] * y + h[2]) / w, c.dst[k].x, 1e-9);
      EXPECT_NEAR((h[3] * x + h[4] * y + h[5]) / w, c.dst[k].y, 1e-9);
    }
  }
}

TEST(Homography4pt, NearSingularResultFailsButIsWritten) {
  // All destinations shrunk to nearly one point: det H is tiny.
  const std::array<Vec2F64, 4> src{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  // The exact map is diag(1e-5, 1e-5, 1), whose determinant 1e-10 is below the solver's 1e-8 limit
  // although the linear system itself is regular.
  const std::array<Vec2F64, 4> dst{{{0, 0}, {1e-5, 0}, {1e-5, 1e-5}, {0, 1e-5}}};
  std::array<double, 9> h{};
  EXPECT_FALSE(homography_4pt2d(src, dst, h));
  EXPECT_NEAR(h[0], 1e-5, 1e-18);
  EXPECT_EQ(h[8], 1.0);
}

TEST(Homography4pt, SingularSystemIsAFailureNotNaNSuccess) {
  // Three collinear repeated source points make the 8x8 system singular.
  const std::array<Vec2F64, 4> src{{{0, 0}, {0, 0}, {0, 0}, {1, 1}}};
  // The three pairs at the origin share the left side (0, 0, 1, 0, 0, 0, 0, 0) but have u = 0, 1
  // and 1, so no h2 satisfies them all.
  const std::array<Vec2F64, 4> dst{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  std::array<double, 9> h{};
  EXPECT_FALSE(homography_4pt2d(src, dst, h));
  // The NaN enters the first pair's equations and spreads through the elimination into the
  // solution, where the finiteness check catches it.
  const std::array<Vec2F64, 4> nan_src{{{std::numeric_limits<double>::quiet_NaN(), 0}, {1, 0}, {1, 1}, {0, 1}}};
  EXPECT_FALSE(homography_4pt2d(nan_src, dst, h));
}

}  // namespace
}  // namespace mivra::g3d
