/*
 * Solves the reduced camera system with Eigen's simplicial Cholesky factorisation. The blocks are
 * turned into lower-triangle triplets, assembled into a compressed matrix, analysed, factorised
 * and applied to the right-hand sides. Broken caller preconditions end in an internal failure,
 * while index overflow, stray blocks and failed factorisations come back as a `ReducedSolveError`.
 * Only when the numeric step fails is a second, LDL^T factorisation run to name the pivot.
 */
#include "mivra/3d/ba/schur_sparse.hpp"

#include <Eigen/Core>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <limits>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::g3d::ba_schur {

namespace {

using StorageIndex = int;
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, StorageIndex>;

ReducedSolveError structure(std::string what) { return ReducedSolveError::structure("sparse reduced system: " + what); }

// The failed LL^T names no pivot; the LDL^T factorisation under the same
// ordering stores its pivots, and the first that is not positive is the one
// at which LL^T stopped.
std::string pivot_failure(const SparseMatrix& s) {
  Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<StorageIndex>> ldlt;
  ldlt.compute(s);
  if (ldlt.info() == Eigen::InvalidInput) return "the matrix is not positive definite";
  const Eigen::VectorXd& d = ldlt.vectorD();
  for (Eigen::Index k = 0; k < d.size(); ++k) {
    // Written as a negation so that a NaN pivot is reported too.
    if (!(d[k] > 0.0)) return core::format("non-positive pivot at column {} of the permuted order", k);
  }
  return "the matrix is not positive definite";
}

}  // namespace

std::expected<DenseMatrixF64, ReducedSolveError> sparse_llt_solve(const BlockAccum& accum, std::size_t n,
                                                                 const DenseMatrixF64& b) {
  if (b.rows != n) core::internal_failure("sparse_llt_solve: right-hand side rows differ from the system size");
  if (accum.pairs.size() > accum.blocks.size()) core::internal_failure("sparse_llt_solve: more pairs than blocks");
  if (n > static_cast<std::size_t>(std::numeric_limits<StorageIndex>::max())) {
    return std::unexpected(structure(core::format("index overflow: dimension {} exceeds the index type", n)));
  }
  // A diagonal block has 6 * 7 / 2 = 21 elements in its lower triangle. A coupled pair stored both
  // ways reserves 42 places for its 36 entries.
  const auto reserve = core::checked_mul(accum.pairs.size(), 21);
  if (!reserve || *reserve > static_cast<std::size_t>(std::numeric_limits<StorageIndex>::max())) {
    return std::unexpected(structure("index overflow: too many entries"));
  }

  // Lower triangle, each element the mean of the two accumulated copies.
  std::vector<Eigen::Triplet<double, StorageIndex>> triplets;
  triplets.reserve(*reserve);
  const std::size_t nc = accum.nc;
  for (std::size_t k = 0; k < accum.pairs.size(); ++k) {
    const auto [a, bcam] = accum.pairs[k];
    // Pairs above the diagonal are read as mirrors of their lower counterparts, so no element is
    // emitted twice; setFromTriplets would add duplicates up.
    if (a < bcam) continue;
    if (a >= nc || bcam >= nc) core::internal_failure("sparse_llt_solve: pair outside the index table");
    const std::ptrdiff_t mirror_slot = accum.index[bcam * nc + a];
    const BlockAccum::Block& block = accum.blocks[k];
    const BlockAccum::Block& mirror =
        mirror_slot < 0 ? block : accum.blocks.at(static_cast<std::size_t>(mirror_slot));
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t c = 0; c < 6; ++c) {
        const std::size_t row = 6 * a + r, col = 6 * bcam + c;
        // This drops elements of diagonal blocks alone. For a > bcam every row exceeds every
        // column: pair (1, 0) has rows 6 to 11 and columns 0 to 5.
        if (row < col) continue;
        if (row >= n || col >= n) {
          return std::unexpected(
              structure(core::format("triplet ({}, {}) lies outside the {}x{} matrix", row, col, n, n)));
        }
        triplets.emplace_back(static_cast<StorageIndex>(row), static_cast<StorageIndex>(col),
                              0.5 * (block[6 * r + c] + mirror[6 * c + r]));
      }
    }
  }
  SparseMatrix s(static_cast<StorageIndex>(n), static_cast<StorageIndex>(n));
  s.setFromTriplets(triplets.begin(), triplets.end());
  // clear() keeps the capacity, so shrink_to_fit() asks for the memory back before the
  // factorisation allocates its own.
  triplets.clear();
  triplets.shrink_to_fit();

  Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<StorageIndex>> llt;
  // Analysis and factorisation run separately so that a symbolic failure is reported as Structure
  // and a numeric one as the retryable Factorization.
  llt.analyzePattern(s);
  if (llt.info() != Eigen::Success) {
    return std::unexpected(ReducedSolveError::structure("symbolic Llt: the symbolic analysis failed"));
  }
  llt.factorize(s);
  if (llt.info() != Eigen::Success) {
    return std::unexpected(ReducedSolveError::factorization("sparse Llt: " + pivot_failure(s)));
  }
  DenseMatrixF64 x(n, b.cols);
  // `DenseMatrixF64` is column-major like Eigen's default, so both sides are mapped in place
  // without a copy.
  const Eigen::Map<const Eigen::MatrixXd> bm(b.data.data(), static_cast<Eigen::Index>(n),
                                             static_cast<Eigen::Index>(b.cols));
  Eigen::Map<Eigen::MatrixXd> xm(x.data.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(b.cols));
  xm = llt.solve(bm);
  return x;
}

}  // namespace mivra::g3d::ba_schur
