// The borrow flag of every object whose value a call uses across code that
// may run Python (an Image, a transform, a Preprocessor, a Sift): while one
// call changes the value no other may use it, and while calls read it none
// may change it. Re-entry that breaks this raises RuntimeError instead of
// letting two uses meet.
#pragma once

#include <atomic>
#include <concepts>

#include "frame/pyerr.hpp"

namespace zorvane {

// 0 free, n > 0 shared users, -1 one exclusive user. Taken and released with
// the interpreter lock held, but atomic so that the state stays sound
// whatever thread releases it. Moving a flag does not carry its state: values
// are moved only while they are built, and a value replaced in place keeps
// the borrows taken on its holder.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  BorrowFlag(BorrowFlag&&) noexcept {}
  BorrowFlag& operator=(BorrowFlag&&) noexcept { return *this; }

  bool in_use() const { return state_.load() != 0; }
  bool held_exclusively() const { return state_.load() < 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  mutable std::atomic<int> state_{0};
};

// An object that carries its flag as a member named `borrow`.
template <typename T>
concept Borrowable = requires(const T& t) {
  { t.borrow } -> std::convertible_to<const BorrowFlag&>;
};

// Shared use for a scope; RuntimeError `conflict` ("Already mutably
// borrowed") while an exclusive user holds the flag.
class SharedBorrow {
 public:
  explicit SharedBorrow(const BorrowFlag& flag, const char* conflict = "Already mutably borrowed") : flag_(flag) {
    int current = flag_.state_.load();
    do {
      if (current < 0) runtime_err(conflict);
    } while (!flag_.state_.compare_exchange_weak(current, current + 1));
  }
  template <Borrowable T>
  explicit SharedBorrow(const T& owner) : SharedBorrow(owner.borrow) {}
  ~SharedBorrow() { flag_.state_.fetch_sub(1); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  const BorrowFlag& flag_;
};

// Exclusive use for a scope; RuntimeError "Already borrowed" while any other
// user holds the flag.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    int expected = 0;
    if (!flag_.state_.compare_exchange_strong(expected, -1)) runtime_err("Already borrowed");
  }
  template <Borrowable T>
  explicit ExclusiveBorrow(T& owner) : ExclusiveBorrow(owner.borrow) {}
  ~ExclusiveBorrow() { flag_.state_.store(0); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace zorvane
