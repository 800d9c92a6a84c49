/*
 * Holds the pixel state behind the Python Image and moves pixels between it and NumPy. Incoming
 * arrays are either borrowed, with the array kept as owner, or copied into an owned aligned
 * buffer; both routes end in a PyImageApi whose dtype, mode and colour space are given or derived
 * from the channel count. Outgoing pixels go through numpy_view_of, and ImageArg uses an Image's
 * numpy() method so that kernels see an ndarray either way. Foreign pixels bring references the
 * cycle collector must know, so the gc methods report them and can swap them for an empty buffer.
 * Reads that copy or outlive a check take a shared borrow first, which keeps writers out.
 */
#include "image/image.hpp"

#include "frame/gil.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"
#include "mivra/imgproc/simd/copy_row.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

// Reports the Python references held through foreign pixels: the owner and, for a buffer view, the
// exporter in buffer->obj. Py_VISIT skips null and returns early when the visitor gives a nonzero
// result, so 0 means the visit ran to its end. A new reference added to ForeignPixels has to be
// visited here, or cycles through it are not found.
int PyImageApi::gc_traverse(visitproc visit, void* arg) const {
  if (const ForeignPixels* f = backing.foreign()) {
    Py_VISIT(f->owner);
    if (f->buffer != nullptr) Py_VISIT(f->buffer->obj);
  }
  return 0;
}

// Mirrors gc_traverse: both look at the same two references, so a change to one needs the same
// change in the other. PyObject_IS_GC asks about the object itself, not just its type.
bool PyImageApi::gc_may_cycle() const {
  const ForeignPixels* f = backing.foreign();
  if (f == nullptr) return false;
  const auto collected = [](PyObject* obj) { return obj != nullptr && PyObject_IS_GC(obj) != 0; };
  return collected(f->owner) || (f->buffer != nullptr && collected(f->buffer->obj));
}

void PyImageApi::gc_clear() {
  // Running calls hold the borrow flag while they use the pixels, so dropping the owner then would
  // leave them with a dangling pointer.
  if (backing.foreign() == nullptr || borrow.in_use()) return;
  std::optional<Backing> empty;
  try {
    // The replacement is built before the state is touched, so a failed allocation leaves the
    // image whole.
    empty.emplace(AlignedBytes::zeroed(0));
  } catch (py::error_already_set&) {
    // The collector's clear slot cannot raise, and an empty buffer fails only
    // for want of memory: the references stay, the object is freed later.
    PyErr_Clear();
    return;
  } catch (const std::bad_alloc&) {
    return;
  }
  // The old backing moves to a local, so the image already points at its own empty buffer when the
  // deleter or a dropped reference runs Python code that looks at it.
  Backing released = std::exchange(backing, std::move(*empty));
  // Zero height and width make nbytes() 0, which matches the empty buffer: a 480 x 640 x 3 image
  // becomes 0 x 0 x 3. The channel count, mode and dtype stay.
  height = 0;
  width = 0;
  // The deleter first, while the owner (which may hold the managed tensor)
  // is still referenced; `released` then drops the view and the owner.
  released.foreign()->dl_owner.reset();
}

void PyImageApi::gc_finalize() {
  // Images without a DLPack deleter are left to the ordinary clear step.
  if (const ForeignPixels* f = backing.foreign(); f != nullptr && f->dl_owner) gc_clear();
}

std::string mode_from_channels(std::size_t channels, bool sixteen_bit) {
  const char* suffix = sixteen_bit ? ";16" : "";
  switch (channels) {
    case 1: return sixteen_bit ? "I;16" : "L";
    case 3: return sixteen_bit ? "RGB;16" : "RGB";
    case 4: return sixteen_bit ? "RGBA;16" : "RGBA";
    // The suffix matters here alone, since the named cases spell theirs out: 5 channels give
    // "5ch", or "5ch;16" for sixteen bits.
    default: return format("{}ch{}", channels, suffix);
  }
}

std::string mode_from_channels_f32(std::size_t channels) {
  switch (channels) {
    case 1: return "F";
    case 3: return "RGBf";
    case 4: return "RGBAf";
    default: return format("{}chf", channels);
  }
}

