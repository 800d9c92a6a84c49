// The middle steps every image function shares: allocate the new output array,
// run the kernel on its image view with the interpreter lock released, then
// return the array or raise the kernel's ImageError as Exception(message).
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include "frame/gil.hpp"
#include "frame/numpy_view.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

// kernel(Image<Td, Cd>& dst) -> std::expected<void, ImageError>; the output is
// (height, width, Cd). On a kernel error the new array is dropped.
template <typename Td, std::size_t Cd, typename Kernel>
py::object run_into_new_output(std::size_t width, std::size_t height, Kernel&& kernel) {
  auto output = alloc_output_pyarray_t<Td, Cd>(width, height);
  std::expected<void, mivra::image::ImageError> result;
  {
    ReleaseGil nogil;
    result = kernel(output.view);
  }
  if (!result) to_pyerr(result.error());
  return std::move(output.array);
}

}  // namespace zorvane
