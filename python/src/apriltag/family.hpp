// The Python classes of zorvane.apriltag.family, shared with zorvane.apriltag
// and the stand-alone modules.
#pragma once

#include "frame/binding.hpp"
#include "mivra/apriltag/family.hpp"

namespace zorvane::apriltag {

namespace at = mivra::apriltag;

struct PyTagFamilyKind {
  static constexpr const char* kClassName = "TagFamilyKind";
  at::TagFamilyKind kind;
};
using TagFamilyKindClass = NativeClass<PyTagFamilyKind>;

// Class objects, created once (later calls return the same objects).
py::object tag_family_kind_class();
py::object tag_family_class();
py::object quick_decode_class();
py::object sharpening_buffer_class();

// A new TagFamilyKind object holding `kind` (a custom kind shares its family).
py::object kind_object(const at::TagFamilyKind& kind);

// An AprilTagError as Exception(message).

}  // namespace zorvane::apriltag
