// zorvane.g3d.icp_vanilla with ICPConvergenceCriteria and ICPResult: point
// clouds as (N, 3) float64 arrays registered by point-to-point ICP. The
// interpreter lock is held for the whole call. Point-cloud and registration
// failures raise a plain Exception (a cloud's ValueError as its display text
// "ValueError: ...").
#include "g3d/icp.hpp"

#include <string>

#include "mivra/core/fmt.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;
using mivra::core::debug_double;
using mivra::core::display_double;

using CriteriaClass = NativeClass<g3d::IcpCriteria>;
using ResultClass = NativeClass<g3d::IcpResult>;

// ---- point clouds ----------------------------------------------------------

// An (N, 3) float64 array as a new point cloud (points only); ValueError when
// the array is not (N, 3), not C-contiguous, misaligned, or holds 2^32 points
// or more (the registration indexes points with 32 bits).
g3d::PointCloud from_pypointcloud(py::handle arr) {
  if (array_shape(arr)[1] != 3) value_err("point cloud must be an (N, 3) float64 array");
  const auto values = c_slice<double>(arr, "point cloud");
  const std::size_t n = values.size() / 3;
  if (n > g3d::PointKdTree::kMaxPoints) value_err("point cloud has too many points");
  g3d::PointCloud cloud;
  cloud.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) cloud.points[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
  return cloud;
}

// A conversion failure re-raised as a plain Exception carrying its display
// text "<TypeName>: <message>" (a failed allocation or an interrupt goes on).
// Points that another call is writing are no conversion failure: their
// shared borrow is taken first and refused as ValueError "The given array is
// already borrowed".
g3d::PointCloud cloud_or_exception(py::handle arr) {
  const ArrayBorrow read = ArrayBorrow::shared(arr);
  try {
    return from_pypointcloud(arr);
  } catch (py::error_already_set& err) {
    raise(PyExc_Exception, error_text(err));
  }
}

// ---- classes ------------------------------------------------------------------

const Signature kCriteriaSig{"ICPConvergenceCriteria", {"max_iterations", "tolerance"}, 2};
const Signature kResultSig{"ICPResult", {}, 0};

std::string criteria_str(const g3d::IcpCriteria& c) {
  return "ICPConvergenceCriteria(max_iterations: " + std::to_string(c.max_iterations) +
         ", tolerance: " + display_double(c.tolerance) + ")";
}

template <std::size_t N>
std::string debug_row(const double* v) {
  std::string s = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) s += ", ";
    s += debug_double(v[i]);
  }
  return s + "]";
}

std::string result_str(const g3d::IcpResult& r) {
  std::string rot = "[";
  for (int row = 0; row < 3; ++row) {
    if (row != 0) rot += ", ";
    rot += debug_row<3>(r.rotation.data() + 3 * row);
  }
  rot += "]";
  return "ICPResult(rotation: " + rot + ", translation: " + debug_row<3>(r.translation.data()) +
         ", num_iterations: " + std::to_string(r.num_iterations) + ", rmse: " + display_double(r.rmse) + ")";
}

py::list float_list(const double* v, std::size_t n) {
  py::list out;
  for (std::size_t i = 0; i < n; ++i) out.append(py::float_(v[i]));
  return out;
}

py::object criteria_class() {
  static const std::vector<PyType_Slot> slots = {
      {Py_tp_str, reinterpret_cast<void*>(&text_slot<CriteriaClass, criteria_str>)}};
  if (CriteriaClass::type() != nullptr) return CriteriaClass::define({});
  py::object cls = CriteriaClass::define(
      {"zorvane.g3d.ICPConvergenceCriteria", "ICPConvergenceCriteria(max_iterations, tolerance)\n--\n\n", false, slots},
      &kCriteriaSig,
      [](const Args& a) { return g3d::IcpCriteria{a.get<std::uint64_t>(0), a.get<double>(1)}; });
  def_getter(cls, "max_iterations", nullptr,
             [](py::handle self) -> py::object { return py::int_(CriteriaClass::get(self).max_iterations); });
  def_getter(cls, "tolerance", nullptr,
             [](py::handle self) -> py::object { return py::float_(CriteriaClass::get(self).tolerance); });
  return cls;
}