std::string mode_for_dtype(Dtype dtype, std::size_t channels) {
  switch (dtype) {
    case Dtype::U8: return mode_from_channels(channels, false);
    case Dtype::U16: return mode_from_channels(channels, true);
    case Dtype::F32:
    // int32 shares the float names, so a one-channel label map gets the mode "F". The mode text
    // therefore does not identify the element type; dtype does.
    case Dtype::I32: return mode_from_channels_f32(channels);
  }
  return mode_from_channels(channels, false);
}

mi::ColorSpace default_color_space(std::size_t channels) {
  if (channels == 1) return mi::ColorSpace::Gray;
  if (channels == 4) return mi::ColorSpace::Rgba;
  return mi::ColorSpace::Rgb;
}

namespace {

// Attribute lookup that reports failure instead of raising.
py::object try_getattr(py::handle obj, const char* name) {
  // A null result becomes an empty py::object, which callers test before use.
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v == nullptr) clear_expected({PyExc_AttributeError});
  return py::reinterpret_steal<py::object>(v);
}

// Gives nullopt both for an object without a shape and for a shape that does not convert to sizes,
// such as one with a negative entry, so from_numpy_borrow reports the two alike.
std::optional<std::vector<std::size_t>> read_shape(py::handle obj) {
  py::object shape = try_getattr(obj, "shape");
  if (!shape) return std::nullopt;
  try {
    return from_py<std::vector<std::size_t>>(shape);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
  }
  return std::nullopt;
}

// An array-like without flags or without writeable counts as writable. The test is for the False
// singleton itself, so another falsy value does not mark the pixels read-only.
bool read_readonly(py::handle arr) {
  py::object flags = try_getattr(arr, "flags");
  if (!flags) return false;
  py::object writeable = try_getattr(flags, "writeable");
  return writeable && writeable.ptr() == Py_False;
}

}  // namespace

// The caller must pass the exact byte size of the array, because the contiguous path reads that
// many bytes from its start without looking at the shape again.
AlignedBytes copy_into_aligned(py::handle arr, std::size_t nbytes) {
  const ArrayBorrow read = ArrayBorrow::shared(arr);  // refused while another call writes the array
  if (is_c_contiguous(arr)) {
    AlignedBytes bytes = AlignedBytes::uninitialized(nbytes);
    const auto* from = static_cast<const std::uint8_t*>(array_data(arr));
    // Small copies keep the interpreter lock, as giving it up and taking it back would cost more
    // than it frees.
    if (nbytes < mivra::imgproc::simd::kParallelCopyBytes) {
      mivra::imgproc::simd::copy_bytes(from, bytes.data(), nbytes);
    } else {
      // In pieces on the pool, as a kernel: the array stays referenced and
      // borrowed meanwhile.
      ReleaseGil nogil;
      mivra::imgproc::simd::copy_bytes(from, bytes.data(), nbytes);
    }
    return bytes;
  }
  // Any strides (negative, misaligned) in one pass: NumPy's strided copy
  // into an array of the same shape over the new buffer, which owns nothing
  // and goes at once.
  AlignedBytes bytes = AlignedBytes::uninitialized(nbytes);
  PyArrayObject* src = as_pyarray(arr.ptr());
  PyArray_Descr* descr = PyArray_DESCR(src);
  // PyArray_NewFromDescr steals a reference to the descriptor, even when it fails, while
  // PyArray_DESCR only lends one. Without this the source array's descriptor would lose a
  // reference on each copy.
  Py_INCREF(descr);
  // Null strides with a data pointer ask for plain C order, so the elements land packed in `bytes`
  // whatever the source layout is. The array does not own that memory.
  PyObject* dst = PyArray_NewFromDescr(&PyArray_Type, descr, PyArray_NDIM(src), PyArray_DIMS(src), nullptr,
                                       bytes.data(), NPY_ARRAY_WRITEABLE, nullptr);
  if (dst == nullptr) throw py::error_already_set();
  const int rc = PyArray_CopyInto(as_pyarray(dst), src);
  // Released before the result is tested, so the temporary array goes on the failing path too.
  Py_DECREF(dst);
  if (rc != 0) throw py::error_already_set();
  return bytes;
}

