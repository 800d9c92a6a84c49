/*
 * Checks svd3 on matrices with known singular values, in double and in single precision, and then
 * umeyama on point sets moved by a known rotation and translation. The shared helper rebuilds A
 * from U, S and V and tests the signs and ordering that callers can rely on, so a new matrix needs
 * only its entries and singular values. The rotations for the umeyama cases are built from an axis
 * and an angle, which gives an expected result that does not come from svd3.
 */
#include "mivra/algebra/svd3.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mivra/algebra/umeyama.hpp"

namespace mivra::algebra {
namespace {

// (A column by column, numpy.linalg.svd(A) singular values)
struct Case {
  std::array<double, 9> a;
  // Largest first, because check compares entry i with the i-th diagonal element of S.
  std::array<double, 3> s;
};

const Case kCases[] = {
    {{0.034192767253184167, -0.51030707678766751, 0.56972635757196011, 1.3597475403099617, -0.29796951110644709,
      -0.056064439045617594, 1.2247210785859324, -0.52738419303342521, 0.74688561625654393},
     {2.0141210454724252, 0.87650885276598856, 0.19487324365022649}},
    {{-1.8473247989741095, 0.68037845327414614, 0.46311015859758675, 1.5665487746995206, -0.13656633397682774,
      0.82451352753011298, -0.096432160155620547, -0.37909856707485329, -0.20252987069345152},
     {2.5036651627064574, 1.0421513905219271, 0.28663081067146845}},
    // rank 2
    {{-0.15278617857019708, -1.5143835037313955, -1.9203405901180286, 0.68569861080925798, 0.39498186274953001,
      -0.8140536639453595, 0.53291243223906093, -1.1194016409818655, -2.7343942540633881},
     {3.8597810976962208, 1.1871575835288652, 0.0}},
    // a reflection (det -1)
    {{1, 0, 0, 0, 1, 0, 0, 0, -1}, {1, 1, 1}},
};

// M selects the precision under test, while the expected singular values stay double, so tol has
// to cover the float rounding as well.
template <typename M, typename T>
void check(const M& a, const std::array<double, 3>& s_expected, T tol) {
  const auto [u, s, v] = svd3(a);
  const M back = u * s * v.transpose();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back(r, c), a(r, c), tol);
  // V must be a proper rotation, which leaves U to carry the sign of det(A); for diag(1, 1, -1) U
  // has determinant -1.
  EXPECT_NEAR(v.determinant(), 1, tol);
  EXPECT_NEAR(std::fabs(u.determinant()), 1, tol);
  const M utu = u.transpose() * u;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(utu(r, c), r == c ? 1 : 0, tol);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s(i, i), s_expected[i], tol);
    EXPECT_GE(s(i, i), 0);
    if (i > 0) {
      EXPECT_GE(s(i - 1, i - 1), s(i, i));
    }
  }
  // Compares signs as +1 or -1 with zero tolerance. A determinant of exactly 0 fixes no sign, so
  // the tolerance of 2 then accepts either.
  EXPECT_NEAR(std::copysign(1.0, static_cast<double>(u.determinant())), a.determinant() < 0 ? -1.0 : 1.0,
              a.determinant() == 0 ? 2.0 : 0.0);
}

TEST(Svd3, ReconstructionOrderingAndSignsAgainstNumpy) {
  for (const auto& c : kCases) {
    check(Mat3F64::from_cols(c.a), c.s, 1e-9);
    std::array<float, 9> af{};
    for (int i = 0; i < 9; ++i) af[i] = static_cast<float>(c.a[i]);
    // The same case rounded to float, with a tolerance wide enough for single precision.
    check(Mat3AF32::from_cols(af), c.s, 2e-3f);
  }
}