py::object result_class() {
  static const std::vector<PyType_Slot> slots = {
      {Py_tp_str, reinterpret_cast<void*>(&text_slot<ResultClass, result_str>)}};
  if (ResultClass::type() != nullptr) return ResultClass::define({});
  py::object cls = ResultClass::define({"zorvane.g3d.ICPResult", "ICPResult()\n--\n\n", false, slots}, &kResultSig,
                                       [](const Args&) {
                                         return g3d::IcpResult{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, 0, 0.0};
                                       });
  def_getter(cls, "rotation", nullptr, [](py::handle self) -> py::object {
    const auto& r = ResultClass::get(self).rotation;
    py::list rows;
    for (int row = 0; row < 3; ++row) rows.append(float_list(r.data() + 3 * row, 3));
    return rows;
  });
  def_getter(cls, "translation", nullptr,
             [](py::handle self) -> py::object { return float_list(ResultClass::get(self).translation.data(), 3); });
  def_getter(cls, "num_iterations", nullptr,
             [](py::handle self) -> py::object { return py::int_(ResultClass::get(self).num_iterations); });
  def_getter(cls, "rmse", nullptr,
             [](py::handle self) -> py::object { return py::float_(ResultClass::get(self).rmse); });
  return cls;
}

// ---- icp_vanilla --------------------------------------------------------------

const Signature kIcpSig{"icp_vanilla", {"source", "target", "initial_rot", "initial_trans", "criteria"}, 5};

py::object icp_vanilla_py(const Args& a) {
  const py::array source = a.array(0, NPY_DOUBLE, 2);
  const py::array target = a.array(1, NPY_DOUBLE, 2);
  const py::array initial_rot = a.array(2, NPY_DOUBLE, 2);
  const py::array initial_trans = a.array(3, NPY_DOUBLE, 1);
  const g3d::IcpCriteria criteria = a.get<g3d::IcpCriteria>(4);
  return icp::icp_vanilla(source, target, initial_rot, initial_trans, criteria.max_iterations, criteria.tolerance);
}

}  // namespace

namespace icp {

bool is_criteria(py::handle obj) { return CriteriaClass::check(obj); }

g3d::IcpCriteria criteria_values(py::handle obj) { return CriteriaClass::get(obj); }

py::object icp_vanilla(py::handle source, py::handle target, py::handle initial_rot, py::handle initial_trans,
                       std::uint64_t max_iterations, double tolerance) {
  const g3d::PointCloud src = cloud_or_exception(source);
  const g3d::PointCloud dst = cloud_or_exception(target);

  // Only the element count is checked: (1, 9) and (9, 1) read row by row too.
  const auto rot = c_slice<double>(initial_rot, "initial_rot");
  if (rot.size() != 9) value_err("initial_rot must be a (3, 3) float64 array");
  const auto trans = c_slice<double>(initial_trans, "initial_trans");
  if (trans.size() != 3) value_err("initial_trans must be a (3,) float64 array");
  g3d::Rot3d r;
  std::copy(rot.begin(), rot.end(), r.begin());
  const g3d::Point3d t{trans[0], trans[1], trans[2]};

  // An empty target has no nearest neighbour: the registration refuses it
  // like a malformed cloud, after every argument has been checked.
  if (dst.points.empty()) raise(PyExc_Exception, "ValueError: target point cloud is empty");

  const auto result = g3d::icp_vanilla(src, dst, r, t, {max_iterations, tolerance});
  if (!result) raise(PyExc_Exception, result.error().message());
  return ResultClass::wrap(*result);
}

}  // namespace icp

void register_g3d_icp(Entries& g3d) {
  g3d.def(kIcpSig, "icp_vanilla(source, target, initial_rot, initial_trans, criteria)\n--\n\n", &icp_vanilla_py);
  g3d.add("ICPConvergenceCriteria", criteria_class());
  g3d.add("ICPResult", result_class());
}

void register_root_icp(Entries& root) {
  root.add("ICPConvergenceCriteria", criteria_class());
  root.add("ICPResult", result_class());
}

}  // namespace zorvane