namespace {

// The element type of a NumPy array in native byte order, when an Image can
// hold it.
std::optional<Dtype> native_dtype(PyArrayObject* a) {
  const PyArray_Descr* d = PyArray_DESCR(a);
  // The type number is the same for both byte orders, so swapped data has to be turned away here.
  // In from_numpy_borrow it then takes the slower path by dtype name.
  if (!PyArray_ISNBO(d->byteorder)) return std::nullopt;
  switch (d->type_num) {
    case NPY_UBYTE: return Dtype::U8;
    case NPY_USHORT: return Dtype::U16;
    case NPY_FLOAT: return Dtype::F32;
    case NPY_INT: return Dtype::I32;
    default: return std::nullopt;
  }
}

// Steps 6 to 8 of from_numpy_borrow on a 3-D array of `dtype`.
PyImageApi state_over_array(py::object arr, Dtype dtype, bool readonly, std::optional<std::string>&& mode,
                            std::optional<mi::ColorSpace> color_space, bool copy) {
  PyArrayObject* a = as_pyarray(arr.ptr());
  const auto h = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const auto w = static_cast<std::size_t>(PyArray_DIM(a, 1));
  const auto c = static_cast<std::size_t>(PyArray_DIM(a, 2));
  // The mode and colour space are settled from the channel count before the copy-or-borrow choice,
  // so both results carry the same metadata.
  std::string mode_text = mode ? std::move(*mode) : mode_for_dtype(dtype, c);
  const mi::ColorSpace cs = color_space ? *color_space : default_color_space(c);
  void* data = PyArray_DATA(a);
  // Kernels read whole elements, so the start must be a multiple of the element size: a float32
  // array starting at address 4098 leaves 4098 % 4 = 2 and is copied, while a uint8 array passes
  // at any address.
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % item_size(dtype) == 0;
  // The copied image owns its pixels and is writable even when the source array was read-only;
  // `readonly` applies to the borrowed case below.
  if (copy || !aligned || !PyArray_IS_C_CONTIGUOUS(a)) {
    return PyImageApi(Backing(copy_into_aligned(arr, byte_len(h, w, c, dtype))), std::move(mode_text), h, w, c,
                      nullptr, dtype, cs);
  }
  if (data == nullptr) value_err("numpy array has null data pointer");
  ForeignPixels foreign;
  foreign.data = data;
  foreign.readonly = readonly;
  // The reference moves from `arr` into the foreign pixels, which keep the array, and so its
  // memory, alive as long as the image borrows it.
  foreign.owner = arr.release().ptr();
  return PyImageApi(Backing(std::move(foreign)), std::move(mode_text), h, w, c, nullptr, dtype, cs);
}

}  // namespace

// Takes a direct path for plain ndarrays and a general one through Python attributes for
// subclasses, other array-likes and element types not matched natively. Both end in
// state_over_array with a 3-D array, where copying or borrowing is decided.
PyImageApi from_numpy_borrow(py::handle obj, std::optional<std::string>&& mode, std::optional<mi::ColorSpace> color_space,
                             bool copy) {
  ensure_numpy();
  // A plain ndarray of an element type the image holds: read it directly.
  if (PyArray_CheckExact(obj.ptr())) {
    PyArrayObject* a = as_pyarray(obj.ptr());
    const int nd = PyArray_NDIM(a);
    const auto dtype = native_dtype(a);
    if (dtype && (nd == 2 || nd == 3)) {
      py::object arr = py::reinterpret_borrow<py::object>(obj);
      if (nd == 2) {
        npy_intp dims[3] = {PyArray_DIM(a, 0), PyArray_DIM(a, 1), 1};
        PyArray_Dims shape{dims, 3};
        // Adding a last axis of length 1 moves no data: a (480, 640) array becomes a (480, 640, 1)
        // view on the same memory. The image then owns a reference to the view, which in turn
        // keeps the caller's array alive.
        arr = py::reinterpret_steal<py::object>(PyArray_Newshape(a, &shape, NPY_CORDER));
        if (!arr) throw py::error_already_set();
      }
      return state_over_array(std::move(arr), *dtype, !PyArray_ISWRITEABLE(a), std::move(mode), color_space, copy);
    }
  }
  const auto shape = read_shape(obj);
  if (!shape) type_err("Image requires a numpy array or array-like object with .shape");
  py::object arr;
  if (shape->size() == 2) {
    // Called as a Python method because the object need not be an ndarray at this point.
    arr = obj.attr("reshape")(py::make_tuple((*shape)[0], (*shape)[1], 1));
  } else if (shape->size() == 3) {
    arr = py::reinterpret_borrow<py::object>(obj);
  } else {
    value_err(format("Expected 2D or 3D array, got {}D", shape->size()));
  }

  std::string dtype_name;
  {
    py::object dt = try_getattr(arr, "dtype");
    py::object name = dt ? try_getattr(dt, "name") : py::object();
    if (!name || !PyUnicode_Check(name.ptr())) value_err("could not read numpy array dtype");
    dtype_name = from_py<std::string>(name);
  }
  const Dtype dtype = dtype_from_numpy_str(dtype_name);
  const bool readonly = read_readonly(arr);
  // Conversion comes after the dtype name is known, since the name chooses the type number to ask
  // for.
  py::object typed = typed_array(arr, numpy_typenum(dtype), 3);
  return state_over_array(std::move(typed), dtype, readonly, std::move(mode), color_space, copy);
}

