// Sparse Cholesky solve of the Schur bundle adjuster's reduced camera system
// S X = B, S given as the 6x6 blocks of a BlockAccum (namespace
// mivra::g3d::ba_schur).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "mivra/3d/ba/schur_matrix.hpp"

namespace mivra::g3d::ba_schur {

// Builds the lower triangle of S (each off-diagonal element the mean of the
// (a, b) block and the transpose of the (b, a) block), factorises it by a
// simplicial LL^T under an approximate-minimum-degree ordering and solves all
// columns of B (n rows). Messages: "sparse reduced system: {}" and
// "symbolic Llt: {}" (Structure), "sparse Llt: {}" (Factorization). B is not
// modified. An allocation failure throws std::bad_alloc.
[[nodiscard]] std::expected<DenseMatrixF64, ReducedSolveError> sparse_llt_solve(const BlockAccum& accum,
                                                                                 std::size_t n,
                                                                                 const DenseMatrixF64& b);

}  // namespace mivra::g3d::ba_schur
