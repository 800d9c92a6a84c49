// Poly3D: a polynomial of total degree at most 3 in x, y, z, as 20
// coefficients in graded order (by degree, then by the exponent of x, then of
// y, descending):
//   0: 1, 1: x, 2: y, 3: z, 4: x², 5: xy, 6: xz, 7: y², 8: yz, 9: z²,
//   10: x³, 11: x²y, 12: x²z, 13: xy², 14: xyz, 15: xz², 16: y³, 17: y²z,
//   18: yz², 19: z³.
// The five-point essential solver builds its cubic constraints with it.
#pragma once

#include <array>

namespace mivra::g3d {

struct Poly3D {
  std::array<double, 20> c{};

  // The product truncated to total degree 3; products are accumulated over
  // a's coefficients (outer) and b's (inner) in index order, skipping zeros
  // (a NaN coefficient is not skipped).
  static Poly3D mul(const Poly3D& a, const Poly3D& b);

  friend Poly3D operator+(const Poly3D& a, const Poly3D& b) {
    Poly3D r;
    for (int i = 0; i < 20; ++i) r.c[i] = a.c[i] + b.c[i];
    return r;
  }
  friend Poly3D operator-(const Poly3D& a, const Poly3D& b) {
    Poly3D r;
    for (int i = 0; i < 20; ++i) r.c[i] = a.c[i] - b.c[i];
    return r;
  }
  friend Poly3D operator*(double s, const Poly3D& a) {
    Poly3D r;
    for (int i = 0; i < 20; ++i) r.c[i] = s * a.c[i];
    return r;
  }
};

}  // namespace mivra::g3d
