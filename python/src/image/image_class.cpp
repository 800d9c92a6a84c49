// The Python class zorvane.image.Image: constructor, read-only attributes,
// numpy() and the DLPack import.
#include <pybind11/pybind11.h>

#include "image/image.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

namespace {

PyObject* g_image_type = nullptr;

py::object dtype_object(Dtype d) {
  ensure_numpy();
  PyArray_Descr* descr = PyArray_DescrFromType(numpy_typenum(d));
  if (descr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descr));
}

const Signature kInitSig{"Image", {"data", "mode", "color_space"}, 1};

PyImageApi construct(const py::args& args, const py::kwargs& kwargs) {
  Args a(kInitSig, args, kwargs);
  auto mode = a.get_or<std::optional<std::string>>(1, std::nullopt);
  auto cs = a.get_or<std::optional<mi::ColorSpace>>(2, std::nullopt);
  return from_numpy_borrow(a[0], std::move(mode), cs, false);
}

}  // namespace

py::object from_dlpack(py::handle obj);

py::handle image_type() { return g_image_type; }

bool is_image(py::handle obj) {
  if (g_image_type == nullptr) return false;
  const int r = PyObject_IsInstance(obj.ptr(), g_image_type);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

PyImageApi& image_state(py::handle obj) { return obj.cast<PyImageApi&>(); }

py::object make_image(PyImageApi state) { return py::cast(std::move(state), py::return_value_policy::move); }

// Defines the class once per process; later calls return the same object.
py::object define_image_class(py::module_ scope) {
  if (g_image_type != nullptr) return py::reinterpret_borrow<py::object>(g_image_type);
  py::options options;
  options.disable_function_signatures();
  py::class_<PyImageApi> cls(scope, "Image",
                             "Image(data, mode=None, color_space=None)\n--\n\n"
                             "An image of height x width x channels samples (uint8, uint16, float32 or int32),\n"
                             "channels interleaved, with a PIL-style mode and a colour-space tag.");
  cls.def(py::init(&construct), "__init__(self, data, mode=None, color_space=None)\n--\n\n");
  cls.def_property_readonly("width", [](const PyImageApi& s) { return s.width; }, "The width in pixels.");
  cls.def_property_readonly("height", [](const PyImageApi& s) { return s.height; }, "The height in pixels.");
  cls.def_property_readonly("channels", [](const PyImageApi& s) { return s.channels; }, "The number of channels.");
  cls.def_property_readonly("mode", [](const PyImageApi& s) { return s.mode; }, "The PIL-style mode text.");
  cls.def_property_readonly(
      "format", [](const PyImageApi& s) -> py::object { return s.format ? py::object(py::str(s.format)) : py::object(py::none()); },
      "The codec the image was decoded from, or None.");
  cls.def_property_readonly(
      "color_space", [](const PyImageApi& s) { return color_space_object(s.color_space); },
      "The ColorSpace the pixels are to be read in.");
  cls.def_property_readonly(
      "size", [](const PyImageApi& s) { return py::make_tuple(s.width, s.height); }, "(width, height).");
  cls.def_property_readonly(
      "shape", [](const PyImageApi& s) { return py::make_tuple(s.height, s.width, s.channels); },
      "(height, width, channels).");
  cls.def_property_readonly("dtype", [](const PyImageApi& s) { return dtype_object(s.dtype); },
                            "The NumPy dtype of the samples.");
  def_method(cls, {"numpy", {}, 0},
             "numpy($self)\n--\n\n"
             "A NumPy array of shape (height, width, channels) viewing the pixels without copying.",
             [](py::handle self, const Args&) { return numpy_view_of(self); });
  cls.def("__repr__", [](const PyImageApi& s) {
    return format("Image(mode={}, size={}x{}, dtype={})", s.mode, s.width, s.height, numpy_name(s.dtype));
  });
  def_static(cls, {"from_dlpack", {"obj"}, 1},
             "from_dlpack(obj)\n--\n\n"
             "An Image sharing the memory of a DLPack producer (an object with __dlpack__).",
             [](const Args& a) { return from_dlpack(a[0]); });
  g_image_type = cls.inc_ref().ptr();
  return cls;
}

}  // namespace zorvane
