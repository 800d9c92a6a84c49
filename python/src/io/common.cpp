/*
 * Carries bytes between Python objects, files and native buffers: bytes arguments become borrowed
 * spans, native data is copied into new bytes objects, and failed file calls become Python
 * exceptions.
 */
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "io/io.hpp"

namespace zorvane {

BytesArg From<BytesArg>::convert(py::handle obj) {
  // The two macros below check nothing themselves, so the type test has to come first.
  if (!PyBytes_Check(obj.ptr())) type_err(cast_text(obj, "bytes"));
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
  return {{data, static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))}};
}

namespace io {


mivra::io::FileBytes read_file_bytes(std::string_view path) {
  auto r = mivra::io::read_file(path);
  if (!r) raise(PyExc_OSError, r.error().message());
  return std::move(*r);
}

mivra::io::TiffFile open_tiff_file(std::string_view path) {
  auto r = mivra::io::TiffFile::open(path);
  if (!r) raise(PyExc_OSError, r.error().message());
  return std::move(*r);
}

void write_file_bytes(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (auto r = mivra::io::write_file(path, bytes); !r) to_pyerr(r.error());
}

void advise_huge_pages(void* data, std::size_t len) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (len < 2 * kHuge) return;
  // Rounds the start up and the end down to 2 MiB, so no page shared with neighbouring memory is
  // advised. With data at 3 MiB and len of 5 MiB, the range is 4 to 8 MiB, two pages. The result
  // of madvise is ignored because this is only a hint.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + len) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)len;
#endif
}

py::object to_bytes(std::span<const std::uint8_t> data) {
  PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                          static_cast<Py_ssize_t>(data.size()));
  if (b == nullptr) throw py::error_already_set();
  // The new reference is taken over, not counted again, so the returned object is its only owner.
  return py::reinterpret_steal<py::object>(b);
}

}  // namespace io
}  // namespace zorvane
