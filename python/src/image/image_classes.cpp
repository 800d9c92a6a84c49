// The small value classes of zorvane.image: ColorSpace and PixelFormat (one
// object per member for the life of the process), ImageSize and ImageLayout.
#include <pybind11/pybind11.h>

#include <array>

#include "image/image.hpp"
#include "frame/registry.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

py::object define_image_class(py::module_ scope);

namespace {

struct PyColorSpace {
  mi::ColorSpace value;
};
struct PyPixelFormat {
  mi::PixelFormat value;
};
struct PyImageSize {
  std::uint64_t width;
  std::uint64_t height;
};
struct PyImageLayout {
  std::uint64_t width;
  std::uint64_t height;
  std::uint8_t channels;
  mi::PixelFormat pixel_format;
};

constexpr mi::PixelFormat kPixelFormats[] = {mi::PixelFormat::U8, mi::PixelFormat::U16, mi::PixelFormat::F32};

// Process-wide singletons and class objects (never released).
std::array<PyObject*, mi::kColorSpaceCount> g_color_spaces{};
std::array<PyObject*, 3> g_pixel_formats{};
struct ClassObjects {
  py::handle image_size, pixel_format, image_layout, image, color_space;
};
ClassObjects* g_classes = nullptr;

template <typename T>
T& instance_of(py::handle obj, const char* type_name) {
  if (!py::isinstance<T>(obj)) type_err(cast_text(obj, type_name));
  return obj.cast<T&>();
}

}  // namespace

template <>
struct From<PyImageSize> {
  static PyImageSize convert(py::handle obj) { return instance_of<PyImageSize>(obj, "ImageSize"); }
};
template <>
struct From<PyPixelFormat> {
  static PyPixelFormat convert(py::handle obj) { return instance_of<PyPixelFormat>(obj, "PixelFormat"); }
};

namespace {

// Reads `other` as a signed integer through __index__; nullopt when it is not one.
std::optional<long long> as_signed(py::handle other) {
  PyObject* index = PyNumber_Index(other.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

const Signature kFromIntSig{"_from_int", {"v"}, 1};
const Signature kImageSizeSig{"ImageSize", {"width", "height"}, 2};
const Signature kImageLayoutSig{"ImageLayout", {"image_size", "channels", "pixel_format"}, 3};

// ColorSpace._from_int, a builtin bound to the class so that pickles refer
// to it as ColorSpace._from_int.
PyObject* color_space_from_int(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> py::object {
    Args a(kFromIntSig, py::reinterpret_borrow<py::args>(args),
           kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs());
    const auto v = a.get<std::uint8_t>(0);
    if (v >= mi::kColorSpaceCount) value_err(format("ColorSpace._from_int: unknown discriminant {}", static_cast<unsigned>(v)));
    return color_space_object(static_cast<mi::ColorSpace>(v));
  });
}

PyMethodDef g_from_int_def = {"_from_int", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&color_space_from_int)),
                              METH_VARARGS | METH_KEYWORDS, "_from_int(v)\n--\n\n"};

