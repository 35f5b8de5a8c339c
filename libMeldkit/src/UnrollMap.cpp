/*
 * Builds remap tables from a lens calibration. setOffset reads the offset text into per-lens
 * centre, radius and angles, plus a type word whose low byte picks the lens polynomial and field
 * of view. init sets the frame sizes and drops cached maps. Then getMap or getCylinderMap build
 * one lens's map on first request, and get3DMap stacks both lenses. build does the per-pixel work
 * in parallel row bands: output direction, lens rotation, angle off the lens axis, polynomial
 * radius, input position. build also reads m_fov and m_mapMode, so setOffset and init must come
 * before any map request.
 */
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "LogSite.h"
#include "RowSlices.h"
#include "UnrollMapImpl.h"
#include "offsettoken.h"

namespace {

constexpr float kPiF = 3.1415927f;
constexpr float kTwoPiF = 6.2831855f;
constexpr float kDegToRad = 0.017453292f;
// Row bands for build; each band runs as its own task.
constexpr int kBuilderSlices = 6;
constexpr int kMirrorThreads = 4;
// Version 5 of lens type 13: its left lens is stored mirrored.
constexpr int kMirroredTypeWord = 1293;
constexpr int kDefaultTypeWord = 260;

// Field of view of lens types 1 to 15, in degrees; every other type sees 236 degrees.
constexpr double kFovTable[15] = {220, 210,   236, 236, 236, 211, 236, 220,
                                  210, 200.3, 214, 200, 210, 210, 210};
constexpr double kDefaultFov = 236;

// Five coefficients of a polynomial in the off-axis angle in degrees, lowest power first, giving
// the radius on the sensor.
struct PolyRow {
  double c[5];
};
const PolyRow kRowTypes12 = {{-0.0004, 0.0192, -7.897e-6, -1.045e-7, -2.494e-9}};
const PolyRow kRowDefault = {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}};
// Indexed by the type's low byte; entry 0 and the types listed with kRowDefault share the default
// row.
const PolyRow kRowByType[16] = {
    kRowDefault,
    kRowTypes12,
    kRowTypes12,
    kRowDefault,
    kRowDefault,
    kRowDefault,
    {{-0.0008, 0.018, -1.252e-5, -6.696e-8, -1.437e-9}},
    kRowDefault,
    {{-0.0025, 0.0169, -3.679e-5, 6.7575e-7, -4.1093e-9}},
    {{0.0026, 0.0171, 1.219e-5, -2.7019e-7, -9.5596e-10}},
    {{0, 0.0166, -1.1297e-5, 1.3325e-7, -2.015e-9}},
    {{0, 0.0169, -1.8189e-5, 2.4828e-7, -2.6403e-9}},
    {{-0.001, 0.0331, -1.6306e-5, 1.3047e-7, -3.2436e-9}},
    {{-0.0028074, 0.024317, -5.045e-5, 1.1095e-6, -8.8568e-9}},
    {{-0.00087373, 0.015051, -1.3445e-5, 2.2256e-7, -2.0802e-9}},
    {{-0.0036277, 0.01631, -7.3634e-5, 1.7033e-6, -1.1775e-8}},
};

const PolyRow& polyRow(int typeWord) {
  const int type = typeWord & 0xFF;
  // Types 16 and above also take the default row.
  return type < 16 ? kRowByType[type] : kRowDefault;
}

float tableFov(int typeWord) {
  const int type = typeWord & 0xFF;
  // Type 0 and types above 15 fall back to the default field of view.
  return static_cast<float>(type >= 1 && type <= 15 ? kFovTable[type - 1] : kDefaultFov);
}

// Splits at "_", a run of "_" counting as one separator; a leading "_" gives an empty first field
// and a trailing one no field after it.
std::vector<std::string> readerFields(const std::string& text) {
  // For example, "_a__b_" gives "", "a" and "b".
  std::vector<std::string> fields;
  size_t i = 0;
  if (!text.empty() && text[0] == '_') {
    fields.emplace_back();
    while (i < text.size() && text[i] == '_') ++i;
  }
  while (i < text.size()) {
    const size_t end = std::min(text.find('_', i), text.size());
    fields.push_back(text.substr(i, end - i));
    i = end;
    while (i < text.size() && text[i] == '_') ++i;
  }
  return fields;
}

