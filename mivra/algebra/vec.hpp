// Small value types of the geometry code: 2- and 3-vectors and 3x3 matrices in
// single and double precision. They carry element access and ordinary
// arithmetic only.
//
//   Vec2F32, Vec2F64      (x, y)
//   Vec3F64               (x, y, z)
//   Vec3AF32              (x, y, z) as f32 in four 16-byte aligned lanes; the
//                         fourth lane carries no meaning
//   Mat3AF32, Mat3F64     3x3 matrices stored column by column; (r, c) is
//                         component r of column c
#pragma once

#include <array>
#include <cmath>

namespace mivra::algebra {

struct Vec2F32 {
  float x = 0, y = 0;
};

struct Vec2F64 {
  double x = 0, y = 0;
};

template <typename T>
struct Vec3 {
  T x = 0, y = 0, z = 0;

  constexpr T operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Vec3 operator*(Vec3 a, T s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Vec3 operator*(T s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
  friend constexpr bool operator==(const Vec3&, const Vec3&) = default;
  constexpr T dot(Vec3 b) const { return x * b.x + y * b.y + z * b.z; }
  constexpr Vec3 cross(Vec3 b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
  T norm() const { return std::sqrt(dot(*this)); }
};

using Vec3F64 = Vec3<double>;

// f32 3-vector padded to four lanes (16-byte aligned).
struct alignas(16) Vec3AF32 {
  float x = 0, y = 0, z = 0;
  float pad_ = 0;

  constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  friend constexpr Vec3AF32 operator+(Vec3AF32 a, Vec3AF32 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3AF32 operator-(Vec3AF32 a, Vec3AF32 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3AF32 operator-(Vec3AF32 a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Vec3AF32 operator*(Vec3AF32 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Vec3AF32 operator*(float s, Vec3AF32 a) { return {s * a.x, s * a.y, s * a.z}; }
  friend constexpr bool operator==(Vec3AF32 a, Vec3AF32 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
  constexpr float dot(Vec3AF32 b) const { return x * b.x + y * b.y + z * b.z; }
  constexpr Vec3AF32 cross(Vec3AF32 b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
  float norm() const { return std::sqrt(dot(*this)); }
};

// 3x3 matrix, column-major: cols[c][r] is element (r, c).
template <typename T, typename Col>
struct Mat3 {
  std::array<Col, 3> cols{};

  static constexpr Mat3 identity() {
    Mat3 m;
    m.cols[0][0] = 1;
    m.cols[1][1] = 1;
    m.cols[2][2] = 1;
    return m;
  }
  // From nine values in row order.
  static constexpr Mat3 from_rows(const std::array<T, 9>& r) {
    Mat3 m;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.cols[j][i] = r[3 * i + j];
    return m;
  }
  // From nine values in column order.
  static constexpr Mat3 from_cols(const std::array<T, 9>& c) {
    Mat3 m;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) m.cols[j][i] = c[3 * j + i];
    return m;
  }
  constexpr T operator()(int r, int c) const { return cols[c][r]; }
  constexpr T& operator()(int r, int c) { return cols[c][r]; }

  constexpr Mat3 transpose() const {
    Mat3 t;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t(i, j) = (*this)(j, i);
    return t;
  }
  constexpr T determinant() const {
    const Mat3& m = *this;
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  }
  friend constexpr Col operator*(const Mat3& m, Col v) {
    Col r{};
    for (int i = 0; i < 3; ++i) r[i] = m(i, 0) * v[0] + m(i, 1) * v[1] + m(i, 2) * v[2];
    return r;
  }
  friend constexpr Mat3 operator*(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
    return r;
  }
  friend constexpr Mat3 operator*(const Mat3& a, T s) {
    Mat3 r;
    for (int j = 0; j < 3; ++j) r.cols[j] = a.cols[j] * s;
    return r;
  }
  friend constexpr Mat3 operator+(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int j = 0; j < 3; ++j) r.cols[j] = a.cols[j] + b.cols[j];
    return r;
  }
  friend constexpr Mat3 operator-(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int j = 0; j < 3; ++j) r.cols[j] = a.cols[j] - b.cols[j];
    return r;
  }
};

using Mat3AF32 = Mat3<float, Vec3AF32>;
using Mat3F64 = Mat3<double, Vec3F64>;

// [a]x, the matrix with [a]x * b = a x b.
template <typename M, typename V>
constexpr M skew(V a) {
  return M::from_rows({0, -a.z, a.y, a.z, 0, -a.x, -a.y, a.x, 0});
}

}  // namespace mivra::algebra
