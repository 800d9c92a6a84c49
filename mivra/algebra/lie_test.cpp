/*
 * Checks the rotation and pose algebra against fixed reference values, cases that can be worked by
 * hand, and its own inverse. Retract and log are compared with matrix exponential and logarithm
 * results, then chained to show that one undoes the other. The remaining tests pin branch choices,
 * refusal of short inputs and the order of rotation and translation.
 */
#include "mivra/algebra/lie.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "mivra/core/internal.hpp"

namespace mivra::algebra {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// The sign of the dot product picks whichever of b and -b lies nearer to a. The phi = 0 fixture
// needs this: retract keeps w = -0.7109 while the reference has +0.7109.
void expect_quat_near(const SO3F32& a, std::array<float, 4> b, float tol) {
  // q and -q are the same rotation.
  const float sign = (a.q[0] * b[0] + a.q[1] * b[1] + a.q[2] * b[2] + a.q[3] * b[3]) < 0 ? -1.0f : 1.0f;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(a.q[i], sign * b[i], tol) << i;
}

// Fixtures: scipy.linalg.expm of the twist [[phi]x, rho; 0, 0] right-multiplied
// onto T, the result's quaternion from scipy.spatial.transform.Rotation.
struct RetractCase {
  std::array<float, 4> q;  // x, y, z, w
  std::array<float, 3> t;
  std::array<float, 6> delta;
  std::array<float, 4> q_out;
  std::array<float, 3> t_out;
};

TEST(SE3F32, RetractMatchesMatrixExponential) {
  const RetractCase cases[] = {
      {{0.579968661, 0.131559951, 0.321780337, 0.736739945}, {2.04091912, -2.55566503, 0.418098847},
       {-0.567769606, -0.452649292, -0.215597163, -1.6159889, -0.185545902, -0.692170461},
       {-0.16666736, -0.0282170312, 0.0269326956, 0.9852413}, {1.61057707, -3.02144433, 0.0488017516}},
      {{0.770622424, -0.290229665, -0.250575404, -0.509038102}, {3.32299952, 0.225786613, -0.352630794},
       {-0.281287418, -0.668046346, -1.05515055, -0.312640782, 0.385556311, -0.190842885},
       {0.897285054, -0.265628267, -0.0917876252, -0.34043529}, {3.56638053, -0.223508505, 0.804725567}},
      {{-0.15288668, -0.0206413591, -0.783658736, 0.601729659}, {0.957758703, -0.199802129, 0.0242595651},
       {1.54582085, 0.545105523, -0.505228736, -0.14627118, 0.432420105, 1.54807043},
       {-0.00779708709, 0.259354078, -0.156145546, 0.953044194}, {1.81884108, -1.21821607, -0.765206849}},
      // phi = 0: the translation moves by rotate(q, rho).
      {{0.682322419, 0.166518906, 0.0368116614, -0.710881476}, {-0.269620327, -0.243558679, 1.0023136},
       {-0.886459943, -0.291720232, 0.882538967, 0, 0, 0},
       {-0.682322419, -0.166518906, -0.0368116614, 0.710881476}, {-1.35068271, 0.4490685, 1.03917367}},
      // theta below 1e-8: the series branch.
      {{0.0384923255, 0.380609963, -0.758179518, 0.5280324}, {-2.82816231, 1.02130682, -0.95964476},
       {-1.66861984, 0.27644576, 0.700544885, 1e-09, 0, 0},
       {-0.0384923258, -0.380609962, 0.758179518, -0.5280324}, {-1.62483008, 1.83346976, 0.155640176}},
  };
  for (const auto& c : cases) {
    SE3F32 t;
    t.rotation.q = c.q;
    t.translation = {c.t[0], c.t[1], c.t[2]};
    const SE3F32 r = t.retract(c.delta);
    expect_quat_near(r.rotation, c.q_out, 2e-6f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.translation[i], c.t_out[i], 5e-6f);
  }
}

struct LogCase {
  std::array<float, 4> q;
  std::array<float, 3> t;
  // upsilon differs from t because log removes the coupling with the rotation. In the last fixture
  // omega lies along z, so only the z component, 0.491368261, carries over unchanged.
  std::array<float, 3> upsilon, omega;
};

// The first three quaternions have w < 0 and pass through the sign flip; the first gives an omega
// of length about 3.134, just short of pi. In the last, atan2(0.9975, 0.0707) = 1.5 doubles to the
// expected 3.
TEST(SE3F32, LogMatchesMatrixLogarithm) {
  const LogCase cases[] = {
      {{0.61598172, 0.330882576, -0.714890341, -0.00387830478}, {-0.0527473082, 1.40559817, 0.747407987},
       {1.89943832, -0.687222517, 1.46084994}, {-1.93040022, -1.03693954, 2.24036595}},
      {{0.542031406, -0.088633644, -0.150132218, -0.822074418}, {0.193815646, 1.11163321, -0.20552305},
       {0.374279801, 1.05849845, 0.477386772}, {-1.15331176, 0.188590961, 0.319445055}},
      {{0.247934572, -0.357196817, 0.127084426, -0.891509075}, {-0.925899574, 0.584058311, 0.582538419},
       {-1.18253951, 0.315773759, 0.329159804}, {-0.514617799, 0.741404631, -0.263778895}},
      {{-0.629233189, 0.665779112, -0.0393082271, 0.399072214}, {-0.214828911, -0.782808578, 0.229153905},
       {-0.116269616, -0.743303449, -0.679436813}, {-1.59249303, 1.68498517, -0.0994831148}},
      {{0, 0, 0.997494987, 0.0707372017}, {-2.49389428, 0.69012477, 0.491368261},
       {0.769905969, 3.81425155, 0.491368261}, {0, 0, 3}},
  };
  for (const auto& c : cases) {
    SE3F32 t;
    t.rotation.q = c.q;
    t.translation = {c.t[0], c.t[1], c.t[2]};
    const auto l = t.log();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(l[i], c.upsilon[i], 2e-5f);
      EXPECT_NEAR(l[3 + i], c.omega[i], 2e-5f);
    }
  }
}

