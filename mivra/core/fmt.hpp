// Text formatting for messages: renders the `{}`, `{:?}` and `{:.N}`
// placeholders of the library's message templates.
//
//   format("Invalid image size ({}, {}) mismatch ({}, {})", 1, 2, 3, 4)
//   format("mean must be finite, got {:?}", 0.5f)   -> "... got 0.5"
//
// Floats print in their shortest round-trip form (`{}`: never an exponent, no
// trailing ".0"; `{:?}`: at least one fractional digit, exponent form below
// 1e-4 or from 1e16 on). `{:.N}` is fixed notation with N digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mivra::core {

// Shortest decimal of a float that reads back to the same value, without an
// exponent: 2, 0.25, -0, 100000000000000000000, NaN, inf, -inf.
std::string display_float(float v);
std::string display_double(double v);
// Debug form: 1.0, 0.485, 1e-5, 1e16, NaN, inf.
std::string debug_float(float v);
std::string debug_double(double v);
// Fixed notation with `digits` digits after the point; NaN, inf, -inf as words.
std::string fixed_double(double v, int digits);
// Quoted text with \" \\ \n \r \t \0 escaped and other control bytes as \u{1b}.
std::string debug_str(std::string_view s);
// [a, b, c] with each item in decimal.
std::string debug_list(const std::vector<std::size_t>& values);

// One argument of `format`. Built implicitly from the usual value types.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Double, Bool, Str, Raw, UintList };

  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<std::int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(v)) {}
  FmtArg(float v) : kind_(Kind::Float), f_(v) {}
  FmtArg(double v) : kind_(Kind::Double), d_(v) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::vector<std::size_t>& list) : kind_(Kind::UintList), list_(list) {}
  template <typename T>
  FmtArg(const std::optional<T>& opt)
      : kind_(Kind::Raw),
        s_(opt ? "Some(" + FmtArg(*opt).render_debug() + ")" : std::string("None")) {}

  // Text that is inserted as it stands for both `{}` and `{:?}` (for enum
  // names and other values that render themselves).
  static FmtArg raw(std::string text) {
    FmtArg a{std::string_view{}};
    a.kind_ = Kind::Raw;
    a.s_ = std::move(text);
    return a;
  }

  std::string render_display() const;
  std::string render_debug() const;
  std::string render_fixed(int digits) const;

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  float f_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string s_;
  std::vector<std::size_t> list_;
};

std::string format_args(std::string_view tmpl, const FmtArg* args, std::size_t count);

template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_args(tmpl, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return format_args(tmpl, list, sizeof...(Args));
  }
}

}  // namespace mivra::core
