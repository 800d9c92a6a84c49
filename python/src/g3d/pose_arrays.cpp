/*
 * Copies camera poses and 3-D points between flat row-major float64 buffers and native records,
 * and vets intrinsic matrices. The readers get the record count by dividing the buffer length by
 * the record size, and the writers fill new arrays with the same offsets, so order survives a
 * round trip. Shapes have to be checked beforehand, since the lengths of paired arrays are not
 * compared here.
 */
#include "g3d/pose_arrays.hpp"

#include "frame/binding.hpp"
#include "mivra/3d/pose/mat3_util.hpp"

namespace zorvane {

std::vector<mivra::g3d::Pose3d> poses_from_arrays(py::handle rotations, py::handle translations) {
  const auto r = c_slice<double>(rotations, "rotations");
  const auto t = c_slice<double>(translations, "translations");
  // The count comes from the rotations alone: 18 values make 2 poses. The translations must then
  // hold at least 3 * n values, as they are indexed without a check.
  const std::size_t n = r.size() / 9;
  std::vector<mivra::g3d::Pose3d> poses(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* m = r.data() + 9 * i;
    // With the base 9 * i, entry (2, 0) of pose 1 is read from index 9 + 6 = 15.
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) poses[i].rotation(row, col) = m[3 * row + col];
    poses[i].translation = {t[3 * i], t[3 * i + 1], t[3 * i + 2]};
  }
  return poses;
}

std::vector<mivra::algebra::Vec3F64> points_from_array(py::handle points) {
  const auto flat = c_slice<double>(points, "points");
  std::vector<mivra::algebra::Vec3F64> out(flat.size() / 3);
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = {flat[3 * j], flat[3 * j + 1], flat[3 * j + 2]};
  return out;
}

py::object points_to_array(std::span<const mivra::algebra::Vec3F64> points) {
  const std::size_t shape[2] = {points.size(), 3};
  py::object arr = detail::new_array(NPY_DOUBLE, shape, true);
  auto* p = static_cast<double*>(array_data(arr));
  for (std::size_t j = 0; j < points.size(); ++j) {
    p[3 * j] = points[j].x;
    p[3 * j + 1] = points[j].y;
    p[3 * j + 2] = points[j].z;
  }
  return arr;
}

mivra::algebra::Mat3F64 checked_intrinsics(const mivra::algebra::Mat3F64& k, const char* name) {
  // The finite test is needed beside the determinant: a NaN determinant compares unequal to 0.0
  // and would slip through. The comparison is exact, so a nearly singular matrix with a tiny
  // non-zero determinant is accepted.
  if (!mivra::g3d::all_finite(k) || k.determinant() == 0.0) {
    value_err(mivra::core::format("{} must be a finite, invertible (3, 3) intrinsic matrix", name));
  }
  return k;
}

std::pair<py::object, py::object> poses_to_arrays(std::span<const mivra::g3d::Pose3d> poses) {
  const std::size_t rot_shape[3] = {poses.size(), 3, 3};
  const std::size_t tr_shape[2] = {poses.size(), 3};
  py::object rotations = detail::new_array(NPY_DOUBLE, rot_shape, true);
  py::object translations = detail::new_array(NPY_DOUBLE, tr_shape, true);
  auto* r = static_cast<double*>(array_data(rotations));
  auto* t = static_cast<double*>(array_data(translations));
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // Uses the offsets that poses_from_arrays reads, so the two must change together.
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) r[9 * i + 3 * row + col] = poses[i].rotation(row, col);
    t[3 * i] = poses[i].translation.x;
    t[3 * i + 1] = poses[i].translation.y;
    t[3 * i + 2] = poses[i].translation.z;
  }
  return {std::move(rotations), std::move(translations)};
}

}  // namespace zorvane
