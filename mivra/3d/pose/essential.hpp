// Essential-matrix helpers of the two-view code (namespace mivra::g3d, in
// mivra/3d/pose/ beside the other two-view solvers), all in f64. None reports
// an error value: each returns nothing when its dense SVD fails.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

using algebra::Mat3F64;
using algebra::Vec2F64;
using algebra::Vec3F64;

struct Svd3Robust {
  Mat3F64 u;
  Vec3F64 s;  // non-increasing
  Mat3F64 v;  // V itself, not V^T
};

// Full SVD M = U diag(S) V^T by the dense routine (Eigen's JacobiSVD); signs
// of U and V as the routine gives them. Nothing when it fails or the input is
// not finite.
std::optional<Svd3Robust> svd3_robust(const Mat3F64& m);

// U diag(1, 1, 0) V^T: the nearest essential matrix (singular values 1, 1, 0).
std::optional<Mat3F64> enforce_essential_constraints(const Mat3F64& e);

// The four (R, t) candidates of E, with det U and det V made positive by
// negating their third columns, W = [[0,-1,0],[1,0,0],[0,0,1]], u3 the third
// column of U: (U W V^T, u3), (U W V^T, -u3), (U W^T V^T, u3), (U W^T V^T, -u3).
// The cheirality vote is the caller's.
std::optional<std::array<std::pair<Mat3F64, Vec3F64>, 4>> decompose_essential(const Mat3F64& e);

}  // namespace mivra::g3d
