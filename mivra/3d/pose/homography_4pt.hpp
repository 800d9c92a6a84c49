// The exact homography through four point correspondences (namespace
// mivra::g3d).
#pragma once

#include <array>
#include <span>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

// H with dst ~ H * src, normalised so that H22 = 1, from the 8x8 system
//   (x, y, 1, 0, 0, 0, -u x, -u y | u), (0, 0, 0, x, y, 1, -v x, -v y | v)
// solved by LU with partial pivoting. Writes `out` = (h0 .. h7, 1), H in row
// order, before judging it, and returns false when |det H| < 1e-8 or any entry
// is not finite (a singular system); true otherwise.
bool homography_4pt2d(std::span<const algebra::Vec2F64, 4> src, std::span<const algebra::Vec2F64, 4> dst,
                      std::span<double, 9> out);

}  // namespace mivra::g3d
