// The small value classes of zorvane.image: ColorSpace and PixelFormat (one
// object per member for the life of the process), ImageSize and ImageLayout.
#include <pybind11/pybind11.h>

#include <array>

#include "frame/native_class.hpp"
#include "frame/registry.hpp"
#include "image/image.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

// Builds the Python classes for the small image values and hands them to the module.
// register_image_classes calls image_classes, which defines the classes under once, attaches the
// enum members as class attributes and returns a tuple that is then read by position. Enum members
// come from color_space_object and pixel_format_object, each holding a tuple indexed by
// discriminant, so a getter, a class attribute and an unpickled value all give the same object.
// The classes are defined before members are fetched and attached. Sizes and layouts are plain
// values, wrapped anew when a getter or image_size_object needs one.
py::object define_image_class();

namespace {

// The value inside a ColorSpace object. It carries no class name of its own, so the functions here
// pass "ColorSpace" to cast themselves.
struct PyColorSpace {
  mi::ColorSpace value;
};
struct PyPixelFormat {
  static constexpr const char* kClassName = "PixelFormat";
  mi::PixelFormat value;
};
struct PyImageSize {
  static constexpr const char* kClassName = "ImageSize";
  std::uint64_t width;
  std::uint64_t height;
};
// Width and height are stored flat, not as a nested ImageSize object; the image_size getter puts
// them together again.
struct PyImageLayout {
  std::uint64_t width;
  std::uint64_t height;
  std::uint8_t channels;
  mi::PixelFormat pixel_format;
};

using ColorSpaceClass = NativeClass<PyColorSpace>;
using PixelFormatClass = NativeClass<PyPixelFormat>;
using ImageSizeClass = NativeClass<PyImageSize>;
using ImageLayoutClass = NativeClass<PyImageLayout>;

// pixel_format_object sizes its tuple by this list and stores each member at its enum value, so
// the values must run from 0 without gaps. A new format has to be added here too, or its lookup
// would index past the tuple.
constexpr mi::PixelFormat kPixelFormats[] = {mi::PixelFormat::U8, mi::PixelFormat::U16, mi::PixelFormat::F32};


// The last number of a Signature counts the parameters a caller must give. In these three it
// equals the number of names, so none has a default.
const Signature kFromIntSig{"_from_int", {"v"}, 1};
const Signature kImageSizeSig{"ImageSize", {"width", "height"}, 2};
const Signature kImageLayoutSig{"ImageLayout", {"image_size", "channels", "pixel_format"}, 3};

// ColorSpace._from_int, a builtin bound to the class so that pickles refer
// to it as ColorSpace._from_int.
PyObject* color_space_from_int(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The interpreter calls this function through a C pointer, and a C++ exception must not unwind
  // into it, so the whole body runs inside call_guarded.
  return call_guarded([&]() -> py::object {
    const Args a(kFromIntSig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    const auto v = a.get<std::uint8_t>(0);
    // The check has to precede the lookup, since color_space_object reads its tuple without a
    // bounds check. The first value refused is kColorSpaceCount itself.
    if (v >= mi::kColorSpaceCount) value_err(format("ColorSpace._from_int: unknown discriminant {}", static_cast<unsigned>(v)));
    return color_space_object(static_cast<mi::ColorSpace>(v));
  });
}

// A builtin function object keeps a pointer to its PyMethodDef and not a copy, so this must have
// static storage. The flags tell the interpreter to call the four-argument form, which is why the
// cast to PyCFunction does no harm.
PyMethodDef g_from_int_def = {"_from_int", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&color_space_from_int)),
                              METH_FASTCALL | METH_KEYWORDS, "_from_int(v)\n--\n\n"};

std::string color_space_repr(const PyColorSpace& c) { return format("ColorSpace.{}", mi::debug_name(c.value)); }
std::string pixel_format_repr(const PyPixelFormat& p) { return format("PixelFormat.{}", mi::debug_name(p.value)); }
// A 640 by 480 size prints as ImageSize(width: 640, height: 480), with colons, whereas the size
// nested in an ImageLayout prints with equals signs.
std::string image_size_repr(const PyImageSize& s) { return format("ImageSize(width: {}, height: {})", s.width, s.height); }
std::string image_layout_repr(const PyImageLayout& l) {
  return format("ImageLayout(image_size=ImageSize(width={}, height={}), channels={}, pixel_format=PixelFormat.{})",
                l.width, l.height, static_cast<unsigned>(l.channels), mi::debug_name(l.pixel_format));
}

