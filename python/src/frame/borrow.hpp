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

// 0 free, n > 0 shared users, -1 one exclusive user. Borrows are taken and
// given back by threads that hold the interpreter lock, which orders them, so
// in normal life the flag is read and written plainly. Once the interpreter
// starts to finalise (g_plain_release, frame/pyref.hpp), a thread that it
// ends gives its borrows back as its stack unwinds, without the lock: from
// then on every change is an atomic read-modify-write. Moving a flag does not
// carry its state: values are moved only while they are built, and a value
// replaced in place keeps the borrows taken on its holder.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  BorrowFlag(BorrowFlag&&) noexcept {}
  BorrowFlag& operator=(BorrowFlag&&) noexcept { return *this; }

  bool in_use() const { return load() != 0; }
  bool held_exclusively() const { return load() < 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;

  static bool plain() { return g_plain_release.load(std::memory_order_relaxed); }
  int load() const { return state_.load(std::memory_order_relaxed); }
  void set(int value) const { state_.store(value, std::memory_order_relaxed); }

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
    int current = flag_.load();
    if (BorrowFlag::plain()) [[likely]] {
      if (current < 0) runtime_err(conflict);
      flag_.set(current + 1);
      return;
    }
    do {
      if (current < 0) runtime_err(conflict);
    } while (!flag_.state_.compare_exchange_weak(current, current + 1));
  }
  template <Borrowable T>
  explicit SharedBorrow(const T& owner) : SharedBorrow(owner.borrow) {}
  ~SharedBorrow() {
    if (BorrowFlag::plain()) [[likely]] {
      flag_.set(flag_.load() - 1);
    } else {
      flag_.state_.fetch_sub(1);
    }
  }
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
    if (BorrowFlag::plain()) [[likely]] {
      if (flag_.load() != 0) runtime_err("Already borrowed");
      flag_.set(-1);
      return;
    }
    int expected = 0;
    if (!flag_.state_.compare_exchange_strong(expected, -1)) runtime_err("Already borrowed");
  }
  template <Borrowable T>
  explicit ExclusiveBorrow(T& owner) : ExclusiveBorrow(owner.borrow) {}
  // Nobody else changes the flag while it is -1.
  ~ExclusiveBorrow() { flag_.state_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace zorvane
