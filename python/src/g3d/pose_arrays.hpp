// Camera poses between NumPy arrays and the native Pose3d records: rotations
// (P, 3, 3) float64 row by row, translations (P, 3) float64, world to camera;
// and the intrinsic-matrix check the g3d functions share.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <utility>
#include <vector>

#include "mivra/3d/pose/pose3d.hpp"

namespace zorvane {

namespace py = pybind11;

// The P poses of arrays whose shapes the caller has checked; each array is
// viewed with c_slice under its parameter name ("rotations", "translations").
std::vector<mivra::g3d::Pose3d> poses_from_arrays(py::handle rotations, py::handle translations);

// The N points of a float64 (N, 3) array (shape checked by the caller),
// viewed with c_slice under the name "points".
std::vector<mivra::algebra::Vec3F64> points_from_array(py::handle points);

// A new zero-filled float64 array (N, 3) holding the points.
py::object points_to_array(std::span<const mivra::algebra::Vec3F64> points);

// k itself when it is finite and invertible (the estimators divide by det K);
// otherwise ValueError "{name} must be a finite, invertible (3, 3) intrinsic
// matrix".
mivra::algebra::Mat3F64 checked_intrinsics(const mivra::algebra::Mat3F64& k, const char* name);

// New zero-filled float64 arrays (P, 3, 3) and (P, 3) holding the poses.
std::pair<py::object, py::object> poses_to_arrays(std::span<const mivra::g3d::Pose3d> poses);

}  // namespace zorvane
