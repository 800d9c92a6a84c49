// zorvane.imgproc.Sift and SiftKeypoint: SIFT detection, description and
// matching on single-channel float32 images (values 0..255). A Sift object is
// bound to the thread that created it and keeps its scale-space planes between
// calls.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/binding.hpp"
#include "frame/native_class.hpp"
#include "mivra/features/sift/descriptor.hpp"
#include "mivra/features/sift/matcher.hpp"
#include "mivra/features/sift/pipeline.hpp"

namespace zorvane {
namespace {

namespace sift = mivra::features::sift;
using mivra::core::format;

// The state behind one Python Sift object. The settings are fixed by `construct`; afterwards the
// calls change only the workspace and the borrow flag.
struct PySift {
  sift::SiftConfig cfg;
  std::size_t max_keypoints = 8192;
  // Zero means no limit. It is kept as given so that the repr shows the caller's value, and
  // effective_max_octaves translates it at each use.
  std::size_t max_octaves = 0;
  bool upsample = true;
  bool fast_descriptor = false;
  // Scratch memory that detect_and_compute writes to, so two overlapping calls on one object would
  // corrupt each other's planes.
  sift::SiftWorkspace ws;
  std::thread::id owner;
  BorrowFlag borrow;
};

// A plain value with no link back to the Sift object. `octave`, `layer` and `xi` are decoded from
// `packed_octave`, which is kept beside them.
struct PySiftKeypoint {
  float x, y, size, angle, response;
  std::int32_t octave, layer;
  float xi;
  std::int32_t packed_octave;
};

// A Sift object is used only on the thread that created it.
const PySift& on_owner_thread(const PySift& s) {
  // A default-constructed id matches no running thread, so an object whose `owner` was never set
  // would be refused everywhere.
  if (std::this_thread::get_id() != s.owner) {
    runtime_err("zorvane.imgproc.Sift can only be used from the thread that created it");
  }
  return s;
}

// Exclusive use of a Sift object for one call, on its own thread.
class SiftBorrow : public ExclusiveBorrow {
 public:
  // The comma expression runs the thread check before the base class sees the flag, so a call from
  // a foreign thread fails without touching it.
  explicit SiftBorrow(PySift& s) : ExclusiveBorrow((on_owner_thread(s), s.borrow)) {}
};

// Shared use (its repr), on its own thread; a running call gives "Already borrowed".
class SiftRead : public SharedBorrow {
 public:
  explicit SiftRead(const PySift& s) : SharedBorrow(on_owner_thread(s).borrow, "Already borrowed") {}
};

using SiftClass = NativeClass<PySift>;
using KeypointClass = NativeClass<PySiftKeypoint>;

// The pipeline and the validation take a plain upper bound, so 0 becomes the largest size_t and
// any other value passes through.
std::size_t effective_max_octaves(std::size_t v) { return v == 0 ? std::numeric_limits<std::size_t>::max() : v; }

const Signature kInitSig{"Sift",
                         {"n_features", "n_octave_layers", "contrast_threshold", "edge_threshold", "sigma",
                          "max_keypoints", "upsample", "max_octaves", "fast_descriptor"},
                         0};

constexpr const char* kSiftDoc =
    "Sift(n_features=0, n_octave_layers=3, contrast_threshold=0.04, edge_threshold=10.0, sigma=1.6, "
    "max_keypoints=8192, upsample=True, max_octaves=0, fast_descriptor=False)\n--\n\n"
    "SIFT keypoints and 128-value descriptors on single-channel float32 images with values 0..255,\n"
    "with OpenCV's SIFT constants.\n\n"
    "n_features keeps the strongest keypoints (0 keeps all); n_octave_layers, contrast_threshold,\n"
    "edge_threshold and sigma are OpenCV's parameters; upsample doubles the image first; max_octaves\n"
    "limits the octaves (0 = unlimited); fast_descriptor sums symmetric taps first in the horizontal\n"
    "blur. max_keypoints is stored only. The object keeps its scale-space planes between calls and\n"
    "may only be used from the thread that created it.";

// Arguments are read in signature order, and both checks run before the object is handed out, so
// no Sift with rejected settings reaches Python.
PySift construct(const Args& a) {
  PySift s;
  s.cfg.n_features = a.get_or<std::size_t>(0, 0);
  s.cfg.n_octave_layers = a.get_or<std::size_t>(1, 3);
  s.cfg.contrast_threshold = a.get_or<double>(2, 0.04);
  s.cfg.edge_threshold = a.get_or<double>(3, 10.0);
  s.cfg.sigma = a.get_or<double>(4, 1.6);
  s.max_keypoints = a.get_or<std::size_t>(5, 8192);
  s.upsample = a.get_or<bool>(6, true);
  s.max_octaves = a.get_or<std::size_t>(7, 0);
  s.fast_descriptor = a.get_or<bool>(8, false);
  if (s.max_keypoints == 0) value_err("Sift: max_keypoints must be non-zero");
  // Validation gets the same translated octave limit that detect_and_compute uses later, so both
  // judge the settings by the same bound.
  if (auto ok = s.cfg.validate(effective_max_octaves(s.max_octaves)); !ok) value_err(ok.error().message());
  s.owner = std::this_thread::get_id();
  return s;
}

// Booleans are spelled out to match Python's True and False. The caller must hold a SiftRead while
// the fields are read.
std::string sift_repr(const PySift& s) {
  return format(
      "Sift(n_features={}, n_octave_layers={}, contrast_threshold={}, edge_threshold={}, sigma={}, "
      "max_keypoints={}, upsample={}, max_octaves={}, fast_descriptor={})",
      s.cfg.n_features, s.cfg.n_octave_layers, s.cfg.contrast_threshold, s.cfg.edge_threshold, s.cfg.sigma,
      s.max_keypoints, s.upsample ? "True" : "False", s.max_octaves, s.fast_descriptor ? "True" : "False");
}

bool is_f32_array(py::handle obj) {
  // PyArray_Check goes through NumPy's imported function table, so that table has to be loaded
  // first.
  ensure_numpy();
  if (!PyArray_Check(obj.ptr())) return false;
  PyArray_Descr* descr = PyArray_DESCR(as_pyarray(obj.ptr()));
  // An array in foreign byte order has the same type number, but reading its bytes directly as
  // floats would give wrong values.
  return descr->type_num == NPY_FLOAT && PyArray_ISNOTSWAPPED(as_pyarray(obj.ptr()));
}

// The size is the product of the dimensions, so a single zero side makes it 0. `arr` must already
// be known to be an array.
bool has_elements(py::handle arr) { return PyArray_SIZE(as_pyarray(arr.ptr())) > 0; }

bool contiguous_aligned(py::handle arr) {
  const int flags = PyArray_FLAGS(as_pyarray(arr.ptr()));
  return (flags & NPY_ARRAY_C_CONTIGUOUS) && (flags & NPY_ARRAY_ALIGNED);
}

// The image argument: what its numpy() method returns (an Image, or any
// object with such a method), else the object itself, as a float32
// (H, W, 1) array, checked in the order type, shape, layout.
ImageArg sift_image(py::handle image) {
  constexpr const char* kWhat = "Sift.detect_and_compute";
  py::object arr;
  bool from_method = false;
  {
    // A plain ndarray has no `numpy` method, so it raises AttributeError here and takes the second
    // path below.
    PyObject* res = PyObject_CallMethod(image.ptr(), "numpy", nullptr);
    if (res != nullptr) {
      arr = py::reinterpret_steal<py::object>(res);
      from_method = true;
    } else {
      // The pending error must be gone before further Python calls are made. KeyboardInterrupt
      // doesn't derive from Exception, so it isn't among the expected ones.
      clear_expected({PyExc_Exception});  // no host view: tried as a device image below
    }
  }
  if (from_method) {
    if (!is_f32_array(arr)) {
      std::string got = type_name(arr);
      // For an array the dtype is named as well: a float64 result reads 'ndarray[float64]', which
      // tells the caller more than the bare type name.
      if (PyArray_Check(arr.ptr())) got = format("ndarray[{}]", str_text(arr.attr("dtype")));
      arg_type_err("image", format("'{}' object is not an instance of 'ndarray[float32]'", got));
    }
  } else {
    if (!is_f32_array(image)) {
      value_err(format("{}: expected a device Image, a host Image, or a single-channel float32 array of shape "
                       "(H, W, 1)",
                       kWhat));
    }
    // Takes a reference of its own, so `arr` is an owner on both paths and can be moved into the
    // result.
    arr = py::reinterpret_borrow<py::object>(image);
  }
  const std::vector<std::size_t> shape = array_shape(arr);
  // A two-dimensional (480, 640) array is refused; it has to be passed as (480, 640, 1).
  if (shape.size() != 3 || shape[2] != 1) {
    value_err(format("{}: expected a single-channel image of shape (H, W, 1), got {:?}", kWhat, shape));
  }
  // Layout matters only when there are elements to read, so empty arrays skip this test.
  if (has_elements(arr) && !contiguous_aligned(arr)) {
    value_err(format("{}: expected a C-contiguous array; call np.ascontiguousarray(a) first", kWhat));
  }
  return ImageArg::of_array(std::move(arr));
}

py::object detect_and_compute(py::handle self, const Args& a) {
  PySift& s = SiftClass::get(self);
  // Taken before sift_image, which may run arbitrary Python code through the `numpy` method. If
  // that code calls back into this object, it meets the borrow instead of a workspace in use.
  SiftBorrow borrow(s);
  ImageArg image = sift_image(a[0]);
  // `src` points into the array that `image` holds, so `image` has to outlive the unlocked block.
  const auto src = image.view<float, 1>();
  std::expected<sift::SiftResult, sift::SiftConfigError> result;
  {
    ReleaseGil nogil;
    // The pipeline's flag has the opposite sense of the Python option, hence the negation.
    result = sift::detect_and_compute(s.ws, src.as_slice(), src.width(), src.height(), s.cfg, !s.upsample,
                                      effective_max_octaves(s.max_octaves), s.fast_descriptor);
  }
  if (!result) value_err(result.error().message());

  py::list keypoints;
  for (const sift::PackedKeypoint& k : result->keypoints) {
    // The low byte is the signed octave, the next one the layer, and the third maps 0..255 to
    // -0.5..0.5. For 0x008001FF the octave is -1, the layer 1 and `xi` 128 / 255 - 0.5, about
    // 0.002. The unsigned copy makes the shifts bring in zeros.
    const auto p = static_cast<std::uint32_t>(k.packed_octave);
    PySiftKeypoint kp{k.x,
                      k.y,
                      k.size,
                      k.angle,
                      k.response,
                      static_cast<std::int8_t>(p & 0xFFu),
                      static_cast<std::int32_t>((p >> 8) & 0xFFu),
                      static_cast<float>((p >> 16) & 0xFFu) / 255.0f - 0.5f,
                      k.packed_octave};
    keypoints.append(KeypointClass::wrap(kp));
  }
  const std::size_t n = result->keypoints.size();
  // The descriptors move to a vector on the heap, so their buffer outlives this function and
  // becomes the array's memory without a copy.
  auto owned = std::make_unique<std::vector<float>>(std::move(result->descriptors));
  float* values = owned->data();
  // The capsule deletes the vector when its last reference goes. The unique_ptr gives up ownership
  // only after the capsule exists, so the vector is freed once even if creating the capsule
  // throws.
  py::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<float>*>(p); });
  owned.release();
  const std::size_t dims[2] = {n, sift::kDescriptorSize};
  // The capsule's reference is handed over as the owner of the buffer. The row count comes from
  // the keypoints, so the pipeline has to deliver kDescriptorSize floats for each of them.
  py::object descriptors = view_f32(values, dims, owner.release().ptr(), false);
  return py::make_tuple(keypoints, descriptors);
}

