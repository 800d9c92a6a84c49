// Template bodies of numpy_view.hpp.
#pragma once

namespace zorvane {

namespace detail {
// Creates a new C-ordered array (uninitialised or zeroed); NumPy's error
// propagates as a Python exception.
py::object new_array(int typenum, std::span<const std::size_t> shape, bool zeroed);
// A view resource over [data, data + len) of `arr` that holds a shared
// borrow of the array's bytes (ArrayBorrow) until the resource goes.
std::unique_ptr<mivra::tensor::MemoryResource> borrowed_view_resource(py::handle arr, void* data, std::size_t len,
                                                                      bool readonly);

// The view of an (H, W, C) array; `read` borrows its bytes shared for the
// view's life (an input), otherwise the caller holds the array's borrow (an
// `out=`, held exclusively).
template <typename T, std::size_t C>
mivra::image::Image<T, C> view_of(py::handle arr, bool readonly, bool read) {
  PyArrayObject* a = as_pyarray(arr.ptr());
  const std::size_t h = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const std::size_t w = static_cast<std::size_t>(PyArray_DIM(a, 1));
  const std::size_t c = static_cast<std::size_t>(PyArray_DIM(a, 2));
  if (c != C) value_err(mivra::core::format("expected {} channels, got {}", C, c));
  const std::size_t len = h * w * c * sizeof(T);
  auto img = mivra::image::Image<T, C>::from_resource(
      {w, h}, read ? borrowed_view_resource(arr, PyArray_DATA(a), len, readonly)
                   : host_view_resource(PyArray_DATA(a), len, readonly));
  if (!img) to_pyerr(img.error());
  return std::move(*img);
}
}  // namespace detail

template <typename T>
void require_c_contig_aligned(py::handle arr, std::string_view name) {
  require_c_contig(arr, name);
  if constexpr (sizeof(T) > 1) require_ptr_aligned(array_data(arr), sizeof(T), name);
}

template <std::size_t C>
mivra::image::Image<std::uint8_t, C> wrap_validated(py::handle arr) {
  return detail::view_of<std::uint8_t, C>(arr, !is_writeable(arr), true);
}

template <typename T, std::size_t C>
mivra::image::Image<T, C> numpy_as_image_t(py::handle arr) {
  require_c_contig_aligned<T>(arr, "numpy array");
  return detail::view_of<T, C>(arr, !is_writeable(arr), true);
}

template <typename T, std::size_t C, bool Zeroed>
OutputArray<T, C> alloc_output_pyarray_t(std::size_t width, std::size_t height) {
  const auto bytes = checked_numel({height, width, C}, sizeof(T)) * sizeof(T);
  const std::size_t shape[3] = {height, width, C};
  py::object arr = detail::new_array(npy_type_of<T>(), shape, Zeroed);
  auto img = mivra::image::Image<T, C>::from_resource({width, height},
                                                      host_view_resource(array_data(arr), bytes, false));
  if (!img) to_pyerr(img.error());
  return {std::move(arr), std::move(*img)};
}

template <typename T, std::size_t C>
mivra::image::Image<T, C> out_view(py::handle out) {
  return detail::view_of<T, C>(out, false, false);
}

template <typename T>
ArraySlice<T> c_slice(py::handle arr, std::string_view name) {
  require_c_contig(arr, name);
  if constexpr (std::is_floating_point_v<T>) require_ptr_aligned(array_data(arr), sizeof(T), name);
  const auto n = static_cast<std::size_t>(PyArray_SIZE(as_pyarray(arr.ptr())));
  if (n == 0) return {{}, ArrayBorrow()};
  return {{static_cast<const T*>(array_data(arr)), n}, ArrayBorrow::shared(arr)};
}

}  // namespace zorvane
