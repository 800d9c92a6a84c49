#include "mivra/io/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>
#include <new>
#include <string>

namespace mivra::io {
namespace {

// NUL-terminated copy of the path, or nothing when it holds a NUL byte.
bool c_path(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own failure (written data may be lost).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An uninitialised buffer; large ones are 2 MiB aligned and marked for
// transparent huge pages, so filling them faults 2 MiB at a time.
FileBytes::Buffer new_buffer(std::size_t n) {
  if (n < 2 * kHugePage) return FileBytes::Buffer(static_cast<std::uint8_t*>(std::malloc(n)));
  const std::size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded));
#ifdef MADV_HUGEPAGE
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return FileBytes::Buffer(p);
}

}  // namespace

void FileBytes::Free::operator()(std::uint8_t* p) const { std::free(p); }

IoResult<FileBytes> read_file(std::string_view path) {
  std::string p;
  if (!c_path(path, p)) return std::unexpected(IoError::file_error_nul_path());
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::file_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::file_error(errno));
  // A regular file is read in one buffer of its size; anything else (pipes,
  // files that grow) grows the buffer as data arrives.
  std::size_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  FileBytes::Buffer buf = new_buffer(cap);
  if (!buf) return std::unexpected(IoError::file_error(ENOMEM));
  std::size_t len = 0;
  for (;;) {
    if (len == cap) {
      const std::size_t grown = cap * 2;
      FileBytes::Buffer bigger = new_buffer(grown);
      if (!bigger) return std::unexpected(IoError::file_error(ENOMEM));
      std::copy(buf.get(), buf.get() + len, bigger.get());
      buf = std::move(bigger);
      cap = grown;
    }
    const ssize_t n = ::read(fd.get(), buf.get() + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::file_error(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  return FileBytes(std::move(buf), len);
}

IoResult<> write_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_file_parts(path, one);
}

IoResult<> write_file_parts(std::string_view path, std::span<const std::span<const std::uint8_t>> parts) {
  std::string p;
  if (!c_path(path, p)) return std::unexpected(IoError::file_error_nul_path());
  // An existing regular file is written over in place and then cut to the new
  // length, rather than truncated on open: its pages and blocks are reused
  // instead of freed and allocated again, and ext4 does not start writing the
  // whole file back on close as it does for a file truncated to zero and
  // rewritten. The file ends up the same as after a truncating open.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(IoError::file_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::file_error(errno));
  const bool regular = S_ISREG(st.st_mode);
  std::vector<iovec> iov;
  for (const auto& part : parts) {
    if (!part.empty()) iov.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::size_t written = 0;
  // Cuts a regular file to what this call wrote (everything, or on a failed
  // write what reached the file), as a truncating open would have left it.
  const auto cut_to_written = [&]() {
    return !regular || static_cast<std::uint64_t>(st.st_size) <= written ||
           ::ftruncate(fd.get(), static_cast<off_t>(written)) == 0;
  };
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd.get(), iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      cut_to_written();
      return std::unexpected(IoError::file_error(error));
    }
    written += static_cast<std::size_t>(n);
    // Skip what was written, possibly part of one piece.
    std::size_t left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  if (!cut_to_written()) return std::unexpected(IoError::file_error(errno));
  if (fd.close() != 0) return std::unexpected(IoError::file_error(errno));
  return {};
}

}  // namespace mivra::io
