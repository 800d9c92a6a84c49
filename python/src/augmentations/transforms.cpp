// zorvane.augmentations: the random flips, RandomRotation, RandomCrop,
// Compose and set_seed, and the hook that registers the submodule's names.
#include <string>
#include <vector>

#include "augmentations/common.hpp"

namespace zorvane {
namespace augment {
namespace {

using mivra::core::format;

// ---- Random flips ---------------------------------------------------------------

template <bool Vertical>
struct PyFlip : SampledParams {
  // Compared with a draw in [0, 1), so 0 means no flip and 1 means a flip each time. The
  // constructor takes other numbers too: those below 0 act like 0 and those above 1 like 1.
  double p = 0.5;
};

// Only declared, as the two specialisations below supply the texts. They are compile-time
// constants so that define_flip and flip_repr can pick them by direction alone.
template <bool Vertical>
struct FlipTraits;
template <>
struct FlipTraits<false> {
  static constexpr const char* kName = "RandomHorizontalFlip";
  static constexpr const char* kDotted = "zorvane.augmentations.RandomHorizontalFlip";
  static constexpr const char* kDoc =
      "RandomHorizontalFlip(p=0.5)\n--\n\n"
      "Randomly flip image horizontally with probability p.\n\n``sample()`` returns ``{\"flip\": bool}``.\n"
      "``last_params`` stores the last decision.";
};
template <>
struct FlipTraits<true> {
  static constexpr const char* kName = "RandomVerticalFlip";
  static constexpr const char* kDotted = "zorvane.augmentations.RandomVerticalFlip";
  static constexpr const char* kDoc =
      "RandomVerticalFlip(p=0.5)\n--\n\n"
      "Randomly flip image vertically with probability p.\n\n``sample()`` returns ``{\"flip\": bool}``.\n"
      "``last_params`` stores the last decision.";
};

template <bool Vertical>
std::string flip_repr(const PyFlip<Vertical>& f) {
  return format("{}(p={})", FlipTraits<Vertical>::kName, f.p);
}

// One body registers both flip classes. Each instantiation has its own kSig and its own
// NativeClass type, so the horizontal and vertical classes share code but no state.
template <bool Vertical>
void define_flip(Entries& entries) {
  using Class = NativeClass<PyFlip<Vertical>>;
  using Traits = FlipTraits<Vertical>;
  static const Signature kSig{Traits::kName, {"p"}, 0};
  py::object cls = Class::define(
      {Traits::kDotted, Traits::kDoc, false,
       {{Py_tp_repr, reinterpret_cast<void*>(&shared_repr<Class, flip_repr<Vertical>>)}}},
      &kSig, [](const Args& a) {
        PyFlip<Vertical> f;
        f.p = a.get_or<double>(0, 0.5);
        // A default-constructed py::object holds a null pointer. Setting None here gives the
        // getter a real object to return before the first call.
        f.last_params = py::none();
        return f;
      });
  def_method(cls, {"sample", {}, 0}, "sample($self)\n--\n\nDraw a params dict {\"flip\": bool}.",
             [](py::handle self, const Args&) -> py::object {
               auto& f = Class::get(self);
               SharedBorrow use(f.borrow);
               // Takes one draw whatever p is, even 0 or 1, so changing p does not shift the
               // numbers that later transforms get from the same seed.
               return dict_single(unit_draw(thread_generator()) < f.p);
             });
  def_method(cls, {"__call__", {"img", "params"}, 1},
             "__call__($self, img, params=None)\n--\n\nMirror the Image (a new Image) or return it unchanged.",
             [](py::handle self, const Args& a) -> py::object {
               auto& f = Class::get(self);
               // Exclusive because the call replaces last_params; sample and the getter only read
               // the transform and share it.
               ExclusiveBorrow use(f.borrow);
               const ImageObject img = a.get<ImageObject>(0);
               const auto params = params_arg(a, 1);
               // With a params dict nothing is drawn, so replaying a decision on a mask does not
               // advance the generator.
               const bool flip =
                   params ? dict_get_bool(Traits::kName, *params, "flip") : unit_draw(thread_generator()) < f.p;
               // Stores a new dict and not the one passed in, so a caller who edits that dict
               // later does not change last_params.
               f.last_params = dict_single(flip);
               // Without a flip the caller gets the same Python object back and not a copy, so
               // input and result are one Image.
               if (!flip) return py::reinterpret_borrow<py::object>(img.obj);
               const PyImageApi& s = img.state();
               SharedBorrow read(s);
               return make_image(flip_image(s, Vertical));
             });
  def_getter(cls, "last_params", "The params dict of the latest call, or None.", [](py::handle self) -> py::object {
    auto& f = Class::get(self);
    SharedBorrow use(f.borrow);
    return f.last_params;
  });
  entries.add(Traits::kName, cls);
}

// ---- RandomRotation -------------------------------------------------------------

struct PyRotation {
  // Holds the last angle as a plain number. With no Python reference inside, it needs none of the
  // cycle-collector hooks that SampledParams carries.
  Range range{};
  std::optional<double> last;
  BorrowFlag borrow;
};
using RotationClass = NativeClass<PyRotation>;

// The range is checked here and not in the constructor. RandomRotation(-30) can be built with the
// range (30, -30), and sampling then raises because the ends are out of order. An infinite degrees
// value is refused the same way.
double sample_angle(const PyRotation& r) {
  require_drawable("RandomRotation", r.range);
  return range_draw(thread_generator(), r.range);
}

py::dict angle_dict(double angle) {
  py::dict d;
  d["angle"] = py::float_(angle);
  return d;
}

std::string rotation_repr(const PyRotation& r) { return format("RandomRotation(degrees={})", pair_text(r.range)); }

const Signature kRotationSig{"RandomRotation", {"degrees"}, 1};

void define_rotation(Entries& entries) {
  py::object cls = RotationClass::define(
      {"zorvane.augmentations.RandomRotation",
       "RandomRotation(degrees)\n--\n\n"
       "Randomly rotate image within degree range.\n\n``sample()`` returns ``{\"angle\": float}``.\n"
       "``last_params`` stores the last rotation angle.",
       false, {{Py_tp_repr, reinterpret_cast<void*>(&shared_repr<RotationClass, rotation_repr>)}}},
      &kRotationSig, [](const Args& a) {
        const double degrees = a.get<double>(0);
        PyRotation r;
        // A single number spans both directions: 30 gives (-30, 30).
        r.range = {-degrees, degrees};
        return r;
      });
  def_method(cls, {"sample", {}, 0}, "sample($self)\n--\n\nDraw a params dict {\"angle\": float}.",
             [](py::handle self, const Args&) -> py::object {
               auto& r = RotationClass::get(self);
               SharedBorrow use(r.borrow);
               return angle_dict(sample_angle(r));
             });
  def_method(cls, {"__call__", {"img", "params"}, 1},
             "__call__($self, img, params=None)\n--\n\nRotate a uint8 Image about its centre; returns a new Image.",
             [](py::handle self, const Args& a) -> py::object {
               auto& r = RotationClass::get(self);
               ExclusiveBorrow use(r.borrow);
               const ImageObject img = a.get<ImageObject>(0);
               const PyImageApi& s = img.state();
               SharedBorrow read(s);
               const auto params = params_arg(a, 1);
               // A given angle is used as it is and not compared with the range, and the generator
               // does not move.
               const double angle = params ? dict_get_double("RandomRotation", *params, "angle") : sample_angle(r);
               // Recorded before the rotation, so last_params already shows the new angle if
               // rotate_image raises.
               r.last = angle;
               return make_image(rotate_image(s, angle));
             });
  def_getter(cls, "last_params", "A new dict {\"angle\": float} of the latest call, or None.",
             [](py::handle self) -> py::object {
               auto& r = RotationClass::get(self);
               SharedBorrow use(r.borrow);
               // The optional separates "not called yet" from an angle of 0.0, which does produce
               // a dict.
               if (!r.last) return py::none();
               return angle_dict(*r.last);
             });
  entries.add("RandomRotation", cls);
}

// ---- RandomCrop -----------------------------------------------------------------

struct PyCrop {
  // Sizes run height first, as in the constructor's tuple, while positions run x first. The two
  // orders meet in crop_xywh, so take care when passing either along.
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  // The position as (x, y).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
  BorrowFlag borrow;
};
using CropClass = NativeClass<PyCrop>;

// Draws a top-left corner for which the window lies inside the image. For an image 100 wide and 80
// high with a 64 by 64 crop, x falls in 0..36 and y in 0..16, both ends included. A crop of
// exactly the image size leaves only (0, 0).
std::pair<std::uint64_t, std::uint64_t> sample_position(const PyCrop& c, const PyImageApi& s) {
  const std::uint64_t W = s.width, H = s.height;
  // Must come before the subtractions below: the operands are unsigned, and a crop wider than the
  // image would wrap to a huge range. The test also precedes the first draw, so a refused image
  // leaves the generator alone.
  if (W < c.width || H < c.height) {
    value_err(format("Image ({}x{}) is smaller than crop size ({}x{})", W, H, c.width, c.height));
  }
  ChaCha12& g = thread_generator();
  // x is drawn before y. Swapping the two lines would change the positions that a seed reproduces.
  const std::uint64_t x = int_range_draw(g, W - c.width);
  const std::uint64_t y = int_range_draw(g, H - c.height);
  return {x, y};
}

py::dict position_dict(std::pair<std::uint64_t, std::uint64_t> pos) {
  py::dict d;
  d["x"] = py::int_(pos.first);
  d["y"] = py::int_(pos.second);
  return d;
}

// Prints height before width to match the constructor argument, whereas the error text in
// sample_position gives width first.
std::string crop_repr(const PyCrop& c) { return format("RandomCrop(size=({}, {}))", c.height, c.width); }

const Signature kCropSig{"RandomCrop", {"size"}, 1};

void define_crop(Entries& entries) {
  py::object cls = CropClass::define(
      {"zorvane.augmentations.RandomCrop",
       "RandomCrop(size)\n--\n\n"
       "Randomly crop image to given size.\n\n``sample(img)`` returns ``{\"x\": int, \"y\": int}``.\n"
       "``last_params`` stores the last crop position.",
       false, {{Py_tp_repr, reinterpret_cast<void*>(&shared_repr<CropClass, crop_repr>)}}},
      &kCropSig, [](const Args& a) {
        const auto size = a.get<TupleOf<std::uint64_t, 2>>(0);
        PyCrop c;
        c.height = size[0];
        c.width = size[1];
        return c;
      });
  def_method(cls, {"sample", {"img"}, 1},
             "sample($self, img)\n--\n\nSample crop position. Requires the image to determine valid range.",
             [](py::handle self, const Args& a) -> py::object {
               auto& c = CropClass::get(self);
               SharedBorrow use(c.borrow);
               const ImageObject img = a.get<ImageObject>(0);
               const PyImageApi& s = img.state();
               // The image stays borrowed while its width and height decide the range, and in
               // __call__ until the window has been cut.
               SharedBorrow read(s);
               return position_dict(sample_position(c, s));
             });
  def_method(cls, {"__call__", {"img", "params"}, 1},
             "__call__($self, img, params=None)\n--\n\nCut the (height, width) window at a drawn or given position; "
             "returns a new Image.",
             [](py::handle self, const Args& a) -> py::object {
               auto& c = CropClass::get(self);
               ExclusiveBorrow use(c.borrow);
               const ImageObject img = a.get<ImageObject>(0);
               const PyImageApi& s = img.state();
               SharedBorrow read(s);
               const auto params = params_arg(a, 1);
               std::pair<std::uint64_t, std::uint64_t> pos;
               // Given coordinates go to crop_xywh without passing through sample_position.
               // Feeding last_params from an image to the call for its mask cuts the same window
               // from both.
               if (params) {
                 pos.first = dict_get_u64("RandomCrop", *params, "x");
                 pos.second = dict_get_u64("RandomCrop", *params, "y");
               } else {
                 pos = sample_position(c, s);
               }
               // Set for drawn and given positions alike, and before the cut, so it holds the
               // latest position tried.
               c.last = pos;
               return make_image(crop_xywh(s, pos.first, pos.second, c.width, c.height));
             });
  def_getter(cls, "last_params", "A new dict {\"x\": int, \"y\": int} of the latest call, or None.",
             [](py::handle self) -> py::object {
               auto& c = CropClass::get(self);
               SharedBorrow use(c.borrow);
               if (!c.last) return py::none();
               // Built anew on each read, so editing the returned dict leaves the stored position
               // as it was.
               return position_dict(*c.last);
             });
  entries.add("RandomCrop", cls);
}

// ---- Compose --------------------------------------------------------------------

struct PyCompose {
  // References to arbitrary Python objects. Nothing checks on construction that they can be
  // called; an unsuitable one shows up when the chain reaches it.
  std::vector<py::object> members;
  BorrowFlag borrow;

