/*
 * Turns numbers, strings and lists into text and fills templates with them. format_args walks the
 * template and gives each placeholder the next argument, whose render method picks a helper by the
 * stored kind. Floating-point values have three forms: shortest digits without an exponent, a
 * debug form that uses an exponent for very small or large magnitudes, and a fixed number of
 * decimals. All three send infinities and NaN to the same helper, because the digit handling
 * expects finite values.
 */
#include "mivra/core/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "mivra/core/internal.hpp"

namespace mivra::core {
namespace {

// Expects a non-finite value: anything that is not NaN is reported as an infinity. NaN is tested
// first, so its sign is dropped.
template <typename F>
std::string special(F v) {
  if (std::isnan(v)) return "NaN";
  return std::signbit(v) ? "-inf" : "inf";
}

// Shortest round-trip digits of v written positionally (no exponent): the
// digits of the shortest scientific form, padded with zeros as needed.
template <typename F>
std::string positional_shortest(F v) {
  // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
  // characters.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const auto e = sci.find('e');
  std::string digits;
  // Collects the mantissa without its point: 1234.5 arrives as 1.2345e+03 and leaves 12345.
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp = std::stoi(sci.substr(e + 1));
  // Value = 0.d1d2d3... * 10^(exp + 1): the point sits after exp + 1 digits.
  const int point = exp + 1;
  // For 0.00015 the digits are 15 and the exponent is -4, so point is -3 and three zeros go
  // between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    // For 1500 the digits are 15 and point is 4, so two zeros are added. Zero itself has one digit
    // and point 1, and comes out as "0".
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For 12.5 the digits 125 are cut after point = 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <typename F>
std::string display_impl(F v) {
  if (!std::isfinite(v)) return special(v);
  return positional_shortest(v);
}

template <typename F>
std::string debug_impl(F v) {
  if (!std::isfinite(v)) return special(v);
  const F mag = std::fabs(v);
  char buf[512];
  // Zero is excluded because it would count as tiny. The limits are uneven: 1e-4 is still written
  // positionally, 1e16 already with an exponent.
  if (mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // to_chars writes "1.5e-05" / "1e+16"; the debug form is "1.5e-5" / "1e16".
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  std::string s = positional_shortest(v);
  // A whole number gets ".0", so 3 is shown as 3.0 and still reads as floating point.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string display_float(float v) { return display_impl(v); }
std::string display_double(double v) { return display_impl(v); }
std::string debug_float(float v) { return debug_impl(v); }
std::string debug_double(double v) { return debug_impl(v); }

std::string fixed_double(double v, int digits) {
  if (!std::isfinite(v)) return special(v);
  if (digits < 0) digits = 0;
  // The cap keeps the text inside buf: the largest double has 309 integer digits, which with sign,
  // point and 60 decimals makes 371 characters.
  if (digits > 60) digits = 60;
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the unsigned conversion, bytes from 0x80 up could be negative and pass the c < 0x20
    // test; this way UTF-8 text is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::size_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  out += "]";
  return out;
}

// Str and Raw look the same here; they differ only in render_debug, which quotes and escapes Str
// but leaves Raw as it is.
std::string FmtArg::render_display() const {
  switch (kind_) {
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Float: return display_float(f_);
    case Kind::Double: return display_double(d_);
    case Kind::Bool: return b_ ? "true" : "false";
    case Kind::Str:
    case Kind::Raw: return s_;
    case Kind::UintList: return debug_list(list_);
  }
  return {};
}

std::string FmtArg::render_debug() const {
  switch (kind_) {
    case Kind::Float: return debug_float(f_);
    case Kind::Double: return debug_double(d_);
    case Kind::Str: return debug_str(s_);
    default: return render_display();
  }
}

// Integers go through double, so 3 with two digits gives 3.00. The remaining kinds ignore the
// precision.
std::string FmtArg::render_fixed(int digits) const {
  switch (kind_) {
    case Kind::Float: return fixed_double(f_, digits);
    case Kind::Double: return fixed_double(d_, digits);
    case Kind::Int: return fixed_double(static_cast<double>(i_), digits);
    case Kind::Uint: return fixed_double(static_cast<double>(u_), digits);
    default: return render_display();
  }
}

std::string format_args(std::string_view tmpl, const FmtArg* args, std::size_t count) {
  std::string out;
  out.reserve(tmpl.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // Doubled braces are handled before placeholders, so they yield one literal brace and use up
    // no argument. A single closing brace outside a placeholder is copied as it is.
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    const auto close = tmpl.find('}', i);
    // Catches a placeholder that is not closed as well as one with no argument left.
    if (close == std::string_view::npos || next >= count) {
      internal_failure("format: template and arguments disagree: " + std::string(tmpl));
    }
    const std::string_view spec = tmpl.substr(i + 1, close - i - 1);
    const FmtArg& arg = args[next++];
    if (spec.empty()) {
      out += arg.render_display();
    } else if (spec == ":?") {
      out += arg.render_debug();
    } else if (spec.size() >= 3 && spec[0] == ':' && spec[1] == '.') {
      // The length test ensures at least one character after the point, so ":.3" passes 3 on as
      // the digit count.
      out += arg.render_fixed(std::stoi(std::string(spec.substr(2))));
    } else {
      internal_failure("format: unknown placeholder {" + std::string(spec) + "}");
    }
    // Moves to the closing brace; the loop's own increment then steps past it.
    i = close;
  }
  return out;
}

}  // namespace mivra::core
