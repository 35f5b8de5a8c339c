// The multi-lens side of Dewarp: the camera description, its offset reader, and the tables,
// weight maps and masks it makes and owns.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "impl/geometry_detail.h"
#include "impl/lens_projection.h"
#include "llog.h"
#include "offsettoken.h"

namespace ksv {
using detail::checkedCount;
using detail::LensProjection;
using detail::onRowBands;

namespace {

// Band count for the row-parallel loops in this file.
constexpr int kTasks = 6;

// Always returns at least one token. Empty text gives one empty token, and "a__b" gives "a", ""
// and "b".
std::vector<std::string> splitAtUnderscores(const std::string& text) {
  std::vector<std::string> tokens(1);
  for (char ch : text) {
    if (ch == '_')
      tokens.emplace_back();
    else
      tokens.back() += ch;
  }
  return tokens;
}

// The grammar's integer reading of a token (atoi's), held to the int range, by the one reader.
int tokenInt(const std::string& token) { return offsettoken::readInt(token); }

// The leading number of a token as the one reader reads it (atof's reading, so an empty token is
// 0); false unless it is a finite float.
bool tokenFloat(const std::string& token, float& out) {
  // On a non-finite value, out keeps what it held.
  const float v = offsettoken::readReal(token);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

// The panorama size is fixed at 2048 x 1024 regardless of the text. fov follows from the type
// word.
void completeRecord(_LenParam& p, int layout) {
  p.fov = lensFov(p.type);
  p.panoWidth = 2048;
  p.panoHeight = 1024;
  p.layout = layout;
}

// Row r of the equirectangular grid looks at polar angle r * pi / H', column c at azimuth
// 2pi - c * 2pi / W', both rounded to float.
struct GridAngles {
  // With MAPTYPE 1 the divisors are size - 1, so the last row is the bottom pole (pi) and the last
  // column reaches azimuth 0. For W = 2048 plain, column 0 is 2pi and column 1024 is pi.
  int wDen, hDen;
  GridAngles(int width, int height, MAPTYPE type)
      : wDen(type == MAPTYPE_NORMALIZED ? width - 1 : width),
        hDen(type == MAPTYPE_NORMALIZED ? height - 1 : height) {}
  float lambda(int r) const { return static_cast<float>(r * M_PI / hDen); }
  float phi(int c) const { return static_cast<float>(2.0 * M_PI - c * 2.0 * M_PI / wDen); }
};

}  // namespace

Dewarp::Dewarp() = default;

// Frees the owned tables; masks from getMask were never owned.
Dewarp::~Dewarp() { clear(); }

void Dewarp::clear() {
  for (float* t : ownedTables) delete[] t;
  ownedTables.clear();
}

bool Dewarp::hasLens(int lens) const {
  // Lens records and frame sizes come from separate calls (setOffset or initParams, then init). A
  // lens counts only when all four lists reach it.
  return lens >= 0 && static_cast<size_t>(lens) < lensParams.size() &&
         static_cast<size_t>(lens) < lensAngles.size() && static_cast<size_t>(lens) < sourceWidths.size() &&
         static_cast<size_t>(lens) < sourceHeights.size();
}

float* Dewarp::own(float* array) {
  // If push_back throws, the unique_ptr frees the array. On success, ownership passes to
  // ownedTables.
  std::unique_ptr<float[]> held(array);
  ownedTables.push_back(held.get());
  return held.release();
}

bool Dewarp::setOffset(std::string& offset) {
  const std::vector<std::string> tokens = splitAtUnderscores(offset);
  // tokens[0] always exists, because the split yields at least one token.
  const long long count = tokenInt(tokens[0]);
  const size_t values = tokens.size() - 1;
  // A count the text cannot hold (or a negative one) must never size the lens lists.
  const bool twoLens = count == 2;
  const size_t perLens = 9;
  // Two lenses need 15 values: six per lens at 1..12, then the shared width, height and type at
  // 13..15. For N lenses, count is compared with values / 9, so no product can overflow. For
  // example, "3" with 26 values gives 26 / 9 = 2, so it fails. A count of 0 passes and empties the
  // lens lists.
  if (count < 0 || (twoLens ? values < 15 : static_cast<unsigned long long>(count) > values / perLens)) {
    LLOG(LOG_ERROR) << "dewarp: offset text with " << tokens.size() << " tokens cannot hold " << count
                    << " lenses";
    return false;
  }
  const size_t n = static_cast<size_t>(count);
  // Read into copies, so that a bad value leaves the object as it was; fields the text does not
  // carry keep their values.
  std::vector<_LenParam> params = lensParams;
  std::vector<_Euler> angles = lensAngles;
  // Existing lenses keep fields the text omits; new ones start default-constructed. Any surplus is
  // dropped.
  params.resize(n, _LenParam{});
  angles.resize(n, _Euler{});
  for (size_t L = 0; L < n; ++L) {
    // Two lenses: lens 0 uses tokens 1..6 and lens 1 uses 7..12. Otherwise lens L starts at 1 +
    // 9L.
    const size_t first = twoLens ? 1 + 6 * L : 1 + perLens * L;
    _LenParam& p = params[L];
    _Euler& e = angles[L];
    float* floats[6] = {&p.radius, &p.cx, &p.cy, &e.yaw, &e.pitch, &e.roll};
    for (size_t k = 0; k < 6; ++k) {
      if (!tokenFloat(tokens[first + k], *floats[k])) {
        LLOG(LOG_ERROR) << "dewarp: offset token " << first + k << " is not a finite number";
        // Returning here discards the copies, so the object is unchanged.
        return false;
      }
    }
    // For example, lens 1 of layout 1 reads its floats from tokens 10..15 and its sizes from
    // 16..18.
    const size_t sizes = twoLens ? 13 : first + 6;
    p.width = tokenInt(tokens[sizes]);
    p.height = tokenInt(tokens[sizes + 1]);
    p.type = tokenInt(tokens[sizes + 2]);
    completeRecord(p, twoLens ? 2 : 1);
  }
  lensParams = std::move(params);
  lensAngles = std::move(angles);
  return true;
}

void Dewarp::init(std::vector<int> widths, std::vector<int> heights, int width, int height, int cameraMode) {
  // Tables made for the old sizes are freed before the sizes change.
  clear();
  sourceWidths = std::move(widths);
  sourceHeights = std::move(heights);
  outputWidth = width;
  outputHeight = height;
  mode = cameraMode;
}

bool Dewarp::initParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                        std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw,
                        std::vector<int>& width, std::vector<int>& height, std::vector<int>& typeWord,
                        Lens::LENSVER) {
  const size_t n = cx.size();
  for (size_t size : {cy.size(), radius.size(), roll.size(), pitch.size(), yaw.size(), width.size(),
                      height.size(), typeWord.size()}) {
    if (size < n) {
      LLOG(LOG_ERROR) << "dewarp: " << n << " lenses but a parameter list of " << size;
      return false;
    }
  }
  // The lens lists were checked against cx's length above. The loop below indexes lensParams up to
  // n - 1.
  Lens::getLenParam(lensParams, cx, cy, radius, width, height, typeWord, _CAMTYPE{});
  // Resizing drops angle records beyond n; those kept are overwritten below.
  lensAngles.resize(n, _Euler{});
  for (size_t i = 0; i < n; ++i) {
    lensParams[i].layout = 1;
    lensAngles[i].roll = roll[i];
    lensAngles[i].pitch = pitch[i];
    lensAngles[i].yaw = yaw[i];
  }
  return true;
}

float* Dewarp::getMap(int lens, MAPTYPE type, int spread) {
  if (!hasLens(lens)) return nullptr;
  const int n = static_cast<int>(lensParams.size());
  float yawOffset = 0.0f;
  // The two-lens mode-1 rule for lens 0 takes precedence over spread. With spread 1 and 4 lenses,
  // lens 3 is turned by -270.
  if (mode == 1 && n == 2 && lens == 0)
    yawOffset = -180.0f;
  else if (spread == 1)
    yawOffset = static_cast<float>(lens) * -360.0f / static_cast<float>(n);
  return own(getMap(lensParams[lens], lensAngles[lens], sourceWidths[lens], sourceHeights[lens], outputWidth,
                    outputHeight, 0, 0, 0, 0, yawOffset, 0.0f, type));
}

void Dewarp::getMap(float* table, _LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight,
                    int outputWidth, int outputHeight, int windowX, int windowY, int windowWidth,
                    int windowHeight, float yawOffset, float fov, MAPTYPE type) {
  if (fov == 0.0f) fov = lensFov(lens.type);
  // A zero width or height selects the full output at (0, 0).
  if (windowWidth == 0 || windowHeight == 0) {
    windowX = windowY = 0;
    windowWidth = outputWidth;
    windowHeight = outputHeight;
  }
  // A negative window writes nothing.
  if (windowWidth <= 0 || windowHeight <= 0) return;
  const GridAngles grid(outputWidth, outputHeight, type);
  const LensProjection projection(lens, fov);
  // Scales the record frame to the source; for example, a 3840-wide record on a 1920-wide source
  // gives sx = 0.5.
  const float sx = static_cast<float>(sourceWidth) / static_cast<float>(lens.width);
  const float sy = static_cast<float>(sourceHeight) / static_cast<float>(lens.height);
  float C[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  rotPitch(angles.pitch + 90.0f, C);
  rotYaw(angles.yaw, C);
  rotRoll(angles.roll, C);
  // The offset is applied even when 0; that step is the identity.
  rotYaw(yawOffset, C);
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const float xLimit = static_cast<float>(sourceWidth - 1);
  const float yLimit = static_cast<float>(sourceHeight - 1);
  const int layout = lens.layout;
  // Half of the record's width, not the source's, is passed as the half bound.
  const int centreHalf = lens.width / 2;

  // Each band writes only its own rows, so the bands share the table without overlapping.
  onRowBands(windowHeight, kTasks, [&](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      const int r = windowY + row;
      const float lambda = grid.lambda(r);
      const float sl = std::sin(lambda), cl = std::cos(lambda);
      // The row index is relative to the window; the angles use the full-grid row r.
      float* out = table + 2 * static_cast<size_t>(row) * static_cast<size_t>(windowWidth);
      for (int col = 0; col < windowWidth; ++col, out += 2) {
        const float phi = grid.phi(windowX + col);
        const float vx = sl * std::cos(phi), vy = sl * std::sin(phi), vz = cl;
        const float wx = C[0] * vx + C[1] * vy + C[2] * vz;
        const float wy = C[3] * vx + C[4] * vy + C[5] * vz;
        const float wz = C[6] * vx + C[7] * vy + C[8] * vz;
        float x, y;
        if (!projection.place(lens, wx, wy, wz, x, y)) {
          out[0] = out[1] = 0.0f;
          continue;
        }
        x *= sx;
        y *= sy;
        bool ok;
        if (layout == 1)
          ok = x >= 0.0f && x < xLimit;
        else if (layout == 2)
          ok = detail::inOwnHalf(x, lens.cx, centreHalf, sourceWidth);
        else
          continue;
        ok = ok && y >= 0.0f && y < yLimit;
        if (ok && normalized) {
          x /= xLimit;
          y /= yLimit;
          // The recheck requires pixel * W / (W - 1) < W - 1. For W = 1920 that admits only
          // positions below about 1918.0.
          ok = sourceWidth * x < xLimit && sourceHeight * y < yLimit;
        }
        out[0] = ok ? x : 0.0f;
        out[1] = ok ? y : 0.0f;
      }
    }
  });
}

float* Dewarp::getMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int outputWidth,
                      int outputHeight, int windowX, int windowY, int windowWidth, int windowHeight,
                      float yawOffset, float fov, MAPTYPE type) {
  // A window larger than the output must still fit the table it is written into.
  const size_t full = checkedCount(2, outputWidth, outputHeight);
  const bool windowed = windowWidth != 0 && windowHeight != 0;
  const size_t window = windowed ? checkedCount(2, windowWidth, windowHeight) : 0;
  // The table takes the larger of the two sizes.
  std::unique_ptr<float[]> table(new float[std::max(full, window)]());
  getMap(table.get(), lens, angles, sourceWidth, sourceHeight, outputWidth, outputHeight, windowX, windowY,
         windowWidth, windowHeight, yawOffset, fov, type);
  return table.release();
}

