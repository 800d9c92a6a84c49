// The classes of zorvane.apriltag, for the package tree and the stand-alone
// module entries.
#pragma once

#include <utility>
#include <vector>

#include "frame/binding.hpp"

namespace zorvane::apriltag {

// The class objects in registration order: the package's submodule order, or
// the stand-alone module's (no Quad).
std::vector<std::pair<const char*, py::object>> apriltag_module_classes(bool standalone);

}  // namespace zorvane::apriltag
