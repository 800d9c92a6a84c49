// Five-point essential-matrix solver (Nistér/Stewénius style): a four-
// dimensional null space of the five epipolar constraints, ten cubic
// constraints in three unknowns, Gauss–Jordan elimination to a 10×10 action
// matrix for multiplication by z, its eigenvalues by Householder–Hessenberg
// reduction and shifted QR, and one essential matrix per real eigenvalue.
// The null space is parametrised around a fixed generic mix of its SVD basis
// (other charts are tried when that one eliminates badly) and elimination
// pivots are judged relative to the constraint matrix's scale, so that
// structured samples (sideways motion) still yield the true E.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace mivra::g3d {

// A 3×3 matrix as nine entries in row order.
using RowMat3 = std::array<double, 9>;
// A point (x, y) in normalised camera coordinates.
using Point2 = std::array<double, 2>;

// The basis N0..N3 of the null space of the 5×9 constraint matrix (columns
// 6..9 of V of its full SVD), or nothing when σ5/max(σ1, 1e-30) < 1e-8.
std::optional<std::array<std::array<double, 9>, 4>> null_space_5x9(std::span<const Point2, 5> x1,
                                                                   std::span<const Point2, 5> x2);

// Every essential matrix E (row order, not normalised) with x2ᵀ·E·x1 = 0 for
// the five pairs, at most ten, in the order the QR iteration deflates the
// eigenvalues. Empty for degenerate input; never fails.
std::vector<RowMat3> essential_5pt_rows(std::span<const Point2, 5> x1, std::span<const Point2, 5> x2);

}  // namespace mivra::g3d
