// zorvane.Tensor: the result of the camera Preprocessor, a four-dimensional
// host tensor of float32 or float16 values, read as NumPy arrays and exported
// zero-copy through DLPack.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <variant>

#include "mivra/tensor/tensor.hpp"

namespace zorvane {

// The storage behind a Tensor: f32, or IEEE half precision held as its bits.
using HostTensorF32 = mivra::tensor::Tensor<float, 4>;
using HostTensorF16 = mivra::tensor::Tensor<std::uint16_t, 4>;
using TensorInner = std::variant<HostTensorF32, HostTensorF16>;

// The class object zorvane.Tensor (created on first use).
pybind11::object tensor_class();

// A new Tensor holding one reference to `inner`.
pybind11::object wrap_tensor(std::shared_ptr<TensorInner> inner);

// True for Tensor objects.
bool is_tensor(pybind11::handle obj);

}  // namespace zorvane
