/*
 * Moves data between C++ buffers and NumPy arrays, by view where memory can be shared and by copy
 * where it can't. The array makers look up a cached descriptor and hand NumPy a reference to it,
 * and views also take a base object that keeps their memory alive. Going the other way, argument
 * checks raise a value error that names the argument before any element is read, then points,
 * matrices and images are unpacked. A buffer exported through a named capsule can be taken back
 * without a copy while nobody else refers to it. Functions here that create arrays, or take a
 * buffer back, load NumPy's API table first.
 */
#include "frame/numpy_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "mivra/tensor/resource.hpp"

namespace zorvane {

// The object must already be known to be an ndarray, since the cast and the macros check nothing.
// A zero-dimensional array gives an empty vector.
std::vector<std::size_t> array_shape(py::handle arr) {
  PyArrayObject* a = as_pyarray(arr.ptr());
  std::vector<std::size_t> shape(static_cast<std::size_t>(PyArray_NDIM(a)));
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = static_cast<std::size_t>(PyArray_DIM(a, static_cast<int>(i)));
  return shape;
}

// The alignment must not be zero, being used as a divisor. For example, address 4100 with an
// alignment of 8 leaves 4 and is refused, while 4104 passes.
void require_ptr_aligned(const void* ptr, std::size_t align, std::string_view name) {
  if (reinterpret_cast<std::uintptr_t>(ptr) % align != 0) {
    value_err(mivra::core::format(
        "{} data pointer is not aligned to {} bytes for its dtype; pass a copy (np.ascontiguousarray(...) / .copy())",
        name, align));
  }
}

void require_c_contig(py::handle arr, std::string_view name) {
  if (!is_c_contiguous(arr)) {
    value_err(mivra::core::format(
        "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))", name));
  }
}

namespace {

// The descriptor of a built-in element type, a new reference. NumPy keeps
// one descriptor per built-in type for the life of the process; it is looked
// up once per type here.
PyArray_Descr* builtin_descr(int typenum) {
  static PyArray_Descr* cache[NPY_NTYPES] = {};
  if (typenum >= 0 && typenum < NPY_NTYPES) {
    PyArray_Descr*& slot = cache[typenum];
    // A failed lookup leaves the slot null, so the next call tries again.
    if (slot == nullptr) slot = PyArray_DescrFromType(typenum);  // kept for the process
    // The cache keeps its own reference and the caller gets another. Callers pass theirs to array
    // constructors that consume it, so without this increment the cached descriptor would lose a
    // reference with each new array.
    if (slot != nullptr) Py_INCREF(slot);
    return slot;
  }
  return PyArray_DescrFromType(typenum);
}

}  // namespace

namespace detail {

// The elements are uninitialised unless `zeroed` is set, so a caller passing false has to write
// every one of them before the array reaches Python.
py::object new_array(int typenum, std::span<const std::size_t> shape, bool zeroed) {
  ensure_numpy();
  npy_intp dims[NPY_MAXDIMS];
  for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<npy_intp>(shape[i]);
  const int nd = static_cast<int>(shape.size());
  PyArray_Descr* descr = builtin_descr(typenum);
  if (descr == nullptr) throw py::error_already_set();
  // The size is checked before NumPy is asked for memory. The descriptor reference is still ours
  // at this point, so it is dropped before the error is raised.
  if (!checked_byte_size(shape, static_cast<std::size_t>(descr->elsize))) {
    Py_DECREF(descr);
    dims_too_large(std::vector<std::size_t>(shape.begin(), shape.end()));
  }
  // Both constructors take over the descriptor reference, even when they fail, so the error path
  // below has nothing to release.
  PyObject* arr = zeroed ? PyArray_Zeros(nd, dims, descr, 0)
                         : PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, nullptr, 0, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(arr);
}

namespace {

// A host view of an array's bytes that holds their shared borrow (one
// allocation per view, like the plain view resource).
class BorrowedView final : public mivra::tensor::MemoryResource {
 public:
  BorrowedView(void* data, std::size_t len, bool readonly, ArrayBorrow borrow)
      : data_(data), len_(len), readonly_(readonly), borrow_(std::move(borrow)) {}
  void* as_ptr() const override { return data_; }
  std::size_t len_bytes() const override { return len_; }
  mivra::tensor::MemoryDomain domain() const override { return mivra::tensor::MemoryDomain::host(); }
  bool is_readonly() const override { return readonly_; }

