// The compiler must keep a narrowing to float that is widened again: two
// neighbouring values rounded to float and stored or used as doubles (GCC 12's
// straight-line vectoriser dropped the rounding; the build turns it off).
#include <gtest/gtest.h>

namespace {

struct Pair {
  double x, y;
};

[[gnu::noinline]] Pair round_pair(const double* p) {
  const float fx = static_cast<float>(p[0]), fy = static_cast<float>(p[1]);
  return {fx, fy};
}

[[gnu::noinline]] void round_then_add(const double* p, double* q) {
  const float f0 = static_cast<float>(p[0]), f1 = static_cast<float>(p[1]);
  q[0] = f0 + 1.0;
  q[1] = f1 + 1.0;
}

TEST(Narrowing, DoubleToFloatToDoubleKeepsTheRounding) {
  volatile double src[2] = {0.1, 0.2};
  const double p[2] = {src[0], src[1]};
  const Pair r = round_pair(p);
  EXPECT_EQ(r.x, 0.100000001490116119384765625);
  EXPECT_EQ(r.y, 0.20000000298023223876953125);
  double q[2];
  round_then_add(p, q);
  EXPECT_EQ(q[0], 1.0 + 0.100000001490116119384765625);
  EXPECT_EQ(q[1], 1.0 + 0.20000000298023223876953125);
}

}  // namespace
