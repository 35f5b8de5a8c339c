// Sphere-cube and sphere-pyramid tables of Transform, and the plane arithmetic they use.
#include <algorithm>
#include <cmath>

#include "Transform.h"
#include "impl/geometry_detail.h"

namespace ksv {
using detail::checkedCount;

namespace {

// Builds remap tables between an equirectangular sphere and two layouts of it, a 3 x 2 cube and a
// folded pyramid, plus the plane arithmetic the pyramid needs. The sphere2* functions walk every
// layout pixel, form its 3D direction, turn it by the optional rotation and store its
// equirectangular place through storeSpherePlace. The *2Sphere functions walk every sphere pixel,
// get its turned direction from sphereDirection, find the face it hits and store the layout place
// through storeLayoutPlace. Both pyramid functions build their face planes from the same
// PyramidPoints, so their face coordinates invert each other. Each allocating form zero-fills a
// table and hands it to the filling form.
constexpr double kPi = 3.141592653589793;
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Plain float 3-vector; face points put in one need not be unit length, since storeSpherePlace and
// sphereDirection normalise.
struct Vec {
  float x, y, z;
};

// Row-major 3x3 matrix times a column vector: component k is row k of m dotted with v.
Vec turn(const float* m, const Vec& v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// A null rotation stands for the identity, so callers need not pass a matrix.
const float* orIdentity(const float* rotation) { return rotation ? rotation : kIdentity; }

// Equirectangular place of a layout direction, turned into the sphere first.
void storeSpherePlace(float* out, const float* m, const Vec& direction, int sphereWidth, int sphereHeight,
                      MAPTYPE type) {
  const Vec w = turn(m, direction);
  const float len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
  // Dividing by the length lets unnormalised face points such as (s, 1, t) be passed in; v runs
  // from 0 at +z to 1 at -z.
  const float v = static_cast<float>(std::acos(static_cast<double>(w.z / len)) / kPi);
  float u = static_cast<float>(std::atan2(static_cast<double>(-w.y / len), static_cast<double>(w.x / len)) /
                               (2.0 * kPi));
  // atan2 gives (-pi, pi], so u starts in (-0.5, 0.5]; adding 1 to negatives puts it in [0, 1).
  // Example: direction (0, 1, 0) gives atan2(-1, 0) = -pi/2, u = -0.25, stored as 0.75; (1, 0, 0)
  // gives u = 0, v = 0.5.
  if (u < 0.0f) u += 1.0f;
  // Any type other than MAPTYPE_NORMALIZED is scaled to sphere pixels, so the last column and row
  // land on width - 1 and height - 1.
  if (type == MAPTYPE_NORMALIZED) {
    out[0] = u;
    out[1] = v;
  } else {
    out[0] = u * static_cast<float>(sphereWidth - 1);
    out[1] = v * static_cast<float>(sphereHeight - 1);
  }
}

// Layout place (u, v) of sphere pixel (i, j), scaled to the layout picture's pixels for MAPTYPE 0.
void storeLayoutPlace(float* table, int i, int j, int sphereWidth, float u, float v, MAPTYPE type,
                      int layoutWidth, int layoutHeight) {
  // Only MAPTYPE_PIXEL is scaled here, the reverse of the test in storeSpherePlace, so any other
  // value stays normalised.
  if (type == MAPTYPE_PIXEL) {
    u *= static_cast<float>(layoutWidth - 1);
    v *= static_cast<float>(layoutHeight - 1);
  }
  // The table holds sphereWidth entries per row and two floats per entry; the index is built in
  // size_t.
  float* out = table + 2 * (static_cast<size_t>(i) * static_cast<size_t>(sphereWidth) + j);
  out[0] = u;
  out[1] = v;
}

// Unit direction of the sphere sample at polar angle theta and azimuth phi, turned by m.
Vec sphereDirection(const float* m, float theta, float phi) {
  const float st = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float ct = static_cast<float>(std::cos(static_cast<double>(theta)));
  const double sp = std::sin(static_cast<double>(phi)), cp = std::cos(static_cast<double>(phi));
  // Spherical to Cartesian: theta 0 is +z, and theta pi/2 with phi 0 is +x. The turned vector is
  // renormalised, so a matrix that is not exactly orthonormal still yields a unit direction.
  const Vec v{static_cast<float>(cp * st), static_cast<float>(sp * st), ct};
  const Vec w = turn(m, v);
  const float len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
  return {w.x / len, w.y / len, w.z / len};
}

// The pyramid: base diamond |y| + |z| <= 1 in the plane x = -kBeta, apex at +x.
constexpr float kBeta = 0.99999994f;
// A, B, C, D are the corners of the base diamond at x = -kBeta (A at +z, B at -y, C at +y, D at
// -z). P is the apex at x = 0.5, and O is the origin, through which the cone planes of
// pyramid2Sphere pass.
struct PyramidPoints {
  float A[3] = {-kBeta, 0, 1};
  float B[3] = {-kBeta, -1, 0};
  float C[3] = {-kBeta, 1, 0};
  float D[3] = {-kBeta, 0, -1};
  float P[3] = {0.5f, 0, 0};
  float O[3] = {0, 0, 0};
};

// A plane built once from three points; value is positive on one side and negative on the other,
// and the point order fixes which side is which.
struct Plane {
  float eq[4];
  Plane(float* p1, float* p2, float* p3) { PlaneEquation::getEquation(p1, p2, p3, eq); }
  float value(const Vec& n) { return PlaneEquation::getValue(n.x, n.y, n.z, eq); }
};

}  // namespace

// --- Plane equation ---

void PlaneEquation::getEquation(float* p1, float* p2, float* p3, float* eq) {
  // The normal eq[0..2] is (p2 - p1) x (p3 - p1) written out. eq[3] is minus the determinant of
  // the three points, which equals minus normal . p1, so all three points give value 0; when p1 is
  // the origin, eq[3] is 0.
  const float x1 = p1[0], y1 = p1[1], z1 = p1[2];
  const float x2 = p2[0], y2 = p2[1], z2 = p2[2];
  const float x3 = p3[0], y3 = p3[1], z3 = p3[2];
  eq[0] = y1 * z2 - y1 * z3 - y2 * z1 + z1 * y3 + z3 * y2 - z2 * y3;
  eq[1] = x1 * z3 - x1 * z2 + x2 * z1 - z3 * x2 - z1 * x3 + z2 * x3;
  eq[2] = x1 * y2 - x1 * y3 - x2 * y1 + y1 * x3 + y3 * x2 - y2 * x3;
  eq[3] = x1 * y3 * z2 - x1 * y2 * z3 + x2 * y1 * z3 - y3 * x2 * z1 - y1 * x3 * z2 + y2 * x3 * z1;
}

bool PlaneEquation::getX(float& x, float y, float z, float* eq) {
  // A plane parallel to the x axis has no single x for a given (y, z).
  if (eq[0] == 0.0f) return false;
  x = (z * eq[2] + y * eq[1] + eq[3]) / -eq[0];
  return true;
}

bool PlaneEquation::getY(float x, float& y, float z, float* eq) {
  if (eq[1] == 0.0f) return false;
  y = (z * eq[2] + x * eq[0] + eq[3]) / -eq[1];
  return true;
}

bool PlaneEquation::getZ(float x, float y, float& z, float* eq) {
  if (eq[2] == 0.0f) return false;
  z = (y * eq[1] + x * eq[0] + eq[3]) / -eq[2];
  return true;
}

float PlaneEquation::getValue(float x, float y, float z, float* eq) {
  return ((x * eq[0] + y * eq[1]) + z * eq[2]) + eq[3];
}

bool PlaneEquation::getXYZFromVector(float& x, float& y, float& z, float* eq) {
  // along is the normal dotted with the direction, and t scales the direction so that n . (t v) +
  // d = 0. Example: plane x = 2 as (1, 0, 0, -2) with v = (4, 1, 0) gives along 4, t = 0.5, point
  // (2, 0.5, 0).
  const float along = (eq[2] * z + eq[1] * y) + eq[0] * x;
  if (along == 0.0f) return false;
  const float t = -eq[3] / along;
  x *= t;
  y *= t;
  z *= t;
  return true;
}

// --- Cube ---

void Transform::sphere2Cube(float* table, int sphereWidth, int sphereHeight, int cubeWidth, int cubeHeight,
                            float* rotation, MAPTYPE type) {
  // With fewer than 3 columns the face size n would be 0, and the divisions by n below would
  // divide by zero.
  if (cubeWidth < 3) return;
  const float* m = orIdentity(rotation);
  // n is cubeWidth / 3 rounded down, so columns past 3n are never written; in the allocating form
  // they stay 0.
  const int n = cubeWidth / 3;
  const float nf = static_cast<float>(n);
  // A table shorter than the layout is written only as far as it reaches.
  const int rows = std::min(2 * n, cubeHeight);
  for (int face = 0; face < 6; ++face) {
    // Faces 0-2 fill the top row of faces and faces 3-5 the bottom row, each n x n pixels starting
    // at column faceColumn * n.
    const int faceRow = face / 3, faceColumn = face % 3;
    for (int r = 0; r < n; ++r) {
      const int row = faceRow * n + r;
      if (row >= rows) break;
      // t and s step by 2 / n from the face's top and left edges, sampling pixel corners: with n =
      // 4, t runs 1, 0.5, 0, -0.5 and s runs -1, -0.5, 0, 0.5.
      const float t = (nf - 2.0f * static_cast<float>(r)) / nf;
      for (int c = 0; c < n; ++c) {
        const float s = (2.0f * static_cast<float>(c) - nf) / nf;
        Vec d{};
        // Each case sets the face's fixed axis to +1 or -1 and lays s across and t down the face;
        // storeSpherePlace normalises, so these cube-surface points need no scaling.
        switch (face) {
          case 0:
            d = {s, 1, t};
            break;
          case 1:
            d = {-s, -1, t};
            break;
          case 2:
            d = {t, s, 1};
            break;
          case 3:
            d = {-t, s, -1};
            break;
          case 4:
            d = {-1, s, t};
            break;
          default:
            d = {1, -s, t};
            break;
        }
        // The stride is the full cubeWidth, even when cubeWidth is not a multiple of 3.
        float* out = table + 2 * (static_cast<size_t>(row) * static_cast<size_t>(cubeWidth) +
                                  static_cast<size_t>(faceColumn * n + c));
        storeSpherePlace(out, m, d, sphereWidth, sphereHeight, type);
      }
    }
  }
}

float* Transform::sphere2Cube(int sphereWidth, int sphereHeight, int cubeWidth, int cubeHeight,
                              float* rotation, MAPTYPE type) {
  float* table = new float[checkedCount(2, cubeWidth, cubeHeight)]();
  sphere2Cube(table, sphereWidth, sphereHeight, cubeWidth, cubeHeight, rotation, type);
  return table;
}

void Transform::cube2Sphere(float* table, int cubeWidth, int cubeHeight, int sphereWidth, int sphereHeight,
                            float* rotation, MAPTYPE type) {
  // The angle steps below divide by height - 1 and width - 1, so fewer than 2 rows or columns
  // would divide by zero.
  if (sphereWidth < 2 || sphereHeight < 2) return;
  const float* m = orIdentity(rotation);
  const double twoPi = 6.2831854820251465;
  for (int i = 0; i < sphereHeight; ++i) {
    const float theta = static_cast<float>((i + 0.5) * kPi / (sphereHeight - 1));
    for (int j = 0; j < sphereWidth; ++j) {
      const float phi = static_cast<float>(twoPi - (j + 0.5) * twoPi / (sphereWidth - 1));
      const Vec n = sphereDirection(m, theta, phi);
      // The largest absolute component picks the face; ties go to y first, then z, then x.
      const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
      float u, v;
      if (ay >= ax && ay >= az) {
        if (n.y > 0) {
          // On a face, the other two components divided by the dominant one lie in [-1, 1];
          // dividing by 6 and 4 fits them into the face's third of the width and half of the
          // height. Each branch inverts the (s, t) layout of the matching sphere2Cube face.
          // Example: direction (0, 1, 0) gives u = 1/6, v = 1/4, the centre of the +Y face at top
          // left.
          u = (n.x / n.y + 1) / 6;
          v = (1 - n.z / n.y) / 4;
        } else {
          u = (n.x / n.y + 3) / 6;
          v = (n.z / n.y + 1) / 4;
        }
      } else if (az >= ax && az >= ay) {
        if (n.z > 0) {
          u = (n.y / n.z + 5) / 6;
          v = (1 - n.x / n.z) / 4;
        } else {
          u = (1 - n.y / n.z) / 6;
          v = (3 - n.x / n.z) / 4;
        }
      } else if (n.x >= 0) {
        u = (5 - n.y / n.x) / 6;
        v = (3 - n.z / n.x) / 4;
      } else {
        u = (3 - n.y / n.x) / 6;
        v = (n.z / n.x + 3) / 4;
      }
      storeLayoutPlace(table, i, j, sphereWidth, u, v, type, cubeWidth, cubeHeight);
    }
  }
}

float* Transform::cube2Sphere(int cubeWidth, int cubeHeight, int sphereWidth, int sphereHeight,
                              float* rotation, MAPTYPE type) {
  float* table = new float[checkedCount(2, sphereWidth, sphereHeight)]();
  cube2Sphere(table, cubeWidth, cubeHeight, sphereWidth, sphereHeight, rotation, type);
  return table;
}

// --- Pyramid ---

void Transform::sphere2Pyramid(float* table, int sphereWidth, int sphereHeight, int pyramidWidth,
                               int pyramidHeight, float* rotation, MAPTYPE type) {
  const int N = pyramidWidth;
  // N - 1 is the divisor q below, so N < 2 would divide by zero.
  if (N < 2) return;
  const float* m = orIdentity(rotation);
  // h is N / 2 rounded down, so for odd N the middle row and column fall in the lower and right
  // quadrants.
  const int h = N / 2;
  const float q = static_cast<float>(N - 1);
  // A pixel shows a side face when its place (c / q, r / q) lies in that face's corner triangle,
  // decided exactly in whole numbers: the triangles' edges are the diamond's, which cross pixel
  // rows at half pixels whenever N is even.
  const int q2 = N - 1;
  // A table shorter than the layout is written only as far as it reaches.
  const int rows = std::min(N, pyramidHeight);
  PyramidPoints k;
  // Only the four side faces are needed here, because base pixels map straight onto the plane x =
  // -kBeta.
  Plane abp(k.A, k.B, k.P), acp(k.A, k.C, k.P), bdp(k.B, k.D, k.P), cdp(k.C, k.D, k.P);
  struct Quadrant {
    int r0, r1, c0, c1;
  };
  const Quadrant quadrants[4] = {{0, h, 0, h}, {0, h, h, N}, {h, N, 0, h}, {h, N, h, N}};
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    const Quadrant& qd = quadrants[quadrant];
    for (int r = qd.r0; r < std::min(qd.r1, rows); ++r) {
      const float rf = static_cast<float>(r);
      for (int c = qd.c0; c < qd.c1; ++c) {
        const float cf = static_cast<float>(c);
        Plane* face = nullptr;
        float y = 0, z = 0;
        // 2 (r + c) < q2 means r/q + c/q < 1/2, the top-left corner outside the diamond edge.
        // Example with N = 5 (q = 4): pixel (0, 0) passes with y = z = 0, and getX on the A-B-P
        // plane gives x = 0.5, the apex P. Pixel (0, 2) fails 0 < 0 in quadrant 1 and maps to base
        // corner A.
        if (quadrant == 0 && 2 * (r + c) < q2) {
          face = &abp;
          y = -2 * rf / q;
          z = 2 * cf / q;
        } else if (quadrant == 1 && 2 * r < 2 * c - q2) {
          face = &acp;
          y = 2 * rf / q;
          z = 2 - 2 * cf / q;
        } else if (quadrant == 2 && 2 * r > q2 + 2 * c) {
          face = &bdp;
          y = 2 * rf / q - 2;
          z = -2 * cf / q;
        } else if (quadrant == 3 && 2 * (r + c) > 3 * q2) {
          face = &cdp;
          y = 2 - 2 * rf / q;
          z = 2 * cf / q - 2;
        }
        // Base pixels land on x = -kBeta with y = 2c/q - 1 across and z = 1 - 2r/q down, so the
        // centred diamond |y| + |z| <= 1 covers the base A, B, C, D.
        Vec p{-kBeta, 2 * cf / q - 1, 1 - 2 * rf / q};
        if (face) {
          p = {0, y, z};
          // p.x starts at 0 and stays 0 if getX finds no solution.
          PlaneEquation::getX(p.x, y, z, face->eq);
        }
        // The row stride is N, the layout width.
        storeSpherePlace(table + 2 * (static_cast<size_t>(r) * static_cast<size_t>(N) + c), m, p, sphereWidth,
                         sphereHeight, type);
      }
    }
  }
}

float* Transform::sphere2Pyramid(int sphereWidth, int sphereHeight, int pyramidWidth, int pyramidHeight,
                                 float* rotation, MAPTYPE type) {
  float* table = new float[checkedCount(2, pyramidWidth, pyramidHeight)]();
  sphere2Pyramid(table, sphereWidth, sphereHeight, pyramidWidth, pyramidHeight, rotation, type);
  return table;
}

void Transform::pyramid2Sphere(float* table, int pyramidWidth, int pyramidHeight, int sphereWidth,
                               int sphereHeight, float* rotation, MAPTYPE type) {
  // The angle steps divide by sphereWidth and sphereHeight, so an empty sphere returns at once.
  if (sphereWidth < 1 || sphereHeight < 1) return;
  const float* m = orIdentity(rotation);
  PyramidPoints k;
  // oab, obd, ocd and oac pass through O and a base edge, bounding the cone that sees the base.
  // oap, obp, ocp and odp pass through O and an apex edge, splitting the side faces. abp, bdp, cdp
  // and acp are the faces a direction is projected onto.
  Plane oab(k.O, k.A, k.B), obd(k.O, k.B, k.D), ocd(k.O, k.C, k.D), oac(k.O, k.A, k.C);
  Plane oap(k.O, k.A, k.P), obp(k.O, k.B, k.P), ocp(k.O, k.C, k.P), odp(k.O, k.D, k.P);
  Plane abp(k.A, k.B, k.P), bdp(k.B, k.D, k.P), cdp(k.C, k.D, k.P), acp(k.A, k.C, k.P);
  const float twoPi = 6.2831855f;
  for (int i = 0; i < sphereHeight; ++i) {
    // theta steps by pi / sphereHeight from 0 at row 0, and phi falls from 2pi by 2pi /
    // sphereWidth, so theta never reaches pi and phi never reaches 0.
    const float theta = static_cast<float>(i * kPi / sphereHeight);
    for (int j = 0; j < sphereWidth; ++j) {
      const float phi = twoPi - static_cast<float>(j) * twoPi / static_cast<float>(sphereWidth);
      const Vec n = sphereDirection(m, theta, phi);
      float x = n.x, y = n.y, z = n.z;
      float u, v;
      // Sign tests against the cone planes pick the face. The first test that passes wins, so a
      // direction on an edge shared with the base goes to the base.
      if (oab.value(n) <= 0 && obd.value(n) <= 0 && ocd.value(n) >= 0 && oac.value(n) >= 0) {
        // Scaling by -kBeta / n.x puts the direction on the base plane; u = (y + 1)/2 and v = (1 -
        // z)/2 invert the base mapping of sphere2Pyramid.
        const float g = -kBeta / n.x;
        u = (n.y * g + 1) * 0.5f;
        v = (1 - n.z * g) * 0.5f;
      } else if (oab.value(n) >= 0 && oap.value(n) <= 0 && obp.value(n) >= 0 &&
                 PlaneEquation::getXYZFromVector(x, y, z, abp.eq)) {
        // getXYZFromVector has moved (x, y, z) onto the face; u = z/2 and v = -y/2 invert the
        // top-left corner's y = -2r/q, z = 2c/q, so the apex maps to (0, 0).
        u = z * 0.5f;
        v = y * -0.5f;
      } else if (oac.value(n) <= 0 && oap.value(n) >= 0 && ocp.value(n) <= 0 &&
                 PlaneEquation::getXYZFromVector(x, y, z, acp.eq)) {
        u = (2 - z) * 0.5f;
        v = y * 0.5f;
      } else if (obd.value(n) >= 0 && obp.value(n) <= 0 && odp.value(n) >= 0 &&
                 PlaneEquation::getXYZFromVector(x, y, z, bdp.eq)) {
        u = z * -0.5f;
        v = (y + 2) * 0.5f;
      } else if (ocd.value(n) <= 0 && ocp.value(n) >= 0 && odp.value(n) <= 0 &&
                 PlaneEquation::getXYZFromVector(x, y, z, cdp.eq)) {
        u = (z + 2) * 0.5f;
        v = (2 - y) * 0.5f;
      } else {
        // No face matched, so this entry keeps whatever the table held.
        continue;
      }
      storeLayoutPlace(table, i, j, sphereWidth, u, v, type, pyramidWidth, pyramidHeight);
    }
  }
}

float* Transform::pyramid2Sphere(int pyramidWidth, int pyramidHeight, int sphereWidth, int sphereHeight,
                                 float* rotation, MAPTYPE type) {
  float* table = new float[checkedCount(2, sphereWidth, sphereHeight)]();
  pyramid2Sphere(table, pyramidWidth, pyramidHeight, sphereWidth, sphereHeight, rotation, type);
  return table;
}

}  // namespace ksv
