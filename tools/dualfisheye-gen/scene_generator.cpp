/*
 * Renders synthetic dual-fisheye photos and their ground-truth panoramas for tests. An offset text
 * is parsed into a CameraModel. LensView turns each picture pixel into a world ray through the
 * lens polynomial and rotations, and Scene::colour gives the colour seen along that ray. That
 * colour comes either from a procedural sphere texture with dark dots or from bilinear sampling of
 * an equirectangular panorama. The float renderers fill row bands on several threads that only
 * read the Scene and the LensViews, and the 8-bit and RGGB-mosaic outputs are converted from those
 * floats afterwards. projectToFisheye, truthPixel and locateDot map directions back to pixels and
 * find dots, so tests can check pictures against known geometry.
 */
#include "scene_generator.h"

#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ksv::test {

const char* const kDefaultOffset =
    "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_90.000_3040_1520_1284";

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// ---------------------------------------------------------------------------------------------
// Lens table

struct LensRow {
  // Five coefficients of a polynomial in the off-axis angle in degrees, and the lens's full field
  // of view in degrees.
  double c[5];
  double fov;
};

// Rows for lens types 1 to 17; every other type uses kDefaultRow.
constexpr LensRow kLensRows[17] = {
    {{-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09}, 220},
    {{-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09}, 210},
    {{0, 0.022315, -9.9467e-05, 2.3136e-06, -1.3607e-08}, 210},
    {{0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {{0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {{-0.0008, 0.018, -1.252e-05, -6.696e-08, -1.437e-09}, 211},
    {{0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {{-0.0025, 0.0169, -3.679e-05, 6.7575e-07, -4.1093e-09}, 220},
    {{0.0026, 0.0171, 1.219e-05, -2.7019e-07, -9.5596e-10}, 210},
    {{0, 0.0166, -1.1297e-05, 1.3325e-07, -2.015e-09}, 200.3},
    {{0, 0.0169, -1.8189e-05, 2.4828e-07, -2.6403e-09}, 214},
    {{-0.001, 0.0331, -1.6306e-05, 1.3047e-07, -3.2436e-09}, 200},
    {{-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09}, 210},
    {{-0.00087373, 0.015051, -1.3445e-05, 2.2256e-07, -2.0802e-09}, 210},
    {{0, 0.018777, 1.3379e-05, -1.7029e-07, -3.38e-09}, 203},
    {{0, 0.018393, -2.1462e-05, 4.0165e-07, -3.7618e-09}, 210},
    {{-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09}, 210},
};
// lensShape falls back to this row for any lens type outside 1..17, including 0.
constexpr LensRow kDefaultRow = {{0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236};

// ---------------------------------------------------------------------------------------------
// Rotations, built as plain matrices

cv::Matx33d rotX(double deg) {
  // Right-handed turn about x: rotX(90) takes (0, 1, 0) to (0, 0, 1).
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
}
cv::Matx33d rotY(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);
}
cv::Matx33d rotZ(double deg) {
  const double c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
}

cv::Vec3d normalised(const cv::Vec3d& v) {
  const double n = cv::norm(v);
  // A zero vector comes back unchanged instead of being divided by zero.
  return n > 0 ? v * (1.0 / n) : v;
}

// ---------------------------------------------------------------------------------------------
// One lens as seen from a picture of a given size: turns picture positions into world rays.

struct LensView {
  LensShape shape;
  cv::Matx33d toWorld;  // lens frame -> world
  cv::Matx33d toLens;   // world -> lens frame
  double cx, cy, radius;
  double sx, sy;       // calibration frame -> picture
  bool mirrored;
  double mirrorSum;    // picture x = mirrorSum - unmirrored x

  // A picture size of zero or less means the camera's own frame size. sx and sy scale calibration
  // coordinates, which are given in the camera's frame size, onto the picture: a 1520 x 760
  // picture of a 3040 x 1520 camera gives 0.5 for both.
  LensView(const CameraModel& camera, int lens, cv::Size picture) {
    if (lens != 0 && lens != 1) throw std::invalid_argument("lens index must be 0 or 1");
    if (picture.width <= 0 || picture.height <= 0) picture = cv::Size(camera.width, camera.height);
    shape = camera.shape();
    toLens = worldToLens(camera, lens);
    // toLens is a product of rotations, so its transpose is its inverse.
    toWorld = toLens.t();
    const LensCalibration& c = camera.lens[lens];
    cx = c.cx;
    cy = c.cy;
    radius = c.radius;
    sx = double(picture.width) / camera.width;
    sy = double(picture.height) / camera.height;
    mirrored = lens == 0 && camera.leftLensMirrored();
    // The camera stores its left lens flipped column by column within the left half: column j of
    // the half shows column W/2 - 1 - j.
    mirrorSum = picture.width / 2 - 1;
  }

  // Undoes the mirror and scales back to the calibration frame. It then takes the distance rho and
  // bearing psi from the lens centre and inverts the lens polynomial for the off-axis angle. It
  // builds a unit vector with the optical axis at +z and turns it into the world. A pixel outside
  // the image circle gives false and leaves dir untouched.
  bool ray(double px, double py, cv::Vec3d* dir) const {
    if (mirrored) px = mirrorSum - px;
    const double dx = px / sx - cx, dy = py / sy - cy;
    const double rho = std::sqrt(dx * dx + dy * dy);
    // Written negated so that a NaN distance is refused as well.
    if (!(rho <= radius)) return false;
    const double t = shape.angleForRadius(rho, radius) * kDeg;
    const double psi = std::atan2(dy, dx);
    const cv::Vec3d w(std::sin(t) * std::cos(psi), std::sin(t) * std::sin(psi), std::cos(t));
    *dir = toWorld * w;
    return true;
  }

  // The reverse of ray. A direction beyond half the field of view gives false; a pixel that is
  // accepted may still lie outside the picture, which is not checked here.
  bool project(const cv::Vec3d& dirWorld, cv::Point2d* pixel) const {
    const cv::Vec3d w = toLens * normalised(dirWorld);
    const double t = std::atan2(std::hypot(w[0], w[1]), w[2]) / kDeg;
    if (!(t <= shape.fovDeg * 0.5)) return false;
    const double psi = std::atan2(w[1], w[0]);
    const double rho = shape.radiusForAngle(t, radius);
    double px = (cx + rho * std::cos(psi)) * sx;
    const double py = (cy + rho * std::sin(psi)) * sy;
    if (mirrored) px = mirrorSum - px;
    *pixel = cv::Point2d(px, py);
    return true;
  }
};

// Runs fn(firstRow, endRow) on row bands, one thread per core.
void parallelRows(int rows, const std::function<void(int, int)>& fn) {
  // hardware_concurrency may report 0, so at least one thread is used, and never more threads than
  // rows: a 3-row picture gets at most 3.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int n = std::max(1, std::min<int>(int(hw), rows));
  if (n == 1) {
    fn(0, rows);
    return;
  }
  // The last band takes the remainder: 10 rows on 4 threads give bands 0–2, 2–4, 4–6 and 6–10.
  const int band = rows / n;
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (int k = 0; k < n; ++k) {
    const int r0 = k * band, r1 = k == n - 1 ? rows : (k + 1) * band;
    workers.emplace_back(fn, r0, r1);
  }
  // Every thread is joined before returning, so the callers' lambdas may capture locals by
  // reference.
  for (auto& w : workers) w.join();
}

// ---------------------------------------------------------------------------------------------
// Procedural texture

inline uint32_t hash3(int x, int y, int z, uint32_t seed) {
  // Mixes the three lattice coordinates and the seed into one 32-bit value. The same inputs always
  // give the same value, so the texture repeats exactly across runs and threads.
  uint32_t h = seed * 0x9E3779B9u;
  h ^= uint32_t(x) * 0x8DA6B343u;
  h ^= uint32_t(y) * 0xD8163841u;
  h ^= uint32_t(z) * 0xCB1AB31Fu;
  h = (h ^ (h >> 16)) * 0x7FEB352Du;
  h = (h ^ (h >> 15)) * 0x846CA68Bu;
  return h ^ (h >> 16);
}

inline double lattice(int x, int y, int z, uint32_t seed) {
  // Maps the full 32-bit range linearly onto [-1, 1]: 0 gives -1 and 4294967295 gives 1.
  return hash3(x, y, z, seed) * (2.0 / 4294967295.0) - 1.0;
}

// 6t⁵ − 15t⁴ + 10t³ runs from 0 to 1 with zero first and second derivatives at both ends, so the
// noise shows no crease at cell borders.
inline double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Value noise in [-1, 1] over 3-D space; evaluated on the unit sphere it has no seam and no pole.
double valueNoise(double x, double y, double z, uint32_t seed) {
  // floor rather than truncation, so a negative coordinate falls in the cell below: -0.3 lies in
  // cell -1 with fraction 0.7.
  const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  const int ix = int(fx), iy = int(fy), iz = int(fz);
  const double u = fade(x - fx), v = fade(y - fy), w = fade(z - fz);
  auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
  const double x00 = lerp(lattice(ix, iy, iz, seed), lattice(ix + 1, iy, iz, seed), u);
  const double x10 = lerp(lattice(ix, iy + 1, iz, seed), lattice(ix + 1, iy + 1, iz, seed), u);
  const double x01 = lerp(lattice(ix, iy, iz + 1, seed), lattice(ix + 1, iy, iz + 1, seed), u);
  const double x11 = lerp(lattice(ix, iy + 1, iz + 1, seed), lattice(ix + 1, iy + 1, iz + 1, seed), u);
  return lerp(lerp(x00, x10, v), lerp(x01, x11, v), w);
}

inline double smoothstep(double e0, double e1, double x) {
  // 0 below e0, 1 above e1, smooth between: smoothstep(0.12, 0.4, 0.26) is 0.5. e0 and e1 must
  // differ.
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

constexpr double kGridStepDeg = 15.0;

// d must be a unit vector, which Scene::colour ensures. The result is a float BGR colour,
// nominally within 0..255.
cv::Vec3f proceduralColour(const cv::Vec3d& d, const std::vector<Dot>& dots, const std::vector<double>& haloCos) {
  const double x = d[0], y = d[1], z = d[2];

  // Unique smooth colour per direction: blue follows z, green y, red x.
  double b = 118 + 50 * z, g = 118 + 50 * y, r = 118 + 50 * x;

  // Luminance texture from coarse to fine, and a slower colour texture.
  static constexpr double kFreq[4] = {4.0, 9.0, 19.0, 41.0};
  // The amplitudes sum to 1.02, so lum stays within about ±1.02 and moves each channel by at most
  // about ±82 before clamping.
  static constexpr double kAmp[4] = {0.42, 0.30, 0.18, 0.12};
  double lum = 0;
  for (int i = 0; i < 4; ++i)
    lum += kAmp[i] * valueNoise(x * kFreq[i] + 17.3, y * kFreq[i] - 5.1, z * kFreq[i] + 2.7, 11 + i);
  const double cr = 0.6 * valueNoise(x * 3 + 1.1, y * 3, z * 3, 31) + 0.4 * valueNoise(x * 7, y * 7 + 3.3, z * 7, 32);
  const double cb = 0.6 * valueNoise(x * 3, y * 3 + 8.2, z * 3, 41) + 0.4 * valueNoise(x * 7 - 2.2, y * 7, z * 7, 42);
  b += 80 * lum + 22 * cb;
  g += 80 * lum;
  r += 80 * lum + 22 * cr;

  // Latitude and longitude lines; longitude lines stop short of the poles, where they would crowd.
  const double elev = std::asin(std::clamp(z, -1.0, 1.0)) / kDeg;
  // Distance in degrees to the nearest multiple of 15° in elevation: an elevation of 22 gives |22
  // − 15| = 7.
  const double dLat = std::abs(elev - kGridStepDeg * std::round(elev / kGridStepDeg));
  double dist = dLat;
  if (std::abs(elev) < 80) {
    const double az = std::atan2(y, x) / kDeg;
    const double dAz = az - kGridStepDeg * std::round(az / kGridStepDeg);
    // Turns the azimuth offset into a true angle on the sphere, so lines keep their width towards
    // the poles: 2° of azimuth at elevation 60 is asin(sin 2° · 0.5), about 1°.
    const double dLon = std::asin(std::min(1.0, std::abs(std::sin(dAz * kDeg)) * std::cos(elev * kDeg))) / kDeg;
    dist = std::min(dist, dLon);
  }
  // line is 1 within 0.12° of a grid line and 0 beyond 0.4°; shade then darkens by up to 65%,
  // taking a clamped 20 down to 7.
  const double line = 1.0 - smoothstep(0.12, 0.4, dist);
  const double shade = 1.0 - 0.65 * line;
  b = std::clamp(b, 20.0, 215.0) * shade;
  g = std::clamp(g, 20.0, 215.0) * shade;
  r = std::clamp(r, 20.0, 215.0) * shade;

  // haloCos[i] is cos(haloDeg) of dots[i], so one dot product skips every dot farther away than
  // its halo. Inside the halo the colour blends towards kDotLevel within radiusDeg and kHaloLevel
  // in the ring, with soft edges of ±0.35° and 0.6°. A later dot paints over an earlier one where
  // they overlap.
  for (size_t i = 0; i < dots.size(); ++i) {
    const Dot& dot = dots[i];
    const double c = d.dot(dot.direction);
    if (c < haloCos[i]) continue;
    // atan2 of the cross and dot products keeps precision at tiny separations, where acos(c) would
    // lose it.
    const double alpha = std::atan2(cv::norm(d.cross(dot.direction)), c) / kDeg;
    const double h = 1.0 - smoothstep(dot.haloDeg - 0.6, dot.haloDeg, alpha);
    const double m = 1.0 - smoothstep(dot.radiusDeg - 0.35, dot.radiusDeg + 0.35, alpha);
    const double level = Scene::kHaloLevel * (1 - m) + Scene::kDotLevel * m;
    b = b * (1 - h) + level * h;
    g = g * (1 - h) + level * h;
    r = r * (1 - h) + level * h;
  }
  return cv::Vec3f(float(b), float(g), float(r));
}

cv::Mat toEightBit(const cv::Mat& f) {
  cv::Mat out;
  f.convertTo(out, CV_8UC3);  // rounds and saturates
  return out;
}

// The whole string must be one finite number: "1.5x", empty text, overflow, underflow and inf or
// nan are refused. strtod skips leading spaces, so " 1.5" passes.
bool parseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The same for base-10 integers, limited to the int32 range so that parseOffset's int casts cannot
// overflow.
bool parseInt(const std::string& s, long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Lens model

double LensShape::poly(double t) const {
  // Horner form of c0 + c1·t + c2·t² + c3·t³ + c4·t⁴.
  return coeff[0] + t * (coeff[1] + t * (coeff[2] + t * (coeff[3] + t * coeff[4])));
}

// Normalised so the edge of the field maps exactly onto the circle: radiusForAngle(fovDeg / 2, R)
// is R.
double LensShape::radiusForAngle(double tDeg, double circleRadius) const {
  return poly(tDeg) * circleRadius / poly(fovDeg * 0.5);
}

// Inverts radiusForAngle on [-10, fovDeg / 2] and assumes poly rises over that range. A radius at
// or beyond the circle returns fovDeg / 2, and one below poly(-10) returns -10.
double LensShape::angleForRadius(double rho, double circleRadius) const {
  double lo = -10.0, hi = fovDeg * 0.5;
  const double target = rho * poly(hi) / circleRadius;  // in the polynomial's own unit
  double plo = poly(lo), phi = poly(hi);
  if (target >= phi) return hi;
  if (target <= plo) return lo;
  // Halving down to a bracket of under 0.01 degrees, then two straight-line steps inside it; the
  // polynomial's curvature leaves an error far below 1e-9 degrees after the second.
  for (int i = 0; i < 14; ++i) {
    const double mid = 0.5 * (lo + hi), pmid = poly(mid);
    if (pmid < target) {
      lo = mid;
      plo = pmid;
    } else {
      hi = mid;
      phi = pmid;
    }
  }
  for (int i = 0; i < 2; ++i) {
    // A secant step between the bracket's ends. The end on the same side as the result is
    // replaced, so the root stays bracketed.
    const double t = lo + (hi - lo) * (target - plo) / (phi - plo), pt = poly(t);
    if (pt < target) {
      lo = t;
      plo = pt;
    } else {
      hi = t;
      phi = pt;
    }
    // Equal ends mean both already equal the target; returning here avoids dividing by zero.
    if (phi == plo) return t;
  }
  return lo + (hi - lo) * (target - plo) / (phi - plo);
}

LensShape lensShape(int lensType) {
  // Only the low byte picks the lens row; the higher bits are the version part of the type word.
  const int type = lensType & 0xFF;
  const LensRow& row = type >= 1 && type <= 17 ? kLensRows[type - 1] : kDefaultRow;
  LensShape s;
  std::copy(row.c, row.c + 5, s.coeff.begin());
  s.fovDeg = row.fov;
  return s;
}

// -------------------------------------------------------------------------------------------------
// Offset text

CameraModel parseOffset(const std::string& offset) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  while (true) {
    const auto pos = offset.find('_', start);
    // Empty tokens are kept, so "2__1" gives "2", "", "1", and the empty one later fails with its
    // position named. At least one token is always pushed, so tokens[0] exists even for empty
    // text.
    tokens.push_back(offset.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  auto fail = [&](const std::string& why) {
    throw std::invalid_argument("invalid offset \"" + offset + "\": " + why);
  };
  if (tokens[0] != "2") fail("the lens count (first token) must be 2");
  if (tokens.size() != 16)
    fail("expected 16 tokens separated by '_', found " + std::to_string(tokens.size()));

  static const char* const kNames[6] = {"radius", "centre x", "centre y", "yaw", "pitch", "roll"};
  CameraModel m;
  for (int lens = 0; lens < 2; ++lens) {
    double v[6];
    for (int k = 0; k < 6; ++k) {
      const int idx = 1 + 6 * lens + k;
      if (!parseDouble(tokens[idx], &v[k]))
        fail("token " + std::to_string(idx) + " (" + kNames[k] + " of lens " + std::to_string(lens) +
             ") is not a number: \"" + tokens[idx] + "\"");
    }
    if (!(v[0] > 0)) fail("the radius of lens " + std::to_string(lens) + " must be positive");
    // Fields in token order: radius, centre x, centre y, yaw, pitch, roll.
    m.lens[lens] = LensCalibration{v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  long w, h, type;
  if (!parseInt(tokens[13], &w) || w <= 0) fail("token 13 (frame width) must be a positive integer");
  if (!parseInt(tokens[14], &h) || h <= 0) fail("token 14 (frame height) must be a positive integer");
  if (!parseInt(tokens[15], &type) || type < 0)
    fail("token 15 (type word, version * 256 + lens type) must be a non-negative integer");
  m.width = int(w);
  m.height = int(h);
  m.typeWord = int(type);
  return m;
}

// Writes the fields in the order parseOffset reads them, with three decimals, so parsing the
// result gives this model back with lens values rounded to 0.001.
std::string CameraModel::offset() const {
  char buf[512];
  std::string s = "2_";
  for (const LensCalibration& l : lens) {
    std::snprintf(buf, sizeof buf, "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_", l.radius, l.cx, l.cy, l.yaw,
                  l.pitch, l.roll);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "%d_%d_%d", width, height, typeWord);
  return s + buf;
}

// The calibration after stackLenses: lens 1's half moves under lens 0, so its centre shifts left
// by width / 2 and down by height, and the frame becomes half as wide and twice as tall. The
// default camera's lens 1 at (2280, 760) in a 3040 x 1520 frame becomes (760, 2280) in a 1520 x
// 3040 frame.
std::string CameraModel::stackedOffset() const {
  CameraModel stacked = *this;
  stacked.lens[1].cx -= width / 2;
  stacked.lens[1].cy += height;
  stacked.width = width / 2;
  stacked.height = height * 2;
  return stacked.offset();
}

// -------------------------------------------------------------------------------------------------
// Geometry

cv::Matx33d worldToLens(const CameraModel& camera, int lens) {
  const LensCalibration& l = camera.lens.at(lens);
  // Applied to a world vector: roll about x first, then yaw about z, then pitch + 90 about y. Lens
  // 0 is first turned 180° about z, so with zero yaw and pitch the two optical axes point opposite
  // ways along world x.
  cv::Matx33d m = rotY(l.pitch + 90) * rotZ(l.yaw) * rotX(l.roll);
  if (lens == 0) m = m * rotZ(-180);
  return m;
}

bool projectToFisheye(const CameraModel& camera, int lens, const cv::Vec3d& dir, cv::Point2d* pixel,
                      cv::Size picture) {
  // Both helpers build a LensView for one call. A non-positive picture size means the camera's
  // frame size.
  return LensView(camera, lens, picture).project(dir, pixel);
}

bool fisheyeToDirection(const CameraModel& camera, int lens, const cv::Point2d& pixel, cv::Vec3d* dir,
                        cv::Size picture) {
  return LensView(camera, lens, picture).ray(pixel.x, pixel.y, dir);
}

// The polar angle is measured from +z and the azimuth from +x towards +y: (0, 90) gives (1, 0, 0).
cv::Vec3d directionFromAngles(double azimuthDeg, double polarDeg) {
  const double a = azimuthDeg * kDeg, p = polarDeg * kDeg;
  return cv::Vec3d(std::sin(p) * std::cos(a), std::sin(p) * std::sin(a), std::cos(p));
}

cv::Vec3d truthDirection(double x, double y, int width, int height) {
  // Azimuth falls from 2π at column 0 to 0 at the last column, so both edge columns show the same
  // direction; with width 2049, column 1024 is azimuth π.
  const double azimuth = 2 * kPi - x * 2 * kPi / (width - 1);
  // Row 0 is the +z pole and the last row the -z pole.
  const double polar = y * kPi / (height - 1);
  return cv::Vec3d(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth), std::cos(polar));
}

cv::Point2d truthPixel(const cv::Vec3d& dir, int width, int height) {
  const cv::Vec3d d = normalised(dir);
  double azimuth = std::atan2(d[1], d[0]);
  // With the azimuth kept in [0, 2π), x lies in (0, width − 1], so azimuth 0 lands on the last
  // column rather than column 0.
  if (azimuth < 0) azimuth += 2 * kPi;
  // The clamp keeps acos defined when rounding pushes z just past ±1.
  const double polar = std::acos(std::clamp(d[2], -1.0, 1.0));
  return cv::Point2d((2 * kPi - azimuth) * (width - 1) / (2 * kPi), polar * (height - 1) / kPi);
}

// -------------------------------------------------------------------------------------------------
// Scenes

Scene Scene::procedural() { return procedural(defaultDots()); }

// Normalises each dot and stores cos(haloDeg) at the same index, the pairing proceduralColour
// relies on.
Scene Scene::procedural(std::vector<Dot> dots) {
  Scene s;
  for (Dot& d : dots) {
    d.direction = normalised(d.direction);
    s.haloCos_.push_back(std::cos(d.haloDeg * kDeg));
  }
  s.dots_ = std::move(dots);
  return s;
}

Scene Scene::panorama(const cv::Mat& picture) {
  if (picture.type() != CV_8UC3 || picture.cols < 2 || picture.rows < 2)
    throw std::invalid_argument("a panorama scene needs an 8-bit 3-channel picture of at least 2 x 2 pixels");
  Scene s;
  // Kept as float so colour() interpolates without rounding; a non-empty pano_ selects panorama
  // sampling.
  picture.convertTo(s.pano_, CV_32FC3);
  return s;
}

std::vector<Dot> Scene::defaultDots() {
  std::vector<Dot> dots;
  // 5 elevations by 8 azimuths give 40 dots; the other Dot fields keep their defaults.
  for (int elev = -60; elev <= 60; elev += 30)
    for (int az = 0; az < 360; az += 45) dots.push_back(Dot{directionFromAngles(az, 90 - elev)});
  return dots;
}

cv::Vec3f Scene::colour(const cv::Vec3d& dir) const {
  const cv::Vec3d d = normalised(dir);
  if (pano_.empty()) return proceduralColour(d, dots_, haloCos_);

  const int w = pano_.cols, h = pano_.rows;
  const cv::Point2d p = truthPixel(d, w, h);
  const double fx0 = std::floor(p.x), fy0 = std::floor(p.y);
  const double ax = p.x - fx0, ay = p.y - fy0;
  // Columns 0 and w - 1 are the same azimuth, so the picture repeats every w - 1 columns.
  const int period = w - 1;
  // The double modulo keeps a negative floor in range. With w = 2048 the period is 2047, and
  // column 2047 wraps to column 0, which shows the same azimuth. Rows are clamped instead, since
  // the poles do not wrap.
  const int x0 = ((int(fx0) % period) + period) % period, x1 = (x0 + 1) % period;
  const int y0 = std::clamp(int(fy0), 0, h - 1), y1 = std::min(y0 + 1, h - 1);
  const cv::Vec3f& a = pano_.at<cv::Vec3f>(y0, x0);
  const cv::Vec3f& b = pano_.at<cv::Vec3f>(y0, x1);
  const cv::Vec3f& c = pano_.at<cv::Vec3f>(y1, x0);
  const cv::Vec3f& e = pano_.at<cv::Vec3f>(y1, x1);
  cv::Vec3f out;
  for (int k = 0; k < 3; ++k)
    out[k] = float((1 - ay) * ((1 - ax) * a[k] + ax * b[k]) + ay * ((1 - ax) * c[k] + ax * e[k]));
  return out;
}

// -------------------------------------------------------------------------------------------------
// Rendering

cv::Mat renderDualFisheyeFloat(const Scene& scene, const CameraModel& camera, cv::Size picture) {
  if (picture.width <= 0 || picture.height <= 0) picture = cv::Size(camera.width, camera.height);
  const LensView views[2] = {LensView(camera, 0, picture), LensView(camera, 1, picture)};
  // Pixels outside both image circles stay black.
  cv::Mat out(picture, CV_32FC3, cv::Scalar::all(0));
  const double half = picture.width * 0.5;
  // Each thread writes only its own rows, and the views and scene are only read, so no locking is
  // needed.
  parallelRows(picture.height, [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      cv::Vec3f* row = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < picture.width; ++x) {
        cv::Vec3d dir;
        // The left half of the picture is drawn through lens 0 and the right half through lens 1.
        if (views[x < half ? 0 : 1].ray(x, y, &dir)) row[x] = scene.colour(dir);
      }
    }
  });
  return out;
}

cv::Mat renderDualFisheye(const Scene& scene, const CameraModel& camera, cv::Size picture) {
  return toEightBit(renderDualFisheyeFloat(scene, camera, picture));
}

cv::Mat renderTruthFloat(const Scene& scene, int width, int height, const cv::Matx33d& rotation) {
  if (width < 2 || height < 2) throw std::invalid_argument("a truth panorama needs at least 2 x 2 pixels");
  // Skipped when there is nothing to turn: the product would turn a -0 into +0 and move a pixel on
  // the azimuth seam to the other side.
  const bool rotate = rotation != cv::Matx33d::eye();
  cv::Mat out(height, width, CV_32FC3);
  parallelRows(height, [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      cv::Vec3f* row = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < width; ++x) {
        const cv::Vec3d d = truthDirection(x, y, width, height);
        // The direction is turned before the colour lookup, so the panorama shows the scene as
        // seen through the rotation.
        row[x] = scene.colour(rotate ? cv::Vec3d(rotation * d) : d);
      }
    }
  });
  return out;
}

cv::Mat renderTruth(const Scene& scene, int width, int height, const cv::Matx33d& rotation) {
  return toEightBit(renderTruthFloat(scene, width, height, rotation));
}

cv::Mat renderTruthRaw(const Scene& scene, int width, int height) {
  // The mosaic is made from the float truth, so it is not rounded to 8 bits first.
  return mosaicRGGB(renderTruthFloat(scene, width, height));
}

cv::Mat stackLenses(const cv::Mat& sideBySide) {
  if (sideBySide.cols % 2 != 0) throw std::invalid_argument("stacking the lenses needs an even picture width");
  const int half = sideBySide.cols / 2;
  cv::Mat out;
  // Lens 0's half goes on top; vconcat copies both halves into a new picture.
  cv::vconcat(sideBySide.colRange(0, half), sideBySide.colRange(half, sideBySide.cols), out);
  return out;
}

cv::Mat mosaicRGGB(const cv::Mat& bgr) {
  if (bgr.type() != CV_8UC3 && bgr.type() != CV_32FC3)
    throw std::invalid_argument("mosaicRGGB needs an 8-bit or float 3-channel picture");
  cv::Mat f;
  bgr.convertTo(f, CV_32FC3);
  cv::Mat out(f.size(), CV_16UC1);
  parallelRows(f.rows, [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      const cv::Vec3f* in = f.ptr<cv::Vec3f>(y);
      uint16_t* o = out.ptr<uint16_t>(y);
      // Even rows: red, green, red, ...; odd rows: green, blue, green, ...
      const int first = y % 2 == 0 ? 2 : 1, second = y % 2 == 0 ? 1 : 0;
      // Red and blue are scaled by 16 and green by 32: a 255 red becomes 4080 and a 255 green
      // 8160, while float inputs above 2048 saturate green at 65535.
      const float gainFirst = y % 2 == 0 ? 16.f : 32.f, gainSecond = y % 2 == 0 ? 32.f : 16.f;
      for (int x = 0; x < f.cols; ++x)
        o[x] = x % 2 == 0 ? cv::saturate_cast<uint16_t>(in[x][first] * gainFirst)
                          : cv::saturate_cast<uint16_t>(in[x][second] * gainSecond);
    }
  });
  return out;
}

cv::Mat renderRawMosaic(const Scene& scene, const CameraModel& camera) {
  if (camera.width % 2 != 0) throw std::invalid_argument("a raw mosaic needs an even frame width");
  // The width is checked before rendering, so an odd frame fails without a full render.
  return mosaicRGGB(stackLenses(renderDualFisheyeFloat(scene, camera)));
}

// Path of the dualfisheye-gen executable under buildDir().
std::string generatorProgram() { return buildDir() + "/tools/dualfisheye-gen"; }

// Darkness-weighted centroid inside a circular window around guess. Each pixel's mean channel
// value v weighs (halo − v) / halo, clamped to [0, 1], so black counts 1 and anything at or above
// the halo level counts 0. levelScale scales kHaloLevel to the picture's value range. The result
// is false when nothing in the window is darker than the halo.
bool locateDot(const cv::Mat& picture, const cv::Point2d& guess, double windowRadius, cv::Point2d* centre,
               double levelScale) {
  cv::Mat f;
  picture.convertTo(f, CV_MAKETYPE(CV_32F, picture.channels()));
  const int ch = f.channels();
  const double halo = Scene::kHaloLevel * levelScale;
  const int x0 = std::max(0, int(std::floor(guess.x - windowRadius)));
  // The window's bounding box is clipped to the picture; a guess far outside it leaves an empty
  // loop and a false result.
  const int x1 = std::min(f.cols - 1, int(std::ceil(guess.x + windowRadius)));
  const int y0 = std::max(0, int(std::floor(guess.y - windowRadius)));
  const int y1 = std::min(f.rows - 1, int(std::ceil(guess.y + windowRadius)));
  double sw = 0, sx = 0, sy = 0;
  for (int y = y0; y <= y1; ++y) {
    const float* row = f.ptr<float>(y);
    for (int x = x0; x <= x1; ++x) {
      if (std::hypot(x - guess.x, y - guess.y) > windowRadius) continue;
      double v = 0;
      for (int k = 0; k < ch; ++k) v += row[x * ch + k];
      v /= ch;
      const double w = std::clamp((halo - v) / halo, 0.0, 1.0);
      sw += w;
      sx += w * x;
      sy += w * y;
    }
  }
  if (sw < 1e-9) return false;
  *centre = cv::Point2d(sx / sw, sy / sw);
  return true;
}

}  // namespace ksv::test
