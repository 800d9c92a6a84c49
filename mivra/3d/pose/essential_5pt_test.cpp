#include "mivra/3d/pose/essential_5pt.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "mivra/3d/pose/poly3d.hpp"

namespace mivra::g3d {
namespace {

Poly3D mono(int index, double value = 1.0) {
  Poly3D p;
  p.c[index] = value;
  return p;
}

TEST(Poly3D, TruncatedProducts) {
  const Poly3D one_plus_x = mono(0) + mono(1);
  const Poly3D sq = Poly3D::mul(one_plus_x, one_plus_x);
  Poly3D want = mono(0) + mono(1, 2.0) + mono(4);
  EXPECT_EQ(sq.c, want.c);
  EXPECT_EQ(Poly3D::mul(mono(4), mono(7)).c, Poly3D{}.c);  // x²·y² has degree 4
  EXPECT_EQ(Poly3D::mul(mono(1), mono(8)).c, mono(14).c);  // x·(yz) = xyz
  EXPECT_EQ(Poly3D::mul(Poly3D{}, sq).c, Poly3D{}.c);
  EXPECT_EQ(Poly3D::mul(mono(3), mono(9)).c, mono(19).c);  // z·z² = z³
}

struct Scene {
  Eigen::Matrix3d e;
  std::array<Point2, 5> x1, x2;
};

Scene make_scene(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Eigen::Vector3d axis = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.3 * u(rng), axis).toRotationMatrix();
  const Eigen::Vector3d t = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
  Eigen::Matrix3d tx;
  tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  Scene s;
  s.e = tx * r;
  for (int i = 0; i < 5; ++i) {
    const Eigen::Vector3d p(u(rng), u(rng), 4.0 + u(rng));
    const Eigen::Vector3d q = r * p + t;
    s.x1[i] = {p.x() / p.z(), p.y() / p.z()};
    s.x2[i] = {q.x() / q.z(), q.y() / q.z()};
  }
  return s;
}

TEST(Essential5pt, ContainsTheTrueMatrixAndSatisfiesTheConstraints) {
  // The action-matrix method loses a few digits on ill-conditioned samples:
  // every sample must hold the truth to 1e-2, nearly all to 1e-6.
  std::mt19937_64 rng(7);
  int precise = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const Scene s = make_scene(rng);
    const auto sols = essential_5pt_rows(s.x1, s.x2);
    ASSERT_FALSE(sols.empty());
    ASSERT_LE(sols.size(), 10u);
    double best = 1e9;
    for (const auto& m : sols) {
      Eigen::Matrix3d e;
      e << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
      for (int i = 0; i < 5; ++i) {
        const Eigen::Vector3d a(s.x1[i][0], s.x1[i][1], 1), b(s.x2[i][0], s.x2[i][1], 1);
        EXPECT_NEAR(b.dot(e * a), 0.0, 1e-9 * e.norm());
      }
      const Eigen::Matrix3d en = e / e.norm();
      const Eigen::Matrix3d tn = s.e / s.e.norm();
      best = std::min(best, std::min((en - tn).norm(), (en + tn).norm()));
    }
    EXPECT_LT(best, 1e-2) << "trial " << trial;
    precise += best < 1e-6;
  }
  EXPECT_GE(precise, 45);
}

// Distance between E/|E| and the nearest unit solution up to sign (1e9 when
// the list is empty).
double distance_to_truth(const std::vector<RowMat3>& sols, const Eigen::Matrix3d& truth) {
  double best = 1e9;
  for (const auto& m : sols) {
    Eigen::Matrix3d e;
    e << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    const Eigen::Matrix3d en = e / e.norm();
    const Eigen::Matrix3d tn = truth / truth.norm();
    best = std::min(best, std::min((en - tn).norm(), (en + tn).norm()));
  }
  return best;
}

Scene scene_of(const Eigen::Matrix3d& r, const Eigen::Vector3d& t, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::Matrix3d tx;
  tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  Scene s;
  s.e = tx * r;
  for (int i = 0; i < 5; ++i) {
    const Eigen::Vector3d p(u(rng), u(rng), 5.0 + 2.0 * u(rng));
    const Eigen::Vector3d q = r * p + t;
    s.x1[i] = {p.x() / p.z(), p.y() / p.z()};
    s.x2[i] = {q.x() / q.z(), q.y() / q.z()};
  }
  return s;
}

TEST(Essential5pt, NoiseFreeSidewaysMotionGivesTheTrueMatrix) {
  // Sideways translation without rotation, and with a rotation about the
  // optical axis: the constraint coefficients are structured, and the true E
  // can sit where a fixed parametrisation of the null space cannot reach it.
  struct Motion {
    const char* name;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
  };
  const Motion motions[] = {
      {"R = I, t along x", Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0)},
      {"R = I, t along y", Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 1, 0)},
      {"R = I, t along z", Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1)},
      {"roll 0.2, t along x", Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
       Eigen::Vector3d(1, 0, 0)},
      {"roll -0.5, t along y", Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
       Eigen::Vector3d(0, 0.3, 0)},
  };
  // Every sample holds the truth; all but a rare unlucky one to full precision.
  int precise = 0;
  for (const Motion& m : motions) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
      const Scene s = scene_of(m.r, m.t, rng);
      const double d = distance_to_truth(essential_5pt_rows(s.x1, s.x2), s.e);
      EXPECT_LT(d, 1e-4) << m.name << ", trial " << trial;
      precise += d < 1e-9;
    }
  }
  EXPECT_GE(precise, 95);
}

TEST(Essential5pt, DegenerateInputGivesNothing) {
  std::array<Point2, 5> same{};
  for (auto& p : same) p = {0.1, 0.2};
  EXPECT_TRUE(essential_5pt_rows(same, same).empty());
  EXPECT_FALSE(null_space_5x9(same, same).has_value());
}

}  // namespace
}  // namespace mivra::g3d
