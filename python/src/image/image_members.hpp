// The members of zorvane.image.Image, contributed by the sources of the image
// submodule and installed on the class in the fixed registration order of
// `image_member_order()` (whatever order the sources contribute them in).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/args.hpp"
#include "frame/native_class.hpp"
#include "image/image.hpp"

namespace zorvane {

using ImageClass = NativeClass<PyImageApi>;

class ImageMembers {
 public:
  using Install = std::function<void(py::handle cls)>;

  // A member installed by `install(cls)`; exactly one per name.
  void add(const char* name, Install install);
  // Shorthands for the usual kinds of member.
  void method(Signature sig, const char* doc, MethodBody body);
  void static_method(Signature sig, const char* doc, Body body);
  void getter(const char* name, const char* doc, std::function<py::object(py::handle self, const PyImageApi&)> read);

  const std::map<std::string, Install>& items() const { return items_; }

 private:
  std::map<std::string, Install> items_;
};

// The names of Image's members in registration order.
const std::vector<const char*>& image_member_order();

// The contributions of each source (a source that is not built contributes
// nothing).
void image_core_members(ImageMembers& members);       // attributes, protocols, copies
void image_constructor_members(ImageMembers& members);  // class-level constructors
void image_codec_members(ImageMembers& members);      // open/load/decode/save/encode
void image_convert_members(ImageMembers& members);    // convert, to_float, cvt_color, ...
void image_geometry_members(ImageMembers& members);   // resize, rotate, flips, crop
void image_filter_members(ImageMembers& members);     // blurs, adjustments, normalize
void image_device_members(ImageMembers& members);     // DLPack export, device placement

// The image state of `self` under a method's name, for member bodies.
inline PyImageApi& self_state(py::handle self) { return ImageClass::cast(self, "Image"); }

}  // namespace zorvane
