// Broken internal invariants. Every library area reports expected failures as
// its own error value (see mivra/core/README.md); a broken invariant (a caller
// that skipped a documented check, a table that misses an entry it must hold)
// is never an error value: it calls internal_failure(text), which throws
// InternalFailure. The Python layer turns it into RuntimeError(text).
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
