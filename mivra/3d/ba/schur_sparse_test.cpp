#include "mivra/3d/ba/schur_sparse.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>

namespace mivra::g3d::ba_schur {
namespace {

// A random symmetric positive definite matrix of nc 6x6 blocks with the given
// coupled pairs; `accum` gets its blocks (both orientations of each pair).
Eigen::MatrixXd random_system(std::size_t nc, const std::vector<std::pair<std::size_t, std::size_t>>& coupled,
                              BlockAccum& accum, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  const std::size_t n = 6 * nc;
  Eigen::MatrixXd s = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t c = 0; c < nc; ++c) {
    Eigen::MatrixXd a(6, 6);
    for (int i = 0; i < 36; ++i) a(i / 6, i % 6) = uni(rng);
    s.block(6 * c, 6 * c, 6, 6) = a * a.transpose() + 10.0 * Eigen::MatrixXd::Identity(6, 6);
  }
  for (auto [a, b] : coupled) {
    Eigen::MatrixXd off(6, 6);
    for (int i = 0; i < 36; ++i) off(i / 6, i % 6) = 0.5 * uni(rng);
    s.block(6 * a, 6 * b, 6, 6) = off;
    s.block(6 * b, 6 * a, 6, 6) = off.transpose();
  }
  accum = BlockAccum(nc);
  auto put = [&](std::size_t a, std::size_t b) {
    BlockAccum::Block& blk = accum.blocks[accum.insert(a, b)];
    for (int i = 0; i < 36; ++i) blk[i] = s(6 * a + i / 6, 6 * b + i % 6);
  };
  for (auto [a, b] : coupled) {
    put(a, b);
    put(b, a);
  }
  for (std::size_t c = 0; c < nc; ++c) put(c, c);
  return s;
}

DenseMatrixF64 random_rhs(std::size_t n, std::size_t m, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  DenseMatrixF64 b(n, m);
  for (double& v : b.data) v = uni(rng);
  return b;
}

void expect_solves(const Eigen::MatrixXd& s, const DenseMatrixF64& b, const DenseMatrixF64& x) {
  const Eigen::MatrixXd expected = s.llt().solve(Eigen::Map<const Eigen::MatrixXd>(b.data.data(), b.rows, b.cols));
  ASSERT_EQ(x.rows, b.rows);
  ASSERT_EQ(x.cols, b.cols);
  for (std::size_t c = 0; c < b.cols; ++c)
    for (std::size_t r = 0; r < b.rows; ++r) EXPECT_NEAR(x(r, c), expected(r, c), 1e-10) << r << "," << c;
}

TEST(SparseLltSolve, SolvesEveryColumnAndLeavesTheRightHandSide) {
  struct Case {
    std::size_t nc;
    std::vector<std::pair<std::size_t, std::size_t>> coupled;
    std::size_t columns;
  };
  const Case cases[] = {
      {1, {}, 1},                                  // one camera: one 6x6 block
      {2, {{0, 1}}, 3},                            // two cameras sharing points
      {5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}, 2},  // a loop
      {6, {{0, 5}, {2, 3}}, 1},                    // independent groups
  };
  for (const Case& tc : cases) {
    BlockAccum accum;
    const Eigen::MatrixXd s = random_system(tc.nc, tc.coupled, accum, 11);
    const DenseMatrixF64 b = random_rhs(6 * tc.nc, tc.columns, 5);
    const DenseMatrixF64 b_copy = b;
    const auto x = sparse_llt_solve(accum, 6 * tc.nc, b);
    ASSERT_TRUE(x.has_value()) << x.error().message();
    expect_solves(s, b, *x);
    EXPECT_EQ(b.data, b_copy.data);
  }
}

TEST(SparseLltSolve, UsesTheMeanOfTwoMirrorBlocks) {
  BlockAccum accum;
  Eigen::MatrixXd s = random_system(2, {{0, 1}}, accum, 3);
  // Disturb the (1, 0) copy: the matrix solved uses the mean of both copies.
  BlockAccum::Block& lower = *accum.find(1, 0);
  for (int i = 0; i < 36; ++i) lower[i] += 0.01 * (i % 7);
  Eigen::MatrixXd mean = s;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      const double m = 0.5 * ((*accum.find(0, 1))[6 * r + c] + lower[6 * c + r]);
      mean(r, 6 + c) = m;
      mean(6 + c, r) = m;
    }
  const DenseMatrixF64 b = random_rhs(12, 1, 9);
  const auto x = sparse_llt_solve(accum, 12, b);
  ASSERT_TRUE(x.has_value());
  expect_solves(mean, b, *x);
}

TEST(SparseLltSolve, Failures) {
  // Singular: a zero block on the diagonal of the second camera.
  {
    BlockAccum accum;
    random_system(2, {}, accum, 1);
    accum.find(1, 1)->fill(0.0);
    const auto x = sparse_llt_solve(accum, 12, random_rhs(12, 1, 2));
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind(), ReducedSolveError::Kind::Factorization);
    // Camera 1's six pivots are zero; the first of them in the permuted order is named.
    EXPECT_TRUE(x.error().message().starts_with("sparse Llt: non-positive pivot at column ")) << x.error().message();
    EXPECT_TRUE(x.error().message().ends_with(" of the permuted order")) << x.error().message();
  }
  // Indefinite.
  {
    BlockAccum accum;
    random_system(1, {}, accum, 1);
    (*accum.find(0, 0))[0] = -5.0;
    const auto x = sparse_llt_solve(accum, 6, random_rhs(6, 2, 2));
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind(), ReducedSolveError::Kind::Factorization);
    EXPECT_TRUE(x.error().message().starts_with("sparse Llt: non-positive pivot at column ")) << x.error().message();
  }
  // A camera without a diagonal pair: its pivots are zero.
  {
    BlockAccum accum(2);
    accum.insert(0, 0);
    for (int i = 0; i < 6; ++i) accum.find(0, 0)->at(7 * i) = 1.0;
    const auto x = sparse_llt_solve(accum, 12, random_rhs(12, 1, 2));
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind(), ReducedSolveError::Kind::Factorization);
  }
  // A block outside the n x n system.
  {
    BlockAccum accum;
    random_system(2, {{0, 1}}, accum, 1);
    const auto x = sparse_llt_solve(accum, 6, random_rhs(6, 1, 2));
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind(), ReducedSolveError::Kind::Structure);
    EXPECT_EQ(x.error().message(), "sparse reduced system: triplet (6, 0) lies outside the 6x6 matrix");
  }
}

TEST(ReducedSystemStorage, OversizedTablesThrowBadAlloc) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
  EXPECT_THROW(BlockAccum{huge}, std::bad_alloc);
  EXPECT_THROW((DenseMatrixF64{huge, 8}), std::bad_alloc);
  // No overflow, but more than one allocation can address: still bad_alloc.
  EXPECT_THROW(BlockAccum{std::size_t{1} << 31}, std::bad_alloc);
  EXPECT_THROW((DenseMatrixF64{std::size_t{1} << 31, std::size_t{1} << 30}), std::bad_alloc);
}

}  // namespace
}  // namespace mivra::g3d::ba_schur
