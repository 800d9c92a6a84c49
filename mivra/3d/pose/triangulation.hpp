// Linear (DLT) triangulation of one point from two calibrated views
// (namespace mivra::g3d).
#pragma once

#include <optional>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

// The point seen at x1 by [I | 0] and at x2 by [R | t] (normalised image
// coordinates), in the first camera's frame: the right singular vector of the
// smallest singular value of the 4x4 system, dehomogenised. Nothing when the
// SVD fails or the point is at infinity (|X3| < 1e-12). No depth or parallax
// test is made.
std::optional<algebra::Vec3F64> triangulate_point_linear(const algebra::Mat3F64& r, const algebra::Vec3F64& t,
                                                         const algebra::Vec2F64& x1, const algebra::Vec2F64& x2);

}  // namespace mivra::g3d