py::object numpy_view_of(py::handle image_obj) { return numpy_view_of(image_obj, image_state(image_obj)); }

py::object numpy_view_of(py::handle image_obj, const PyImageApi& img) {
  // Covers the look at the state, not the life of the returned array. The array keeps the image
  // alive as its base object instead.
  SharedBorrow borrow(img);
  const npy_intp shape[3] = {static_cast<npy_intp>(img.height), static_cast<npy_intp>(img.width),
                             static_cast<npy_intp>(img.channels)};
  // An owned buffer is always on the host and writable: view it directly.
  if (const AlignedBytes* owned = img.backing.owned()) {
    return image_view(numpy_typenum(img.dtype), owned->data(), shape, image_obj, false);
  }
  img.backing.ensure_host();
  // Pixels that came from an ndarray give back that same object, so its identity, flags and base
  // survive the round trip. Buffer-protocol views and owners of other kinds get a new array over
  // the data below.
  if (const ForeignPixels* f = img.backing.foreign(); f != nullptr && f->buffer == nullptr && f->owner != nullptr) {
    ensure_numpy();
    if (PyArray_Check(f->owner)) return py::reinterpret_borrow<py::object>(f->owner);
  }
  return image_view(numpy_typenum(img.dtype), img.backing.data(), shape, image_obj, img.readonly());
}

py::object host_view(py::handle obj, const char* param) {
  // A new reference is taken before the temporary ImageArg goes. No byte borrow is lost, because
  // view() is what takes one.
  return py::reinterpret_borrow<py::object>(ImageArg(obj, param).array());
}


std::pair<py::object, std::string> host_view_and_dtype(py::handle obj, const char* param) {
  ImageArg image(obj, param);
  std::string dtype = image.require_array().dtype_name();
  return {py::reinterpret_borrow<py::object>(image.array()), std::move(dtype)};
}

void require_f32_host(py::handle obj, std::string_view name, const char* param) {
  ImageArg image(obj, param);
  require_f32_host(image, name);
}

void require_f32_host(ImageArg& image, std::string_view name) {
  // The cheap test comes first and spares building a string. It is stricter than the name: a
  // byte-swapped array fails it, yet its dtype name is still "float32", so the name decides.
  if (image.has_type(NPY_FLOAT)) return;
  const std::string dtype = image.require_array().dtype_name();
  if (dtype != "float32") {
    value_err(format("{}: host path supports float32 only (got dtype={}); there is currently no uint8 kernel for this "
                     "conversion in mivra-imgproc",
                     name, dtype));
  }
}

namespace {

// The one Image in, Image out rule: the result array as a new Image that
// borrows it, default mode and colour space.
py::object as_image_result(py::object result) {
  // With copy off, a contiguous and aligned result is shared with the new Image; another layout is
  // copied by state_over_array.
  return make_image(from_numpy_borrow(result, std::nullopt, std::nullopt, false));
}

}  // namespace

