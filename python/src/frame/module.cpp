// Entry of the extension module zorvane.zorvane: multi-phase initialisation
// with one exec slot that builds the package tree in its fixed order.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>

#include "image/image.hpp"
#include "frame/gil.hpp"
#include "frame/native_class.hpp"
#include "frame/numpy_api.hpp"
#include "frame/registry.hpp"

namespace zorvane {

void register_cpu(py::module_ module);
void attach_testing_hooks(py::module_ root);

// Binds obj to the module under name and lists the name in __all__, creating the list on first
// use. The order of calls is therefore the order of names in __all__.
void add(py::handle module, const char* name, py::handle obj) {
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (all == nullptr) {
    clear_expected({PyExc_AttributeError});  // a new module has no __all__ yet
    all = PyList_New(0);
    if (all == nullptr) throw py::error_already_set();
    if (PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) {
      Py_DECREF(all);
      throw py::error_already_set();
    }
  }
  // all_obj owns the reference from here on, so the throwing paths below need no Py_DECREF; `all`
  // stays usable as a borrowed pointer.
  py::object all_obj = py::reinterpret_steal<py::object>(all);
  if (!PyList_Check(all)) internal_failure("could not append to __all__: it is not a list");
  py::object text = py::str(name);
  if (PyList_Append(all, text.ptr()) != 0) throw py::error_already_set();  // MemoryError
  if (PyObject_SetAttrString(module.ptr(), name, obj.ptr()) != 0) throw py::error_already_set();
}

// Only collects the pair. Nothing reaches the module until fill_from_manifest has checked the
// collected names and adds them in manifest order.
void Entries::add(const char* name, py::object obj) { items_.emplace_back(name, std::move(obj)); }

namespace {

struct DefinedBody {
  Signature sig;
  Body body;
};

// "imgproc.resize" -> the body its family defined. Never destroyed: the
// bodies live as long as the process, as the functions that run them do.
std::map<std::string, DefinedBody>& defined_bodies() {
  static auto* bodies = new std::map<std::string, DefinedBody>;
  return *bodies;
}

}  // namespace

// Records the body under "module.name" for call_body and also wraps it as a Python function for
// the module. Defining the same name again in the same module replaces the recorded body.
void Entries::def(Signature sig, const char* doc, Body body) {
  const char* name = sig.name;
  // The map takes copies, and has to do so before the next line moves sig and body away.
  defined_bodies().insert_or_assign(std::string(py::str(module_.attr("__name__"))) + "." + name, DefinedBody{sig, body});
  add(name, make_function(module_, std::move(sig), doc, std::move(body)));
}

// Runs a defined body straight from C++ without going through its Python function object. The
// arguments are bound by the recorded signature with no keywords, and module must match the
// __name__ the module had at definition, such as "imgproc". An unknown name is an internal
// failure, not a Python lookup error.
py::object call_body(const char* module, const char* name, const py::tuple& args) {
  const auto it = defined_bodies().find(std::string(module) + "." + name);
  if (it == defined_bodies().end()) internal_failure(std::string("no function ") + module + "." + name + " was defined");
  const Args bound(it->second.sig, py::reinterpret_borrow<py::args>(args), py::kwargs());
  return it->second.body(bound);
}

// Fills a module from the manifest rows whose module field equals key. The hooks run first and
// their contributions are collected and compared with the rows; only then are the names added, in
// row order. A name that is missing, unlisted, repeated or contributed by the wrong hook stops the
// import, so the manifest and the hooks cannot drift apart unnoticed.
void fill_from_manifest(py::module_ module, std::string_view key, const std::vector<ManifestRow>& manifest) {
  const std::string where = std::string(py::str(module.attr("__name__")));
  std::vector<const ManifestRow*> rows;
  for (const ManifestRow& row : manifest) {
    if (key == row.module) rows.push_back(&row);
  }
  if (rows.empty()) internal_failure(where + ": the manifest lists no names for '" + std::string(key) + "'");
  // Returns the first row with the name. The loop below uses this to find duplicates: for a name
  // at rows 2 and 5, row 5 gets row 2 back and the pointers differ.
  const auto listed = [&rows](const std::string& name) -> const ManifestRow* {
    for (const ManifestRow* row : rows) {
      if (name == row->name) return row;
    }
    return nullptr;
  };
  for (const ManifestRow* row : rows) {
    const ManifestRow* first = listed(row->name);
    if (first != row) {
      internal_failure(where + ": the manifest lists '" + row->name + "' twice (" + first->hook_name + ", " +
                       row->hook_name + ")");
    }
  }

  Entries entries(module);
  std::vector<void (*)(Entries&)> called;
  std::map<std::string, py::object> by_name;
  for (const ManifestRow* row : rows) {
    // Several rows may share a hook, which must run just once: a hook that provides three names
    // has three rows, and the second and third are skipped here.
    if (std::find(called.begin(), called.end(), row->hook) != called.end()) continue;
    called.push_back(row->hook);
    // All hooks append to the same Entries, so the count before the call marks where this hook's
    // own contributions begin.
    const std::size_t before = entries.items().size();
    row->hook(entries);
    for (std::size_t i = before; i < entries.items().size(); ++i) {
      const auto& [name, obj] = entries.items()[i];
      const ManifestRow* own = listed(name);
      // Being listed is not enough: the row must also name this hook, or one family could supply a
      // name that the manifest assigns to another.
      if (own == nullptr || own->hook != row->hook) {
        internal_failure(where + ": " + row->hook_name + " contributes '" + name +
                         "', which the manifest does not list for it");
      }
      if (!by_name.emplace(name, obj).second) {
        internal_failure(where + ": " + row->hook_name + " contributes '" + name + "' twice");
      }
    }
  }
  for (const ManifestRow* row : rows) {
    auto it = by_name.find(row->name);
    if (it == by_name.end()) {
      internal_failure(where + ": the manifest lists '" + row->name + "', which " + row->hook_name +
                       " does not contribute");
    }
    add(module, row->name, it->second);
  }
}

namespace {

// A submodule carries an importlib ModuleSpec under its own name, marked
// initialised as the import system marks a module it has finished loading.
// An import that finds the module in sys.modules (pickle looks up Image and
// ColorSpace through one at every load) reads the `_initializing` flag of the
// module's `__spec__`; a bare module has None there, so each such import
// raised an AttributeError and cleared it.
py::module_ new_module(const char* name) {
  // PyModule_New does not enter the module in sys.modules; build() does that for the submodules
  // that need it.
  PyObject* m = PyModule_New(name);
  if (m == nullptr) throw py::error_already_set();
  auto module = py::reinterpret_steal<py::module_>(m);
  py::object spec = py::module_::import("importlib.machinery").attr("ModuleSpec")(name, py::none());
  spec.attr("_initializing") = py::bool_(false);
  module.attr("__spec__") = spec;
  return module;
}

void add_imagenet_consts(py::module_ module) {
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float std_dev[3] = {0.229f, 0.224f, 0.225f};
  // Python floats are doubles, so the single-precision values are widened and keep their rounding:
  // 0.485f appears in Python as about 0.4850000143.
  const auto tuple_of = [](const float (&v)[3]) {
    return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
  };
  add(module, "IMAGENET_MEAN", tuple_of(mean));
  add(module, "IMAGENET_STD", tuple_of(std_dev));
}

// Rewrites pre-release suffixes to the short Python form, so "0.3.0-alpha1" would become
// "0.3.0a1". A version without a suffix, like the present one, comes back unchanged.
std::string version_text() {
  std::string v = "0.2.0";
  const auto replace_all = [&v](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (std::size_t pos = v.find(from); pos != std::string::npos; pos = v.find(from, pos + to.size())) {
      v.replace(pos, from.size(), to);
    }
  };
  replace_all("-alpha", "a");
  replace_all("-beta", "b");
  return v;
}

// Builds the whole package tree. The order of the steps is visible to users, since it fixes the
// order of __all__ in the root: "root" names come before the submodules and "root_end" names after
// most of them.
void build(py::module_ root) {
  install_exception_translators();
  ensure_numpy();
  add(root, "__version__", py::str(version_text()));
  fill_from_manifest(root, "root");

  // Each submodule is filled before it is attached to its parent: by the
  // manifest's names under its own short name, or by `fill`.
  const auto attach = [](py::handle parent, const char* name, const char* key, void (*fill)(py::module_) = nullptr) {
    py::module_ m = new_module(name);
    if (fill != nullptr) {
      fill(m);
    } else {
      fill_from_manifest(m, key);
    }
    add(parent, name, m);
    return m;
  };
  py::module_ image = attach(root, "image", nullptr, &register_image_classes);
  py::module_ io = attach(root, "io", "io");
  py::module_ imgproc = attach(root, "imgproc", "imgproc");
  py::module_ features = attach(root, "features", "features");
  py::module_ augmentations = attach(root, "augmentations", "augmentations");
  py::module_ g3d = attach(root, "g3d", "g3d");
  // Built by hand instead of through attach, because its own submodule family has to be in place
  // before apriltag is added to the root.
  py::module_ apriltag = new_module("apriltag");
  fill_from_manifest(apriltag, "apriltag");
  attach(apriltag, "family", "apriltag_family");
  add(root, "apriltag", apriltag);
  attach(root, "ransac", "ransac");
  py::module_ cpu = attach(root, "cpu", nullptr, &register_cpu);
  py::module_ pipeline = attach(root, "pipeline", "pipeline");
  py::module_ segmentation = attach(root, "segmentation", "segmentation");
  py::module_ depth = attach(root, "depth", "depth");

  PyObject* modules = PyImport_GetModuleDict();
  // Lets statements such as `import zorvane.image` find the submodules, which have no files of
  // their own to load. The keys carry the package prefix although the modules were created under
  // short names. The handles borrow from the locals above, and the dictionary takes its own
  // references.
  const std::pair<const char*, py::handle> aliases[] = {
      {"zorvane.image", image},       {"zorvane.io", io},
      {"zorvane.imgproc", imgproc},   {"zorvane.g3d", g3d},
      {"zorvane.apriltag", apriltag}, {"zorvane.augmentations", augmentations},
      {"zorvane.pipeline", pipeline}, {"zorvane.features", features},
      {"zorvane.cpu", cpu},           {"zorvane.segmentation", segmentation},
      {"zorvane.depth", depth},
  };
  for (const auto& [name, module] : aliases) {
    if (PyDict_SetItemString(modules, name, module.ptr()) != 0) throw py::error_already_set();
  }

  add_imagenet_consts(root);
  fill_from_manifest(root, "root_end");

  // Comes after the "root_end" names, so cuda follows them in __all__, and it needs its own
  // sys.modules entry because the alias loop has already run.
  py::module_ cuda = attach(root, "cuda", "cuda");
  if (PyDict_SetItemString(modules, "zorvane.cuda", cuda.ptr()) != 0) throw py::error_already_set();

  attach_testing_hooks(root);
}

// Exec slot of the module: returns 0 on success, or -1 with a Python exception set. C++ exceptions
// must not escape into the import machinery, which is C code.
int exec_zorvane(PyObject* module) {
  try {
    install_exit_hooks();
    build(py::reinterpret_borrow<py::module_>(module));
    return 0;
  } catch (abi::__forced_unwind&) {
    // A forced unwind has to be rethrown: if the catch-all below swallowed it, the C++ runtime
    // would abort the process.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// The zero entry ends the array; CPython reads slots until it meets one.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_zorvane)},
    {0, nullptr},
};

// The size of 0 says that the module keeps no per-module state; multi-phase initialisation does
// not accept a negative size here.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "zorvane", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zorvane

// Returns the definition and not a finished module: the import system creates the module from it
// and then runs exec_zorvane. The symbol must be PyInit_ plus the last part of the module's import
// name.
extern "C" PYBIND11_EXPORT PyObject* PyInit_zorvane() { return PyModuleDef_Init(&zorvane::g_module_def); }
