// The ICP face shared by zorvane.g3d.icp_vanilla and the deprecated top-level
// icp_vanilla: the ICPConvergenceCriteria value and the registration body.
#pragma once

#include <cstdint>

#include "frame/binding.hpp"
#include "mivra/3d/icp/icp.hpp"

namespace zorvane {

namespace icp {

// True for an ICPConvergenceCriteria instance.
bool is_criteria(py::handle obj);
// Its values (precondition: is_criteria(obj)).
mivra::g3d::IcpCriteria criteria_values(py::handle obj);

// The body of icp_vanilla on converted arguments (source, target and
// initial_rot 2-D float64 arrays, initial_trans a 1-D float64 array);
// returns a new ICPResult.
py::object icp_vanilla(py::handle source, py::handle target, py::handle initial_rot, py::handle initial_trans,
                       std::uint64_t max_iterations, double tolerance);

}  // namespace icp

// An ICPConvergenceCriteria argument; TypeError otherwise.
template <>
struct From<mivra::g3d::IcpCriteria> {
  static mivra::g3d::IcpCriteria convert(py::handle obj) {
    if (!icp::is_criteria(obj)) type_err(cast_text(obj, "ICPConvergenceCriteria"));
    return icp::criteria_values(obj);
  }
};

}  // namespace zorvane
