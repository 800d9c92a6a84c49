// Epipolar building blocks: the normalised eight-point fundamental matrix
// (x2ᵀ·F·x1 = 0) and its lift to an essential matrix for known intrinsics.
#pragma once

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "mivra/3d/pose/errors.hpp"
#include "mivra/3d/pose/mat3_util.hpp"

namespace mivra::g3d {

// Hartley normalisation with an exact-zero floor: the scale is √2 over the
// mean distance when that is positive, else 1.
std::pair<std::vector<Vec2F64>, Mat3F64> normalize_points_2d(std::span<const Vec2F64> points);

// The rank-2 fundamental matrix (arbitrary scale) minimising the algebraic
// error over every correspondence (the exact least-squares solution at any
// count): eight by a Householder factorisation of the constraint vectors, up
// to 64 by the smallest right singular vector of the constraint matrix, more
// by the smallest eigenvector of the normal matrix. Fails with fewer than
// eight or unequal correspondences.
[[nodiscard]] std::expected<Mat3F64, FundamentalError> fundamental_8point(std::span<const Vec2F64> x1,
                                                                          std::span<const Vec2F64> x2);

// E = k2ᵀ·f·k1, not projected onto the essential manifold.
Mat3F64 essential_from_fundamental(const Mat3F64& f, const Mat3F64& k1, const Mat3F64& k2);

}  // namespace mivra::g3d
