// Camera poses between NumPy arrays and the native Pose3d records: rotations
// (P, 3, 3) float64 row by row, translations (P, 3) float64, world to camera.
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

// New zero-filled float64 arrays (P, 3, 3) and (P, 3) holding the poses.
std::pair<py::object, py::object> poses_to_arrays(std::span<const mivra::g3d::Pose3d> poses);

}  // namespace zorvane
