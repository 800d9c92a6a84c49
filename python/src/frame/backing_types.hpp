// Dtype: the element type of a Python Image's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorvane {

enum class Dtype : std::uint8_t { U8 = 0, U16 = 1, F32 = 2, I32 = 3 };

constexpr std::size_t item_size(Dtype d) {
  switch (d) {
    case Dtype::U8: return 1;
    case Dtype::U16: return 2;
    case Dtype::F32: return 4;
    case Dtype::I32: return 4;
  }
  return 1;
}

// Buffer-protocol format character: "B", "H", "f", "i".
constexpr const char* buffer_format(Dtype d) {
  switch (d) {
    case Dtype::U8: return "B";
    case Dtype::U16: return "H";
    case Dtype::F32: return "f";
    case Dtype::I32: return "i";
  }
  return "B";
}

// NumPy's name of the element type: "uint8", "uint16", "float32", "int32".
constexpr const char* numpy_name(Dtype d) {
  switch (d) {
    case Dtype::U8: return "uint8";
    case Dtype::U16: return "uint16";
    case Dtype::F32: return "float32";
    case Dtype::I32: return "int32";
  }
  return "uint8";
}

}  // namespace zorvane
