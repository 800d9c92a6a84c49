// A camera pose in double precision: X_c = rotation·X + translation.
#pragma once

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

struct Pose3d {
  algebra::Mat3F64 rotation;
  algebra::Vec3F64 translation;
};

}  // namespace mivra::g3d
