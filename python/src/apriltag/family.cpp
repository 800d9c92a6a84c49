// zorvane.apriltag.family: TagFamily, TagFamilyKind, QuickDecode and
// SharpeningBuffer.
#include "apriltag/family.hpp"

#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zorvane::apriltag {
namespace {

using mivra::core::format;

// The native index sits by value inside the Python object, so assigning max_hamming on that object
// shows through each PyTagFamily that refers to it.
struct PyQuickDecode {
  static constexpr const char* kClassName = "QuickDecode";
  at::QuickDecode index;
};
// Owns the native buffer by value. A PyTagFamily refers to the Python object around it, so a
// reset() is seen through the family until into_kind copies the buffer.
struct PySharpeningBuffer {
  static constexpr const char* kClassName = "SharpeningBuffer";
  at::SharpeningBuffer buffer;
};
// A user-defined family as Python values; quick_decode and sharpening_buffer
// are references to Python objects, shared with whoever else holds them.
struct PyTagFamily {
  std::string name;
  // The property setters change these fields one at a time and check each new value only by
  // itself. Whether the fields agree with one another is settled in into_kind.
  std::size_t width_at_border = 0;
  bool reversed_border = false;
  std::size_t total_width = 0;
  std::size_t nbits = 0;
  // Signed bytes, so a coordinate may be negative and lies in -128..127.
  std::vector<std::int8_t> bit_x, bit_y;
  std::vector<std::uint64_t> code_data;
  std::uint8_t min_hamming = 0;
  // Typed as plain py::object, yet into_kind unwraps them as PyQuickDecode and PySharpeningBuffer.
  // The constructor and both setters uphold this by converting through Instance first; any new
  // code that assigns here has to do the same.
  py::object quick_decode, sharpening_buffer;
};

using QuickDecodeClass = NativeClass<PyQuickDecode>;
using SharpeningClass = NativeClass<PySharpeningBuffer>;
using TagFamilyClass = NativeClass<PyTagFamily>;

using Variant = at::TagFamilyKind::Variant;
// One table serves three uses: name to variant in make_kind, variant to name in kind_name, and the
// order of all(). A further built-in needs a row here and a larger array size, else its name is
// refused and kind_name gives an empty string for it.
constexpr std::array<std::pair<Variant, const char*>, 9> kBuiltIn = {{
    {Variant::Tag16H5, "tag16_h5"},
    {Variant::Tag36H11, "tag36_h11"},
    {Variant::Tag36H10, "tag36_h10"},
    {Variant::Tag25H9, "tag25_h9"},
    {Variant::TagCircle21H7, "tagcircle21_h7"},
    {Variant::TagCircle49H12, "tagcircle49_h12"},
    {Variant::TagCustom48H12, "tagcustom48_h12"},
    {Variant::TagStandard41H12, "tagstandard41_h12"},
    {Variant::TagStandard52H13, "tagstandard52_h13"},
}};

// A custom kind has no row in kBuiltIn, so its name is read from the family it shares. A custom
// kind without a family, or a variant that the table lacks, gives an empty string.
std::string kind_name(const at::TagFamilyKind& k) {
  if (k.variant() == Variant::Custom) return k.shared_family() ? k.shared_family()->name : std::string();
  for (const auto& [v, name] : kBuiltIn) {
    if (v == k.variant()) return name;
  }
  return {};
}

// Returns the family by value, which lets with_max_hamming alter the result and leave the kind it
// came from alone. A failed conversion leaves through to_pyerr as a Python exception, so the
// dereference is reached only with a value present.
at::TagFamily family_of(const at::TagFamilyKind& k) {
  auto f = at::to_tag_family_impl(k);
  if (!f) to_pyerr(f.error());
  return std::move(*f);
}

// (min_hamming - 1) / 2 on bytes; a family whose minimum distance is 0
// tolerates no error.
std::uint8_t safe_limit(std::uint8_t min_hamming) {
  // Integer division rounds down: a distance of 5 gives 4 / 2 = 2 and a distance of 10 gives 9 / 2
  // = 4. With distance 5 and two wrong bits, a code is 2 away from its own tag and at least 3 from
  // each other one, so the nearest tag is still the right one.
  return min_hamming == 0 ? 0 : static_cast<std::uint8_t>((min_hamming - 1) / 2);
}

// ---- QuickDecode ------------------------------------------------------------------

const Signature kQuickDecodeSig = naming_every_error({"QuickDecode", {"nbits", "code_data", "max_hamming"}, 2});

// Arguments are read by position in the order of kQuickDecodeSig. The third is optional and falls
// back to 2, the default that the class text announces. An error from QuickDecode::create becomes
// the Python exception, so no object exists for refused input.
PyQuickDecode make_quick_decode(const Args& a) {
  const auto nbits = a.get<std::uint64_t>(0);
  const auto codes = a.get<std::vector<std::uint64_t>>(1);
  const auto max_hamming = a.get_or<std::uint8_t>(2, 2);
  auto q = at::QuickDecode::create(nbits, codes, max_hamming);
  if (!q) to_pyerr(q.error());
  return PyQuickDecode{std::move(*q)};
}

// ---- TagFamily --------------------------------------------------------------------

const Signature kTagFamilySig = naming_every_error({"TagFamily",
                              {"name", "width_at_border", "reversed_border", "total_width", "nbits", "bit_x", "bit_y",
                               "code_data", "min_hamming", "quick_decode", "sharpening_buffer"},
                              11});

// Reads the eleven arguments by index, so this order must stay that of kTagFamilySig. Values are
// only converted here: tables that do not match still make a TagFamily object, and the mismatch is
// reported when into_kind runs. That leaves room to repair fields one by one after construction.
PyTagFamily make_tag_family(const Args& a) {
  PyTagFamily f;
  f.name = a.get<std::string>(0);
  f.width_at_border = a.get<std::size_t>(1);
  f.reversed_border = a.get<bool>(2);
  f.total_width = a.get<std::size_t>(3);
  f.nbits = a.get<std::size_t>(4);
  f.bit_x = a.get<std::vector<std::int8_t>>(5);
  f.bit_y = a.get<std::vector<std::int8_t>>(6);
  f.code_data = a.get<std::vector<std::uint64_t>>(7);
  f.min_hamming = a.get<std::uint8_t>(8);
  // Keeps the Python object and not a copy of its index. The family thereby holds a reference that
  // keeps it alive, and reading quick_decode later returns the very object that was passed in.
  f.quick_decode = a.get<Instance<PyQuickDecode>>(9).object;
  f.sharpening_buffer = a.get<Instance<PySharpeningBuffer>>(10).object;
  return f;
}

// Builds a fresh list on each property read. Appending to family.bit_x in Python therefore changes
// only that list; to change the family, a caller assigns a whole list back.
template <typename T>
py::object list_of(const std::vector<T>& v) {
  py::list l;
  for (const T& x : v) l.append(py::int_(x));
  return l;
}

// Flattens the Python-side family into an at::TagFamily by copying the plain fields and the native
// values behind the two object references. The resulting kind is independent: later changes to
// this TagFamily, its QuickDecode or its SharpeningBuffer do not reach it.
py::object into_kind(const PyTagFamily& p) {
  at::TagFamily f;
  f.name = p.name;
  f.width_at_border = p.width_at_border;
  f.reversed_border = p.reversed_border;
  f.total_width = p.total_width;
  f.nbits = p.nbits;
  f.bit_x = p.bit_x;
  f.bit_y = p.bit_y;
  f.code_data = p.code_data;
  f.min_hamming = p.min_hamming;
  // The index is taken as it stands, with its current max_hamming, and is not rebuilt from
  // code_data.
  f.quick_decode = QuickDecodeClass::get(p.quick_decode).index;
  f.sharpening_buffer = SharpeningClass::get(p.sharpening_buffer).buffer;
  // Decoding reads the cell lists and the index without bounds checks: a
  // family whose tables do not fit together is refused here.
  if (auto ok = at::validate_family(f); !ok) to_pyerr(ok.error());
  // The family moves into a shared_ptr to const only after validation. Copies of the kind can then
  // share one family, and none of them can alter it through that pointer.
  return kind_object(at::TagFamilyKind::custom(std::make_shared<const at::TagFamily>(std::move(f))));
}

// Gives each field a getter and a setter. In the setters the right-hand side is converted before
// the assignment takes place, so a value of the wrong type raises and the field keeps its old
// contents. The string passed to setter_value has to match the property name.
void define_tag_family(py::object cls) {
  def_property(cls, "name", nullptr, [](py::handle s) -> py::object { return py::str(TagFamilyClass::get(s).name); },
               [](py::handle s, py::handle v) { TagFamilyClass::get(s).name = setter_value<std::string>(v, "name"); });
  def_property(
      cls, "width_at_border", nullptr,
      [](py::handle s) -> py::object { return py::int_(TagFamilyClass::get(s).width_at_border); },
      [](py::handle s, py::handle v) {
        TagFamilyClass::get(s).width_at_border = setter_value<std::size_t>(v, "width_at_border");
      });
  def_property(
      cls, "reversed_border", nullptr,
      [](py::handle s) -> py::object { return py::bool_(TagFamilyClass::get(s).reversed_border); },
      [](py::handle s, py::handle v) {
        TagFamilyClass::get(s).reversed_border = setter_value<bool>(v, "reversed_border");
      });
  def_property(
      cls, "total_width", nullptr, [](py::handle s) -> py::object { return py::int_(TagFamilyClass::get(s).total_width); },
      [](py::handle s, py::handle v) { TagFamilyClass::get(s).total_width = setter_value<std::size_t>(v, "total_width"); });
  def_property(
      cls, "nbits", nullptr, [](py::handle s) -> py::object { return py::int_(TagFamilyClass::get(s).nbits); },
      [](py::handle s, py::handle v) { TagFamilyClass::get(s).nbits = setter_value<std::size_t>(v, "nbits"); });
  // Replacing bit_x alone may leave it out of step with bit_y and nbits for a while. This is
  // allowed between assignments, since the fit is tested only on conversion to a kind.
  def_property(
      cls, "bit_x", nullptr, [](py::handle s) { return list_of(TagFamilyClass::get(s).bit_x); },
      [](py::handle s, py::handle v) { TagFamilyClass::get(s).bit_x = setter_value<std::vector<std::int8_t>>(v, "bit_x"); });
  def_property(
      cls, "bit_y", nullptr, [](py::handle s) { return list_of(TagFamilyClass::get(s).bit_y); },
      [](py::handle s, py::handle v) { TagFamilyClass::get(s).bit_y = setter_value<std::vector<std::int8_t>>(v, "bit_y"); });
  // Assigning codes does not touch quick_decode, which is a separate object. Whoever changes the
  // codes should also assign an index made from the same list before converting.
  def_property(
      cls, "code_data", nullptr, [](py::handle s) { return list_of(TagFamilyClass::get(s).code_data); },
      [](py::handle s, py::handle v) {
        TagFamilyClass::get(s).code_data = setter_value<std::vector<std::uint64_t>>(v, "code_data");
      });
  def_property(
      cls, "min_hamming", nullptr, [](py::handle s) -> py::object { return py::int_(TagFamilyClass::get(s).min_hamming); },
      [](py::handle s, py::handle v) { TagFamilyClass::get(s).min_hamming = setter_value<std::uint8_t>(v, "min_hamming"); });
  // The getter returns the stored object itself, so family.quick_decode.max_hamming = 1 changes
  // the index that this family copies into its next kind.
  def_property(
      cls, "quick_decode", nullptr, [](py::handle s) { return TagFamilyClass::get(s).quick_decode; },
      [](py::handle s, py::handle v) {
        TagFamilyClass::get(s).quick_decode = setter_value<Instance<PyQuickDecode>>(v, "quick_decode").object;
      });
  // Assignment swaps the reference only. Other holders of the former buffer object keep it with
  // its contents, and kinds made earlier have their own copy.
  def_property(
      cls, "sharpening_buffer", nullptr, [](py::handle s) { return TagFamilyClass::get(s).sharpening_buffer; },
      [](py::handle s, py::handle v) {
        TagFamilyClass::get(s).sharpening_buffer =
            setter_value<Instance<PySharpeningBuffer>>(v, "sharpening_buffer").object;
      });
  def_method(cls, {"into_tag_family_kind", {}, 0},
             "into_tag_family_kind($self)\n--\n\n"
             "A Custom TagFamilyKind holding a copy of this family (the QuickDecode index and the sharpening\n"
             "buffer are copied as they are). Raises an exception when the tables do not fit together.",
             [](py::handle self, const Args&) { return into_kind(TagFamilyClass::cast(self, "TagFamily")); });
}

// ---- TagFamilyKind -------------------------------------------------------------

const Signature kKindSig = naming_every_error({"TagFamilyKind", {"name"}, 1});

// Looks the name up by exact comparison: "tag36_h11" is found, while "Tag36H11" ends in the
// exception. The name of a custom family is not accepted here; custom kinds come from
// into_tag_family_kind and with_max_hamming.
PyTagFamilyKind make_kind(const Args& a) {
  const auto name = a.get<std::string>(0);
  for (const auto& [v, n] : kBuiltIn) {
    if (name == n) return PyTagFamilyKind{at::TagFamilyKind(v)};
  }
  raise(PyExc_Exception, "unsupported tag family kind");
}

// Defines == and != only, and only between two kinds. In other cases Python gets NotImplemented
// and tries the other operand; after that == falls back to identity and < raises TypeError.
PyObject* kind_compare(PyObject* a, PyObject* b, int op) {
  return call_guarded([&]() -> py::object {
    if (!TagFamilyKindClass::check(a) || !TagFamilyKindClass::check(b) || (op != Py_EQ && op != Py_NE)) {
      // NotImplemented is a shared object that is returned and not raised. Borrowing it takes a
      // new reference, which the caller of the slot then owns.
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    const bool eq = TagFamilyKindClass::get(a).kind == TagFamilyKindClass::get(b).kind;
    return py::bool_(op == Py_EQ ? eq : !eq);
  });
}

std::string kind_repr(const PyTagFamilyKind& k) { return format("TagFamilyKind({:?})", kind_name(k.kind)); }

// Nothing defined here changes an existing kind: the getters compute their answer on each read
// through kind_name or family_of, and with_max_hamming hands back a new object.
void define_kind(py::object cls) {
  def_getter(cls, "name", "The family name of this kind.", [](py::handle s) -> py::object {
    return py::str(kind_name(TagFamilyKindClass::get(s).kind));
  });
  def_getter(cls, "min_hamming", "The minimum Hamming distance between any two valid codes in this family.",
             [](py::handle s) -> py::object { return py::int_(family_of(TagFamilyKindClass::get(s).kind).min_hamming); });
  def_getter(cls, "max_safe_hamming",
             "The maximum safe max_hamming value for this family.\n\n"
             "Calculated as (min_hamming - 1) / 2 to ensure two different tags\n"
             "with bit errors cannot be confused with each other.",
             [](py::handle s) -> py::object {
               return py::int_(safe_limit(family_of(TagFamilyKindClass::get(s).kind).min_hamming));
             });
  // Works on the separate family that family_of returns and wraps it as a custom kind, so self
  // keeps its limit. A built-in kind thus comes back as Custom, and its name is from then on read
  // from the family and not from kBuiltIn.
  def_method(cls, naming_every_error({"with_max_hamming", {"max_hamming"}, 1}),
             "with_max_hamming($self, max_hamming)\n--\n\nReturns a new TagFamilyKind with the specified max_hamming "
             "value.\n\nRaises an exception if max_hamming exceeds the safe limit for this family.",
             [](py::handle self, const Args& a) -> py::object {
               const auto k = a.get<std::uint8_t>(0);
               at::TagFamily f = family_of(TagFamilyKindClass::cast(self, "TagFamilyKind").kind);
               const std::uint8_t s = safe_limit(f.min_hamming);
               // The family's own limit is tested first, so its message wins when both limits are
               // exceeded. With min_hamming 5 the limit is 2, and k = 3 stops here.
               if (k > s) to_pyerr(at::AprilTagError::max_hamming_too_large(k, f.min_hamming, s));
               // A fixed limit that holds whatever the distance. With min_hamming 11 the safe
               // limit is 5, so k = 4 passes the test above and is refused here, which leaves 3 as
               // the largest value accepted.
               if (k >= 4) to_pyerr(at::AprilTagError::too_many_allowed_errors(k));
               f.quick_decode.set_max_hamming(k);
               return kind_object(at::TagFamilyKind::custom(std::make_shared<const at::TagFamily>(std::move(f))));
             });
  // Each call wraps new Python objects. The list follows the rows of kBuiltIn, so moving a row
  // changes the order that Python callers see.
  def_static(cls, {"all", {}, 0}, "all()\n--\n\nThe nine built-in kinds in value order.", [](const Args&) -> py::object {
    py::list l;
    for (const auto& [v, n] : kBuiltIn) l.append(kind_object(at::TagFamilyKind(v)));
    return l;
  });
}

}  // namespace


py::object kind_object(const at::TagFamilyKind& kind) { return TagFamilyKindClass::wrap(PyTagFamilyKind{kind}); }

// Once the type exists, define({}) serves only to fetch it. Returning early keeps define_kind from
// adding its properties and methods a second time; the other three class functions open with the
// same guard.
py::object tag_family_kind_class() {
  if (TagFamilyKindClass::type() != nullptr) return TagFamilyKindClass::define({});
  // Kinds compare by value, and hashing is switched off explicitly, so using one as a dict key or
  // set member raises TypeError.
  py::object cls = TagFamilyKindClass::define(
      {"zorvane.apriltag.family.TagFamilyKind", "TagFamilyKind(name)\n--\n\nSelects a tag family: one of the nine "
       "built-in families by name, or a custom family.",
       false,
       {{Py_tp_richcompare, reinterpret_cast<void*>(&kind_compare)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<TagFamilyKindClass, kind_repr>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}}},
      &kKindSig, &make_kind);
  define_kind(cls);
  return cls;
}

py::object quick_decode_class() {
  if (QuickDecodeClass::type() != nullptr) return QuickDecodeClass::define({});
  py::object cls = QuickDecodeClass::define(
      {"zorvane.apriltag.family.QuickDecode",
       "QuickDecode(nbits, code_data, max_hamming=2)\n--\n\nAn index over a family's codes that finds a code within "
       "max_hamming bit errors."},
      &kQuickDecodeSig, &make_quick_decode);
  // The limit is tested before set_max_hamming, so a refused value leaves the index unchanged. The
  // index knows no family distance: 3 is accepted here even when its codes belong to a family for
  // which with_max_hamming stops at 2.
  def_property(
      cls, "max_hamming", "The largest number of bit errors a lookup accepts (below 4).",
      [](py::handle s) -> py::object { return py::int_(QuickDecodeClass::get(s).index.max_hamming()); },
      [](py::handle s, py::handle v) {
        const auto k = setter_value<std::uint8_t>(v, "max_hamming");
        if (k >= 4) to_pyerr(at::AprilTagError::too_many_allowed_errors(k));
        QuickDecodeClass::get(s).index.set_max_hamming(k);
      });
  return cls;
}

py::object sharpening_buffer_class() {
  if (SharpeningClass::type() != nullptr) return SharpeningClass::define({});
  static const Signature kSig = naming_every_error({"SharpeningBuffer", {"len"}, 1});
  py::object cls = SharpeningClass::define(
      {"zorvane.apriltag.family.SharpeningBuffer",
       "SharpeningBuffer(len)\n--\n\nTwo lists of len zeros (a family of total width t needs t\u00b2)."},
      &kSig, [](const Args& a) {
        // The length is not tied to a family at this point. For a total width of 10 the caller
        // passes 10 * 10 = 100.
        const auto len = a.get<std::size_t>(0);
        // A length no vector can hold is an allocation failure like any other.
        if (len > std::vector<float>().max_size()) throw std::bad_alloc();
        return PySharpeningBuffer{at::SharpeningBuffer(len)};
      });
  def_method(cls, {"reset", {}, 0}, "reset($self)\n--\n\nFills the values with zeros.",
             [](py::handle self, const Args&) -> py::object {
               // Overwrites the elements in place, so the list keeps its length and still suits
               // the family it was made for.
               auto& b = SharpeningClass::cast(self, "SharpeningBuffer").buffer;
               std::fill(b.values.begin(), b.values.end(), 0.0f);
               return py::none();
             });
  return cls;
}

py::object tag_family_class() {
  if (TagFamilyClass::type() != nullptr) return TagFamilyClass::define({});
  py::object cls = TagFamilyClass::define(
      {"zorvane.apriltag.family.TagFamily",
       "TagFamily(name, width_at_border, reversed_border, total_width, nbits, bit_x, bit_y, code_data, min_hamming, "
       "quick_decode, sharpening_buffer)\n--\n\nA user-defined tag family: its cell layout, codes, index and "
       "sharpening buffer."},
      &kTagFamilySig, &make_tag_family);
  define_tag_family(cls);
  return cls;
}

}  // namespace zorvane::apriltag

namespace zorvane {

// Creates the classes while registering them. Their order is free, because TagFamily needs the
// QuickDecode and SharpeningBuffer types only when an object is constructed, assigned to or
// converted.
void register_apriltag_family(Entries& family) {
  family.add("TagFamily", apriltag::tag_family_class());
  family.add("TagFamilyKind", apriltag::tag_family_kind_class());
  family.add("QuickDecode", apriltag::quick_decode_class());
  family.add("SharpeningBuffer", apriltag::sharpening_buffer_class());
}

}  // namespace zorvane