py::object wrap_result_like(py::handle input, py::object result) {
  if (!is_image(input)) return result;
  return as_image_result(std::move(result));
}

// Whether the argument was an Image is remembered for result(), which must wrap the output in that
// case. For an Image the array is not checked to be an ndarray here, so callers follow with
// require, require_array or has_type.
ImageArg::ImageArg(py::handle obj, const char* param) : from_image_(is_image(obj)) {
  ensure_numpy();
  if (!from_image_) {
    if (!PyArray_Check(obj.ptr())) arg_type_err(param, cast_text(obj, "ndarray"));
    array_ = py::reinterpret_borrow<py::object>(obj);
    return;
  }
  // Goes through the Python method rather than numpy_view_of, so a subclass that overrides numpy()
  // is respected.
  array_ = obj.attr("numpy")();
  // An image imported from a 2-D producer array hands that array back from
  // numpy(); the kernels take (H, W, C), so view it with its channel axis.
  if (PyArray_Check(array_.ptr()) && PyArray_NDIM(as_pyarray(array_.ptr())) == 2) {
    PyArrayObject* a = as_pyarray(array_.ptr());
    array_ = array_.attr("reshape")(PyArray_DIM(a, 0), PyArray_DIM(a, 1), 1);
  }
}

// Keeps a plain pointer to the arguments for require() to name the parameter, so `a` must outlive
// this object.
ImageArg::ImageArg(const Args& a, std::size_t i) : ImageArg(a[i], a.name(i)) {
  args_ = &a;
  index_ = i;
}

ImageArg ImageArg::typed(const Args& a, std::size_t i, int typenum) {
  // require() returns a reference to the temporary, so the move builds the returned object from it
  // before the statement ends.
  if (is_image(a[i])) return std::move(ImageArg(a[i], a.name(i)).require(typenum));
  return array(a, i, typenum);
}

ImageArg ImageArg::array(const Args& a, std::size_t i, int typenum) {
  // Starts with from_image_ false, so result() hands the output array back unwrapped.
  ImageArg arg;
  arg.array_ = a.array(i, typenum, 3);
  return arg;
}

ImageArg ImageArg::of_array(py::object array) {
  ImageArg arg;
  arg.array_ = std::move(array);
  return arg;
}

ImageArg& ImageArg::require_array() {
  if (!PyArray_Check(array_.ptr())) type_err(cast_text(array_, "ndarray"));
  return *this;
}

// Used for the error it raises: both branches drop the converted object, and array_ stays what it
// was.
ImageArg& ImageArg::require(int typenum, bool name_array) {
  if (name_array && !from_image_ && args_ != nullptr) {
    args_->array(index_, typenum, 3);
  } else {
    typed_array(array_, typenum, 3);
  }
  return *this;
}

bool ImageArg::has_type(int typenum) const {
  if (!PyArray_Check(array_.ptr())) return false;
  const PyArray_Descr* d = PyArray_DESCR(as_pyarray(array_.ptr()));
  return d->type_num == typenum && PyArray_ISNBO(d->byteorder);
}

std::string ImageArg::dtype_name() const {
  // A plain array of a built-in type answers without asking NumPy for the
  // dtype's name (a Python-level property, far dearer than a small call).
  if (PyArray_CheckExact(array_.ptr())) {
    const PyArray_Descr* d = PyArray_DESCR(as_pyarray(array_.ptr()));
    if (PyArray_ISNBO(d->byteorder)) {
      switch (d->type_num) {
        case NPY_UBYTE: return "uint8";
        case NPY_USHORT: return "uint16";
        case NPY_FLOAT: return "float32";
        // int32 and the other types leave the switch and have their name looked up below.
        default: break;
      }
    }
  }
  return from_py<std::string>(array_.attr("dtype").attr("name"));
}

// Reads array_ as an ndarray without a check, so the type must have been tested before. A
// dimension count other than 3 gives 1.
std::size_t ImageArg::channels() const {
  PyArrayObject* a = as_pyarray(array_.ptr());
  return PyArray_NDIM(a) == 3 ? static_cast<std::size_t>(PyArray_DIM(a, 2)) : 1;
}

void ImageArg::require_channels(std::size_t c) const {
  if (const std::size_t n = channels(); n != c) value_err(format("expected {} channels, got {}", c, n));
}

