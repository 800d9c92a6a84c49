// Conversions between the geometry code's column-major Mat3F64 and Eigen's
// 3×3 matrices, for the places that hand a matrix to a dense Eigen routine.
#pragma once

#include <Eigen/Core>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

inline Eigen::Matrix3d to_eigen(const algebra::Mat3F64& m) {
  Eigen::Matrix3d e;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) e(r, c) = m(r, c);
  return e;
}

inline algebra::Mat3F64 from_eigen(const Eigen::Matrix3d& e) {
  algebra::Mat3F64 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = e(r, c);
  return m;
}

}  // namespace mivra::g3d