// Numbers are read by the program's one reader of offset tokens: a field reads, and is refused,
// here as in every other reader of offset text.
int readInt(const std::string& s) { return ksv::offsettoken::readInt(s); }

float readFloat(const std::string& s) { return ksv::offsettoken::readReal(s); }

// What field i of a text of `fields` fields with lens count n holds.
ksv::offsettoken::Kind fieldKind(size_t i, size_t fields, long long n) {
  using ksv::offsettoken::Kind;
  // e is the index of the source width: the count, then six fields per lens (radius, cx, cy, yaw,
  // pitch, roll). With n 2, e is 13, and fields 0, 13 and 14 are integers.
  const long long e = n < 1 ? 1 : 1 + 6 * n;
  const long long at = static_cast<long long>(i);
  if (at == 0 || at == e || at == e + 1) return Kind::integer;
  // The type word is an integer only when the text has exactly 6n + 4 fields; with n 2, that is
  // field 15 of 16.
  if (at == e + 2 && static_cast<long long>(fields) == 6 * n + 4) return Kind::integer;
  return Kind::real;
}

// Whether field i reads as what its place holds; the map builder keeps lens values as floats, so
// one beyond a float's range is refused too.
bool fieldReads(const std::string& f, size_t i, size_t fields, long long n) {
  const ksv::offsettoken::Kind kind = fieldKind(i, fields, n);
  float v = 0;
  // A real must read and be finite as a float; an integer field passes when problem() reports
  // nothing.
  if (kind == ksv::offsettoken::Kind::real) return ksv::offsettoken::readFiniteReal(f, &v);
  return ksv::offsettoken::problem(f, kind).empty();
}

const std::string& fieldOrEmpty(const std::vector<std::string>& f, long long i) {
  static const std::string empty;
  // A negative index or one past the end yields the shared empty string.
  return i >= 0 && i < static_cast<long long>(f.size()) ? f[static_cast<size_t>(i)] : empty;
}

void mul3(const float* a, const float* b, float* out) {
  // The product goes through a temporary, so out may be a or b, as lensRotation relies on.
  float r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::copy(r, r + 9, out);
}

// Row-major rotation matrices about the X, Y and Z axes by an angle in radians.
void rotX(float a, float* m) {
  const float c = std::cos(a), s = std::sin(a);
  const float r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  std::copy(r, r + 9, m);
}
void rotY(float a, float* m) {
  const float c = std::cos(a), s = std::sin(a);
  const float r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  std::copy(r, r + 9, m);
}
void rotZ(float a, float* m) {
  const float c = std::cos(a), s = std::sin(a);
  const float r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  std::copy(r, r + 9, m);
}

// Left uninitialised: the builder writes every entry, from its worker threads. Large maps sit on
// huge pages where the system offers them: the first touch of a few hundred 4 KiB pages costs more
// than computing their entries.
MapBuffer mapStorage(int width, int height) {
  constexpr size_t kHugePage = size_t(2) << 20;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 2 * sizeof(float);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    // Rounds up to whole 2 MiB pages: a 3840 by 1920 map is 58,982,400 bytes, which becomes 29
    // pages, 60,817,408 bytes.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&p, kHugePage, rounded) == 0) {
      // The hint is advisory; the buffer is used whether or not the system grants huge pages.
      madvise(p, rounded, MADV_HUGEPAGE);
    } else {
      p = nullptr;
    }
  } else {
    // A zero-sized map asks for one byte, so a null pointer can only mean failure.
    p = std::malloc(bytes ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return MapBuffer(static_cast<float*>(p));
}

}  // namespace

// Both posix_memalign and malloc memory are released with std::free, so one deleter serves both
// kinds of map.
void meldkit_detail::FreeMap::operator()(float* p) const { std::free(p); }

double ksv::Lens::fov2Radius(double angle, int typeWord) {
  const double* c = polyRow(typeWord).c;
  // Horner's form of c0 + c1 a + c2 a² + c3 a³ + c4 a⁴.
  return c[0] + angle * (c[1] + angle * (c[2] + angle * (c[3] + angle * c[4])));
}