// IntEnumSlots takes this function as a template argument and builds both the int() slot and the
// comparison slot of ColorSpace on it.
long color_space_int(const PyColorSpace& c) { return static_cast<long>(c.value); }
long pixel_format_int(const PyPixelFormat& p) { return static_cast<long>(p.value); }
using ColorSpaceSlots = IntEnumSlots<ColorSpaceClass, color_space_int>;
using PixelFormatSlots = IntEnumSlots<PixelFormatClass, pixel_format_int>;

// Comparison goes through IntEnumSlots, and PyObject_HashNotImplemented makes hash() raise
// TypeError, so a ColorSpace cannot be a dict key or a set item. No constructor is passed to
// define; members are made by color_space_object.
py::object define_color_space() {
  py::object cls = ColorSpaceClass::define({"zorvane.image.ColorSpace",
                                            "Colour space of an image's pixels.",
                                            false,
                                            {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<ColorSpaceClass, color_space_repr>)},
                                             {Py_tp_str, reinterpret_cast<void*>(&text_slot<ColorSpaceClass, color_space_repr>)},
                                             {Py_tp_richcompare, reinterpret_cast<void*>(&ColorSpaceSlots::compare)},
                                             {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                                             {Py_nb_int, reinterpret_cast<void*>(&ColorSpaceSlots::as_int)}}});
  def_method(cls, {"to_int", {}, 0}, "to_int($self)\n--\n\nMap variant to its stable integer discriminant (0-12).",
             [](py::handle self, const Args&) -> py::object {
               return py::int_(static_cast<int>(ColorSpaceClass::cast(self, "ColorSpace").value));
             });
  {
    // The class is passed as the function's self, which binds the builtin to it. The call returns
    // a new reference, so it is stolen below and not borrowed.
    PyObject* fn = PyCFunction_NewEx(&g_from_int_def, cls.ptr(), nullptr);
    if (fn == nullptr) throw py::error_already_set();
    cls.attr("_from_int") = py::reinterpret_steal<py::object>(fn);
  }
  // Pickle stores a callable and its arguments: discriminant 3 becomes (ColorSpace._from_int,
  // (3,)). Loading calls that function, which returns the shared member and not a second object of
  // equal value.
  def_method(cls, {"__reduce__", {}, 0}, "__reduce__($self)\n--\n\n", [](py::handle self, const Args&) -> py::object {
    const auto& c = ColorSpaceClass::cast(self, "ColorSpace");
    return py::make_tuple(py::type::of(self).attr("_from_int"), py::make_tuple(static_cast<int>(c.value)));
  });
  return cls;
}

// Unlike ColorSpace, this lists no comparison or hash slot. With one shared object per format,
// identity is enough to tell the members apart.
py::object define_pixel_format() {
  return PixelFormatClass::define({"zorvane.image.PixelFormat",
                                   "Sample type of an image: U8, U16 or F32.",
                                   false,
                                   {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<PixelFormatClass, pixel_format_repr>)},
                                    {Py_tp_str, reinterpret_cast<void*>(&text_slot<PixelFormatClass, pixel_format_repr>)},
                                    {Py_nb_int, reinterpret_cast<void*>(&PixelFormatSlots::as_int)}}});
}

py::object define_image_size() {
  py::object cls = ImageSizeClass::define(
      {"zorvane.image.ImageSize",
       "ImageSize(width, height)\n--\n\nWidth and height of an image.",
       false,
       {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<ImageSizeClass, image_size_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<ImageSizeClass, image_size_repr>)}}},
      &kImageSizeSig,
      [](const Args& a) { return PyImageSize{a.get<std::uint64_t>(0), a.get<std::uint64_t>(1)}; });
  def_getter(cls, "width", "Returns the width of the image.",
             [](py::handle self) -> py::object { return py::int_(ImageSizeClass::get(self).width); });
  def_getter(cls, "height", "Returns the height of the image.",
             [](py::handle self) -> py::object { return py::int_(ImageSizeClass::get(self).height); });
  return cls;
}

