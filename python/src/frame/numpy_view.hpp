// NumPy arrays as image views and output arrays.
//
// Inputs are borrowed without copying: the caller holds the array for the
// whole call, the view never frees it. Outputs are new NumPy arrays allocated
// before the kernel runs, with a writable view into them. All checks raise
// the library's ValueError / OverflowError texts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/args.hpp"
#include "frame/array_borrow.hpp"
#include "frame/backing.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/image/image.hpp"
#include "frame/numpy_api.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

template <typename T>
constexpr int npy_type_of();
template <>
constexpr int npy_type_of<std::uint8_t>() { return NPY_UBYTE; }
template <>
constexpr int npy_type_of<std::uint16_t>() { return NPY_USHORT; }
template <>
constexpr int npy_type_of<float>() { return NPY_FLOAT; }
template <>
constexpr int npy_type_of<double>() { return NPY_DOUBLE; }
template <>
constexpr int npy_type_of<std::int32_t>() { return NPY_INT32; }

// Shape of an array as a list (an empty list for a zero-dimensional array).
std::vector<std::size_t> array_shape(py::handle arr);
inline bool is_c_contiguous(py::handle arr) { return PyArray_IS_C_CONTIGUOUS(as_pyarray(arr.ptr())); }
inline bool is_writeable(py::handle arr) { return PyArray_ISWRITEABLE(as_pyarray(arr.ptr())); }
inline void* array_data(py::handle arr) { return PyArray_DATA(as_pyarray(arr.ptr())); }
inline std::size_t array_nbytes(py::handle arr) { return static_cast<std::size_t>(PyArray_NBYTES(as_pyarray(arr.ptr()))); }

// ValueError "{name} data pointer is not aligned to {align} bytes for its
// dtype; pass a copy (np.ascontiguousarray(...) / .copy())".
void require_ptr_aligned(const void* ptr, std::size_t align, std::string_view name);

// ValueError "{name} must be a C-contiguous array (got a strided/broadcast
// view; pass np.ascontiguousarray(...))" for a non-C-contiguous array; then,
// for element types wider than a byte, the alignment check.
template <typename T>
void require_c_contig_aligned(py::handle arr, std::string_view name);
void require_c_contig(py::handle arr, std::string_view name);

// Borrow a C-contiguous 3-D uint8 array as an Image<uint8_t, C> view (the
// caller checks contiguity first). ValueError "expected {C} channels, got {n}".
// The view is read-only when the array is, and its bytes stay borrowed shared
// (ArrayBorrow) while the view, or an image moved from it, lives: an array
// that another call is writing is refused with ValueError "The given array is
// already borrowed", also for a reader that keeps the interpreter lock.
template <std::size_t C>
mivra::image::Image<std::uint8_t, C> wrap_validated(py::handle arr);

// Like wrap_validated for uint16/float32 arrays, after require_c_contig_aligned
// with the name "numpy array".
template <typename T, std::size_t C>
mivra::image::Image<T, C> numpy_as_image_t(py::handle arr);

// A new (height, width, C) array of T and a writable view into it.
template <typename T, std::size_t C>
struct OutputArray {
  py::object array;
  mivra::image::Image<T, C> view;
};

// Allocates the output array; OverflowError "array dimensions [h, w, C] are
// too large" when the byte size does not fit; NumPy's own exception (usually
// MemoryError) when NumPy cannot allocate. Zeroed or left uninitialised.
template <typename T, std::size_t C, bool Zeroed = false>
OutputArray<T, C> alloc_output_pyarray_t(std::size_t width, std::size_t height);

// Checks a caller-supplied uint8 `out=` array: shape, writeable,
// C-contiguous, no overlap with the input bytes [input, input + input_len)
// (skipped when input_len is 0). ValueError texts carry `name`.
void validate_out(py::handle out, const std::array<std::size_t, 3>& expected, const void* input, std::size_t input_len,
                  std::string_view name);