void flipLeftMap(float* map, int sourceWidth, int width, int rows, int threads) {
  if (!map || width <= 0 || rows <= 0) return;
  threads = std::max(threads, 1);
  // The left half is stored flipped column by column: what the lens puts at column x is at column
  // width/2 - 1 - x of the picture, the flip the calibration measures that lens's centre in.
  const float mirror = static_cast<float>(sourceWidth) * 0.5f - 1.0f;
  // Each thread takes rows / threads rows and the last takes the remainder; with fewer rows than
  // threads, the last thread does all of them.
  const int per = rows / threads;
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) {
    const int first = k * per, end = k == threads - 1 ? rows : first + per;
    workers.emplace_back([=] {
      float* e = map + static_cast<size_t>(first) * width * 2;
      for (size_t i = 0, n = static_cast<size_t>(end - first) * width; i < n; ++i, e += 2)
        e[0] = mirror - e[0];
    });
  }
  for (auto& w : workers) w.join();
}

UnrollMapImpl::UnrollMapImpl() = default;
UnrollMapImpl::~UnrollMapImpl() = default;

void UnrollMapImpl::setOffset(std::string offset, float fovDegrees) {
  // Cleared first, so a refused text leaves no lenses and the default type word unset.
  m_lensCount = 0;
  m_typeWord = 0;
  for (std::vector<float>* list : {&m_radius, &m_cx, &m_cy, &m_yaw, &m_pitch, &m_roll}) list->clear();
  // The library's host owns its standard output; the reader's lines go to the library's log.
  MK_LOG_INFO("offset:%s", offset.c_str());
  const std::vector<std::string> f = readerFields(offset);
  // The lens count comes from field 0 and decides where the trailing integer fields sit.
  const long long n = readInt(fieldOrEmpty(f, 0));
  // A field that does not read as what it holds would read as another number (as the type word:
  // lens type 0, maps of the wrong lens); no lens is taken from such a text.
  for (size_t i = 0; i < f.size(); ++i) {
    if (!fieldReads(f[i], i, f.size(), n)) {
      MK_LOG_ERROR("offset field %zu of %zu is not a number as its place reads one: no lenses, no maps",
                   i + 1, f.size());
      return;
    }
  }
  // The count is kept as read, even when fewer lenses have fields; map building is bounded by the
  // lenses actually read.
  m_lensCount = static_cast<int>(n);
  // Only lenses whose fields are present are read: the count comes from outside and must not
  // decide how much is allocated.
  for (long long i = 0; i < n && 1 + 6 * i < static_cast<long long>(f.size()); ++i) {
    m_radius.push_back(readFloat(fieldOrEmpty(f, 1 + 6 * i)));
    m_cx.push_back(readFloat(fieldOrEmpty(f, 2 + 6 * i)));
    m_cy.push_back(readFloat(fieldOrEmpty(f, 3 + 6 * i)));
    m_yaw.push_back(readFloat(fieldOrEmpty(f, 4 + 6 * i)));
    m_pitch.push_back(readFloat(fieldOrEmpty(f, 5 + 6 * i)));
    m_roll.push_back(readFloat(fieldOrEmpty(f, 6 + 6 * i)));
  }
  // With no lenses, the source width sits right after the count.
  const long long e = n < 1 ? 1 : 1 + 6 * n;
  m_sourceWidth = readInt(fieldOrEmpty(f, e));
  m_sourceHeight = readInt(fieldOrEmpty(f, e + 1));
  // Any other field count takes the default type word.
  m_typeWord =
      static_cast<long long>(f.size()) == 6 * n + 4 ? readInt(fieldOrEmpty(f, e + 2)) : kDefaultTypeWord;
  MK_LOG_INFO("lensType:%d", m_typeWord);
  m_tableFov = tableFov(m_typeWord);
  // A positive caller angle overrides the table; zero or a negative angle uses the lens type's own
  // field of view.
  m_fov = fovDegrees > 0 ? fovDegrees : m_tableFov;
}

void UnrollMapImpl::init(int inWidth, int inHeight, int outWidth, int outHeight, int mapMode) {
  m_inWidth = inWidth;
  m_inHeight = inHeight;
  m_outWidth = outWidth;
  m_outHeight = outHeight;
  m_mapMode = mapMode;
  // Cached maps were built for the old sizes and mode, so they are dropped; their pointers become
  // invalid here.
  m_maps.clear();
}

