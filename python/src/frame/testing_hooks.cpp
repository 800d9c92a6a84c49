// A private submodule `_testing` with thin wrappers over the binding layer's
// helpers, so that their Python-visible behaviour (exception classes, texts,
// ownership) can be tested directly. It exists only when the environment
// variable ZORVANE_TEST_HOOKS is set at import time, and is attached to the
// extension module without entering any __all__.
#include <stdexcept>
#include <cstdlib>
#include <new>

#include "frame/binding.hpp"

namespace zorvane {

namespace mi = mivra::image;

namespace {

// An argument that is no string fails in the conversion, before the dtype name is looked up.
Dtype dtype_arg(const Args& a, std::size_t i) { return dtype_from_numpy_str(a.get<std::string>(i)); }

// Maps a dtype and channel count known only at run time to one of the compiled
// alloc_output_pyarray_t instances. Width comes before height in the arguments, while the array's
// shape has height first: 3 channels, width 4 and height 2 give shape (2, 4, 3).
py::object alloc_output(const Args& a) {
  const Dtype dtype = dtype_arg(a, 0);
  const auto c = a.get<std::size_t>(1);
  const auto w = a.get<std::size_t>(2);
  const auto h = a.get<std::size_t>(3);
  const bool zeroed = a.get<bool>(4);
  // Zeroed is a template parameter, so the run-time flag has to choose between two instances. Only
  // the array is returned; the view that came with it goes at the end of the statement.
  const auto pick = [&]<typename T, std::size_t C>() -> py::object {
    if (zeroed) return alloc_output_pyarray_t<T, C, true>(w, h).array;
    return alloc_output_pyarray_t<T, C, false>(w, h).array;
  };
  // T and C appear in no parameter of the lambda and cannot be deduced, hence the explicit
  // operator() call.
  if (dtype == Dtype::U8 && c == 1) return pick.operator()<std::uint8_t, 1>();
  if (dtype == Dtype::U8 && c == 3) return pick.operator()<std::uint8_t, 3>();
  if (dtype == Dtype::U8 && c == 4) return pick.operator()<std::uint8_t, 4>();
  if (dtype == Dtype::F32 && c == 1) return pick.operator()<float, 1>();
  if (dtype == Dtype::F32 && c == 3) return pick.operator()<float, 3>();
  // The uint16 instances are requested with Zeroed = true, so the `zeroed` argument makes no
  // difference for them.
  if (dtype == Dtype::U16 && c == 1) return alloc_output_pyarray_t<std::uint16_t, 1, true>(w, h).array;
  if (dtype == Dtype::U16 && c == 3) return alloc_output_pyarray_t<std::uint16_t, 3, true>(w, h).array;
  if (dtype == Dtype::U16 && c == 4) return alloc_output_pyarray_t<std::uint16_t, 4, true>(w, h).array;
  // Combinations without a branch above, such as F32 with 4 channels, end here. value_err does not
  // return, so no return statement follows.
  value_err("no such instance");
}

// Borrows `arr` with C channels and returns (height, width, channels).
template <typename T, std::size_t C>
py::object borrow_shape(py::handle arr) {
  // wrap_validated leaves the contiguity check to its caller, so the uint8 branch makes it first.
  // numpy_as_image_t checks contiguity and alignment itself, under the same name "numpy array", so
  // a strided array gets the same text on both branches.
  auto img = [&] {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      require_c_contig(arr, "numpy array");
      return wrap_validated<C>(arr);
    } else {
      return numpy_as_image_t<T, C>(arr);
    }
  }();
  return py::make_tuple(img.height(), img.width(), img.num_channels());
}

// The array's own dtype selects the element type and the argument selects the channel count. A
// count that has an instance but differs from the array's third dimension is refused later, in
// view_of: 4 for an (H, W, 3) array raises "expected 4 channels, got 3".
py::object borrow(const Args& a) {
  const auto c = a.get<std::size_t>(1);
  const Dtype dtype = dtype_from_numpy_str(str_text(a[0].attr("dtype").attr("name")));
  // Three dimensions are asked for because view_of reads dimensions 0, 1 and 2 without checking
  // how many there are.
  py::array arr = typed_array(a[0], numpy_typenum(dtype), 3);
  if (dtype == Dtype::U8 && c == 1) return borrow_shape<std::uint8_t, 1>(arr);
  if (dtype == Dtype::U8 && c == 3) return borrow_shape<std::uint8_t, 3>(arr);
  if (dtype == Dtype::U8 && c == 4) return borrow_shape<std::uint8_t, 4>(arr);
  if (dtype == Dtype::F32 && c == 1) return borrow_shape<float, 1>(arr);
  if (dtype == Dtype::F32 && c == 3) return borrow_shape<float, 3>(arr);
  if (dtype == Dtype::U16 && c == 1) return borrow_shape<std::uint16_t, 1>(arr);
  if (dtype == Dtype::U16 && c == 3) return borrow_shape<std::uint16_t, 3>(arr);
  value_err("no such instance");
}

py::object validate_out_hook(const Args& a) {
  py::array out = typed_array(a[0], NPY_UBYTE, 3);
  const auto expected = a.get<std::array<std::size_t, 3>>(1);
  // A length of 0 makes validate_out skip its overlap test, so these initial values stand for a
  // call without an input.
  const void* input = nullptr;
  std::size_t input_len = 0;
  if (a.given(2)) {
    py::array in = typed_array(a[2], NPY_UBYTE, 3);
    input = array_data(in);
    input_len = array_nbytes(in);
  }
  validate_out(out, expected, input, input_len, a.get<std::string>(3));
  return py::none();
}

// Writes `value` into every sample of a uint8 Image through a writable view.
py::object fill_image(const Args& a) {
  if (!is_image(a[0])) type_err(cast_text(a[0], "Image"));
  PyImageApi& img = image_state(a[0]);
  const auto value = a.get<std::uint8_t>(1);
  // Done before a view is borrowed and while the interpreter lock is still held.
  img.backing.ensure_host();
  // A borrow error must be raised with the lock held, since to_pyerr creates Python objects.
  // `nogil` is declared after `view` and so is destroyed first: the lock is back before the view
  // goes.
  const auto fill = [&]<std::size_t C>() {
    auto view = borrow_image<std::uint8_t, C>(img.backing, img.height, img.width, img.channels, true);
    if (!view) to_pyerr(view.error());
    ReleaseGil nogil;
    for (auto& v : view->as_slice_mut()) v = value;
  };
  switch (img.channels) {
    case 1: fill.operator()<1>(); break;
    case 3: fill.operator()<3>(); break;
    case 4: fill.operator()<4>(); break;
    // For other channel counts the three-channel borrow is requested for the error it can return;
    // no sample is written on this path.
    default: {
      auto r = borrow_image<std::uint8_t, 3>(img.backing, img.height, img.width, img.channels, true);
      if (!r) to_pyerr(r.error());
    }
  }
  return py::none();
}

// Writes through a read-only view of a uint8 array (a kernel bug): the write
// must stop before touching memory.
py::object write_through_readonly_view(const Args& a) {
  py::array arr = typed_array(a[0], NPY_UBYTE, 3);
  // wrap_validated makes the view read-only only when the array is not writeable, so the refusal
  // is exercised only with an array whose writeable flag is off.
  auto view = wrap_validated<3>(arr);
  view.as_slice_mut()[0] = 1;
  return py::none();
}

// Moves a borrowing Image state into a region without the interpreter lock
// and destroys it there; the owner reference is dropped on re-acquisition.
py::object drop_without_gil(const Args& a) {
  // Held by a unique_ptr so that reset() decides the moment of destruction; a plain local would be
  // destroyed at the end of the function, with the lock held again.
  auto state = std::make_unique<PyImageApi>(from_numpy_borrow(a[0], std::nullopt, std::nullopt, false));
  {
    ReleaseGil nogil;
    state.reset();
  }
  return py::none();
}

// Calls `callback` while `image` is exclusively borrowed.
py::object with_exclusive_borrow(const Args& a) {
  if (!is_image(a[0])) type_err(cast_text(a[0], "Image"));
  // The borrow lasts until the callback has returned, and is also released by unwinding when the
  // callback raises.
  ExclusiveBorrow borrow(image_state(a[0]));
  return a[1]();
}

// Calls `callback` while the bytes of the NumPy array `array` are borrowed
// exclusively, as while a call writes them with the lock released.
py::object hold_exclusive_borrow(const Args& a) {
  if (!PyArray_Check(a[0].ptr())) type_err(cast_text(a[0], "ndarray"));
  // While this is held, a callback that reads the same array through a shared borrow, for example
  // with c_slice, gets the ValueError "The given array is already borrowed".
  const ArrayBorrow held = ArrayBorrow::exclusive(a[0]);
  return a[1]();
}

py::object aligned_zeroed(const Args& a) {
  AlignedBytes b = AlignedBytes::zeroed(a.get<std::size_t>(0));
  const auto addr = reinterpret_cast<std::uintptr_t>(b.data());
  // The third element is the distance past the last alignment boundary, 0 for an aligned buffer.
  // With an alignment of 64, for instance, address 4160 gives 0 and 4164 gives 4.
  return py::make_tuple(b.len(), b.alloc_size(), addr % AlignedBytes::alignment(), b.data()[0]);
}

// Only the byte length is returned; the buffer itself is freed with the temporary pair. Counts
// other than 1 and 3 take the four-channel instance.
py::object owned_output(const Args& a) {
  const Dtype dtype = dtype_arg(a, 0);
  const auto c = a.get<std::size_t>(1);
  const auto w = a.get<std::size_t>(2);
  const auto h = a.get<std::size_t>(3);
  std::size_t len = 0;
  if (c == 1) len = alloc_output_owned<1>(dtype, w, h).first.len();
  else if (c == 3) len = alloc_output_owned<3>(dtype, w, h).first.len();
  else len = alloc_output_owned<4>(dtype, w, h).first.len();
  return py::int_(len);
}

// Each kind leaves by a different failure path, so the caller sees what
// set_error_from_current_exception or the raising helpers make of it. An unknown kind returns
// None.
py::object fail(const Args& a) {
  const auto kind = a.get<std::string>(0);
  if (kind == "internal") internal_failure("broken invariant for a test");
  if (kind == "bad_alloc") throw std::bad_alloc();
  // Asking for one element more than max_size() makes reserve throw std::length_error without
  // trying to allocate; it is reported as MemoryError "out of memory".
  if (kind == "length_error") std::vector<double>().reserve(std::vector<double>().max_size() + 1);
  // The text imitates a library's internal message. It must not reach Python, where the error
  // reads "unexpected C++ exception".
  if (kind == "std_exception") throw std::runtime_error("basic_string::_M_create");
  if (kind == "image_error") to_pyerr(mi::ImageError::unsupported_channel_count(2));
  // The pending KeyError becomes a ValueError with the text "KeyError: 'missing'". The inner
  // quotes come from Python, whose str() of a KeyError shows the repr of its key.
  if (kind == "value_err_from") {
    PyErr_SetString(PyExc_KeyError, "missing");
    value_err_from_current();
  }
  return py::none();
}

// `kind` names the C++ type that `value` is converted to, so range and type errors are those of
// Args::get for that type. The value is not touched until a kind has matched.
py::object convert(const Args& a) {
  const auto kind = a.get<std::string>(0);
  if (kind == "u8") return py::int_(a.get<std::uint8_t>(1));
  if (kind == "u32") return py::int_(a.get<std::uint32_t>(1));
  if (kind == "u64") return py::int_(a.get<std::uint64_t>(1));
  if (kind == "i32") return py::int_(a.get<std::int32_t>(1));
  if (kind == "bool") return py::bool_(a.get<bool>(1));
  if (kind == "f32") return py::float_(a.get<float>(1));
  if (kind == "f64") return py::float_(a.get<double>(1));
  if (kind == "str") return py::str(a.get<std::string>(1));
  if (kind == "opt_u8") {
    auto v = a.get<std::optional<std::uint8_t>>(1);
    // Both arms are wrapped in py::object because the conditional operator needs a common type.
    return v ? py::object(py::int_(*v)) : py::object(py::none());
  }
  if (kind == "size") {
    auto t = a.get<TupleOf<std::size_t, 2>>(1);
    return py::make_tuple(t[0], t[1]);
  }
  if (kind == "seq3") {
    auto s = a.get<std::array<float, 3>>(1);
    return py::make_tuple(s[0], s[1], s[2]);
  }
  if (kind == "vec") {
    auto v = a.get<std::vector<std::int32_t>>(1);
    py::list out;
    for (auto x : v) out.append(x);
    return out;
  }
  if (kind == "color_space") return color_space_object(a.get<mi::ColorSpace>(1));
  if (kind == "array_u8_3d") return a.array(1, NPY_UBYTE, 3);
  value_err("unknown kind");
}

py::object slice_f64(const Args& a) {
  py::array arr = typed_array(a[0], NPY_DOUBLE, 2);
  // `name` serves only the error texts. The elements come out flat in row order: [[1, 2], [3, 4]]
  // gives [1, 2, 3, 4]. An empty array gives an empty list.
  auto s = c_slice<double>(arr, a.get<std::string>(1));
  py::list out;
  for (double v : s) out.append(v);
  return out;
}

py::object pts(const Args& a) {
  py::list out;
  // unpack_pts returns copies, so the loop does not depend on the temporary array staying alive.
  for (const auto& p : unpack_pts(typed_array(a[0], NPY_DOUBLE, 2))) out.append(py::make_tuple(p[0], p[1]));
  return out;
}

// Returns the nine values in storage order together with the matrix converted back. For rows (1,
// 2, 3), (4, 5, 6), (7, 8, 9) the stored list is 1, 4, 7, 2, 5, 8, 3, 6, 9, because element (0, 1)
// sits at index 3, while the returned array has the input's layout again.
py::object mat3(const Args& a) {
  const Mat3F64 m = unpack_mat3(typed_array(a[0], NPY_DOUBLE, 2));
  py::list stored;
  for (double v : m.m) stored.append(v);
  return py::make_tuple(stored, mat3_to_py(m));
}

py::object mask(const Args& a) {
  const auto bytes = a.get<std::vector<std::uint8_t>>(0);
  return mask_to_py(bytes);
}

py::object to_f32(const Args& a) {
  // The image owns its floats, so it can be read after the temporary uint8 array has gone.
  auto img = numpy_to_f32_image(typed_array(a[0], NPY_UBYTE, 3));
  py::list out;
  for (float v : img.as_slice()) out.append(v);
  return out;
}

py::object view_over(const Args& a) {
  py::array owner = typed_array(a[0], NPY_FLOAT, 3);
  const auto shape = array_shape(owner);
  // inc_ref adds the reference that view_f32 takes over, on failure too. The local `owner` still
  // drops its own on return, after which the view's base object keeps the memory alive.
  return view_f32(array_data(owner), shape, owner.inc_ref().ptr(), a.get<bool>(1));
}

// The manifest reader over a synthetic manifest: `rows` is a list of
// (module, name, hook) with hooks "hook_a", "hook_b", "hook_c", and
// `contributions` maps each hook to the names it contributes (each as the
// name's own text). Returns the filled module's __all__.
constexpr const char* kTestHookNames[] = {"hook_a", "hook_b", "hook_c"};
// ManifestRow holds a plain function pointer, which cannot carry data, so the dict reaches the
// hooks through this pointer. It is set only while a Contributing object exists in fill_manifest.
const py::dict* g_contributions = nullptr;

template <std::size_t I>
void synthetic_hook(Entries& e) {
  // The result is a borrowed reference, null for a missing key. Such a hook contributes nothing,
  // which lets a test list a name that its hook never delivers.
  const py::handle names = PyDict_GetItemString(g_contributions->ptr(), kTestHookNames[I]);
  if (!names) return;
  for (const auto& name : from_py<std::vector<std::string>>(names)) e.add(name.c_str(), py::str(name));
}

py::object fill_manifest(const Args& a) {
  const auto key = a.get<std::string>(0);
  const auto rows = a.get<std::vector<py::object>>(1);
  if (!PyDict_Check(a[2].ptr())) type_err(cast_text(a[2], "dict"));
  const py::dict contributions = py::reinterpret_borrow<py::dict>(a[2]);
  void (*const hooks[])(Entries&) = {&synthetic_hook<0>, &synthetic_hook<1>, &synthetic_hook<2>};
  // Owns the characters that the manifest rows point to. It is filled completely before the first
  // row is built, because growing the vector later could move the strings and leave the rows with
  // dangling pointers.
  std::vector<std::array<std::string, 3>> texts;
  for (const auto& row : rows) texts.push_back(from_py<std::array<std::string, 3>>(row));
  std::vector<ManifestRow> manifest;
  // Bound by reference: c_str() of a copy would dangle after each iteration.
  for (const auto& [module, name, hook] : texts) {
    const auto* found = std::find(std::begin(kTestHookNames), std::end(kTestHookNames), hook);
    if (found == std::end(kTestHookNames)) value_err("unknown hook");
    // The position of the name selects the hook: "hook_b" is found at index 1 and gives
    // synthetic_hook<1>.
    manifest.push_back({module.c_str(), name.c_str(), hooks[found - std::begin(kTestHookNames)], *found});
  }
  py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New(key.c_str()));
  if (!module) throw py::error_already_set();
  // A guard object, so that the global pointer is cleared even when fill_from_manifest throws, as
  // it does for a faulty manifest.
  struct Contributing {
    explicit Contributing(const py::dict& c) { g_contributions = &c; }
    ~Contributing() { g_contributions = nullptr; }
  } contributing(contributions);
  fill_from_manifest(module, key, manifest);
  return module.attr("__all__");
}