  // A member can refer back to the Compose that holds it. Visiting each one lets Python's
  // collector find such a cycle; Py_VISIT returns early when the visitor gives a nonzero result.
  int gc_traverse(visitproc visit, void* arg) const {
    for (const py::object& member : members) Py_VISIT(member.ptr());
    return 0;
  }
  // The members are released only once the list is empty.
  void gc_clear() {
    // Releasing a member may run Python code that reaches this Compose again. Because of the swap,
    // that code meets an empty list and not one in the middle of destruction.
    std::vector<py::object> dropped;
    dropped.swap(members);
  }
};
using ComposeClass = NativeClass<PyCompose>;

// Puts each member on its own line behind two spaces, with a comma between members. Only the first
// line of a member's text is indented, so a nested Compose keeps its own line layout. With no
// members, an empty line stands between the brackets.
std::string compose_repr(const PyCompose& c) {
  std::string text = "Compose([\n";
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    py::object r = c.members[i].attr("__repr__")();
    // A Python class may return anything from __repr__ when it is called directly like this, so
    // the result is checked before it is read as text.
    if (!PyUnicode_Check(r.ptr())) type_err(cast_text(r, "str"));
    if (i != 0) text += ",\n";
    text += "  " + from_py<std::string>(r);
  }
  return text + "\n])";
}

// __call__(img, /): each member applied to the previous result.
PyObject* compose_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // This fills the raw tp_call slot and gets the bare tuple and dict, so it checks the arguments
  // by hand. The guard turns C++ exceptions into Python errors before control returns to the
  // interpreter.
  return call_guarded([&]() -> py::object {
    PyCompose& c = ComposeClass::get(self);
    // Shared, since the call only reads the member list. It is held over the whole chain because
    // the loop below iterates over that list while Python code runs.
    SharedBorrow use(c.borrow);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      // Keywords are tested before the positional count, so Compose()(img=x) gets the
      // positional-only message and not the one about a missing argument.
      if (PyDict_GetItemString(kwargs, "img") != nullptr) {
        type_err("Compose.__call__() got some positional-only arguments passed as keyword arguments: 'img'");
      }
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      // Only the first keyword is fetched, as one name is enough for the message. The dict is
      // known not to be empty here.
      PyDict_Next(kwargs, &pos, &key, &value);
      type_err(format("Compose.__call__() got an unexpected keyword argument '{}'", from_py<std::string>(key)));
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) type_err("Compose.__call__() missing 1 required positional argument: 'img'");
    if (n > 1) type_err(format("Compose.__call__() takes 1 positional argument but {} were given", n));
    py::handle img = PyTuple_GET_ITEM(args, 0);
    if (!is_image(img)) arg_type_err("img", cast_text(img, "Image"));
    // Starts as the input itself, so a Compose without members returns the object it was given.
    py::object current = py::reinterpret_borrow<py::object>(img);
    // Only the image is passed on, so a random member draws its own parameters on each call. The
    // first failure ends the chain and its exception goes through unchanged.
    for (const py::object& member : c.members) {
      PyObject* r = PyObject_CallOneArg(member.ptr(), current.ptr());
      if (r == nullptr) throw py::error_already_set();
      py::object result = py::reinterpret_steal<py::object>(r);
      // Checked after each member, so a transform that returns None or an array is reported at
      // once and the next one never receives it.
      if (!is_image(result)) type_err(cast_text(result, "Image"));
      current = std::move(result);
    }
    return current;
  });
}