// Checks one descriptor block (type and columns).
void check_descriptors(py::handle obj, const char* name) {
  // The dimension count is read only when the first test has shown that the object is an array.
  if (!is_f32_array(obj) || PyArray_NDIM(as_pyarray(obj.ptr())) != 2) {
    value_err(format("Sift.match: {} must be a float32 array of shape (N, {}), or a device Tensor from a device detect",
                     name, sift::kDescriptorSize));
  }
  const std::size_t cols = array_shape(obj)[1];
  if (cols != sift::kDescriptorSize) {
    value_err(format("Sift.match: {} has {} columns, expected {}", name, cols, sift::kDescriptorSize));
  }
}

// Expects an array that passed check_descriptors and the layout test. The span owns nothing and
// covers all rows as one run: 3 rows of 128 values give 384 floats, and no rows give an empty
// span.
sift::DescriptorSet descriptor_set(py::handle arr) {
  const std::size_t rows = array_shape(arr)[0];
  const auto* data = static_cast<const float*>(array_data(arr));
  return {std::span<const float>(data, rows * sift::kDescriptorSize), rows};
}

py::object match(py::handle self, const Args& a) {
  PySift& s = SiftClass::get(self);
  SiftBorrow borrow(s);
  // Converted as a Python float first, then narrowed to the precision the matcher works in.
  const float ratio = static_cast<float>(a.get_or<double>(2, 0.8));
  const bool cross_check = a.get_or<bool>(3, true);
  py::handle da = a[0], db = a[1];
  // Both blocks are checked for type and columns before either is checked for layout, so a wrong
  // type in the second is reported ahead of a strided first one.
  check_descriptors(da, "descriptors_a");
  check_descriptors(db, "descriptors_b");
  for (py::handle d : {da, db}) {
    if (has_elements(d) && !contiguous_aligned(d)) {
      value_err("Sift.match: descriptors must be C-contiguous; call np.ascontiguousarray(d) first");
    }
  }
  const sift::DescriptorSet sa = descriptor_set(da), sb = descriptor_set(db);
  // Both blocks are read in place with the lock released.
  const ArrayBorrow read_a = ArrayBorrow::shared(da), read_b = ArrayBorrow::shared(db);
  std::vector<std::pair<std::int32_t, std::int32_t>> matches;
  {
    ReleaseGil nogil;
    matches = sift::match_descriptors_impl(sa, sb, cross_check, ratio, false);
  }
  ensure_numpy();
  // No matches give a (0, 2) array rather than None, so callers can index the columns either way.
  npy_intp dims[2] = {static_cast<npy_intp>(matches.size()), 2};
  py::object out = py::reinterpret_steal<py::object>(PyArray_SimpleNew(2, dims, NPY_INT32));
  // A null result means that NumPy has already set the Python error, which is passed on here.
  if (!out) throw py::error_already_set();
  auto* dst = static_cast<std::int32_t*>(array_data(out));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Rows lie one after another, so match 3 fills elements 6 and 7.
    dst[2 * i] = matches[i].first;
    dst[2 * i + 1] = matches[i].second;
  }
  return out;
}

