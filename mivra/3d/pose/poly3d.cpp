/*
 * Multiplies polynomials through an index table built at compile time, so mul does no exponent
 * arithmetic at run time. The order of kMonomials must match the coefficient order of Poly3D::c,
 * since the table's entries index that array directly.
 */
#include "mivra/3d/pose/poly3d.hpp"

namespace mivra::g3d {
namespace {

struct Exponents {
  int x, y, z;
};

constexpr Exponents kMonomials[20] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {1, 1, 0}, {1, 0, 1},
    {0, 2, 0}, {0, 1, 1}, {0, 0, 2}, {3, 0, 0}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0},
    {1, 1, 1}, {1, 0, 2}, {0, 3, 0}, {0, 2, 1}, {0, 1, 2}, {0, 0, 3},
};

constexpr int index_of(int x, int y, int z) {
  for (int i = 0; i < 20; ++i) {
    if (kMonomials[i].x == x && kMonomials[i].y == y && kMonomials[i].z == z) return i;
  }
  return -1;
}

// kProduct[i][j]: the monomial index of monomial i times monomial j, or -1
// when the product has degree above 3.
struct ProductTable {
  int v[20][20];
  constexpr ProductTable() : v{} {
    for (int i = 0; i < 20; ++i) {
      for (int j = 0; j < 20; ++j) {
        const int x = kMonomials[i].x + kMonomials[j].x;
        const int y = kMonomials[i].y + kMonomials[j].y;
        const int z = kMonomials[i].z + kMonomials[j].z;
        // x² (4) times y (2) has exponents (2, 1, 0) and maps to 11; x² times x² has degree 4 and
        // maps to -1.
        v[i][j] = (x + y + z <= 3) ? index_of(x, y, z) : -1;
      }
    }
  }
};
constexpr ProductTable kProduct{};

}  // namespace

Poly3D Poly3D::mul(const Poly3D& a, const Poly3D& b) {
  Poly3D r;
  for (int i = 0; i < 20; ++i) {
    if (a.c[i] == 0.0) continue;
    for (int j = 0; j < 20; ++j) {
      if (b.c[j] == 0.0) continue;
      const int k = kProduct.v[i][j];
      // Accumulates because several pairs share a monomial: x·y and y·x both add to index 5.
      if (k >= 0) r.c[k] += a.c[i] * b.c[j];
    }
  }
  return r;
}

}  // namespace mivra::g3d