py::object ImageArg::result(py::object out) const {
  if (!from_image_) return out;
  return as_image_result(std::move(out));
}

mi::InterpolationMode parse_interpolation(const std::string& text) {
  const std::string lower = lower_text(text);
  if (lower == "bilinear") return mi::InterpolationMode::Bilinear;
  if (lower == "nearest") return mi::InterpolationMode::Nearest;
  if (lower == "bicubic") return mi::InterpolationMode::Bicubic;
  if (lower == "lanczos") return mi::InterpolationMode::Lanczos;
  // Ends the function by raising; no mode serves as a silent default.
  value_err("Invalid interpolation mode");
}

mi::InterpolationMode parse_interpolation(py::handle text) { return parse_interpolation(from_py<std::string>(text)); }

}  // namespace zorvane

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

ArraySlice<std::uint8_t> raw_bytes(const PyImageApi& img) {
  // Comes before the data pointer is used, as device memory cannot be read from here.
  img.backing.ensure_host();
  return {{static_cast<const std::uint8_t*>(img.backing.data()), img.nbytes()}, borrow_pixels(img)};
}

ArraySlice<std::uint8_t> u8_elems(const PyImageApi& img) {
  if (img.dtype != Dtype::U8) value_err(format("expected a uint8 image, got {}", numpy_name(img.dtype)));
  return raw_bytes(img);
}

PyImageApi clone_handle(const PyImageApi& img) {
  // The named slice holds the shared borrow until the copy below is done. The clone owns its
  // pixels, so it is writable even when the source is read-only.
  const auto bytes = raw_bytes(img);
  return PyImageApi(Backing(AlignedBytes::from_slice(bytes.data(), bytes.size())), img.mode, img.height, img.width,
                    img.channels, img.format, img.dtype, img.color_space);
}

namespace {

template <typename T>
constexpr Dtype dtype_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return Dtype::U8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Dtype::U16;
  else return Dtype::F32;
}

}  // namespace

template <typename T>
PyImageApi copy_numpy_into_owned(py::handle obj, mi::ColorSpace color_space, std::string mode) {
  constexpr Dtype dtype = dtype_of<T>();
  ensure_numpy();
  if (!PyArray_Check(obj.ptr()) || PyArray_NDIM(as_pyarray(obj.ptr())) < 3) {
    internal_failure("copy_numpy_into_owned needs an array of at least three dimensions");
  }
  PyArrayObject* a = as_pyarray(obj.ptr());
  const auto h = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const auto w = static_cast<std::size_t>(PyArray_DIM(a, 1));
  const auto c = static_cast<std::size_t>(PyArray_DIM(a, 2));
  const std::size_t n = byte_len(h, w, c, dtype);
  // Compares height x width x channels with the full element count, which catches extra
  // dimensions: shape (2, 3, 4, 5) gives 24 against 120 and is refused, while (2, 3, 4, 1) gives
  // 24 against 24 and passes.
  if (n / item_size(dtype) != static_cast<std::size_t>(PyArray_SIZE(a)) || (n == 0 && PyArray_SIZE(a) != 0)) {
    value_err("array dtype does not match the image dtype");
  }
  py::object arr = typed_array(obj, numpy_typenum(dtype), PyArray_NDIM(a));
  // Tested before copy_into_aligned allocates the buffer.
  check_buffer_len(n);
  return PyImageApi(Backing(copy_into_aligned(arr, n)), std::move(mode), h, w, c, nullptr, dtype, color_space);
}

// The template body is in this source file and the header only declares it, so other sources can
// link against just these three types.
template PyImageApi copy_numpy_into_owned<std::uint8_t>(py::handle, mi::ColorSpace, std::string);
template PyImageApi copy_numpy_into_owned<std::uint16_t>(py::handle, mi::ColorSpace, std::string);
template PyImageApi copy_numpy_into_owned<float>(py::handle, mi::ColorSpace, std::string);

