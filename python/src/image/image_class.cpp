// The Python class zorvane.image.Image: the class object and its type slots
// (repr, hash, equality, length, buffer protocol), its read-only attributes,
// the NumPy exchange, copies, pickling and the context-manager methods.
#include <pybind11/pybind11.h>

#include <cstring>

#include "frame/native_class.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "mivra/core/siphash.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

// Contributions of sources that may not be built yet.
[[gnu::weak]] void image_codec_members(ImageMembers&) {}
// An ordinary definition of the same function in another source replaces this weak, empty one at
// link time. While only the empty one is linked, its names never reach the collected members and
// define_image_class passes over them.
[[gnu::weak]] void image_convert_members(ImageMembers&) {}
[[gnu::weak]] void image_geometry_members(ImageMembers&) {}
[[gnu::weak]] void image_filter_members(ImageMembers&) {}
[[gnu::weak]] void image_device_members(ImageMembers&) {}

// Registration only stores an installer under its name; the class is not touched until
// define_image_class runs the installers. emplace leaves an existing entry alone and reports it
// through second, so a name contributed twice stops here rather than one member silently hiding
// the other.
void ImageMembers::add(const char* name, Install install) {
  if (!items_.emplace(name, std::move(install)).second) internal_failure(std::string("Image member added twice: ") + name);
}

// The name pointer is read into a local first because the lambda moves sig away, and C++ does not
// fix the order in which the arguments of add are evaluated.
void ImageMembers::method(Signature sig, const char* doc, MethodBody body) {
  const char* name = sig.name;
  add(name, [sig = std::move(sig), doc, body = std::move(body)](py::handle cls) { def_method(cls, sig, doc, body); });
}

// Follows the same path as method, including the early read of the name, but installs through
// def_static, so the body receives no self.
void ImageMembers::static_method(Signature sig, const char* doc, Body body) {
  const char* name = sig.name;
  add(name, [sig = std::move(sig), doc, body = std::move(body)](py::handle cls) { def_static(cls, sig, doc, body); });
}

// Wraps read so that a shared borrow on the image is held for the whole callback and dropped on
// return. Callbacks registered this way therefore need no borrow of their own, unlike the bodies
// passed to method.
void ImageMembers::getter(const char* name, const char* doc,
                          std::function<py::object(py::handle self, const PyImageApi&)> read) {
  add(name, [name, doc, read = std::move(read)](py::handle cls) {
    def_getter(cls, name, doc, [read](py::handle self) -> py::object {
      const PyImageApi& s = ImageClass::get(self);
      SharedBorrow borrow(s);
      return read(self, s);
    });
  });
}

// Fixes the order in which members are put on the class. A name listed here without a contributed
// member is skipped, but a contributed member missing from this list makes define_image_class
// fail, so a new member needs an entry here too.
const std::vector<const char*>& image_member_order() {
  static const std::vector<const char*> kOrder = {
      "from_numpy", "frombuffer", "fromarray", "frombytes", "load", "decode", "open", "new",
      "width", "height", "channels", "mode", "format", "color_space", "size", "shape", "dtype", "data", "nbytes",
      "save", "encode", "tobytes", "to_numpy", "copy", "resize", "resize_normalize_to_tensor",
      "data_ptr",
      "numpy", "flip_horizontal", "flip_vertical", "crop", "gaussian_blur", "box_blur", "adjust_brightness",
      "adjust_contrast", "adjust_saturation", "adjust_hue", "normalize", "convert", "to_grayscale", "to_rgb",
      "to_float", "to_uint8",
      "cvt_color", "to_gray", "to_hsv", "to_lab", "to_bgr", "colormap", "rotate",
      "__reduce__", "__array__", "__enter__", "__exit__", "__dlpack__", "__dlpack_device__",
      "from_buffer", "from_dlpack",
      "zeros", "device", "__cuda_array_interface__", "cpu", "to_cuda",
  };
  return kOrder;
}

namespace {

py::object dtype_object(Dtype d) {
  // Has to come first: PyArray_ calls go through a function table that must be imported before
  // use.
  ensure_numpy();
  PyArray_Descr* descr = PyArray_DescrFromType(numpy_typenum(d));
  if (descr == nullptr) throw py::error_already_set();
  // PyArray_DescrFromType returns a new reference, so it is taken over here without another
  // increment.
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descr));
}

// The 1 agrees with construct, which reads data without a fallback but gives mode and color_space
// one.
const Signature kInitSig{"Image", {"data", "mode", "color_space"}, 1};

