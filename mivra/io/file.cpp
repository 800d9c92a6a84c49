#include "mivra/io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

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
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[cap]);
  if (!buf) return std::unexpected(IoError::file_error(ENOMEM));
  std::size_t len = 0;
  for (;;) {
    if (len == cap) {
      const std::size_t grown = cap * 2;
      std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[grown]);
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
  std::string p;
  if (!c_path(path, p)) return std::unexpected(IoError::file_error_nul_path());
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(IoError::file_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::file_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return std::unexpected(IoError::file_error(errno));
  return {};
}

}  // namespace mivra::io
