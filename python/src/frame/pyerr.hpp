// Turning failures into Python exceptions. Every Python-facing function raises
// through these helpers so that exception classes and texts are uniform:
//   library ImageError        -> Exception(message)          (to_pyerr)
//   argument / array checks   -> ValueError(text)            (value_err)
//   wrong Python type         -> TypeError(text)
//   oversized dimensions      -> OverflowError(text)
//   broken invariant          -> RuntimeError(text)          (InternalFailure)
//   std::bad_alloc            -> MemoryError("out of memory")
//   any other C++ exception   -> RuntimeError (no library text)
// Each `raise_*` sets the Python error and throws pybind11::error_already_set,
// which the binding layer hands back to the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/image/error.hpp"

namespace zorvane {

namespace py = pybind11;

// Sets `type(text)` as the current Python error (no cause) and throws.
[[noreturn]] void raise(PyObject* type, std::string_view text);

[[noreturn]] inline void value_err(std::string_view text) { raise(PyExc_ValueError, text); }
[[noreturn]] inline void type_err(std::string_view text) { raise(PyExc_TypeError, text); }
[[noreturn]] inline void overflow_err(std::string_view text) { raise(PyExc_OverflowError, text); }
[[noreturn]] inline void memory_err(std::string_view text) { raise(PyExc_MemoryError, text); }
[[noreturn]] inline void runtime_err(std::string_view text) { raise(PyExc_RuntimeError, text); }
// TypeError "argument 'PARAM': REASON", the text Args gives a failed
// conversion, for checks made outside Args (an object's own numpy(), a
// hand-parsed call).
[[noreturn]] void arg_type_err(std::string_view param, std::string_view reason);

// A library error value (ImageError, the codecs' IoError and JpegTurboError,
// AprilTagError, ...) becomes a plain Python Exception carrying its message.
template <typename Error>
  requires requires(const Error& e) { std::string_view(e.message()); }
[[noreturn]] void to_pyerr(const Error& error) {
  raise(PyExc_Exception, error.message());
}

// Re-raises the pending Python exception as ValueError "<TypeName>: <message>"
// (error_text).
[[noreturn]] void value_err_from_current();

// str(obj) as UTF-8 text; characters UTF-8 cannot hold (lone surrogates) are
// written as backslash escapes, so any object has a text for a message.
std::string str_text(py::handle obj);

// "<TypeName>: <message>" of a caught Python error, for a function whose own
// error reports the failure it stands for. An error that is no failure of
// that call (MemoryError, RecursionError, or anything outside Exception such
// as KeyboardInterrupt) is thrown on instead.
std::string error_text(const py::error_already_set& e);

// For a fallback that stands in for a failed attempt: clears the pending
// Python error when it is an instance of one of `expected`, else raises it on
// (throws error_already_set). A MemoryError or RecursionError is never
// cleared, whatever the list, nor anything outside it such as
// KeyboardInterrupt.
void clear_expected(std::initializer_list<PyObject*> expected);
// The same for an error already caught as error_already_set: returns when it
// is expected (it is then dropped with `e`), else rethrows the exception being
// handled. Call inside the catch block.
void drop_expected(const py::error_already_set& e, std::initializer_list<PyObject*> expected);

// "array dimensions [h, w, c] are too large".
[[noreturn]] void dims_too_large(const std::vector<std::size_t>& dims);

// The type name Python shows for an object ('list', 'ndarray', ...).
std::string type_name(py::handle obj);

// "'<type of obj>' object is not an instance of '<wanted>'".
std::string cast_text(py::handle obj, std::string_view wanted);

// Stops the call with a broken-invariant failure (RuntimeError at the boundary).
[[noreturn]] inline void internal_failure(const std::string& text) { mivra::core::internal_failure(text); }

// The text of a MemoryError for an allocation that failed without a more
// specific message.
extern const char* const kOutOfMemory;

// Installs set_error_from_current_exception as pybind11's translator of C++
// exceptions. Called once by the module builder.
void install_exception_translators();

// The one mapping of a C++ exception to a Python error, for pybind11 calls and
// raw CPython entry points alike (call inside a catch block). A forced unwind
// is rethrown, never turned into an error.
void set_error_from_current_exception();

// Every catch-all of the extension lets a thread's forced unwind pass (see
// frame/gil.hpp): it is preceded by
//   } catch (abi::__forced_unwind&) {
//     throw;
//   } catch (...) {
// A forced unwind that a handler does not rethrow aborts the process.

// Runs `body` for a raw CPython entry point: its result on success, nullptr
// with the Python error set on failure. A forced unwind passes on (through
// the interpreter's C frames, which have nothing to clean up).
template <typename F>
PyObject* call_guarded(F&& body) {
  try {
    return body().release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace zorvane
