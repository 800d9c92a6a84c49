// zorvane.cuda of a build without device support: the names device-aware code
// probes, each device request refused with RuntimeError
// "CUDA support is not compiled in (build zorvane with the 'cuda' feature)".
#pragma once

#include <pybind11/pybind11.h>

#include "frame/args.hpp"

namespace zorvane {

// The refusal text of every device request.
inline constexpr const char* kCudaRefusal = "CUDA support is not compiled in (build zorvane with the 'cuda' feature)";

// RuntimeError with the refusal text.
[[noreturn]] void cuda_refusal();

// Parameter i must be a zorvane.cuda.Stream (of which this build makes no
// instance), else the conversion TypeError naming the parameter.
void require_cuda_stream(const Args& a, std::size_t i);

}  // namespace zorvane
