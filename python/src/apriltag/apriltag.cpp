// zorvane.apriltag: the detector (AprilTagDecoder), its configuration
// (DecodeTagsConfig, FitQuadConfig) and the result classes (ApriltagDetection,
// Quad, TagPose). Every method keeps the interpreter lock.
#include "apriltag/apriltag.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "apriltag/family.hpp"
#include "mivra/3d/pose/planar.hpp"
#include "mivra/apriltag/config.hpp"
#include "mivra/apriltag/detector.hpp"

namespace zorvane::apriltag {
namespace {

using mivra::core::format;

// Holds the native settings by value. A wrapper made from a DecodeTagsConfig is therefore a copy,
// with no link back to the configuration it was read from.
struct PyFitQuadConfig {
  static constexpr const char* kClassName = "FitQuadConfig";
  at::FitQuadConfig value;
};
struct PyDecodeTagsConfig {
  static constexpr const char* kClassName = "DecodeTagsConfig";
  at::DecodeTagsConfig value;
};
// Holds the native detector on the heap. The constructor lambda moves a freshly created detector
// in, and decode and clear then work on that same instance.
struct PyAprilTagDecoder {
  std::unique_ptr<at::AprilTagDecoder> decoder;
};
struct PyQuad {
  static constexpr const char* kClassName = "Quad";
  at::Quad value;
};
// Flat copy of one detection. The order of the fields matters, because decode fills this struct
// with a positional brace list.
struct PyApriltagDetection {
  at::TagFamilyKind kind = at::TagFamilyKind::Variant::Tag36H11;
  std::uint16_t id = 0;
  std::uint8_t hamming = 0;
  float decision_margin = 0.0f;
  std::array<float, 2> center{};
  at::Quad quad;
};
// Kept in double throughout, unlike Quad and ApriltagDetection, whose coordinates are rounded to
// float. The rotation is row-major: row r, column c is element 3 * r + c.
struct PyTagPose {
  std::array<double, 9> rotation{};
  std::array<double, 3> translation{};
  double error = 0.0;
};

using FitQuadClass = NativeClass<PyFitQuadConfig>;
using ConfigClass = NativeClass<PyDecodeTagsConfig>;
using DecoderClass = NativeClass<PyAprilTagDecoder>;
using QuadClass = NativeClass<PyQuad>;
using DetectionClass = NativeClass<PyApriltagDetection>;
using PoseClass = NativeClass<PyTagPose>;

// ---- Conversions --------------------------------------------------------------

// Python float to f32 by rounding to nearest.
float f32_of(double v) { return static_cast<float>(v); }

// Builds a new list of (x, y) tuples on each call, so editing the list from Python does not move
// the corners. Widening float to double is exact, but a corner set to 0.1 reads back as
// 0.10000000149011612 because it was rounded when stored.
py::object quad_corners(const at::Quad& q) {
  py::list l;
  for (const auto& c : q.corners) l.append(py::make_tuple(static_cast<double>(c[0]), static_cast<double>(c[1])));
  return l;
}

// Copies the nine values in stored order into a new list, with the same exact widening as
// quad_corners.
py::object quad_homography(const at::Quad& q) {
  py::list l;
  for (float v : q.homography) l.append(static_cast<double>(v));
  return l;
}

// Converts the whole value to doubles first and then rounds to float. The result is a separate
// array, so when the conversion throws, the caller has not yet assigned anything and the old
// corners stay. The param name is passed on to setter_value.
std::array<std::array<float, 2>, 4> corners_of(py::handle v, const char* param) {
  const auto c = setter_value<std::array<TupleOf<double, 2>, 4>>(v, param);
  std::array<std::array<float, 2>, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = {f32_of(c[i][0]), f32_of(c[i][1])};
  return out;
}

// Counterpart of corners_of for the nine homography values; the constructor and the property
// setter of Quad both use it.
std::array<float, 9> homography_of(py::handle v, const char* param) {
  const auto h = setter_value<std::array<double, 9>>(v, param);
  std::array<float, 9> out;
  for (int i = 0; i < 9; ++i) out[i] = f32_of(h[i]);
  return out;
}

// A result compared field by field with another of its class; anything else,
// and the ordering operators, are not implemented.
template <typename Class>
PyObject* equality_slot(PyObject* a, PyObject* b, int op) {
  // Runs as a raw type slot called by the interpreter, so the body goes through call_guarded
  // rather than letting a C++ exception cross into C code.
  return call_guarded([&]() -> py::object {
    if (!Class::check(a) || !Class::check(b) || (op != Py_EQ && op != Py_NE)) {
      // The slot must return an owned reference, hence the borrow, which adds one. On
      // NotImplemented Python tries the other operand; after that == falls back to identity and <
      // raises TypeError.
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    const bool eq = Class::get(a) == Class::get(b);
    return py::bool_(op == Py_EQ ? eq : !eq);
  });
}

// These operators are declared after equality_slot, yet the template finds them through
// argument-dependent lookup when it is instantiated. They must stay in the same namespace as the
// structs.
bool operator==(const PyFitQuadConfig& a, const PyFitQuadConfig& b) { return a.value == b.value; }
bool operator==(const PyQuad& a, const PyQuad& b) { return a.value == b.value; }
// Floats are compared exactly, with no tolerance. A detection whose decision_margin or center
// holds a NaN is not equal even to itself.
bool operator==(const PyApriltagDetection& a, const PyApriltagDetection& b) {
  return a.id == b.id && a.hamming == b.hamming && a.decision_margin == b.decision_margin && a.kind == b.kind &&
         a.center == b.center && a.quad == b.quad;
}

// ---- FitQuadConfig -------------------------------------------------------------------

const Signature kFitQuadSig = naming_every_error({"FitQuadConfig", {"cos_critical_rad", "max_line_fit_mse", "max_nmaxima", "min_cluster_pixels"},
                            4});

// The class is built on the first call. Later calls leave through the early return, so the
// properties below are not attached a second time. The other define functions here follow the same
// pattern.
py::object define_fit_quad() {
  if (FitQuadClass::type() != nullptr) return FitQuadClass::define({});
  // Equality goes by value and the setters can change that value, so the hash slot is
  // PyObject_HashNotImplemented: hash() raises TypeError and an instance cannot be a dict key or
  // set member.
  py::object cls = FitQuadClass::define(
      {"zorvane.apriltag.FitQuadConfig",
       "FitQuadConfig(cos_critical_rad, max_line_fit_mse, max_nmaxima, min_cluster_pixels)\n--\n\n"
       "Limits of quad fitting.",
       false,
       {{Py_tp_richcompare, reinterpret_cast<void*>(&equality_slot<FitQuadClass>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}}},
      &kFitQuadSig, [](const Args& a) {
        // The values fill at::FitQuadConfig by position, so their order has to match its members.
        // The explicit f32_of is also required, since braces reject a narrowing from double to
        // float.
        return PyFitQuadConfig{{f32_of(a.get<double>(0)), f32_of(a.get<double>(1)), a.get<std::size_t>(2),
                                a.get<std::size_t>(3)}};
      });
  def_property(
      cls, "cos_critical_rad", nullptr,
      [](py::handle s) -> py::object { return py::float_(FitQuadClass::get(s).value.cos_critical_rad); },
      [](py::handle s, py::handle v) {
        // The right-hand side is evaluated first, so a conversion that throws leaves the old value
        // in place. The other setters written as a single assignment behave the same way.
        FitQuadClass::get(s).value.cos_critical_rad = f32_of(setter_value<double>(v, "cos_critical_rad"));
      });
  def_property(
      cls, "max_line_fit_mse", nullptr,
      [](py::handle s) -> py::object { return py::float_(FitQuadClass::get(s).value.max_line_fit_mse); },
      [](py::handle s, py::handle v) {
        FitQuadClass::get(s).value.max_line_fit_mse = f32_of(setter_value<double>(v, "max_line_fit_mse"));
      });
  def_property(
      cls, "max_nmaxima", nullptr,
      [](py::handle s) -> py::object { return py::int_(FitQuadClass::get(s).value.max_nmaxima); },
      [](py::handle s, py::handle v) {
        FitQuadClass::get(s).value.max_nmaxima = setter_value<std::size_t>(v, "max_nmaxima");
      });
  def_property(
      cls, "min_cluster_pixels", nullptr,
      [](py::handle s) -> py::object { return py::int_(FitQuadClass::get(s).value.min_cluster_pixels); },
      [](py::handle s, py::handle v) {
        FitQuadClass::get(s).value.min_cluster_pixels = setter_value<std::size_t>(v, "min_cluster_pixels");
      });
  return cls;
}

// ---- DecodeTagsConfig --------------------------------------------------------------

const Signature kConfigSig = naming_every_error({"DecodeTagsConfig", {"tag_family_kinds"}, 1});

// Shared by the constructor and all(), so both go through the checks in DecodeTagsConfig::create.
// The line after the error test dereferences c, so to_pyerr must leave by an exception.
PyDecodeTagsConfig config_from(std::vector<at::TagFamilyKind> kinds) {
  auto c = at::DecodeTagsConfig::create(std::move(kinds));
  if (!c) to_pyerr(c.error());
  return PyDecodeTagsConfig{std::move(*c)};
}

// Adds one read-write property for a plain member of the native configuration. The pointer to
// member is captured by both lambdas, Field is the member's C++ type, and Py is the Python type
// the getter builds.
template <typename Field, typename Py>
void config_field(py::object cls, const char* name, Field at::DecodeTagsConfig::*member) {
  def_property(
      cls, name, nullptr,
      [member](py::handle s) -> py::object { return Py(ConfigClass::get(s).value.*member); },
      [member](py::handle s, py::handle v) {
        // Float members are read as a Python float in double and then rounded, in line with the
        // other float properties. The remaining types convert straight to Field. Errors name the
        // parameter "value", whichever property is being set.
        if constexpr (std::is_same_v<Field, float>) {
          ConfigClass::get(s).value.*member = f32_of(setter_value<double>(v, "value"));
        } else {
          ConfigClass::get(s).value.*member = setter_value<Field>(v, "value");
        }
      });
}

py::object define_config() {
  if (ConfigClass::type() != nullptr) return ConfigClass::define({});
  py::object cls = ConfigClass::define(
      {"zorvane.apriltag.DecodeTagsConfig",
       "DecodeTagsConfig(tag_family_kinds)\n--\n\nThe tag families to decode and the limits of every detection "
       "stage."},
      &kConfigSig, [](const Args& a) {
        // Unwraps the Python family objects into native kinds and keeps their order, which the
        // tag_families getter then shows.
        std::vector<at::TagFamilyKind> kinds;
        for (const auto& item : a.get<std::vector<PyTagFamilyKind>>(0)) kinds.push_back(item.kind);
        return config_from(std::move(kinds));
      });
  def_method(cls, naming_every_error({"add", {"family_kind"}, 1}), "add($self, family_kind)\n--\n\nAdds a tag family to decode.",
             [](py::handle self, const Args& a) -> py::object {
               // The argument is converted before the configuration is touched, so a failed
               // conversion leaves the family list as it was.
               const at::TagFamilyKind k = a.get<PyTagFamilyKind>(0).kind;
               auto& config = ConfigClass::cast(self, "DecodeTagsConfig").value;
               config.add(k);
               return py::none();
             });
  def_static(cls, {"all", {}, 0}, "all()\n--\n\nA configuration decoding all nine built-in families.",
             [](const Args&) -> py::object {
               std::vector<at::TagFamilyKind> kinds;
               // Relies on the built-in variants being numbered 0 to 8 without gaps. When a
               // built-in family is added, this bound and the "nine" in the docstring have to
               // change together.
               for (std::uint8_t v = 0; v < 9; ++v) kinds.emplace_back(static_cast<at::TagFamilyKind::Variant>(v));
               return ConfigClass::wrap(config_from(std::move(kinds)));
             });
  // The list is built anew for each read, so appending to it has no effect on the configuration;
  // families are added through add().
  def_getter(cls, "tag_families", "The configured family kinds, in order.", [](py::handle s) -> py::object {
    py::list l;
    for (const auto& k : ConfigClass::get(s).value.tag_families) l.append(kind_object(k));
    return l;
  });
  // The getter wraps a copy. Writing config.fit_quad_config.max_nmaxima = 5 changes a temporary
  // object and leaves the configuration alone; callers must read the object, change it and assign
  // it back. The setter likewise copies the value out of the object it is given.
  def_property(
      cls, "fit_quad_config", nullptr,
      [](py::handle s) -> py::object { return FitQuadClass::wrap({ConfigClass::get(s).value.fit_quad_config}); },
      [](py::handle s, py::handle v) {
        ConfigClass::get(s).value.fit_quad_config = setter_value<PyFitQuadConfig>(v, "value").value;
      });
  // The Field argument must be the exact type of the member, because a pointer to a member of
  // another type does not convert. A mismatch therefore fails to compile instead of truncating
  // values at run time.
  config_field<bool, py::bool_>(cls, "refine_edges_enabled", &at::DecodeTagsConfig::refine_edges_enabled);
  config_field<float, py::float_>(cls, "decode_sharpening", &at::DecodeTagsConfig::decode_sharpening);
  config_field<bool, py::bool_>(cls, "normal_border", &at::DecodeTagsConfig::normal_border);
  config_field<bool, py::bool_>(cls, "reversed_border", &at::DecodeTagsConfig::reversed_border);
  config_field<std::size_t, py::int_>(cls, "min_tag_width", &at::DecodeTagsConfig::min_tag_width);
  config_field<std::uint8_t, py::int_>(cls, "min_white_black_difference",
                                       &at::DecodeTagsConfig::min_white_black_difference);
  config_field<std::size_t, py::int_>(cls, "downscale_factor", &at::DecodeTagsConfig::downscale_factor);
  return cls;
}

// ---- Quad, ApriltagDetection, TagPose ------------------------------------------------

const Signature kQuadSig = naming_every_error({"Quad", {"corners", "reversed_border", "homography"}, 3});
const Signature kDetectionSig = naming_every_error({"ApriltagDetection",
                              {"tag_family_kind", "id", "hamming", "decision_margin", "center", "quad"},
                              6});
const Signature kPoseSig = naming_every_error({"TagPose", {"rotation", "translation", "error"}, 3});
// Six names but 5 required arguments: n_iters may be left out, and estimate_pose then uses 50. The
// default also appears in the docstring, so the places have to change together.
const Signature kEstimatePoseSig = naming_every_error({"estimate_pose", {"fx", "fy", "cx", "cy", "tag_size", "n_iters"}, 5});

py::object define_quad() {
  if (QuadClass::type() != nullptr) return QuadClass::define({});
  py::object cls = QuadClass::define(
      {"zorvane.apriltag.Quad",
       "Quad(corners, reversed_border, homography)\n--\n\nA fitted tag quadrilateral: four (x, y) corners, the "
       "border polarity and the tag-to-image homography (nine values in stored order).",
       false,
       {{Py_tp_richcompare, reinterpret_cast<void*>(&equality_slot<QuadClass>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}}},
      &kQuadSig, [](const Args& a) {
        // Corners and homography go through the same helpers as their setters, so construction and
        // assignment accept the same shapes and round alike.
        PyQuad q;
        q.value.corners = corners_of(a[0], "corners");
        q.value.reversed_border = a.get<bool>(1);
        q.value.homography = homography_of(a[2], "homography");
        return q;
      });
  // Corners are replaced as a whole: a caller assigns four (x, y) pairs, since changing an entry
  // of the returned list affects that list alone.
  def_property(
      cls, "corners", nullptr, [](py::handle s) { return quad_corners(QuadClass::get(s).value); },
      [](py::handle s, py::handle v) { QuadClass::get(s).value.corners = corners_of(v, "corners"); });
  def_property(
      cls, "homography", nullptr, [](py::handle s) { return quad_homography(QuadClass::get(s).value); },
      [](py::handle s, py::handle v) { QuadClass::get(s).value.homography = homography_of(v, "homography"); });
  def_property(
      cls, "reversed_border", nullptr,
      [](py::handle s) -> py::object { return py::bool_(QuadClass::get(s).value.reversed_border); },
      [](py::handle s, py::handle v) { QuadClass::get(s).value.reversed_border = setter_value<bool>(v, "reversed_border"); });
  return cls;
}

// Text for both repr() and str(). It leaves out the rotation, so two poses that differ just in
// rotation can print the same.
std::string pose_repr(const PyTagPose& p) {
  return format("TagPose(error={:.4}, t=[{:.4}, {:.4}, {:.4}])", p.error, p.translation[0], p.translation[1],
                p.translation[2]);
}

// All three properties are getters without setters, and the rotation and translation lists are
// fresh copies, so editing them does not change the stored pose.
py::object define_pose() {
  if (PoseClass::type() != nullptr) return PoseClass::define({});
  py::object cls = PoseClass::define(
      {"zorvane.apriltag.TagPose", "TagPose(rotation, translation, error)\n--\n\n3D pose estimate for an AprilTag.",
       false,
       {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<PoseClass, pose_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<PoseClass, pose_repr>)}}},
      &kPoseSig, [](const Args& a) {
        // The order follows the fields of PyTagPose. Nothing is rounded here, since both the
        // Python floats and the fields are doubles.
        return PyTagPose{a.get<std::array<double, 9>>(0), a.get<std::array<double, 3>>(1), a.get<double>(2)};
      });
  def_getter(cls, "rotation", "3\u00d73 rotation matrix (world-to-camera, row-major), flattened to 9 elements.",
             [](py::handle s) -> py::object {
               py::list l;
               for (double v : PoseClass::get(s).rotation) l.append(v);
               return l;
             });
  def_getter(cls, "translation", "Translation vector [tx, ty, tz] in world-to-camera frame.",
             [](py::handle s) -> py::object {
               py::list l;
               for (double v : PoseClass::get(s).translation) l.append(v);
               return l;
             });
  def_getter(cls, "error", "Sum of squared reprojection errors over 4 corners (pixels\u00b2).",
             [](py::handle s) -> py::object { return py::float_(PoseClass::get(s).error); });
  return cls;
}

// Flattens a native solution into the row-major layout of PyTagPose; for example rotation(1, 2)
// lands in element 5.
py::object tag_pose(const mivra::g3d::PlanarPoseSolution& s) {
  PyTagPose p;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p.rotation[3 * r + c] = s.rotation(r, c);
  p.translation = {s.translation.x, s.translation.y, s.translation.z};
  p.error = s.error;
  return PoseClass::wrap(p);
}

// Solves for the pose from four point pairs: the tag's corners in its own plane and the corners
// stored in the detection. It reads the current quad, so a quad assigned from Python changes the
// result.
py::object estimate_pose(py::handle self, const Args& a) {
  const double fx = a.get<double>(0), fy = a.get<double>(1), cx = a.get<double>(2), cy = a.get<double>(3);
  const double tag_size = a.get<double>(4);
  const auto n_iters = a.get_or<std::uint64_t>(5, 50);
  const PyApriltagDetection& d = DetectionClass::cast(self, "ApriltagDetection");
  // The tag frame has its origin at the tag's centre and z = 0 on its surface, so the translation
  // is the position of the centre. With tag_size 0.2, h is 0.1 and the corners run (0.1, -0.1),
  // (0.1, 0.1), (-0.1, 0.1), (-0.1, -0.1).
  const double h = tag_size * 0.5;
  const mivra::g3d::Corners3 object{mivra::g3d::Vec3F64{h, -h, 0}, mivra::g3d::Vec3F64{h, h, 0},
                                    mivra::g3d::Vec3F64{-h, h, 0}, mivra::g3d::Vec3F64{-h, -h, 0}};
  mivra::g3d::Corners2 image;
  // Points are paired by index, so the object corners above must be listed in the same order as
  // quad.corners. Reordering one side alone would give a wrong pose without an error.
  for (int i = 0; i < 4; ++i) image[i] = {d.quad.corners[i][0], d.quad.corners[i][1]};
  const auto r = mivra::g3d::estimate_planar_pose(object, image, {fx, fy, cx, cy}, n_iters);
  // The next line dereferences r, so value_err must not return.
  if (!r) value_err(r.error().message());
  // The second solution is optional and becomes None when absent. The cast to py::object gives
  // both arms of the conditional one type.
  return py::make_tuple(tag_pose(r->best), r->second ? tag_pose(*r->second) : py::object(py::none()));
}

py::object define_detection() {
  if (DetectionClass::type() != nullptr) return DetectionClass::define({});
  py::object cls = DetectionClass::define(
      {"zorvane.apriltag.ApriltagDetection",
       "ApriltagDetection(tag_family_kind, id, hamming, decision_margin, center, quad)\n--\n\nOne decoded tag.",
       false,
       {{Py_tp_richcompare, reinterpret_cast<void*>(&equality_slot<DetectionClass>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}}},
      &kDetectionSig, [](const Args& a) {
        // Fills the struct field by field from the six arguments. The quad is copied out of the
        // Quad object, so later changes to that object do not reach the detection.
        PyApriltagDetection d;
        d.kind = a.get<PyTagFamilyKind>(0).kind;
        d.id = a.get<std::uint16_t>(1);
        d.hamming = a.get<std::uint8_t>(2);
        d.decision_margin = f32_of(a.get<double>(3));
        const auto c = a.get<TupleOf<double, 2>>(4);
        d.center = {f32_of(c[0]), f32_of(c[1])};
        d.quad = a.get<PyQuad>(5).value;
        return d;
      });
  def_property(
      cls, "tag_family_kind", nullptr, [](py::handle s) { return kind_object(DetectionClass::get(s).kind); },
      [](py::handle s, py::handle v) { DetectionClass::get(s).kind = setter_value<PyTagFamilyKind>(v, "tag_family_kind").kind; });
  def_property(
      cls, "id", nullptr, [](py::handle s) -> py::object { return py::int_(DetectionClass::get(s).id); },
      [](py::handle s, py::handle v) { DetectionClass::get(s).id = setter_value<std::uint16_t>(v, "id"); });
  def_property(
      cls, "hamming", nullptr, [](py::handle s) -> py::object { return py::int_(DetectionClass::get(s).hamming); },
      [](py::handle s, py::handle v) { DetectionClass::get(s).hamming = setter_value<std::uint8_t>(v, "hamming"); });
  def_property(
      cls, "decision_margin", nullptr,
      [](py::handle s) -> py::object { return py::float_(DetectionClass::get(s).decision_margin); },
      [](py::handle s, py::handle v) {
        DetectionClass::get(s).decision_margin = f32_of(setter_value<double>(v, "decision_margin"));
      });
  // The center is read as a new tuple and set as a whole pair. Both numbers are converted before
  // the stored center is overwritten.
  def_property(
      cls, "center", nullptr,
      [](py::handle s) -> py::object {
        const auto& c = DetectionClass::get(s).center;
        return py::make_tuple(static_cast<double>(c[0]), static_cast<double>(c[1]));
      },
      [](py::handle s, py::handle v) {
        const auto c = setter_value<TupleOf<double, 2>>(v, "center");
        DetectionClass::get(s).center = {f32_of(c[0]), f32_of(c[1])};
      });
  // Reading yields a copy, so detection.quad.corners = ... alters a temporary Quad. To change what
  // estimate_pose works on, modify the Quad and assign it back to detection.quad.
  def_property(
      cls, "quad", nullptr, [](py::handle s) { return QuadClass::wrap({DetectionClass::get(s).quad}); },
      [](py::handle s, py::handle v) { DetectionClass::get(s).quad = setter_value<PyQuad>(v, "quad").value; });
  def_method(cls, kEstimatePoseSig,
             "estimate_pose($self, fx, fy, cx, cy, tag_size, n_iters=50)\n--\n\n"
             "Estimate the 6-DOF pose of this tag.\n\n"
             "fx, fy: focal lengths in pixels; cx, cy: principal point in pixels; tag_size: side length of the tag\n"
             "in metres (the translation is in the same unit); n_iters: orthogonal-iteration passes (default 50).\n\n"
             "Returns (best, second): best is the TagPose with the lower reprojection error; second is the other\n"
             "solution, given only when it has the whole tag in front of the camera (usually None).",
             &estimate_pose);
  return cls;
}

// ---- AprilTagDecoder --------------------------------------------------------------

const Signature kDecoderSig = naming_every_error({"AprilTagDecoder", {"config", "img_size"}, 2});

// Width and height of an `ImageSize` object.
std::pair<std::size_t, std::size_t> image_size_arg(py::handle v) {
  // Looks ImageSize up in sys.modules instead of importing zorvane.image, so checking an argument
  // does not load that module.
  py::object modules = py::module_::import("sys").attr("modules");
  py::object cls;
  if (modules.contains("zorvane.image")) cls = modules["zorvane.image"].attr("ImageSize");
  // cls stays empty when zorvane.image is not loaded, and it is tested first so that isinstance
  // never receives a null class. Both cases end in the same argument type error.
  if (!cls || !py::isinstance(v, cls)) arg_type_err("img_size", cast_text(v, "ImageSize"));
  return {from_py<std::size_t>(v.attr("width")), from_py<std::size_t>(v.attr("height"))};
}

// Checks the array, runs the detector held by self and converts what it finds. Errors from detect
// become Python exceptions; when no detection remains, the result is an empty list.
py::object decode(py::handle self, const Args& a) {
  py::array src = a.array(0, NPY_UBYTE, 3);
  // Rows must lie in memory without gaps. A slice such as image[:, ::2] has strides that break
  // this and needs a contiguous copy first.
  require_c_contig(src, "numpy array");
  const auto view = wrap_validated<1>(src);
  auto& decoder = *DecoderClass::cast(self, "AprilTagDecoder").decoder;
  auto r = decoder.detect(view);
  if (!r) to_pyerr(r.error());
  py::list out;
  // The raw detections are moved into dedup_detections, so r->first must not be used after this
  // point. Python sees just the detections that the call returns.
  for (auto& d : at::dedup_detections(std::move(r->first))) {
    // Positional initialisation: the values must follow the declaration order of
    // PyApriltagDetection.
    out.append(DetectionClass::wrap({d.tag_family_kind, d.id, d.hamming, d.decision_margin, d.center, d.quad}));
  }
  return out;
}

py::object define_decoder() {
  if (DecoderClass::type() != nullptr) return DecoderClass::define({});
  py::object cls = DecoderClass::define(
      {"zorvane.apriltag.AprilTagDecoder",
       "AprilTagDecoder(config, img_size)\n--\n\n"
       "A stateful AprilTag detector for single-channel 8-bit images of one size. Every image passed to decode\n"
       "must have the configured size; decode returns a list of ApriltagDetection objects and raises an exception\n"
       "when the image cannot be taken as gray u8 or does not match the configured size."},
      &kDecoderSig, [](const Args& a) {
        const auto config = a.get<Instance<PyDecodeTagsConfig>>(0);
        // ImageSize is width first, while the arrays given to decode are (H, W, 1). A decoder for
        // width 640 and height 480 thus takes arrays of shape (480, 640, 1).
        const auto [w, h] = image_size_arg(a[1]);
        auto d = at::AprilTagDecoder::create(config.value().value, mivra::image::ImageSize{w, h});
        if (!d) to_pyerr(d.error());
        // The created detector is moved out of the result into its heap slot. This is reached
        // after the error test, so to_pyerr has to throw for the dereference to be valid.
        return PyAprilTagDecoder{std::make_unique<at::AprilTagDecoder>(std::move(*d))};
      });
  def_method(cls, naming_every_error({"decode", {"src"}, 1}), "decode($self, src)\n--\n\nDetects the tags of a (H, W, 1) uint8 image.",
             &decode);
  def_method(cls, {"clear", {}, 0}, "clear($self)\n--\n\nReleases the gradient-cluster maps.",
             [](py::handle self, const Args&) -> py::object {
               // Clears the cluster maps inside the existing detector; the detector object and its
               // wrapper stay in place.
               DecoderClass::cast(self, "AprilTagDecoder").decoder->gradient_clusters().clear();
               return py::none();
             });
  return cls;
}

}  // namespace

// Elements of a braced list are evaluated left to right, so the classes are defined in the order
// listed. Because the define functions return early once a class exists, this may be called for
// both layouts in one process.
std::vector<std::pair<const char*, py::object>> apriltag_module_classes(bool standalone) {
  if (standalone) {
    return {{"AprilTagDecoder", define_decoder()}, {"ApriltagDetection", define_detection()},
            {"DecodeTagsConfig", define_config()}, {"FitQuadConfig", define_fit_quad()},
            {"TagPose", define_pose()},            {"TagFamilyKind", tag_family_kind_class()}};
  }
  return {{"DecodeTagsConfig", define_config()},  {"FitQuadConfig", define_fit_quad()},
          {"AprilTagDecoder", define_decoder()},  {"ApriltagDetection", define_detection()},
          {"Quad", define_quad()},                {"TagPose", define_pose()},
          {"TagFamilyKind", tag_family_kind_class()}};
}

}  // namespace zorvane::apriltag

namespace zorvane {

// The parameter has the same name as the namespace. A name before :: is looked up among namespaces
// and types, not variables, so apriltag:: still means the namespace.
void register_apriltag(Entries& apriltag) {
  for (auto& [name, cls] : apriltag::apriltag_module_classes(false)) apriltag.add(name, cls);
}

}  // namespace zorvane
