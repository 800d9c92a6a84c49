// Conversions between double-precision poses and the single-precision
// parameter blocks of the pose optimisers (bundle adjustment, pose graphs),
// and the size guard of their dense normal equations.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "mivra/3d/pose/pose3d.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

// The rigid motion of a double rotation and translation: every element
// narrowed to f32, the quaternion by SO3F32::from_matrix (not normalised).
algebra::SE3F32 se3_from_f64(const algebra::Mat3F64& rotation, const algebra::Vec3F64& translation);

// Parameter block [qw, qx, qy, qz, tx, ty, tz] of a pose (se3_from_f64).
std::array<float, 7> pose_params(const Pose3d& pose);

// The pose of a parameter block: the quaternion divided by its Euclidean norm,
// its rotation matrix in f32 and the translation, widened to f64.
Pose3d pose_from_params(std::span<const float, 7> params);

// The dense normal equations of `unknowns` coordinates hold unknowns^2 f32
// values. Throws std::bad_alloc, as the allocation itself would, when their
// byte size overflows or exceeds what one allocation can address.
void require_dense_system_fits(std::size_t unknowns);

}  // namespace mivra::g3d
