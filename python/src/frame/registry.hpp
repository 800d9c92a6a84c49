// Registration of names on the package's modules, and the hooks through which
// each family binding contributes its functions and classes.
//
// A family defines one hook in its own source file, e.g.
//
//   void zorvane::register_resize(Entries& e) {
//     e.def({"resize", {"image", "new_size", "interpolation", "antialias", "out"}, 3},
//           "resize(image, new_size, interpolation, antialias=True, out=None)\n--\n\n", &resize_body);
//   }
//
// and lists its names in python/src/manifest.def. The module builder calls
// the hooks the manifest names, then adds the contributed names to their
// module in the manifest's order, whatever order the hooks used.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/args.hpp"

namespace zorvane {

// Registers `obj` on `module` as `name`: appends the name to the module's
// __all__ (creating the list if missing), then sets the attribute.
void add(py::handle module, const char* name, py::handle obj);

// The objects one or more hooks contribute to a module, by name.
class Entries {
 public:
  explicit Entries(py::module_ module) : module_(std::move(module)) {}

  // The module functions are bound to (their __module__ is its __name__).
  const py::module_& module() const { return module_; }

  // Contributes `obj` under `name`.
  void add(const char* name, py::object obj);
  // Contributes a function built by make_function (see args.hpp).
  void def(Signature sig, const char* doc, Body body);

  const std::vector<std::pair<std::string, py::object>>& items() const { return items_; }

 private:
  py::module_ module_;
  std::vector<std::pair<std::string, py::object>> items_;
};

// Runs the body of function `name` of module `module` ("imgproc"), as its
// family defined it, with the positional `args`: whatever the module's
// attribute holds now. RuntimeError when no such function was defined.
py::object call_body(const char* module, const char* name, const py::tuple& args);

// One line of the package manifest (python/src/manifest.def): `hook`
// contributes `name` to the module called `module` ("imgproc", "root", ...).
struct ManifestRow {
  const char* module;
  const char* name;
  void (*hook)(Entries&);
  const char* hook_name;
};

// Every line of the manifest, in its order (defined in python/src/manifest.cpp).
const std::vector<ManifestRow>& package_manifest();

// Fills `module` with the names `manifest` (by default the package's) lists
// for `key`: calls each of their hooks once, then adds the names in the
// manifest's order. RuntimeError naming the module, the name and the hook
// when a listed name is not contributed by its hook, when a hook contributes
// a name the manifest does not give it, when a hook contributes a name twice,
// or when the manifest lists a name twice.
void fill_from_manifest(py::module_ module, std::string_view key,
                        const std::vector<ManifestRow>& manifest = package_manifest());

}  // namespace zorvane