PyObject* sift_repr_slot(PyObject* self) {
  // Python calls this slot from C code, which a C++ exception must not cross. The lookup and the
  // borrow therefore sit inside the guarded lambda, where a failure becomes a Python error.
  return call_guarded([&]() -> py::object {
    PySift& s = SiftClass::get(self);
    SiftRead borrow(s);
    return py::str(sift_repr(s));
  });
}

PyObject* keypoint_repr_slot(PyObject* self) {
  // Unlike the repr of Sift, this one checks neither thread nor borrow, as a keypoint shares no
  // state with the object that made it.
  return call_guarded([&]() -> py::object {
    const PySiftKeypoint& k = KeypointClass::get(self);
    return py::str(format(
        "SiftKeypoint(x={:.3}, y={:.3}, size={:.3}, angle={:.2}, response={:.6}, octave={}, layer={}, xi={:.4})", k.x,
        k.y, k.size, k.angle, k.response, k.octave, k.layer, k.xi));
  });
}

}  // namespace

void register_sift(Entries& imgproc) {
  // The constructor is passed along with its signature, so Python code can create Sift objects
  // directly.
  py::object cls = SiftClass::define(
      {"zorvane.imgproc.Sift", kSiftDoc, false, {{Py_tp_repr, reinterpret_cast<void*>(&sift_repr_slot)}}}, &kInitSig,
      &construct);
  def_method(cls, {"detect_and_compute", {"image"}, 1},
             "detect_and_compute($self, image)\n--\n\n"
             "Detects keypoints and computes their descriptors on an Image or a float32 (H, W, 1) array with\n"
             "values 0..255. Returns (keypoints, descriptors): a list of SiftKeypoint and a float32 (N, 128)\n"
             "array, row i belonging to keypoint i. The array is read in place while the lock is released.",
             &detect_and_compute);
  def_method(cls, {"match", {"descriptors_a", "descriptors_b", "ratio", "cross_check"}, 2},
             "match($self, descriptors_a, descriptors_b, ratio=0.8, cross_check=True)\n--\n\n"
             "Matches two float32 (N, 128) descriptor blocks by squared L2 distance with Lowe's ratio test\n"
             "(disabled for ratio >= 1) and, with cross_check, a mutual nearest check. Returns an int32\n"
             "(M, 2) array of (index into descriptors_a, index into descriptors_b), by ascending first index.",
             &match);

  // No signature or constructor is given here, in contrast to Sift: keypoints come from
  // KeypointClass::wrap in detect_and_compute.
  py::object kp = KeypointClass::define(
      {"zorvane.imgproc.SiftKeypoint",
       "A SIFT keypoint made by Sift.detect_and_compute: position, size (diameter) and angle (degrees) in\n"
       "input-image pixels, response, OpenCV's octave and layer, the sub-layer offset xi and the packed\n"
       "octave word of cv2.KeyPoint.octave.",
       false,
       {{Py_tp_repr, reinterpret_cast<void*>(&keypoint_repr_slot)}}});
  // The getter outlives this function, so it captures the member pointer by value. The outer
  // lambda runs only within this function and may hold `kp` by reference.
  const auto f32 = [&](const char* name, float PySiftKeypoint::*member) {
    def_getter(kp, name, nullptr,
               [member](py::handle self) -> py::object { return py::float_(KeypointClass::get(self).*member); });
  };
  const auto i32 = [&](const char* name, std::int32_t PySiftKeypoint::*member) {
    def_getter(kp, name, nullptr,
               [member](py::handle self) -> py::object { return py::int_(KeypointClass::get(self).*member); });
  };
  f32("x", &PySiftKeypoint::x);
  f32("y", &PySiftKeypoint::y);
  f32("size", &PySiftKeypoint::size);
  f32("angle", &PySiftKeypoint::angle);
  f32("response", &PySiftKeypoint::response);
  i32("octave", &PySiftKeypoint::octave);
  i32("layer", &PySiftKeypoint::layer);
  f32("xi", &PySiftKeypoint::xi);
  i32("packed_octave", &PySiftKeypoint::packed_octave);

  // The classes are published last, once their methods and getters are attached.
  imgproc.add("Sift", cls);
  imgproc.add("SiftKeypoint", kp);
}

}  // namespace zorvane