void UnrollMapImpl::lensRotation(int lens, bool halfTurn, float* m) const {
  // Pitch is offset by 90 degrees; fmod keeps the sign, so -30 stays -30 before conversion to
  // radians.
  const float a1 = std::fmod(m_pitch[lens] + 90.f, 360.f) * kDegToRad;
  const float a2 = std::fmod(m_yaw[lens], 360.f) * kDegToRad;
  const float a3 = std::fmod(m_roll[lens], 360.f) * kDegToRad;
  float ry[9], rz[9], rx[9];
  rotY(a1, ry);
  rotZ(a2, rz);
  rotX(a3, rx);
  // M = Ry(pitch) · Rz(yaw) · Rx(roll), applied to output directions in build.
  mul3(ry, rz, m);
  mul3(m, rx, m);
  // Used for lens 0 of a two-lens text in map mode 1: a further half turn about the lens axis.
  if (halfTurn) {
    float turn[9];
    rotZ(kPiF, turn);
    mul3(m, turn, m);
  }
}

float* UnrollMapImpl::buildLensMap(int lens, bool cylinder) {
  if (lens < 0 || m_outWidth <= 0 || m_outHeight <= 0) return nullptr;
  // Maps are kept in lens order; asking for a later lens first builds the earlier ones too.
  while (m_maps.size() <= static_cast<size_t>(lens)) {
    const int next = static_cast<int>(m_maps.size());
    // A lens past those whose fields were read gets no map.
    if (next >= static_cast<int>(m_cx.size())) return nullptr;
    float m[9];
    // A lens's map is cached by lens alone, so later calls return the map first built for that
    // lens.
    lensRotation(next, m_mapMode == 1 && next == 0 && m_lensCount == 2, m);
    auto map = mapStorage(m_outWidth, m_outHeight);
    build(map.get(), cylinder, m_cx[next], m_cy[next], m_radius[next], m_sourceWidth, m_sourceHeight,
          m_inWidth, m_inHeight, m_outWidth, m_outHeight, m_typeWord, m);
    // Only the first lens of a two-lens text with that type word is mirrored, and only when its
    // map is first built.
    if (next == 0 && m_typeWord == kMirroredTypeWord && m_lensCount == 2)
      flipLeftMap(map.get(), m_inWidth, m_outWidth, m_outHeight, kMirrorThreads);
    m_maps.push_back(std::move(map));
  }
  return m_maps[lens].get();
}

float* UnrollMapImpl::getMap(int lens) { return buildLensMap(lens, false); }
float* UnrollMapImpl::getCylinderMap(int lens) { return buildLensMap(lens, true); }

float* UnrollMapImpl::get3DMap() {
  // Rebuilt on every call; the previous combined pointer is invalid from here.
  m_combined.reset();
  if (m_outWidth <= 0 || m_outHeight <= 0 || m_cx.size() < 2) return nullptr;
  m_combined = mapStorage(m_outWidth, m_outHeight);
  // Lens 0 fills the upper rows, lens 1 the rest: a height of 1921 gives 960 and 961 rows. Neither
  // gets the half turn or the mirror flip.
  const int upper = m_outHeight / 2;
  for (int lens = 0; lens < 2; ++lens) {
    float m[9];
    lensRotation(lens, false, m);
    float* part = m_combined.get() + (lens == 0 ? 0 : static_cast<size_t>(upper) * m_outWidth * 2);
    build(part, false, m_cx[lens], m_cy[lens], m_radius[lens], m_sourceWidth, m_sourceHeight, m_inWidth,
          m_inHeight, m_outWidth, lens == 0 ? upper : m_outHeight - upper, m_typeWord, m);
  }
  return m_combined.get();
}

// These forms take the lens values as arguments, but build still reads this object's m_fov and
// m_mapMode.
float* UnrollMapImpl::getUnrolledMap(float cx, float cy, float radius, int sourceWidth, int sourceHeight,
                                     int inWidth, int inHeight, int outWidth, int outHeight, int typeWord,
                                     float* rotation) {
  return newMap(false, cx, cy, radius, sourceWidth, sourceHeight, inWidth, inHeight, outWidth, outHeight,
                typeWord, rotation);
}

