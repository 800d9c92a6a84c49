// Borrows of NumPy array memory for the time a call reads or writes it,
// usually with the interpreter lock released. Borrows are tracked by byte
// range, process-wide, so views of one buffer meet whatever array object they
// come through: shared (read-only) borrows may overlap each other, an
// exclusive (writing) borrow overlaps nothing else. A refused borrow raises
// ValueError "The given array is already borrowed", an exclusive borrow of a
// read-only array "The given array is not writeable".
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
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
  ArrayBorrow(ArrayBorrow&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  // Gives the borrow back; touches no Python object, so it may run on any
  // thread and during any unwind.
  ~ArrayBorrow() { release(); }

  // Whether bytes are borrowed (an array without elements borrows none).
  explicit operator bool() const { return slot_ != nullptr; }

  static ArrayBorrow shared(py::handle array) { return {array, Mode::Shared}; }
  static ArrayBorrow exclusive(py::handle array) { return {array, Mode::Exclusive}; }
  // A shared borrow of the bytes [data, data + len) (an image's pixels seen
  // through its state rather than through an array object).
  static ArrayBorrow shared_bytes(const void* data, std::size_t len);

  // An entry of the process-wide record (array_borrow.cpp).
  struct Slot;

 private:
  void take(std::uintptr_t begin, std::uintptr_t end, bool exclusive);
  void release() noexcept;
  Slot* slot_ = nullptr;  // the record's entry of this borrow; null: nothing borrowed
};

}  // namespace zorvane