// The body is a plain function pointer; the lambdas in the table below convert to it because they
// capture nothing.
struct Hook {
  Signature sig;
  py::object (*body)(const Args&);
};

}  // namespace

void attach_testing_hooks(py::module_ root) {
  const char* flag = std::getenv("ZORVANE_TEST_HOOKS");
  // An empty value counts the same as an unset variable.
  if (flag == nullptr || *flag == '\0') return;
  PyObject* raw = PyModule_New("_testing");
  if (raw == nullptr) throw py::error_already_set();
  py::module_ m = py::reinterpret_steal<py::module_>(raw);
  // The bodies read their arguments by position, so the order of the names in a signature must
  // match the indices its body uses.
  const Hook hooks[] = {
      {{"alloc_output", {"dtype", "channels", "width", "height", "zeroed"}, 5}, &alloc_output},
      {{"borrow", {"array", "channels"}, 2}, &borrow},
      {{"validate_out", {"out", "expected", "input", "name"}, 4}, &validate_out_hook},
      {{"fill_image", {"image", "value"}, 2}, &fill_image},
      {{"write_through_readonly_view", {"array"}, 1}, &write_through_readonly_view},
      {{"drop_without_gil", {"array"}, 1}, &drop_without_gil},
      {{"aligned_zeroed", {"n"}, 1}, &aligned_zeroed},
      {{"with_exclusive_borrow", {"image", "callback"}, 2}, &with_exclusive_borrow},
      {{"_hold_exclusive_borrow", {"array", "callback"}, 2}, &hold_exclusive_borrow},
      {{"owned_output", {"dtype", "channels", "width", "height"}, 4}, &owned_output},
      {{"fail", {"kind"}, 1}, &fail},
      {{"fill_from_manifest", {"key", "rows", "contributions"}, 3}, &fill_manifest},
      {{"convert", {"kind", "value"}, 2}, &convert},
      {{"slice_f64", {"array", "name"}, 2}, &slice_f64},
      {{"unpack_pts", {"array"}, 1}, &pts},
      {{"mat3", {"array"}, 1}, &mat3},
      {{"mask_to_py", {"data"}, 1}, &mask},
      {{"numpy_to_f32", {"array"}, 1}, &to_f32},
      {{"view_f32", {"owner", "readonly"}, 2}, &view_over},
      {{"checked_numel", {"dims", "item_size"}, 2},
       [](const Args& a) -> py::object {
         // The result counts elements, not bytes: dims [2, 3, 4] with item_size 8 give 24. The
         // item size only takes part in the overflow check.
         return py::int_(checked_numel(a.get<std::vector<std::size_t>>(0), a.get<std::size_t>(1)));
       }},
      {{"parse_interpolation", {"text"}, 1},
       [](const Args& a) -> py::object { return py::int_(static_cast<int>(parse_interpolation(a[0]))); }},
      {{"require_f32_host", {"obj", "name"}, 2},
       [](const Args& a) -> py::object {
         // The check reports by raising, so None means that it passed.
         require_f32_host(a[0], a.get<std::string>(1));
         return py::none();
       }},
      {{"host_view_and_dtype", {"obj"}, 1},
       [](const Args& a) -> py::object {
         auto [view, name] = host_view_and_dtype(a[0]);
         return py::make_tuple(view, name);
       }},
      {{"dtype_from_str", {"text"}, 1},
       [](const Args& a) -> py::object {
         return py::int_(static_cast<int>(dtype_from_numpy_str(a.get<std::string>(0))));
       }},
      {{"require_u8", {"image", "name"}, 2},
       [](const Args& a) -> py::object {
         require_u8(image_state(a[0]).dtype, a.get<std::string>(1));
         return py::none();
       }},
      {{"u16_imgproc_unsupported", {"name"}, 1},
       [](const Args& a) -> py::object { u16_imgproc_unsupported(a.get<std::string>(0)); }},
      {{"u8_elems", {"image"}, 1},
       [](const Args& a) -> py::object {
         // py::bytes copies the elements, so the result does not depend on the image afterwards.
         const auto s = u8_elems(image_state(a[0]));
         return py::bytes(reinterpret_cast<const char*>(s.data()), s.size());
       }},
      {{"gc_clear", {"obj"}, 1},
       [](const Args& a) -> py::object {
         // What the cycle collector does to an object of a cycle it frees.
         inquiry clear = Py_TYPE(a[0].ptr())->tp_clear;
         // Types that take no part in cycle collection can leave this slot null, and calling it
         // would crash.
         if (clear == nullptr) value_err("the object's type has no tp_clear");
         clear(a[0].ptr());
         return py::none();
       }},
      {{"wrap_result_like", {"input", "result"}, 2},
       [](const Args& a) -> py::object { return wrap_result_like(a[0], py::reinterpret_borrow<py::object>(a[1])); }},
  };
  for (const auto& h : hooks) {
    // Plain attribute assignment; going through `add` would also create an __all__ list on the
    // submodule.
    m.attr(h.sig.name) = make_function(m, h.sig, "", h.body);
  }
  // PyModule_New does not enter the module in sys.modules, so it is reached as an attribute of
  // `root`.
  root.attr("_testing") = m;
}

}  // namespace zorvane