void define_classes(py::module_ scope) {
  ClassModuleName module_name(scope, "zorvane.image");
  py::options options;
  options.disable_function_signatures();

  // ImageSize
  py::class_<PyImageSize> size_cls(scope, "ImageSize", "ImageSize(width, height)\n--\n\nWidth and height of an image.");
  size_cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
    Args a(kImageSizeSig, args, kwargs);
    return PyImageSize{a.get<std::uint64_t>(0), a.get<std::uint64_t>(1)};
  }), "__init__(self, width, height)\n--\n\n");
  size_cls.def_property_readonly("width", [](const PyImageSize& s) { return s.width; }, "Returns the width of the image.");
  size_cls.def_property_readonly("height", [](const PyImageSize& s) { return s.height; },
                                 "Returns the height of the image.");
  const auto size_repr = [](const PyImageSize& s) { return format("ImageSize(width: {}, height: {})", s.width, s.height); };
  size_cls.def("__repr__", size_repr);
  size_cls.def("__str__", size_repr);

  // PixelFormat
  py::class_<PyPixelFormat> pf_cls(scope, "PixelFormat", "Sample type of an image: U8, U16 or F32.");
  pf_cls.def("__int__", [](const PyPixelFormat& p) { return static_cast<int>(p.value); });
  const auto pf_repr = [](const PyPixelFormat& p) { return format("PixelFormat.{}", mi::debug_name(p.value)); };
  pf_cls.def("__repr__", pf_repr);
  pf_cls.def("__str__", pf_repr);

  // ImageLayout
  py::class_<PyImageLayout> layout_cls(
      scope, "ImageLayout",
      "ImageLayout(image_size, channels, pixel_format)\n--\n\nSize, channel count and pixel format of an image.");
  layout_cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
    Args a(kImageLayoutSig, args, kwargs);
    const PyImageSize size = a.get<PyImageSize>(0);
    const auto channels = a.get<std::uint8_t>(1);
    const PyPixelFormat pf = a.get<PyPixelFormat>(2);
    return PyImageLayout{size.width, size.height, channels, pf.value};
  }), "__init__(self, image_size, channels, pixel_format)\n--\n\n");
  layout_cls.def_property_readonly(
      "image_size", [](const PyImageLayout& l) { return PyImageSize{l.width, l.height}; },
      "Returns the dimensions of the image.");
  layout_cls.def_property_readonly("channels", [](const PyImageLayout& l) { return l.channels; },
                                   "Returns the number of channels in the image.");
  layout_cls.def_property_readonly(
      "pixel_format", [](const PyImageLayout& l) { return pixel_format_object(l.pixel_format); },
      "Returns the pixel format of the image.");
  const auto layout_repr = [](const PyImageLayout& l) {
    return format("ImageLayout(image_size=ImageSize(width={}, height={}), channels={}, pixel_format=PixelFormat.{})",
                  l.width, l.height, static_cast<unsigned>(l.channels), mi::debug_name(l.pixel_format));
  };
  layout_cls.def("__repr__", layout_repr);
  layout_cls.def("__str__", layout_repr);

  // Image
  py::object image_cls = define_image_class(scope);

  // ColorSpace
  py::class_<PyColorSpace> cs_cls(scope, "ColorSpace", "Colour space of an image's pixels.");
  cs_cls.def("__int__", [](const PyColorSpace& c) { return static_cast<int>(c.value); });
  cs_cls.def("to_int", [](const PyColorSpace& c) { return static_cast<int>(c.value); },
             "to_int($self)\n--\n\nMap variant to its stable integer discriminant (0-12).");
  const auto cs_repr = [](const PyColorSpace& c) { return format("ColorSpace.{}", mi::debug_name(c.value)); };
  cs_cls.def("__repr__", cs_repr);
  cs_cls.def("__str__", cs_repr);
  const auto cs_equal = [](const PyColorSpace& self, py::handle other) -> std::optional<bool> {
    if (py::isinstance<PyColorSpace>(other)) return other.cast<const PyColorSpace&>().value == self.value;
    if (auto v = as_signed(other)) return *v == static_cast<long long>(self.value);
    return std::nullopt;
  };
  cs_cls.def("__eq__", [cs_equal](const PyColorSpace& self, py::object other) -> py::object {
    auto r = cs_equal(self, other);
    if (!r) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(*r);
  });
  cs_cls.def("__ne__", [cs_equal](const PyColorSpace& self, py::object other) -> py::object {
    auto r = cs_equal(self, other);
    if (!r) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(!*r);
  });
  cs_cls.attr("__hash__") = py::none();
  {
    PyObject* fn = PyCFunction_NewEx(&g_from_int_def, cs_cls.ptr(), nullptr);
    if (fn == nullptr) throw py::error_already_set();
    cs_cls.attr("_from_int") = py::reinterpret_steal<py::object>(fn);
  }
  def_method(cs_cls, {"__reduce__", {}, 0}, "__reduce__($self)\n--\n\n", [](py::handle self, const Args&) -> py::object {
    const auto& c = self.cast<const PyColorSpace&>();
    return py::make_tuple(py::type::of(self).attr("_from_int"), py::make_tuple(static_cast<int>(c.value)));
  });

  g_classes = new ClassObjects{size_cls.inc_ref(), pf_cls.inc_ref(), layout_cls.inc_ref(), image_cls.inc_ref(),
                               cs_cls.inc_ref()};

  for (int i = 0; i < mi::kColorSpaceCount; ++i) {
    const auto cs = static_cast<mi::ColorSpace>(i);
    cs_cls.attr(std::string(mi::debug_name(cs)).c_str()) = color_space_object(cs);
  }
  for (auto pf : kPixelFormats) pf_cls.attr(std::string(mi::debug_name(pf)).c_str()) = pixel_format_object(pf);
}

}  // namespace

py::object color_space_object(mi::ColorSpace cs) {
  const auto i = static_cast<std::size_t>(cs);
  if (g_color_spaces[i] == nullptr) g_color_spaces[i] = py::cast(PyColorSpace{cs}).release().ptr();
  return py::reinterpret_borrow<py::object>(g_color_spaces[i]);
}

mi::ColorSpace color_space_from(py::handle obj) { return instance_of<PyColorSpace>(obj, "ColorSpace").value; }

py::object pixel_format_object(mi::PixelFormat pf) {
  const auto i = static_cast<std::size_t>(pf);
  if (g_pixel_formats[i] == nullptr) g_pixel_formats[i] = py::cast(PyPixelFormat{pf}).release().ptr();
  return py::reinterpret_borrow<py::object>(g_pixel_formats[i]);
}

py::object image_size_object(const mi::ImageSize& size) { return py::cast(PyImageSize{size.width, size.height}); }

void register_image_classes(py::module_ module) {
  if (g_classes == nullptr) define_classes(module);
  add(module, "ImageSize", g_classes->image_size);
  add(module, "PixelFormat", g_classes->pixel_format);
  add(module, "ImageLayout", g_classes->image_layout);
  add(module, "Image", g_classes->image);
  add(module, "ColorSpace", g_classes->color_space);
}

}  // namespace zorvane