// delta can be recovered because phi has length sqrt(0.29), about 0.54. A rotation part longer
// than pi would come back from log as a different vector.
TEST(SE3F32, RetractThenLogRoundTrip) {
  SE3F32 t;
  // w = sqrt(0.79) makes this a unit quaternion, which lets the conjugate below serve as the
  // inverse.
  t.rotation.q = {0.2f, -0.4f, 0.1f, 0.8888194f};
  t.translation = {1, 2, 3};
  const float delta[6] = {0.1f, -0.2f, 0.3f, 0.4f, -0.3f, 0.2f};
  const SE3F32 moved = t.retract(delta);
  // T^-1 * T' as a pose: rotation conj(q) (x) q', translation R^T (t' - t).
  SE3F32 rel;
  const auto& q = t.rotation.q;
  const SO3F32 inv = SO3F32::from_xyzw(-q[0], -q[1], -q[2], q[3]);
  rel.rotation = inv * moved.rotation;
  rel.translation = inv.rotate(moved.translation - t.translation);
  const auto l = rel.log();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(l[i], delta[i], 1e-5f);
  // delta = 0 keeps the pose.
  const float zero[6] = {};
  const SE3F32 same = t.retract(zero);
  // Exact equality holds because a zero step multiplies by the quaternion (0, 0, 0, 1) and adds a
  // zero vector.
  EXPECT_EQ(same.rotation.q, t.rotation.q);
  EXPECT_TRUE(same.translation == t.translation);
}

