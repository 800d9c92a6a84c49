// The Python class zorvane.image.Image: constructor, read-only attributes,
// numpy() and the DLPack import.
#include <pybind11/pybind11.h>

#include "frame/native_class.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"
#include "image/image.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

namespace {

using ImageClass = NativeClass<PyImageApi>;

py::object dtype_object(Dtype d) {
  ensure_numpy();
  PyArray_Descr* descr = PyArray_DescrFromType(numpy_typenum(d));
  if (descr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descr));
}

const Signature kInitSig{"Image", {"data", "mode", "color_space"}, 1};

PyImageApi construct(const Args& a) {
  auto mode = a.get_or<std::optional<std::string>>(1, std::nullopt);
  auto cs = a.get_or<std::optional<mi::ColorSpace>>(2, std::nullopt);
  return from_numpy_borrow(a[0], std::move(mode), cs, false);
}

// A read-only attribute of the image state, read under a shared borrow.
template <typename F>
void image_getter(py::handle cls, const char* name, const char* doc, F read) {
  def_getter(cls, name, doc, [read](py::handle self) -> py::object {
    const PyImageApi& s = ImageClass::get(self);
    SharedBorrow borrow(s);
    return read(s);
  });
}

PyObject* image_repr(PyObject* self) {
  return call_guarded([&]() -> py::object {
    const PyImageApi& s = ImageClass::get(self);
    SharedBorrow borrow(s);
    return py::str(format("Image(mode={}, size={}x{}, dtype={})", s.mode, s.width, s.height, numpy_name(s.dtype)));
  });
}

}  // namespace

py::object from_dlpack(py::handle obj);

py::handle image_type() { return reinterpret_cast<PyObject*>(ImageClass::type()); }

bool is_image(py::handle obj) { return ImageClass::check(obj); }

PyImageApi& image_state(py::handle obj) { return ImageClass::cast(obj, "Image"); }

py::object make_image(PyImageApi state) { return ImageClass::wrap(std::move(state)); }

// Defines the class once per process; later calls return the same object.
py::object define_image_class() {
  if (ImageClass::type() != nullptr) return py::reinterpret_borrow<py::object>(image_type());
  py::object cls = ImageClass::define(
      {"zorvane.image.Image",
       "Image(data, mode=None, color_space=None)\n--\n\n"
       "An image of height x width x channels samples (uint8, uint16, float32 or int32),\n"
       "channels interleaved, with a PIL-style mode and a colour-space tag.",
       true,
       {{Py_tp_repr, reinterpret_cast<void*>(&image_repr)}}},
      &kInitSig, &construct);
  image_getter(cls, "width", "The width in pixels.", [](const PyImageApi& s) { return py::int_(s.width); });
  image_getter(cls, "height", "The height in pixels.", [](const PyImageApi& s) { return py::int_(s.height); });
  image_getter(cls, "channels", "The number of channels.", [](const PyImageApi& s) { return py::int_(s.channels); });
  image_getter(cls, "mode", "The PIL-style mode text.", [](const PyImageApi& s) { return py::str(s.mode); });
  image_getter(cls, "format", "The codec the image was decoded from, or None.", [](const PyImageApi& s) {
    return s.format ? py::object(py::str(s.format)) : py::object(py::none());
  });
  image_getter(cls, "color_space", "The ColorSpace the pixels are to be read in.",
               [](const PyImageApi& s) { return color_space_object(s.color_space); });
  image_getter(cls, "size", "(width, height).", [](const PyImageApi& s) { return py::make_tuple(s.width, s.height); });
  image_getter(cls, "shape", "(height, width, channels).",
               [](const PyImageApi& s) { return py::make_tuple(s.height, s.width, s.channels); });
  image_getter(cls, "dtype", "The NumPy dtype of the samples.", [](const PyImageApi& s) { return dtype_object(s.dtype); });
  def_method(cls, {"numpy", {}, 0},
             "numpy($self)\n--\n\n"
             "A NumPy array of shape (height, width, channels) viewing the pixels without copying.",
             [](py::handle self, const Args&) { return numpy_view_of(self); });
  def_static(cls, {"from_dlpack", {"obj"}, 1},
             "from_dlpack(obj)\n--\n\n"
             "An Image sharing the memory of a DLPack producer (an object with __dlpack__).",
             [](const Args& a) { return from_dlpack(a[0]); });
  return cls;
}

}  // namespace zorvane