PyImageApi owned_from_numpy_u8(py::object arr, std::optional<std::string> mode, mi::ColorSpace color_space) {
  ensure_numpy();
  const std::size_t c =
      PyArray_Check(arr.ptr()) && PyArray_NDIM(as_pyarray(arr.ptr())) >= 3 ? PyArray_DIM(as_pyarray(arr.ptr()), 2) : 0;
  std::string text = mode ? std::move(*mode) : mode_from_channels(c, false);
  PyImageApi state = copy_numpy_into_owned<std::uint8_t>(arr, color_space, std::move(text));
  // The array was passed on as a handle, so this reference kept it alive through the copy and can
  // go only now.
  drop_later(arr.release().ptr());
  return state;
}

PyImageApi wrap_array(py::object arr, std::optional<std::string> mode) {
  ensure_numpy();
  if (!PyArray_Check(arr.ptr()) || PyArray_NDIM(as_pyarray(arr.ptr())) < 3) {
    internal_failure("wrap_array needs an array of at least three dimensions");
  }
  PyArrayObject* a = as_pyarray(arr.ptr());
  // Read before the buffer may be taken from the array, since the new state still needs the shape.
  const std::size_t h = PyArray_DIM(a, 0), w = PyArray_DIM(a, 1), c = PyArray_DIM(a, 2);
  const bool u16 = PyArray_TYPE(a) == NPY_USHORT;
  std::string text = mode ? std::move(*mode) : mode_from_channels(c, u16);
  // A decoder's new array gives its buffer to the image instead of a copy.
  if (PyArray_NDIM(a) == 3 && (u16 || PyArray_TYPE(a) == NPY_UBYTE)) {
    // An empty result means the buffer could not be taken, and the copying below goes on with the
    // same array. `text` is moved inside the branch, so it is still intact for that path.
    if (auto bytes = take_owned_buffer(arr)) {
      return PyImageApi(Backing(std::move(*bytes)), std::move(text), h, w, c, nullptr, u16 ? Dtype::U16 : Dtype::U8,
                        default_color_space(c));
    }
  }
  if (u16) return copy_numpy_into_owned<std::uint16_t>(arr, default_color_space(c), std::move(text));
  // Every type but uint16 arrives here and goes through the uint8 conversion.
  return copy_numpy_into_owned<std::uint8_t>(arr, default_color_space(c), std::move(text));
}

PyImageApi wrap_vec(const PyImageApi& source, std::span<const std::uint8_t> bytes, std::size_t height,
                    std::size_t width, std::size_t channels) {
  const std::size_t n = byte_len(height, width, channels, Dtype::U8);
  // from_slice below reads n bytes from the span, so a shorter one would be read past its end.
  if (bytes.size() != n) value_err("internal error: result buffer does not match its shape");
  return PyImageApi(Backing(AlignedBytes::from_slice(bytes.data(), n)), source.mode, height, width, channels, nullptr,
                    Dtype::U8, source.color_space);
}

PyImageApi wrap_u8_result(const PyImageApi& source, py::object arr) {
  // The mode text comes from the source and is not worked out again from the result, so this suits
  // operations that keep the channel count.
  return owned_from_numpy_u8(std::move(arr), source.mode, source.color_space);
}

void require_u8(Dtype dtype, std::string_view name) {
  switch (dtype) {
    case Dtype::U8: return;
    // Needs no break, because u16_imgproc_unsupported does not return. The cases below also leave
    // by raising, so uint8 is the one type that gets back to the caller.
    case Dtype::U16: u16_imgproc_unsupported(name);
    case Dtype::F32:
      raise(PyExc_NotImplementedError,
            format("Image.{}() is not yet implemented for float32 images. Use img.convert(\"L\"/\"RGB\"/\"RGBA\") to "
                   "scale to uint8, or operate on img.data with numpy. flip_horizontal/flip_vertical/crop work on "
                   "float32 already.",
                   name));
    case Dtype::I32:
      raise(PyExc_NotImplementedError, format("{}: int32 images (label maps) are not supported by this op", name));
  }
}

void u16_imgproc_unsupported(std::string_view name) {
  raise(PyExc_NotImplementedError,
        format("Image.{}() is not yet implemented for uint16 images. Convert to uint8 first via `img.convert(\"L\")` "
               "(or \"RGB\" / \"RGBA\" for 3/4 channels). flip_horizontal/flip_vertical/crop already work on uint16.",
               name));
}

}  // namespace zorvane