PyImageApi construct(const Args& a) {
  // An omitted mode or colour space travels on as nullopt, which leaves the choice to
  // from_numpy_borrow.
  auto mode = a.get_or<std::optional<std::string>>(1, std::nullopt);
  auto cs = a.get_or<std::optional<mi::ColorSpace>>(2, std::nullopt);
  return from_numpy_borrow(a[0], std::move(mode), cs, false);
}

// ---- type slots ----------------------------------------------------------------

PyObject* image_repr(PyObject* self) {
  return call_guarded([&]() -> py::object {
    const PyImageApi& s = ImageClass::get(self);
    SharedBorrow borrow(s);
    // The size is written width first, the reverse of the shape order: an image of shape (480,
    // 640, 3) shows size=640x480.
    return py::str(format("Image(mode={}, size={}x{}, dtype={})", s.mode, s.width, s.height, numpy_name(s.dtype)));
  });
}

// The length is the number of rows, as for a NumPy array of shape (height, width, channels). A
// return of -1 tells Python that an exception is set.
Py_ssize_t image_length(PyObject* self) {
  try {
    const PyImageApi& s = ImageClass::get(self);
    SharedBorrow borrow(s);
    // Without this test a larger height would turn negative in the cast and could be taken for the
    // error return.
    if (s.height > static_cast<std::size_t>(PY_SSIZE_T_MAX)) overflow_err("image height does not fit a length");
    return static_cast<Py_ssize_t>(s.height);
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a thread with this exception on cancellation or pthread_exit, and ends the
    // process if a handler swallows it. It must therefore be rethrown before the catch-all sees
    // it.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Where an image's pixels are, for comparing and hashing device images: an
// owned buffer counts as device (1, 0) at its own address.
struct Placement {
  std::int32_t device_type;
  std::int32_t device_id;
  std::uintptr_t data;
};
Placement placement(const PyImageApi& s) {
  return {s.backing.device_type(), s.backing.device_id(), reinterpret_cast<std::uintptr_t>(s.backing.data())};
}

// SipHash-1-3 with the zero key over the image's fixed byte stream: pixels
// (host: length, bytes; device: type, id, address), mode text and 0xFF,
// element-type number, the shape as a length-prefixed list, and the colour
// space's name and 0xFF; -1 becomes -2.
Py_hash_t image_hash(PyObject* self) {
  try {
    // Only what images_equal compares may be hashed: an extra field, such as the codec format,
    // could give equal images different hashes. Host pixels go in by content, so writing to them
    // changes the hash.
    const PyImageApi& s = ImageClass::get(self);
    SharedBorrow borrow(s);
    mivra::core::SipHash13 h;
    if (s.backing.is_host()) {
      const auto bytes = raw_bytes(s);
      // The length goes in before the bytes so that the end of the pixels and the start of the
      // mode text cannot be confused.
      h.write_u64_le(bytes.size());
      h.write(bytes);
    } else {
      const Placement p = placement(s);
      h.write_u32_le(static_cast<std::uint32_t>(p.device_type));
      h.write_u32_le(static_cast<std::uint32_t>(p.device_id));
      h.write_u64_le(p.data);
    }
    h.write(s.mode);
    // The byte 0xFF cannot occur in UTF-8 text, so it marks the end of the mode without a length.
    h.write_u8(0xff);
    h.write_u8(static_cast<std::uint8_t>(s.dtype));
    // The 3 is the length prefix of the shape list: height, width and channels follow.
    h.write_u64_le(3);
    h.write_u64_le(s.height);
    h.write_u64_le(s.width);
    h.write_u64_le(s.channels);
    h.write(mi::debug_name(s.color_space));
    h.write_u8(0xff);
    const auto value = static_cast<Py_hash_t>(h.finish());
    // Python reserves -1 from a hash slot for a raised exception, so a genuine -1 has to be moved
    // to another value.
    return value == -1 ? -2 : value;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Compares the cheap fields first and the pixels last. The codec format is left out, so a decoded
// image can equal one built from an array.
bool images_equal(const PyImageApi& a, const PyImageApi& b) {
  if (a.mode != b.mode || a.dtype != b.dtype) return false;
  if (a.height != b.height || a.width != b.width || a.channels != b.channels) return false;
  if (a.color_space != b.color_space) return false;
  if (a.backing.is_host() && b.backing.is_host()) {
    const auto x = raw_bytes(a);
    const auto y = raw_bytes(b);
    // The matching type and shape established above let one size serve both buffers. Empty images
    // skip memcmp, whose pointers must be valid even for zero bytes. Float samples are compared by
    // their bits: 0.0 and -0.0 differ, while identical NaN patterns match.
    return x.size() == 0 || std::memcmp(x.data(), y.data(), x.size()) == 0;
  }
  // Reached when at least one image is not on the host. Only the location is compared, so device
  // images with the same content at different addresses are unequal.
  const Placement p = placement(a);
  const Placement q = placement(b);
  return p.device_type == q.device_type && p.device_id == q.device_id && p.data == q.data;
}

// == between two images by value; != is the negation of a full Python ==
// (so an image is unequal to anything that is not an equal image); no order.
PyObject* image_compare(PyObject* self, PyObject* other, int op) {
  return call_guarded([&]() -> py::object {
    if (op == Py_NE) {
      // Goes through Python's own comparison, so the other operand's reflected == also gets its
      // turn. This call treats an object as equal to itself without comparing, so image != image
      // is False at once.
      const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      if (eq < 0) throw py::error_already_set();
      return py::bool_(eq == 0);
    }
    // NotImplemented is an answer and not an error: Python then tries the other operand. If that
    // declines too, == falls back to identity and an ordering such as < raises TypeError.
    if (op != Py_EQ || !ImageClass::check(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const PyImageApi& a = ImageClass::get(self);
    const PyImageApi& b = ImageClass::get(other);
    SharedBorrow borrow_a(a);
    SharedBorrow borrow_b(b);
    return py::bool_(images_equal(a, b));
  });
}

// Buffer export: a 3-D [height, width, channels] view of the host pixels;
// shape and strides always filled, the format only when asked for.
int image_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  try {
    PyImageApi& s = ImageClass::get(self);
    // The borrow covers only the filling of the view and ends on return. What keeps the memory
    // alive for the consumer afterwards is the reference stored in view->obj.
    ExclusiveBorrow borrow(s);
    if (view == nullptr) raise(PyExc_BufferError, "null view");
    // Has to precede handing out backing.data(), because consumers of a buffer view read buf as
    // host memory.
    s.backing.ensure_host();
    bool readonly = false;
    // An owned buffer is exported as writable. A borrowed one follows s.readonly(): a request for
    // write access to a read-only image fails, while a plain request succeeds with the view marked
    // read-only.
    if (!s.backing.is_owned()) {
      const bool want_writable = (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE;
      if (want_writable && s.readonly()) raise(PyExc_BufferError, "Image buffer is read-only");
      readonly = want_writable ? false : s.readonly();
    }
    const std::size_t item = item_size(s.dtype);
    const std::size_t dims[3] = {s.height, s.width, s.channels};
    // Checks the full byte count for overflow before the plain multiplications for the strides
    // below.
    const auto len = checked_byte_size(dims, item);
    if (!len) {
      raise(PyExc_BufferError, format("OverflowError: array dimensions {:?} are too large",
                                      std::vector<std::size_t>{s.height, s.width, s.channels}));
    }
    // One block holds both arrays, shape in the first three entries and strides in the last three,
    // so a single free in image_releasebuffer returns it.
    auto* layout = static_cast<Py_ssize_t*>(PyMem_Malloc(6 * sizeof(Py_ssize_t)));
    if (layout == nullptr) throw std::bad_alloc();
    layout[0] = static_cast<Py_ssize_t>(s.height);
    layout[1] = static_cast<Py_ssize_t>(s.width);
    layout[2] = static_cast<Py_ssize_t>(s.channels);
    // Strides are in bytes for tightly packed rows. With height 2, width 4, 3 channels and 4-byte
    // samples they are 48, 12 and 4, and the total length is 96.
    layout[3] = static_cast<Py_ssize_t>(s.width * s.channels * item);
    layout[4] = static_cast<Py_ssize_t>(s.channels * item);
    layout[5] = static_cast<Py_ssize_t>(item);
    view->buf = s.backing.data();
    // This new reference keeps the image alive while the view exists; PyBuffer_Release drops it.
    view->obj = Py_NewRef(self);
    view->len = static_cast<Py_ssize_t>(*len);
    view->itemsize = static_cast<Py_ssize_t>(item);
    view->readonly = readonly ? 1 : 0;
    view->ndim = 3;
    // The cast is needed only because Py_buffer declares format as non-const; the text must not be
    // written to. itemsize keeps the true sample size even when format is null.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(buffer_format(s.dtype)) : nullptr;
    view->shape = layout;
    view->strides = layout + 3;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The buffer protocol requires obj to be null when an export fails with -1.
    if (view != nullptr) view->obj = nullptr;
    set_error_from_current_exception();
    return -1;
  }
}

void image_releasebuffer(PyObject* self, Py_buffer* view) {
  // shape points at the start of the block from image_getbuffer and strides into its middle, so
  // only shape may be freed. view->obj is left alone because Python releases that reference itself
  // after this slot.
  PyMem_Free(view->shape);
  view->shape = nullptr;
  view->strides = nullptr;
  try {
    // The borrow is taken and dropped at once. This slot returns nothing, so a failure cannot be
    // raised to the caller; it is made the current Python error and then reported as unraisable.
    SharedBorrow borrow(ImageClass::get(self));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    PyErr_WriteUnraisable(self);
  }
}

// ---- members -------------------------------------------------------------------

py::object host_bytes(const PyImageApi& s) {
  // The caller must already hold a borrow, since the pixels are read here while being copied into
  // the new bytes object.
  const auto bytes = raw_bytes(s);
  return py::reinterpret_steal<py::object>(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

py::object copy_of(py::handle array) { return array.attr("copy")(); }

}  // namespace

// Collects members without installing them. Getter callbacks run under the borrow made by
// ImageMembers::getter, while method bodies that read the state directly take their own.
void image_core_members(ImageMembers& m) {
  m.getter("width", "The width in pixels.", [](py::handle, const PyImageApi& s) { return py::int_(s.width); });
  m.getter("height", "The height in pixels.", [](py::handle, const PyImageApi& s) { return py::int_(s.height); });
  m.getter("channels", "The number of channels.",
           [](py::handle, const PyImageApi& s) { return py::int_(s.channels); });
  m.getter("mode", "The PIL-style mode text.", [](py::handle, const PyImageApi& s) { return py::str(s.mode); });
  m.getter("format", "The codec the image was decoded from (\"PNG\", \"JPEG\", \"TIFF\", \"WEBP\"), or None.",
           [](py::handle, const PyImageApi& s) {
             // A null format becomes None. Both branches are converted to py::object because str
             // and none share no type the conditional could pick.
             return s.format ? py::object(py::str(s.format)) : py::object(py::none());
           });
  m.getter("color_space", "The ColorSpace the pixels are to be read in.",
           [](py::handle, const PyImageApi& s) { return color_space_object(s.color_space); });
  m.getter("size", "(width, height).",
           [](py::handle, const PyImageApi& s) { return py::make_tuple(s.width, s.height); });
  m.getter("shape", "(height, width, channels).",
           [](py::handle, const PyImageApi& s) { return py::make_tuple(s.height, s.width, s.channels); });
  m.getter("dtype", "The NumPy dtype of the samples.",
           [](py::handle, const PyImageApi& s) { return dtype_object(s.dtype); });
  m.getter("data", "The pixels as a NumPy array of shape (height, width, channels), shared with the image.",
           [](py::handle self, const PyImageApi&) { return numpy_view_of(self); });
  m.getter("nbytes", "height * width * channels * item size.", [](py::handle, const PyImageApi& s) {
    // Computed from the shape alone, without touching the pixels, so it also works for device
    // images.
    return py::int_(s.height * s.width * s.channels * item_size(s.dtype));
  });
  m.method({"tobytes", {}, 0}, "tobytes($self)\n--\n\nThe pixel bytes in storage order.",
           [](py::handle self, const Args&) -> py::object {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return host_bytes(s);
           });
  m.method({"to_numpy", {"copy"}, 0},
           "to_numpy($self, copy=True)\n--\n\n"
           "The pixels as a NumPy array: a copy that owns its memory, or with copy=False the shared view.",
           [](py::handle self, const Args& a) -> py::object {
             const bool copy = a.get_or<bool>(0, true);
             self_state(self);
             // The view is made in either case; copying it through NumPy is what detaches the
             // result from the image.
             py::object view = numpy_view_of(self);
             return copy ? copy_of(view) : view;
           });
  m.method({"copy", {}, 0}, "copy($self)\n--\n\nA deep copy in a new owned, writable buffer.",
           [](py::handle self, const Args&) -> py::object {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(clone_handle(s));
           });
  m.getter("data_ptr", "The address of the first pixel.", [](py::handle, const PyImageApi& s) {
    // There is no host check, so a device image yields its device address, which host code cannot
    // read through.
    return py::int_(reinterpret_cast<std::uintptr_t>(s.backing.data()));
  });
  m.method({"numpy", {}, 0},
           "numpy($self)\n--\n\n"
           "A NumPy array of shape (height, width, channels) viewing the pixels without copying.",
           +[](py::handle self, const Args&) { return numpy_view_of(self, self_state(self)); });
  m.method({"__reduce__", {}, 0}, "__reduce__($self)\n--\n\n", [](py::handle self, const Args&) -> py::object {
    // Pickling returns the class and its arguments, so loading calls Image(array, mode,
    // color_space) and passes through construct. The codec format is not among them and does not
    // travel with the pickle.
    const PyImageApi& s = self_state(self);
    py::object array = copy_of(numpy_view_of(self));
    // Taken after the array copy is finished, so it covers only the reading of mode and colour
    // space.
    SharedBorrow borrow(s);
    return py::make_tuple(image_type(), py::make_tuple(array, s.mode, color_space_object(s.color_space)));
  });
  m.method({"__array__", {"dtype", "copy"}, 0}, "__array__($self, dtype=None, copy=None)\n--\n\n",
           [](py::handle self, const Args& a) -> py::object {
             const auto dtype = a.get_or<std::optional<std::string>>(0, std::nullopt);
             const auto copy = a.get_or<std::optional<bool>>(1, std::nullopt);
             self_state(self);
             py::object view = numpy_view_of(self);
             if (dtype) return view.attr("astype")(*dtype);
             // Without a dtype, both copy=None and copy=False hand back the shared view; only
             // copy=True makes a separate array.
             return copy.value_or(false) ? copy_of(view) : view;
           });
  m.method({"__enter__", {}, 0}, "__enter__($self)\n--\n\n", [](py::handle self, const Args&) -> py::object {
    self_state(self);
    return py::reinterpret_borrow<py::object>(self);
  });
  // Returning False lets an exception from the with block propagate. Nothing is released here, so
  // the image stays usable after the block.
  m.method({"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 3},
           "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n", [](py::handle self, const Args&) -> py::object {
             self_state(self);
             return py::bool_(false);
           });
}

// Null until define_image_class has run, which is how that function recognises its first call. The
// handle is borrowed and does not keep a reference.
py::handle image_type() { return reinterpret_cast<PyObject*>(ImageClass::type()); }

bool is_image(py::handle obj) { return ImageClass::check(obj); }

// Returns the state inside the Python object, not a copy, so obj must outlive the reference. No
// borrow is taken; callers take their own.
PyImageApi& image_state(py::handle obj) { return ImageClass::cast(obj, "Image"); }

py::object make_image(PyImageApi state) { return ImageClass::wrap(std::move(state)); }

// Defines the class once per process; later calls return the same object.
py::object define_image_class() {
  // Returning early also keeps the members from being collected and installed a second time.
  if (ImageClass::type() != nullptr) return py::reinterpret_borrow<py::object>(image_type());
  py::object cls = ImageClass::define(
      {"zorvane.image.Image",
       "Image(data, mode=None, color_space=None)\n--\n\n"
       "An image of height x width x channels samples (uint8, uint16, float32 or int32),\n"
       "channels interleaved, with a PIL-style mode and a colour-space tag.",
       true,
       {{Py_tp_repr, reinterpret_cast<void*>(&image_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(&image_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&image_compare)},
        {Py_mp_length, reinterpret_cast<void*>(&image_length)},
        {Py_bf_getbuffer, reinterpret_cast<void*>(&image_getbuffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(&image_releasebuffer)}}},
      &kInitSig, &construct);
  // Members are first gathered from each source and only then installed, so their order on the
  // class depends on image_member_order and not on the order of these calls.
  ImageMembers members;
  image_constructor_members(members);
  image_core_members(members);
  image_codec_members(members);
  image_convert_members(members);
  image_geometry_members(members);
  image_filter_members(members);
  image_device_members(members);
  auto items = members.items();
  for (const char* name : image_member_order()) {
    auto it = items.find(name);
    // Normal for a listed name whose source contributed nothing, such as one behind an empty weak
    // function.
    if (it == items.end()) continue;
    it->second(cls);
    // Removing each installed entry leaves only names absent from the order list, which the check
    // after the loop turns into a failure instead of a silently missing member.
    items.erase(it);
  }
  if (!items.empty()) internal_failure("Image member outside the registration order: " + items.begin()->first);
  return cls;
}

}  // namespace zorvane