TEST(SE3F32, PureTranslationLogAndShortDeltasRefused) {
  SE3F32 t;
  t.translation = {1, -2, 0.5f};
  const auto l = t.log();
  // With the identity rotation theta is 0, so log returns the translation untouched and the
  // comparison can be exact.
  EXPECT_EQ((std::array<float, 6>{1, -2, 0.5f, 0, 0, 0}), l);
  const float five[5] = {};
  EXPECT_THROW(t.retract(five), core::InternalFailure);
  const float six[6] = {};
  EXPECT_THROW(SE3F32::from_params(six), core::InternalFailure);
  const float params[7] = {0.5f, 0.5f, 0.5f, 0.5f, 1, 2, 3};
  EXPECT_EQ(SE3F32::from_params(params).params(), (std::array<float, 7>{0.5f, 0.5f, 0.5f, 0.5f, 1, 2, 3}));
}

// Covers both sides of the w < 0 test and of the small-n threshold. For the last row the flip
// gives (0, -0.7071, 0, 0.7071), so a half angle of pi/4 yields -pi/2 about y.
TEST(SO3F32, LogAtTheBranchPoints) {
  struct Case {
    std::array<float, 4> q;
    std::array<float, 3> omega;
  } cases[] = {
      {{0, 0, 0, 1}, {0, 0, 0}},
      {{0, 0, 0, -1}, {0, 0, 0}},          // flipped first
      {{1, 0, 0, 0}, {kPi, 0, 0}},         // pi about x
      {{-1, 0, 0, 0}, {-kPi, 0, 0}},       // w = 0 is not negative: no flip
      {{0, 0.70710677f, 0, -0.70710677f}, {0, -kPi / 2, 0}},
  };
  for (const auto& c : cases) {
    const auto w = SO3F32{c.q}.log();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.omega[i], 1e-6f);
  }
}

// The four diagonal matrices take the w, x, y and z branches in that order. The last matrix takes
// the w branch with p = 1.6 and s = 0.96: f = 2.56, k = 0.3125 and w = 0.8. It is the only one
// that is not symmetric, so it alone tells a matrix from its transpose.
TEST(SO3F32, FromMatrixAgreesWithScipyUpToSign) {
  // (matrix rows, scipy Rotation.from_matrix(...).as_quat())
  struct Case {
    std::array<float, 9> rows;
    std::array<float, 4> q;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 1}},
      {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {1, 0, 0, 0}},
      {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 1, 0, 0}},
      {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 1, 0}},
      {{0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0, 0.48f, 0.64f, 0.6f}, {0.2f, -0.4f, -0.4f, 0.8f}},
  };
  for (const auto& c : cases) {
    const SO3F32 q = SO3F32::from_matrix(Mat3AF32::from_rows(c.rows));
    expect_quat_near(q, c.q, 1e-6f);
    const Mat3AF32 back = q.matrix();
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(back(r, k), c.rows[3 * r + k], 1e-6f);
  }
  // Exactly representable branch results.
  EXPECT_EQ(SO3F32::from_matrix(Mat3AF32::identity()).q, (std::array<float, 4>{0, 0, 0, 1}));
  // f is 4 for both matrices, so the root and k = 0.25 are exact and no tolerance is needed.
  EXPECT_EQ(SO3F32::from_matrix(Mat3AF32::from_rows({1, 0, 0, 0, -1, 0, 0, 0, -1})).q,
            (std::array<float, 4>{1, 0, 0, 0}));
}

// Rotation comes before translation: (1, 0, 0) turns to (0, 1, 0) and then shifts to (1, 1, 0).
// Translating first would give (0, 2, 0).
TEST(SE3F32, PointTransform) {
  SE3F32 t;
  t.rotation = SO3F32::from_xyzw(0, 0, 0.70710677f, 0.70710677f);  // 90 degrees about z
  t.translation = {1, 0, 0};
  const Vec3AF32 p = t * Vec3AF32{1, 0, 0};
  EXPECT_NEAR(p.x, 1, 1e-6f);
  EXPECT_NEAR(p.y, 1, 1e-6f);
  EXPECT_NEAR(p.z, 0, 1e-6f);
}

}  // namespace
}  // namespace mivra::algebra