TEST(Svd3, PermutedDiagonalAndIdentity) {
  for (int prec = 0; prec < 2; ++prec) {
    const std::array<double, 9> d{1, 0, 0, 0, 3, 0, 0, 0, 2};
    auto run = [&](auto m) {
      const auto [u, s, v] = svd3(m);
      // S = diag(3, 2, 1), U = V = [e1, e2, e0].
      EXPECT_NEAR(s(0, 0), 3, 1e-6);
      EXPECT_NEAR(s(1, 1), 2, 1e-6);
      EXPECT_NEAR(s(2, 2), 1, 1e-6);
      // axis[c] is the row holding the 1 in column c: the largest value, 3, sits at index 1 of the
      // input, so column 0 must be e1. The sign counts too, as -e1 would fail.
      const std::array<int, 3> axis{1, 2, 0};
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
          EXPECT_NEAR(v(r, c), r == axis[c] ? 1 : 0, 1e-6);
          EXPECT_NEAR(u(r, c), r == axis[c] ? 1 : 0, 1e-6);
        }
    };
    if (prec == 0) {
      run(Mat3F64::from_cols(d));
    } else {
      run(Mat3AF32::from_cols({1, 0, 0, 0, 3, 0, 0, 0, 2}));
    }
  }
  // f32 identity: S = I and U = V, V the product of the first sweep's pi/4 turns.
  const auto [u, s, v] = svd3(Mat3AF32::identity());
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(s(r, c), r == c ? 1 : 0, 1e-6f);
      EXPECT_NEAR(u(r, c), v(r, c), 1e-6f);
    }
  // V must not be the identity here even though the input is; a shortcut that skips the turns for
  // equal diagonal entries would fail this line.
  EXPECT_GT(std::fabs(v(0, 1)), 0.1f);
}

// Rodrigues' formula, R = I + sin(angle) K + (1 - cos(angle)) K^2, with K the cross-product matrix
// of the unit axis. The axis may have any non-zero length; a zero axis would give NaN.
Mat3AF32 rot_from_axis_angle(Vec3AF32 axis, float angle) {
  axis = axis * (1.0f / axis.norm());
  const float c = std::cos(angle), s = std::sin(angle);
  const Mat3AF32 k = skew<Mat3AF32>(axis);
  return Mat3AF32::identity() + k * s + (k * k) * (1 - c);
}

TEST(Umeyama, RecoversRigidMotionsAndHandlesReflections) {
  std::vector<Vec3AF32> src{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-2, 0.5f, 1}};
  const Mat3AF32 r = rot_from_axis_angle({1, 2, 3}, 0.7f);
  const Vec3AF32 t{0.5f, -1, 2};
  std::vector<Vec3AF32> dst;
  for (const auto& p : src) dst.push_back(r * p + t);
  const auto fit = umeyama(src, dst).value();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(fit.second[i], t[i], 1e-5f);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit.first(i, j), r(i, j), 1e-5f);
  }

  // A mirror image: the result is still a proper rotation.
  std::vector<Vec3AF32> mirrored;
  // Negating z makes the best orthogonal fit a reflection, so this reaches the branch of umeyama
  // that flips an axis.
  for (const auto& p : src) mirrored.push_back({p.x, p.y, -p.z});
  const auto refl = umeyama(src, mirrored).value();
  EXPECT_NEAR(refl.first.determinant(), 1.0f, 1e-5f);

  // Noisy near-planar sets: the proper rotation nearest the data, not U V^T with
  // a column flipped (which gives a wrong rotation here).
  std::vector<Vec3AF32> planar{{0, 0, 0.01f}, {1, 0, -0.01f}, {0, 1, 0.02f}, {1, 1, -0.02f}, {0.5f, 0.2f, 0}};
  std::vector<Vec3AF32> moved;
  const float noise[5][3] = {{0.002f, -0.001f, 0.003f}, {-0.002f, 0.001f, -0.004f}, {0.001f, 0.002f, 0.003f},
                             {0.0f, -0.002f, 0.004f}, {-0.001f, 0.0f, -0.003f}};
  const Mat3AF32 r2 = rot_from_axis_angle({0.3f, -1, 0.2f}, 1.1f);
  for (int i = 0; i < 5; ++i) moved.push_back(r2 * planar[i] + t + Vec3AF32{noise[i][0], noise[i][1], noise[i][2]});
  const auto near_planar = umeyama(planar, moved).value();
  EXPECT_NEAR(near_planar.first.determinant(), 1.0f, 1e-5f);
  // The tolerance is loose because the noise itself shifts the best rotation slightly away from
  // r2.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(near_planar.first(i, j), r2(i, j), 0.05f);

  // Five destination points against six sources must give an error, not a fit over the common
  // part.
  EXPECT_EQ(umeyama(src, std::span(dst).first(5)).error(), UmeyamaError::length_mismatch());
  EXPECT_EQ(UmeyamaError::length_mismatch().message(), "Source and destination arrays must have the same length");
}

}  // namespace
}  // namespace mivra::algebra