 private:
  void* data_;
  std::size_t len_;
  bool readonly_;
  // Nothing reads this member; it is kept so that the borrow lasts exactly as long as the view.
  ArrayBorrow borrow_;
};

}  // namespace

std::unique_ptr<mivra::tensor::MemoryResource> borrowed_view_resource(py::handle arr, void* data, std::size_t len,
                                                                      bool readonly) {
  return std::make_unique<BorrowedView>(data, len, readonly, ArrayBorrow::shared(arr));
}

}  // namespace detail

// Checks a caller-supplied output array in order: shape, writeability, contiguity, then overlap
// with the input. Contiguity has to come before overlap, because only then do the data pointer and
// the byte count describe the whole memory of the array.
void validate_out(py::handle out, const std::array<std::size_t, 3>& expected, const void* input, std::size_t input_len,
                  std::string_view name) {
  const auto shape = array_shape(out);
  const std::vector<std::size_t> want(expected.begin(), expected.end());
  if (shape != want) value_err(mivra::core::format("{}: out shape {:?} must be {:?}", name, shape, want));
  const std::string out_name = std::string(name) + ": out";
  if (!is_writeable(out)) value_err(mivra::core::format("{} is read-only; pass a writeable array", out_name));
  require_c_contig(out, out_name);
  const auto count = static_cast<std::size_t>(PyArray_SIZE(as_pyarray(out.ptr())));
  if (input_len != 0 && count != 0) {
    const auto o0 = reinterpret_cast<std::uintptr_t>(array_data(out));
    const auto i0 = reinterpret_cast<std::uintptr_t>(input);
    // An end address that would wrap round is clamped to the highest address; a wrapped, small end
    // would make an overlapping range look separate.
    const auto sat_end = [](std::uintptr_t a, std::size_t n) {
      std::uintptr_t r;
      return __builtin_add_overflow(a, n, &r) ? std::numeric_limits<std::uintptr_t>::max() : r;
    };
    const std::uintptr_t o1 = sat_end(o0, array_nbytes(out));
    const std::uintptr_t i1 = sat_end(i0, input_len);
    // Half-open ranges overlap when each starts before the other ends. Output [100, 200) and input
    // [200, 300) only touch: 100 < 300 holds but 200 < 200 does not, so they are accepted.
    if (o0 < i1 && i0 < o1) value_err(mivra::core::format("{}: out must not share memory with the input image", name));
  }
}

namespace {

// A new C-ordered array of `typenum` over `data`, without a base yet.
PyObject* new_view_array(int typenum, void* data, int nd, npy_intp* dims, bool readonly) {
  PyArray_Descr* descr = builtin_descr(typenum);
  if (descr == nullptr) return nullptr;
  // Null strides make NumPy lay the array out in C order from the dimensions. The call consumes
  // the descriptor reference whether or not it succeeds.
  return PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, data, readonly ? 0 : NPY_ARRAY_WRITEABLE,
                              nullptr);
}

// The base of a fresh array that has none: any owner but a NumPy array
// becomes it as it is, which is all PyArray_SetBaseObject does for it.
void set_plain_base(PyObject* arr, PyObject* owner) { reinterpret_cast<PyArrayObject_fields*>(arr)->base = owner; }

}  // namespace