const Signature kComposeSig{"Compose", {"transforms"}, 1};

void define_compose(Entries& entries) {
  py::object cls = ComposeClass::define(
      {"zorvane.augmentations.Compose", "Compose(transforms)\n--\n\nCompose several transforms together.", false,
       {{Py_tp_repr, reinterpret_cast<void*>(&shared_repr<ComposeClass, compose_repr>)},
        {Py_tp_call, reinterpret_cast<void*>(&compose_call)}}},
      &kComposeSig, [](const Args& a) {
        PyCompose c;
        // Copies the references into a vector of its own, so appending to the Python list
        // afterwards does not lengthen the chain.
        c.members = a.get<std::vector<py::object>>(0);
        return c;
      });
  entries.add("Compose", cls);
}

// ---- set_seed -------------------------------------------------------------------

const Signature kSetSeedSig{"set_seed", {"seed"}, 0};
constexpr const char* kSetSeedDoc =
    "set_seed(seed=None)\n--\n\n"
    "Set the random seed for augmentation operations on this thread.\n\nAfter calling this, augmentations on the "
    "calling thread will produce\nreproducible results. Pass ``None`` to reset this thread to\nnon-deterministic "
    "(system-entropy) mode. Per-thread scope: `set_seed`\non one thread does not affect other threads.";

}  // namespace
}  // namespace augment

// Fills the submodule with the transform classes and set_seed. The definitions do not depend on
// one another, since Compose treats its members as plain callables.
void register_augmentations(Entries& entries) {
  augment::define_color_jitter(entries);
  augment::define_flip<false>(entries);
  augment::define_flip<true>(entries);
  augment::define_crop(entries);
  augment::define_rotation(entries);
  augment::define_compose(entries);
  entries.def(augment::kSetSeedSig, augment::kSetSeedDoc, [](const Args& a) -> py::object {
    // Without an argument the optional is empty, and seed_thread then drops the seeded stream. 0
    // is a seed like any other. Passing the same seed again restarts the stream from its
    // beginning, but only for the thread that makes the call.
    augment::seed_thread(a.get_or<std::optional<std::uint64_t>>(0, std::nullopt));
    return py::none();
  });
}

}  // namespace zorvane
