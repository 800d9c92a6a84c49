// Seeded bytes placed directly before (or after) an inaccessible page, so
// that a kernel's read past the last (or before the first) byte faults.
// POSIX only (mmap).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <random>

namespace mivra::testing {

class GuardedBytes {
 public:
  GuardedBytes(std::size_t n, bool at_end) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    const std::size_t data_pages = (n + page_ - 1) / page_ + 1;
    len_ = (data_pages + 2) * page_;
    base_ = static_cast<std::uint8_t*>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + len_ - page_, page_, PROT_NONE);
    data_ = at_end ? base_ + len_ - page_ - n : base_ + page_;
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) data_[i] = static_cast<std::uint8_t>(rng());
  }
  ~GuardedBytes() { munmap(base_, len_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }

 private:
  std::size_t page_, len_;
  std::uint8_t* base_;
  std::uint8_t* data_;
};

}  // namespace mivra::testing