// Consumes one reference to `owner`, on failure as well as on success, so callers must not release
// it afterwards. With a null owner the array has no base, and the caller must keep `data` alive
// for as long as the array is used.
py::object view_typed(int typenum, void* data, std::span<const std::size_t> shape, PyObject* owner, bool readonly) {
  ensure_numpy();
  npy_intp dims[4];
  const int nd = static_cast<int>(std::min<std::size_t>(shape.size(), 4));
  for (int i = 0; i < nd; ++i) dims[i] = static_cast<npy_intp>(shape[static_cast<std::size_t>(i)]);
  PyObject* arr = new_view_array(typenum, data, nd, dims, readonly);
  if (arr == nullptr) {
    Py_XDECREF(owner);
    throw py::error_already_set();
  }
  if (owner != nullptr) {
    // A subclass of ndarray has a solid base other than object: any other
    // owner is told apart without walking its type's MRO.
    PyTypeObject* type = Py_TYPE(owner);
    if (type == &PyArray_Type || (type->tp_base != &PyBaseObject_Type && PyArray_Check(owner))) {
      // NumPy points a view of a view at the array that owns the memory.
      if (PyArray_SetBaseObject(as_pyarray(arr), owner) != 0) {
        // PyArray_SetBaseObject has already consumed the owner reference, even though it failed,
        // so only the new array is released.
        Py_DECREF(arr);
        throw py::error_already_set();
      }
    } else {
      set_plain_base(arr, owner);
    }
  }
  return py::reinterpret_steal<py::object>(arr);
}

// Unlike view_typed, this borrows `image` and takes its own reference. That happens only once the
// array exists, so a failure leaves nothing to undo. `image` must not be a NumPy array, as it is
// stored as the base directly.
py::object image_view(int typenum, void* data, const npy_intp (&shape)[3], py::handle image, bool readonly) {
  ensure_numpy();
  PyObject* arr = new_view_array(typenum, data, 3, const_cast<npy_intp*>(shape), readonly);
  if (arr == nullptr) throw py::error_already_set();
  set_plain_base(arr, image.inc_ref().ptr());
  return py::reinterpret_steal<py::object>(arr);
}

namespace {
// The name also serves as the mark by which take_owned_buffer recognises capsules made here.
constexpr const char* kOwnedBufferName = "zorvane.owned_buffer";

// Runs when the capsule dies, normally along with the last array based on it. After
// take_owned_buffer it deletes a holder whose contents were moved out.
void free_owned_buffer(PyObject* capsule) {
  delete static_cast<AlignedBytes*>(PyCapsule_GetPointer(capsule, kOwnedBufferName));
}
}  // namespace

py::object array_over_owned(AlignedBytes bytes, int typenum, std::span<const std::size_t> shape) {
  auto holder = std::make_unique<AlignedBytes>(std::move(bytes));
  void* data = holder->data();
  PyObject* capsule = PyCapsule_New(holder.get(), kOwnedBufferName, free_owned_buffer);
  if (capsule == nullptr) throw py::error_already_set();
  // The capsule owns the holder from here on. Releasing it earlier would leak the buffer if the
  // capsule could not be created; not releasing it would free the buffer twice.
  holder.release();
  return view_typed(typenum, data, shape, capsule, false);
}

// Gives the buffer back only when `arr` holds the sole reference to the array and the array the
// sole reference to the capsule. Otherwise it returns nullopt and leaves `arr` untouched; on
// success `arr` becomes empty.
std::optional<AlignedBytes> take_owned_buffer(py::object& arr) {
  ensure_numpy();
  PyObject* a = arr.ptr();
  if (a == nullptr || Py_REFCNT(a) != 1 || !PyArray_CheckExact(a)) return std::nullopt;
  PyObject* base = PyArray_BASE(as_pyarray(a));
  if (base == nullptr || Py_REFCNT(base) != 1 || !PyCapsule_IsValid(base, kOwnedBufferName)) return std::nullopt;
  auto* holder = static_cast<AlignedBytes*>(PyCapsule_GetPointer(base, kOwnedBufferName));
  // Only the array made over the buffer qualifies, not a view of it that
  // outlived it.
  if (holder->data() != PyArray_DATA(as_pyarray(a)) || !PyArray_IS_C_CONTIGUOUS(as_pyarray(a)) ||
      static_cast<std::size_t>(PyArray_NBYTES(as_pyarray(a))) != holder->len()) {
    return std::nullopt;
  }
  // The bytes must be moved out before `arr` is reset, because dropping the array destroys the
  // capsule and with it the holder.
  std::optional<AlignedBytes> taken(std::move(*holder));
  arr = py::object();
  return taken;
}

py::object view_f32(void* data, std::span<const std::size_t> shape, PyObject* owner, bool readonly) {
  return view_typed(NPY_FLOAT, data, shape, owner, readonly);
}

