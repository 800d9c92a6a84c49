// Broken internal invariants. The library reports every expected failure as an
// error value; a broken invariant (a caller that skipped a documented check)
// throws InternalFailure, which the Python layer turns into RuntimeError.
#pragma once

#include <stdexcept>
#include <string>

namespace mivra::core {

class InternalFailure : public std::logic_error {
 public:
  explicit InternalFailure(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void internal_failure(const std::string& what) { throw InternalFailure(what); }

}  // namespace mivra::core
