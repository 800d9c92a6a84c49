// Whole-file reads and writes for the codec file functions. Failures are
// IoError::FileError with the system's text ("... (os error N)"); a path with
// an interior NUL byte fails before the system is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "mivra/io/error.hpp"

namespace mivra::io {

// The bytes of a file, read once (left uninitialised before the read).
class FileBytes {
 public:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Free>;
  FileBytes() = default;
  FileBytes(Buffer data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  Buffer data_;
  std::size_t size_ = 0;
};

// Reads the whole file at `path` (following links).
IoResult<FileBytes> read_file(std::string_view path);

// Creates `path` (permission bits 0666 before the umask) or writes over the
// existing file, which is then cut to the new length: the result is that of a
// truncating open followed by writing `bytes` (after a failed write, the file
// holds what was written). Callers encode into memory first, so a failed
// encode never touches an existing file.
IoResult<> write_file(std::string_view path, std::span<const std::uint8_t> bytes);
// The same with the file's bytes given as consecutive pieces.
IoResult<> write_file_parts(std::string_view path, std::span<const std::span<const std::uint8_t>> parts);

}  // namespace mivra::io
