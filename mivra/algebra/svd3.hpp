// Closed-form singular value decomposition of one 3x3 matrix, A ~ U * S * V^T.
//
// Both precisions share the result shape: V is a rotation (det +1); S is the
// upper-triangular factor of the final QR step, its diagonal the singular
// values (non-negative, descending), its off-diagonal entries the small QR
// residuals as computed; U is orthogonal and carries the signs that make the
// diagonal of S non-negative (det U may be -1).
//
// f32: approximate-Givens Jacobi with minimal branching (McAdams et al. 2011,
//      "Computing the Singular Value Decomposition of 3x3 matrices with
//      minimal branching and elementary floating point operations"), at most
//      four sweeps over the pairs (0,1), (1,2), (0,2).
// f64: exact cyclic Jacobi rotations on (A^T A)^2, at most 20 sweeps.
// Then: V from the accumulated quaternion, B = A V, columns sorted by weight
// with sign-flipping swaps, Givens QR of B. Neither can fail; NaN input gives
// NaN factors.
#pragma once

#include "mivra/algebra/vec.hpp"

namespace mivra::algebra {

template <typename M>
struct Svd3Result {
  M u, s, v;
};

Svd3Result<Mat3AF32> svd3(const Mat3AF32& a);
Svd3Result<Mat3F64> svd3(const Mat3F64& a);

}  // namespace mivra::algebra