// A borrowed writable view into a validated `out=` array.
template <typename T, std::size_t C>
mivra::image::Image<T, C> out_view(py::handle out);

// A float32 array over `data` (up to 4 dims, C order) whose base object is
// `owner` (reference taken over, also on failure; null: no base, for a
// temporary view the caller drops before the memory goes).
py::object view_f32(void* data, std::span<const std::size_t> shape, PyObject* owner, bool readonly);
// Same for any element type number.
py::object view_typed(int typenum, void* data, std::span<const std::size_t> shape, PyObject* owner, bool readonly);
// An (H, W, C) array of `typenum` over `data` whose base object is `image`
// (a new reference; an object that is no NumPy array, such as an Image).
py::object image_view(int typenum, void* data, const npy_intp (&shape)[3], py::handle image, bool readonly);

// A new writable C-ordered array of `typenum` over an owned buffer; the
// array's base object keeps the buffer and frees it with the array.
py::object array_over_owned(AlignedBytes bytes, int typenum, std::span<const std::size_t> shape);
// The buffer of an array made by array_over_owned, taken over when nothing
// else can reach it: `arr` holds the only reference to the array, and the
// array the only one to its base. The array is dropped then (`arr` becomes
// empty); otherwise nothing happens and nothing is returned.
std::optional<AlignedBytes> take_owned_buffer(py::object& arr);

// A new owned float image with the byte values of a 3-channel uint8 array.
mivra::image::Image<float, 3> numpy_to_f32_image(py::handle arr);

// Product of the dimensions; OverflowError "array dimensions {:?} are too
// large" when it, or it times `item_size`, exceeds 2^63 - 1.
std::size_t checked_numel(const std::vector<std::size_t>& dims, std::size_t item_size);

// A flat read-only slice over a C-contiguous array's elements, whose bytes
// stay borrowed shared (ArrayBorrow) while the slice lives: an array that
// another call is writing is refused with ValueError "The given array is
// already borrowed", whether the slice is copied with the lock held or read
// with it released. Keep the slice (`const auto s = c_slice<T>(...)`) for as
// long as its elements are read; a temporary does not convert to a span.
template <typename T>
class ArraySlice {
 public:
  ArraySlice(std::span<const T> values, ArrayBorrow borrow) : values_(values), borrow_(std::move(borrow)) {}
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const T* data() const { return values_.data(); }
  const T& operator[](std::size_t i) const { return values_[i]; }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }
  operator std::span<const T>() const& { return values_; }
  operator std::span<const T>() && = delete;

 private:
  std::span<const T> values_;
  ArrayBorrow borrow_;
};

// The slice of `arr` (an empty array gives an empty slice). Contiguity and,
// for floats, alignment are checked before the borrow is taken.
template <typename T>
ArraySlice<T> c_slice(py::handle arr, std::string_view name);

// A 3x3 float64 matrix stored column by column: element (r, c) at 3c + r.
struct Mat3F64 {
  std::array<double, 9> m{};
  double operator()(std::size_t r, std::size_t c) const { return m[3 * c + r]; }
};

// ValueError "{name} must be a finite number" for NaN or ±inf.
void require_finite(double value, std::string_view name);
// ValueError "{name} must hold only finite values" when any value is NaN or ±inf.
void require_finite_values(std::span<const double> values, std::string_view name);

// (N, 2) float64 array -> N points, copied.
std::vector<std::array<double, 2>> unpack_pts(py::handle arr);
// (3, 3) float64 array (row-major) -> Mat3F64.
Mat3F64 unpack_mat3(py::handle arr);
// Mat3F64 -> new (3, 3) float64 array.
py::object mat3_to_py(const Mat3F64& mat);
// Bytes -> new 1-D uint8 array.
py::object mask_to_py(std::span<const std::uint8_t> bytes);

}  // namespace zorvane

#include "frame/numpy_view_inl.hpp"