float* UnrollMapImpl::getCylinderMap(float cx, float cy, float radius, int sourceWidth, int sourceHeight,
                                     int inWidth, int inHeight, int outWidth, int outHeight, int typeWord,
                                     float* rotation) {
  return newMap(true, cx, cy, radius, sourceWidth, sourceHeight, inWidth, inHeight, outWidth, outHeight,
                typeWord, rotation);
}

float* UnrollMapImpl::newMap(bool cylinder, float cx, float cy, float radius, int sourceWidth,
                             int sourceHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                             int typeWord, const float* rotation) const {
  if (outWidth <= 0 || outHeight <= 0 || !rotation) return nullptr;
  // Held by unique_ptr until build returns, so an exception from build frees the map; the caller
  // owns the result and frees it with delete[].
  std::unique_ptr<float[]> map(new float[static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 2]);
  build(map.get(), cylinder, cx, cy, radius, sourceWidth, sourceHeight, inWidth, inHeight, outWidth,
        outHeight, typeWord, rotation);
  return map.release();
}

// The caller's map must hold outWidth × outHeight × 2 floats.
void UnrollMapImpl::getUnrolledMap(float* map, float cx, float cy, float radius, int sourceWidth,
                                   int sourceHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                                   int typeWord, float* rotation) {
  if (map && rotation)
    build(map, false, cx, cy, radius, sourceWidth, sourceHeight, inWidth, inHeight, outWidth, outHeight,
          typeWord, rotation);
}

void UnrollMapImpl::getCylinderMap(float* map, float cx, float cy, float radius, int sourceWidth,
                                   int sourceHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                                   int typeWord, float* rotation) {
  if (map && rotation)
    build(map, true, cx, cy, radius, sourceWidth, sourceHeight, inWidth, inHeight, outWidth, outHeight,
          typeWord, rotation);
}

