/*
 * Supplies the random numbers and argument helpers that the augmentation transforms build on. A
 * draw starts at thread_generator, which prefers the stream set by seed_thread and otherwise uses
 * one seeded by the operating system and renewed after a fork. The draw functions turn its raw
 * words into doubles or integers, so the number of words they take is part of what a seed
 * reproduces. The dict readers and check_input turn bad Python input into exceptions before a
 * transform uses it.
 */
#include "augmentations/common.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>

namespace zorvane::augment {

using mivra::core::format;

namespace {

std::optional<ChaCha12>& seeded_cell() {
  thread_local std::optional<ChaCha12> cell;
  return cell;
}

// Counts the forks this process came out of: a forked child (a data-loader
// worker, say) must not go on with the OS-seeded stream of its parent, which
// its parent and every sibling would draw as well.
std::atomic<std::uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// The handler is registered once per process, while generator and count belong to the thread. A
// child forked at count 0 reads 1 on its next draw and reseeds. A stream set by seed_thread lives
// in the other cell and carries on unchanged in the child.
ChaCha12& os_generator() {
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
  thread_local std::optional<ChaCha12> generator;
  thread_local std::uint64_t forks = 0;
  const std::uint64_t now = g_forks.load(std::memory_order_relaxed);
  if (!generator || forks != now) {
    generator.emplace(ChaCha12::from_entropy());
    forks = now;
  }
  return *generator;
}

}  // namespace

ChaCha12& thread_generator() {
  auto& cell = seeded_cell();
  return cell ? *cell : os_generator();
}

void seed_thread(std::optional<std::uint64_t> seed) {
  auto& cell = seeded_cell();
  if (seed) {
    cell.emplace(ChaCha12::seed_from_u64(*seed));
  } else {
    cell.reset();
  }
}

// A NaN end fails the first comparison. The second rejects infinite ends and also finite ones
// whose width overflows, such as -1e308 to 1e308.
bool drawable(Range r) { return r.lo <= r.hi && std::isfinite(r.hi - r.lo); }

void require_drawable(std::string_view owner, Range r) {
  if (drawable(r)) return;
  runtime_err(format("{}: cannot draw from the range {}: its ends must be ordered and its width finite", owner,
                     pair_text(r)));
}

double range_draw(ChaCha12& g, Range r) {
  // The top 52 bits scaled by 2^-52 give u in [0, 1).
  const double u = static_cast<double>(g.next_u64() >> 12) * 0x1p-52;
  const double width = r.hi - r.lo;
  const double scaled = width * u;
  return r.lo + scaled;
}

double unit_draw(ChaCha12& g) { return static_cast<double>(g.next_u64() >> 11) * 0x1p-53; }

// The bounded draws take the number of outcomes, k + 1, which would wrap to 0 when k has all 32 or
// all 64 bits set. In those two cases a raw word is already uniform over the range.
std::uint64_t int_range_draw(ChaCha12& g, std::uint64_t k) {
  if (k < 0xFFFFFFFFull) return g.bounded_u32(static_cast<std::uint32_t>(k + 1));
  if (k == 0xFFFFFFFFull) return g.next_u32();
  if (k == ~std::uint64_t{0}) return g.next_u64();
  return g.bounded_u64(k + 1);
}

std::optional<py::handle> params_arg(const Args& a, std::size_t index) {
  if (!a.given(index)) return std::nullopt;
  return a.get<DictArg>(index).obj;
}

py::object dict_get_object(std::string_view owner, py::handle params, const char* key) {
  py::str k(key);
  // Null means either a missing key or a failed lookup, and only PyErr_Occurred tells them apart.
  // The reference is borrowed, so the return below takes its own.
  PyObject* v = PyDict_GetItemWithError(params.ptr(), k.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    runtime_err(format("{}: params dict has no key {:?}", owner, std::string_view(key)));
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Accepts True, False and a NumPy bool scalar only; an integer 1 raises TypeError.
bool dict_get_bool(std::string_view owner, py::handle params, const char* key) {
  py::object v = dict_get_object(owner, params, key);
  if (v.ptr() == Py_True) return true;
  if (v.ptr() == Py_False) return false;
  ensure_numpy();
  if (PyArray_IsScalar(v.ptr(), Bool)) return PyObject_IsTrue(v.ptr()) == 1;
  type_err(cast_text(v, "bool"));
}

double dict_get_double(std::string_view owner, py::handle params, const char* key) {
  return from_py<double>(dict_get_object(owner, params, key));
}

std::uint64_t dict_get_u64(std::string_view owner, py::handle params, const char* key) {
  return from_py<std::uint64_t>(dict_get_object(owner, params, key));
}

py::dict dict_single(bool value) {
  py::dict d;
  d["flip"] = py::bool_(value);
  return d;
}

Range check_input(double value, double center, std::optional<std::pair<double, double>> bounds) {
  if (value < 0.0) value_err(format("value must be non-negative, got {}", value));
  Range r{};
  if (center == 0.0) {
    r = {-value, value};
  } else {
    r = {std::fmax(center - value, 0.0), center + value};
  }
  if (bounds && (r.lo < bounds->first || r.hi > bounds->second)) {
    value_err(format("values should be between ({}, {})", bounds->first, bounds->second));
  }
  return r;
}

std::string pair_text(Range r) {
  return "(" + mivra::core::debug_double(r.lo) + ", " + mivra::core::debug_double(r.hi) + ")";
}

}  // namespace zorvane::augment