void Dewarp::getMask(unsigned char* mask, float* table, int, int, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  onRowBands(height, kTasks, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float* pair = table + 2 * static_cast<size_t>(r) * w;
      unsigned char* out = mask + static_cast<size_t>(r) * w;
      // NaN compares false, so a NaN pair gives 0. A (0, 0) pair counts as 1.
      for (size_t c = 0; c < w; ++c) out[c] = pair[2 * c] >= 0.0f && pair[2 * c + 1] >= 0.0f ? 1 : 0;
    }
  });
}

unsigned char* Dewarp::getMask(float* table, int a, int b, int width, int height) {
  // Not owned by any object; the caller frees it with delete[].
  unsigned char* mask = new unsigned char[checkedCount(width, height)]();
  getMask(mask, table, a, b, width, height);
  return mask;
}

float* Dewarp::getAlpha(int lens, MAPTYPE type, int) {
  if (!hasLens(lens)) return nullptr;
  const float n = static_cast<float>(lensParams.size());
  // Each lens covers span degrees of yaw centred at base. Its two seam axes sit d either side of
  // base. For N = 4, lens 1 has axes at 135 and 45. For N = 2, d = 0 and both axes coincide.
  const float span = 360.0f / n;
  const float base = static_cast<float>(lens) * span;
  const float d = (180.0f - span) / 2.0f;
  // The seam axes: the first rows of Rz(base + d) and Rz(base - d).
  float ra[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, rb[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  rotYaw(base + d, ra);
  rotYaw(base - d, rb);

  std::unique_ptr<float[]> alpha(new float[checkedCount(outputWidth, outputHeight)]());
  const GridAngles grid(outputWidth, outputHeight, type);
  const int width = outputWidth;
  float* out = alpha.get();
  if (width > 0 && outputHeight > 0) {
    onRowBands(outputHeight, kTasks, [&](int begin, int end) {
      for (int r = begin; r < end; ++r) {
        const float lambda = grid.lambda(r);
        const float sl = std::sin(lambda), cl = std::cos(lambda);
        for (int c = 0; c < width; ++c) {
          const float phi = grid.phi(c);
          const float v[3] = {sl * std::cos(phi), sl * std::sin(phi), cl};
          // The column's longitude in [0, 360) picks the axis for that half of the panorama.
          const double longitude = std::fmod(static_cast<double>(phi * 180.0f) / M_PI + 360.0, 360.0);
          const float* axis = longitude >= 180.0 ? ra : rb;
          // Rounding may take the cosine a hair past 1, where acos has no answer.
          const float along = std::clamp(-(axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2]), -1.0f, 1.0f);
          const float a = std::acos(along) * 180.0f / 3.1415927f;
          float weight = 0.0f;
          // Weight 1 up to 87 degrees, 0.5 at 90 and 0 at 93. acos never returns a negative angle.
          if (a >= 0.0f && a <= 93.0f) weight = a <= 87.0f ? 1.0f : 1.0f - (a - 87.0f) / 6.0f;
          out[static_cast<size_t>(r) * width + c] = weight;
        }
      }
    });
  }
  return own(alpha.release());
}

float* Dewarp::columnWeights(int lens, MAPTYPE type, float low, float high) {
  if (!hasLens(lens)) return nullptr;
  std::unique_ptr<float[]> alpha(new float[checkedCount(outputWidth, outputHeight)]());
  // Only the first row is computed, since every row has the same weights.
  const int wDen = type == MAPTYPE_NORMALIZED ? outputWidth - 1 : outputWidth;
  const size_t width = static_cast<size_t>(std::max(outputWidth, 0));
  for (size_t c = 0; c < width && outputHeight > 0; ++c) {
    const double longitude = (2.0 * M_PI - c * 2.0 * M_PI / wDen) * 180.0 / M_PI;
    // For example, lens 1 at a longitude of 300 gives 720 mod 360 = 0.
    const float shifted = static_cast<float>(std::fmod(longitude + 60.0 * lens + 360.0, 360.0));
    alpha[c] = detail::trapezoid(shifted, low, high, 4.0f);
  }
  // Copies the first row into each later row.
  for (int r = 1; r < outputHeight; ++r) std::copy(alpha.get(), alpha.get() + width, alpha.get() + r * width);
  return own(alpha.release());
}

// A 64-degree window centred at 210 with a 4-degree ramp.
float* Dewarp::getAlphaLeft(int lens, MAPTYPE type) { return columnWeights(lens, type, 178.0f, 242.0f); }

// The mirror of getAlphaLeft, centred at 150. The two windows overlap between 178 and 182.
float* Dewarp::getAlphaRight(int lens, MAPTYPE type) { return columnWeights(lens, type, 118.0f, 182.0f); }

}  // namespace ksv