void UnrollMapImpl::build(float* map, bool cylinder, float cx, float cy, float radius, int sourceWidth,
                          int sourceHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                          int typeWord, const float* rotation) const {
  if (outWidth <= 0 || outHeight <= 0) return;
  const int lensType = typeWord & 0xFF;
  // Half the table field of view, or 118 degrees, half the default, for other types.
  const float half = lensType >= 1 && lensType <= 15 ? tableFov(typeWord) * 0.5f : 118.f;
  const float norm = static_cast<float>(ksv::Lens::fov2Radius(half, typeWord));
  // The polynomial radius at the lens edge becomes the measured radius, so scale turns polynomial
  // units into calibration pixels.
  const float scale = radius / norm;
  // sx and sy scale from the calibration frame (sourceWidth by sourceHeight) to the input actually
  // blended.
  const float sx = static_cast<float>(inWidth) / static_cast<float>(sourceWidth);
  const float sy = static_cast<float>(inHeight) / static_cast<float>(sourceHeight);
  // Directions more than half of m_fov off the lens axis get no source.
  const float cutOff = m_fov * 0.5f;
  // x < inWidth - 1 keeps the right neighbour inside the frame for bilinear sampling.
  const float maxX = static_cast<float>(inWidth) - 1, maxY = static_cast<float>(inHeight) - 1;
  const size_t entries = static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight);
  // A frame size of zero (or an unusable scale) leaves no pixel with a source.
  if (sourceWidth <= 0 || sourceHeight <= 0 || !std::isfinite(scale)) {
    std::fill(map, map + 2 * entries, -1.f);
    return;
  }

  // Map mode 2 spreads the circle over twice the width and starts half a width in. With outWidth
  // 1000, column 0 has longitude 3π/2 and column 999 about 0.501π, half the circle. Other modes
  // run from 2π down toward 0.
  const int spanWidth = m_mapMode == 2 ? 2 * outWidth : outWidth;
  const int firstColumn = m_mapMode == 2 ? outWidth / 2 : 0;
  std::vector<float> cosLon(outWidth), sinLon(outWidth);
  for (int j = 0; j < outWidth; ++j) {
    // Longitude depends on the column only, so its sine and cosine are computed once per column
    // for all rows.
    const float lon = kTwoPiF - static_cast<float>(firstColumn + j) * kTwoPiF / static_cast<float>(spanWidth);
    cosLon[j] = std::cos(lon);
    sinLon[j] = std::sin(lon);
  }
  float c[5];
  for (int k = 0; k < 5; ++k) c[k] = static_cast<float>(polyRow(typeWord).c[k]);
  // One column is one unit of arc on the cylinder: with outWidth 3600 the radius is about 573, and
  // row 0 of a height of 1000 gets vz = 500 / 573 ≈ 0.873.
  const float cylinderRadius = static_cast<float>(outWidth) / kTwoPiF;
  float m[9];
  std::copy(rotation, rotation + 9, m);

  meldkit_detail::runRowSlices(outHeight, kBuilderSlices, [&](int first, int end) {
    for (int a = first; a < end; ++a) {
      float vxScale, vz;  // v = (vxScale cos lon, vxScale sin lon, vz)
      if (cylinder) {
        vxScale = 1.f;
        vz = static_cast<float>((outHeight * 0.5 - a) / cylinderRadius);
      } else {
        // Latitude runs from 0 at row 0 (vz 1) to just short of π at the bottom row.
        const float lat = static_cast<float>(a) * kPiF / static_cast<float>(outHeight);
        vxScale = std::sin(lat);
        vz = std::cos(lat);
      }
      float* e = map + static_cast<size_t>(a) * outWidth * 2;
      for (int j = 0; j < outWidth; ++j, e += 2) {
        const float vx = vxScale * cosLon[j], vy = vxScale * sinLon[j];
        const float wx = m[0] * vx + m[1] * vy + m[2] * vz;
        const float wy = m[3] * vx + m[4] * vy + m[5] * vz;
        const float wz = m[6] * vx + m[7] * vy + m[8] * vz;
        // In the equirectangular case v is a unit vector; on the cylinder vxScale is 1, so n is
        // never zero.
        const float n = std::sqrt(wx * wx + wy * wy + wz * wz);
        float q = wz / n;
        // Rounding can push the cosine slightly past ±1, where acos would give NaN.
        if (q > 1.f) q = 1.f;
        if (q < -1.f) q = -1.f;
        const float t = std::acos(q) * (180.f / kPiF);
        e[0] = e[1] = -1.f;
        // The negated test also rejects NaN angles.
        if (!(t <= cutOff)) continue;
        const float planar = std::sqrt(wx * wx + wy * wy);
        // On the axis itself the direction around it is taken as 0.
        const float cosPsi = planar > 0 ? wx / planar : 1.f;
        const float sinPsi = planar > 0 ? wy / planar : 0.f;
        // Both branches evaluate the same polynomial: the cylinder in double precision through
        // fov2Radius, the equirectangular view in float from c.
        const float rho = cylinder ? static_cast<float>(ksv::Lens::fov2Radius(t, typeWord) * scale)
                                   : scale * (c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * c[4]))));
        // rho and the centre are in calibration pixels; sx and sy then carry the position into the
        // input frame.
        const float x = (cx + rho * cosPsi) * sx, y = (cy + rho * sinPsi) * sy;
        if (x >= 0 && y >= 0 && x < maxX && y < maxY) {
          e[0] = x;
          e[1] = y;
        }
      }
    }
  });
}

// UnrollMap forwards every call to the UnrollMapImpl it owns.
UnrollMap::UnrollMap() : m_impl(new UnrollMapImpl) {}
UnrollMap::~UnrollMap() = default;
void UnrollMap::setOffset(std::string offset, float fovDegrees) {
  m_impl->setOffset(std::move(offset), fovDegrees);
}
void UnrollMap::init(int inWidth, int inHeight, int outWidth, int outHeight, int mapMode) {
  m_impl->init(inWidth, inHeight, outWidth, outHeight, mapMode);
}
float* UnrollMap::getMap(int lens) { return m_impl->getMap(lens); }
float* UnrollMap::getCylinderMap(int lens) { return m_impl->getCylinderMap(lens); }
float* UnrollMap::get3DMap() { return m_impl->get3DMap(); }

int UnrollMap::getCylinderHeight(int width, float fovDegrees) {
  const double pi = 3.14159265358979323846;
  // tan(fov / 2) × width / 2π, rounded: width 3600 and 90 degrees give 572.96, so 573.
  return static_cast<int>(std::tan(fovDegrees * 0.5f * pi / 180.0) * width / (2 * pi) + 0.5);
}