// Converts to float without scaling, so a byte of 255 becomes 255.0. The values are copied, and
// the image shares no memory with the array.
mivra::image::Image<float, 3> numpy_to_f32_image(py::handle arr) {
  require_c_contig(arr, "numpy array");
  auto src = wrap_validated<3>(arr);
  const auto bytes = src.as_slice();
  std::vector<float> values(bytes.size());
  std::transform(bytes.begin(), bytes.end(), values.begin(), [](std::uint8_t v) { return static_cast<float>(v); });
  auto img = mivra::image::Image<float, 3>::new_in(src.size(), std::move(values), mivra::tensor::host_alloc());
  if (!img) to_pyerr(img.error());
  return std::move(*img);
}

std::size_t checked_numel(const std::vector<std::size_t>& dims, std::size_t item_size) {
  // The rule of checked_byte_size: NumPy cannot make the array when a side
  // exceeds 2^63 - 1 or the non-zero sides' byte product does, even when
  // another side is 0.
  const auto bytes = checked_byte_size(dims, item_size == 0 ? 1 : item_size);
  if (!bytes) dims_too_large(dims);
  std::size_t n = 1;
  for (const std::size_t d : dims) n *= d;  // cannot overflow: checked above
  return n;
}

// Refuses NaN as well as both infinities.
void require_finite(double value, std::string_view name) {
  if (!std::isfinite(value)) value_err(mivra::core::format("{} must be a finite number", name));
}

void require_finite_values(std::span<const double> values, std::string_view name) {
  for (const double v : values) {
    if (!std::isfinite(v)) value_err(mivra::core::format("{} must hold only finite values", name));
  }
}

std::vector<std::array<double, 2>> unpack_pts(py::handle arr) {
  const auto shape = array_shape(arr);
  if (shape.size() != 2 || shape[1] != 2) {
    // Missing sides are printed as 0, so a one-dimensional array of length 5 is reported as (5,
    // 0).
    value_err(mivra::core::format("expected (N, 2) float64 points, got ({}, {})", shape.size() > 0 ? shape[0] : 0,
                                  shape.size() > 1 ? shape[1] : 0));
  }
  const auto flat = c_slice<double>(arr, "point array");
  std::vector<std::array<double, 2>> pts(flat.size() / 2);
  // Rows lie one after another, so point 3 is read from flat[6] and flat[7].
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = {flat[2 * i], flat[2 * i + 1]};
  return pts;
}

Mat3F64 unpack_mat3(py::handle arr) {
  const auto shape = array_shape(arr);
  if (shape.size() != 2 || shape[0] != 3 || shape[1] != 3) {
    value_err(mivra::core::format("expected (3, 3) float64 matrix, got ({}, {})", shape.size() > 0 ? shape[0] : 0,
                                  shape.size() > 1 ? shape[1] : 0));
  }
  const auto flat = c_slice<double>(arr, "matrix");
  Mat3F64 out;
  for (std::size_t r = 0; r < 3; ++r) {
    // NumPy's rows become columns in `m`, which is stored column by column: the element at row 0,
    // column 2 is read from flat[2] and written to m[6].
    for (std::size_t c = 0; c < 3; ++c) out.m[3 * c + r] = flat[3 * r + c];
  }
  return out;
}

py::object mat3_to_py(const Mat3F64& mat) {
  const std::size_t shape[2] = {3, 3};
  py::object arr = detail::new_array(NPY_DOUBLE, shape, false);
  auto* p = static_cast<double*>(array_data(arr));
  for (std::size_t r = 0; r < 3; ++r) {
    // Writes row by row through the (row, column) accessor, the reverse of unpack_mat3, and fills
    // all nine elements of the uninitialised array.
    for (std::size_t c = 0; c < 3; ++c) p[3 * r + c] = mat(r, c);
  }
  return arr;
}

py::object mask_to_py(std::span<const std::uint8_t> bytes) {
  const std::size_t shape[1] = {bytes.size()};
  py::object arr = detail::new_array(NPY_UBYTE, shape, false);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(array_data(arr), bytes.data(), bytes.size());
  return arr;
}

}  // namespace zorvane
