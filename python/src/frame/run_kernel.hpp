// The middle steps every image function shares: allocate the new output array
// or check and borrow the caller's `out=`, run the kernel on its image view
// with the interpreter lock released, then return the array or raise the
// kernel's ImageError as Exception(message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "frame/array_borrow.hpp"
#include "frame/gil.hpp"
#include "frame/numpy_view.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

// Runs kernel() -> std::expected<void, ImageError> with the interpreter lock
// released; its error becomes Exception(message) once the lock is back.
template <typename Kernel>
void run_released(Kernel&& kernel) {
  const auto result = [&] {
    ReleaseGil nogil;
    return kernel();
  }();
  if (!result) to_pyerr(result.error());
}

// Where a kernel writes: the array handed back to Python and a view into it.
// A caller's `out=` array stays borrowed exclusively until the destination is
// dropped (the input is borrowed shared by its ImageArg view).
template <typename T, std::size_t C>
struct Destination {
  py::object array;
  mivra::image::Image<T, C> view;
  ArrayBorrow out_borrow{};
};

// A new (height, width, C) array.
template <typename T, std::size_t C>
Destination<T, C> new_output(std::size_t width, std::size_t height) {
  auto output = alloc_output_pyarray_t<T, C>(width, height);
  return {std::move(output.array), std::move(output.view)};
}

// A new (height, width, C) uint8 array when `out` is None; else the caller's
// array, checked by validate_out against `input`'s bytes under `name`.
template <std::size_t C>
Destination<std::uint8_t, C> output_or_out(py::handle out, std::size_t width, std::size_t height, py::handle input,
                                           std::string_view name) {
  if (out.is_none()) return new_output<std::uint8_t, C>(width, height);
  validate_out(out, {height, width, C}, array_data(input), array_nbytes(input), name);
  ArrayBorrow out_borrow = ArrayBorrow::exclusive(out);
  return {py::reinterpret_borrow<py::object>(out), out_view<std::uint8_t, C>(out), std::move(out_borrow)};
}

// kernel(Image<T, C>& dst) with the lock released; returns the destination's
// array.
template <typename T, std::size_t C, typename Kernel>
py::object run_into(Destination<T, C>& dst, Kernel&& kernel) {
  run_released([&] { return kernel(dst.view); });
  return std::move(dst.array);
}

// kernel(Image<Td, Cd>& dst) -> std::expected<void, ImageError>; the output is
// (height, width, Cd). On a kernel error the new array is dropped.
template <typename Td, std::size_t Cd, typename Kernel>
py::object run_into_new_output(std::size_t width, std::size_t height, Kernel&& kernel) {
  auto dst = new_output<Td, Cd>(width, height);
  return run_into(dst, kernel);
}

}  // namespace zorvane