py::object define_image_layout() {
  py::object cls = ImageLayoutClass::define(
      {"zorvane.image.ImageLayout",
       "ImageLayout(image_size, channels, pixel_format)\n--\n\nSize, channel count and pixel format of an image.",
       false,
       {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<ImageLayoutClass, image_layout_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<ImageLayoutClass, image_layout_repr>)}}},
      &kImageLayoutSig, [](const Args& a) {
        // The ImageSize and PixelFormat arguments are unpacked into plain values, so the layout
        // holds no reference to the Python objects it was built from.
        const PyImageSize size = a.get<PyImageSize>(0);
        const auto channels = a.get<std::uint8_t>(1);
        const PyPixelFormat pf = a.get<PyPixelFormat>(2);
        return PyImageLayout{size.width, size.height, channels, pf.value};
      });
  def_getter(cls, "image_size", "Returns the dimensions of the image.", [](py::handle self) -> py::object {
    const auto& l = ImageLayoutClass::get(self);
    return ImageSizeClass::wrap(PyImageSize{l.width, l.height});
  });
  def_getter(cls, "channels", "Returns the number of channels in the image.",
             [](py::handle self) -> py::object { return py::int_(ImageLayoutClass::get(self).channels); });
  // Returns the shared member, so layout.pixel_format is PixelFormat.U8 holds for a U8 layout.
  def_getter(cls, "pixel_format", "Returns the pixel format of the image.",
             [](py::handle self) -> py::object { return pixel_format_object(ImageLayoutClass::get(self).pixel_format); });
  return cls;
}

// ImageSize, PixelFormat, ImageLayout, Image, ColorSpace, created once.
py::tuple image_classes() {
  return once([] {
    py::object size_cls = define_image_size();
    py::object pf_cls = define_pixel_format();
    py::object layout_cls = define_image_layout();
    py::object image_cls = define_image_class();
    py::object cs_cls = define_color_space();
    // Members are attached after the class exists, as attributes named by debug_name. The
    // std::string copy gives c_str a terminated text that lives until the assignment is done.
    for (int i = 0; i < mi::kColorSpaceCount; ++i) {
      const auto cs = static_cast<mi::ColorSpace>(i);
      cs_cls.attr(std::string(mi::debug_name(cs)).c_str()) = color_space_object(cs);
    }
    for (auto pf : kPixelFormats) pf_cls.attr(std::string(mi::debug_name(pf)).c_str()) = pixel_format_object(pf);
    // The order must match the names array in register_image_classes, which pairs names and
    // classes by index alone.
    return py::make_tuple(size_cls, pf_cls, layout_cls, image_cls, cs_cls);
  });
}

}  // namespace

// The members (one instance per value, shared by every use).
py::object color_space_object(mi::ColorSpace cs) {
  const py::object members = once([] {
    py::tuple t(mi::kColorSpaceCount);
    // Index and discriminant are the same number, which lets the return below look a member up
    // directly.
    for (int i = 0; i < mi::kColorSpaceCount; ++i) t[i] = ColorSpaceClass::wrap(PyColorSpace{static_cast<mi::ColorSpace>(i)});
    return t;
  });
  // PyTuple_GET_ITEM gives a borrowed reference and checks no bounds: cs must be below
  // kColorSpaceCount, and reinterpret_borrow adds the reference the caller will own.
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(members.ptr(), static_cast<Py_ssize_t>(cs)));
}

mi::ColorSpace color_space_from(py::handle obj) { return ColorSpaceClass::cast(obj, "ColorSpace").value; }

py::object pixel_format_object(mi::PixelFormat pf) {
  const py::object members = once([] {
    py::tuple t(std::size(kPixelFormats));
    // Each member goes to the slot of its own enum value and not of its place in the list, so the
    // order of kPixelFormats does not matter here.
    for (auto p : kPixelFormats) t[static_cast<std::size_t>(p)] = PixelFormatClass::wrap(PyPixelFormat{p});
    return t;
  });
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(members.ptr(), static_cast<Py_ssize_t>(pf)));
}

py::object image_size_object(const mi::ImageSize& size) {
  return ImageSizeClass::wrap(PyImageSize{size.width, size.height});
}

void register_image_classes(py::module_ module) {
  const py::tuple classes = image_classes();
  const char* names[] = {"ImageSize", "PixelFormat", "ImageLayout", "Image", "ColorSpace"};
  for (std::size_t i = 0; i < std::size(names); ++i) add(module, names[i], classes[i]);
}

}  // namespace zorvane
