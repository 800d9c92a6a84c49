// Borrows of NumPy array memory for the time a call reads or writes it,
// usually with the interpreter lock released. Borrows are tracked by byte
// range, process-wide, so views of one buffer meet whatever array object they
// come through: shared (read-only) borrows may overlap each other, an
// exclusive (writing) borrow overlaps nothing else. A refused borrow raises
// ValueError "The given array is already borrowed", an exclusive borrow of a
// read-only array "The given array is not writeable".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace zorvane {

namespace py = pybind11;

class ArrayBorrow {
 public:
  enum class Mode { Shared, Exclusive };

  ArrayBorrow() = default;
  // Takes the borrow (interpreter lock held); an array without elements
  // borrows nothing.
  ArrayBorrow(py::handle array, Mode mode);
  ArrayBorrow(ArrayBorrow&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  // Gives the borrow back; touches no Python object, so it may run on any
  // thread and during any unwind.
  ~ArrayBorrow() { release(); }

  static ArrayBorrow shared(py::handle array) { return {array, Mode::Shared}; }
  static ArrayBorrow exclusive(py::handle array) { return {array, Mode::Exclusive}; }

 private:
  void release() noexcept;
  std::uint64_t id_ = 0;  // 0: nothing borrowed
};

}  // namespace zorvane
