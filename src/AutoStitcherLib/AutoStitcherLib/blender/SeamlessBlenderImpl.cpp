// Set-up of the colour seam blender: everything that depends only on the offset and the sizes is
// computed here once, on the coarse sphere-map grid and the seam strip, so that a picture costs
// table look-ups, the flow on the strip and one pass over the output.
#include "SeamlessBlenderImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "BlenderTaskPool.h"
#include "Dewarp.h"
#include "Offset.h"
#include "Transform.h"
#include "llog.h"

namespace ksv {

namespace {

constexpr float kTau = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

// Rows of the strip per degree along the seam circle, and rows per radian across it.
float lineStepOf(float angleMin, float angleMax, int stripHeight) {
  return (angleMax - angleMin) / static_cast<float>(stripHeight - 1);
}
float rowsPerRadianOf(float lineStep) { return 360.0f / lineStep / kTau; }

float radiansOf(float degrees) { return static_cast<float>(static_cast<double>(degrees) * kPi / 180.0); }

void identity(float* m) {
  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(kIdentity, kIdentity + 9, m);
}

// Lanes of the worker pool: one per core, or MERIDEX_THREADS (tests and benchmarks pin it). The
// output render is cut into items of a few rows, so any count keeps every lane busy.
int poolLanes() {
  if (const char* env = std::getenv("MERIDEX_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1) return static_cast<int>(std::min(n, 256L));
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 256u));
}

}  // namespace

SeamlessBlenderImpl::SeamlessBlenderImpl() = default;

SeamlessBlenderImpl::~SeamlessBlenderImpl() = default;

blender_detail::TaskPool& SeamlessBlenderImpl::pool() {
  if (!pool_) pool_ = std::make_unique<blender_detail::TaskPool>(poolLanes() - 1);
  return *pool_;
}

void SeamlessBlenderImpl::setMapSize(int width, int height) {
  mapWidth = width;
  mapHeight = height;
}

void SeamlessBlenderImpl::setBlendAngle(float angle) {
  blendAngle = angle;
  if (minAngle > angle) minAngle = angle;
  stripWidth = static_cast<int>((angle + 4.0f) * 3.0f);
}

void SeamlessBlenderImpl::setOffset(const std::string& text) {
  tokenProblem = Offset::tokenProblem(text);
  Offset offset;
  offset.setOffset(text);
  offset.getLensType(lensTypes);
  offset.getVersion(lensVersion);
  offset.getEuler(roll, pitch, yaw);
  offset.getCircle(centerX, centerY, radius);
  offset.getWidthAndHeight(widths, heights);
  offset.getCircleNum(lensCount);
}

namespace {

// The lenses an offset describes, as its reader gives them.
struct OffsetLenses {
  std::vector<Lens::LENSTYPE> types;
  std::vector<float> centerX, centerY, radius, roll, pitch, yaw;
  std::vector<int> widths, heights;
  int count = 0;
};

// Whether the offset's text reads as numbers only (Offset::tokenProblem empty); *why (also logged)
// says which token is not one.
bool tokensUsable(const std::string& problem, std::string* why) {
  if (problem.empty()) return true;
  LLOG(LOG_ERROR) << "seam blender: the offset's " << problem;
  if (why) *why = "the offset's " + problem;
  return false;
}

// Whether the lenses can be blended; *why (also logged) says what is wrong.
bool lensesUsable(const OffsetLenses& o, std::string* why) {
  std::ostringstream reason;
  auto refuse = [&]() {
    LLOG(LOG_ERROR) << "seam blender: " << reason.str();
    if (why) *why = reason.str();
    return false;
  };
  // The seam geometry is that of two lenses back to back; the maps divide by every size minus one.
  if (o.count != 2) {
    reason << "the offset describes " << o.count << " lenses; only two-lens offsets can be blended";
    return refuse();
  }
  const size_t n = static_cast<size_t>(o.count);
  if (o.types.size() < n || o.centerX.size() < n || o.centerY.size() < n || o.radius.size() < n ||
      o.roll.size() < n || o.pitch.size() < n || o.yaw.size() < n || o.widths.size() < n ||
      o.heights.size() < n) {
    reason << "the offset lacks the values of its lenses";
    return refuse();
  }
  for (size_t i = 0; i < n; ++i) {
    // A NaN or infinite circle or angle turns every table entry it touches into NaN: the output
    // would be black where that lens should be, and nothing else would notice.
    for (float v : {o.centerX[i], o.centerY[i], o.radius[i], o.roll[i], o.pitch[i], o.yaw[i]}) {
      if (!std::isfinite(v)) {
        reason << "lens " << i << " of the offset has a value that is not a finite number";
        return refuse();
      }
    }
    // A frame larger than any camera's would still hold a circle that "fits", far from the
    // picture actually given: the panorama would be black.
    if (o.widths[i] <= 0 || o.heights[i] <= 0 || o.widths[i] > Offset::kMaxFrameSide ||
        o.heights[i] > Offset::kMaxFrameSide) {
      reason << "the offset's frame size " << o.widths[i] << " x " << o.heights[i]
             << " is empty or larger than " << Offset::kMaxFrameSide;
      return refuse();
    }
    // A lens circle holds the lens's picture only where it meets the frame, and one wider than the
    // frame's diagonal sees nothing but its own axis: either gives a flat or black half.
    const double w = o.widths[i], h = o.heights[i], r = o.radius[i];
    if (!(r > 0.0 && r <= std::hypot(w, h)) || o.centerX[i] < -r || o.centerX[i] > w + r ||
        o.centerY[i] < -r || o.centerY[i] > h + r) {
      reason << "lens " << i << " of the offset has a circle of radius " << o.radius[i] << " at ("
             << o.centerX[i] << ", " << o.centerY[i] << ") that does not fit its " << o.widths[i] << " x "
             << o.heights[i] << " frame";
      return refuse();
    }
  }
  return true;
}

}  // namespace

bool SeamlessBlenderImpl::offsetUsable(const std::string& text, std::string* why) {
  if (!tokensUsable(Offset::tokenProblem(text), why)) return false;
  Offset offset;
  offset.setOffset(text);
  OffsetLenses lenses;
  offset.getLensType(lenses.types);
  offset.getEuler(lenses.roll, lenses.pitch, lenses.yaw);
  offset.getCircle(lenses.centerX, lenses.centerY, lenses.radius);
  offset.getWidthAndHeight(lenses.widths, lenses.heights);
  offset.getCircleNum(lenses.count);
  return lensesUsable(lenses, why);
}

bool SeamlessBlenderImpl::offsetAndSizesUsable() const {
  OffsetLenses lenses;
  lenses.types = lensTypes;
  lenses.centerX = centerX;
  lenses.centerY = centerY;
  lenses.radius = radius;
  lenses.roll = roll;
  lenses.pitch = pitch;
  lenses.yaw = yaw;
  lenses.widths = widths;
  lenses.heights = heights;
  lenses.count = lensCount;
  if (!tokensUsable(tokenProblem, nullptr) || !lensesUsable(lenses, nullptr)) return false;
  if (srcWidth < 2 || srcHeight < 2 || outWidth < 2 || outHeight < 2 || mapWidth < 2 || mapHeight < 2 ||
      stripWidth < 2 || stripHeight < 2) {
    LLOG(LOG_ERROR) << "seam blender: sizes too small (source " << srcWidth << " x " << srcHeight
                    << ", output " << outWidth << " x " << outHeight << ", map " << mapWidth << " x "
                    << mapHeight << ", strip " << stripWidth << " x " << stripHeight << ")";
    return false;
  }
  return true;
}

void SeamlessBlenderImpl::init(const std::string& offset, int srcW, int srcH, int outW, int outH,
                               MAPTYPE /*mapType*/) {
  usable = false;
  setOffset(offset);
  srcWidth = srcW;
  srcHeight = srcH;
  outWidth = outW;
  outHeight = outH;
  // A re-initialised blender starts a new sequence: the previous flows and strips belong to another
  // offset or size and must not steer the first flow of the new one.
  opticalFlow = OpticalFlow();
  opticalFlow.setNums(1);
  firstFrame = true;
  if (!offsetAndSizesUsable()) {
    for (cv::Mat* m : {&sphereMap, &line2SphereMap, &leftLineMap, &rightLineMap, &leftAlpha, &leftMap,
                       &rightMap, &leftLineImage, &rightLineImage, &flowLtoR, &flowRtoL, &flatCells})
      m->release();
    return;
  }
  getAlphaAndMap();
  usable = true;
}

void SeamlessBlenderImpl::getAlphaAndMap() {
  sphereMap = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC3);
  line2SphereMap = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC2);
  leftLineMap = cv::Mat::zeros(stripHeight, stripWidth, CV_32FC2);
  rightLineMap = cv::Mat::zeros(stripHeight, stripWidth, CV_32FC2);
  leftAlpha = cv::Mat::zeros(mapHeight, mapWidth, CV_32F);
  leftMap = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC2);
  rightMap = cv::Mat::zeros(mapHeight, mapWidth, CV_32FC2);
  leftLineImage = cv::Mat::zeros(stripHeight, stripWidth, CV_8UC3);
  rightLineImage = cv::Mat::zeros(stripHeight, stripWidth, CV_8UC3);
  flowLtoR = cv::Mat::zeros(stripHeight, stripWidth, CV_32FC2);
  flowRtoL = cv::Mat::zeros(stripHeight, stripWidth, CV_32FC2);

  getSphereMap(sphereMap, 6);
  getLeftSphereAlpha(leftAlpha, 1, 6);

  auto lensJob = [this](int lens) {
    float m[9];
    identity(m);
    Dewarp::rotPitch(pitch[lens] + 90.0f, m);
    Dewarp::rotYaw(yaw[lens], m);
    Dewarp::rotRoll(roll[lens], m);
    cv::Mat& map = lens == 0 ? leftMap : rightMap;
    if (lens == 0) Dewarp::rotYaw(-180.0f, m);
    Dewarp::getMap(map.ptr<float>(), centerX[lens], centerY[lens], radius[lens], widths[lens], heights[lens],
                   srcWidth, srcHeight, mapWidth, mapHeight, lensTypes[lens], m, 0, 0, 0, 0, 0.0f, 0.0f,
                   MAPTYPE_NORMALIZED);
    finishLensMap(map, lens);
    cv::Mat strip(stripHeight, stripWidth, CV_32FC2, cv::Scalar::all(0));
    if (lens == 0)
      getLeftSphere2LineMap(strip, 0, 6);
    else
      getRightSphere2LineMap(strip, 1, 6);
    cv::Mat& lineMap = lens == 0 ? leftLineMap : rightLineMap;
    Transform::mapMerge(strip.ptr<float>(), map.ptr<float>(), lineMap.ptr<float>(), stripWidth, stripHeight,
                        mapWidth, mapHeight, MAPTYPE_PIXEL);
    if (lens == 0) getLeftLine2SphereMap(line2SphereMap, leftAlpha, 0, 6);
  };
  // The two lens jobs write disjoint members and only read what is complete above.
  pool().run(2, lensJob);

  // Map cells whose four corners all have weight 0 or 1: output pixels sampled there never read a
  // band value, so the render need not wait for a picture's flow to draw them.
  flatCells = cv::Mat(mapHeight, mapWidth, CV_8U);
  auto flat = [](float a) { return a == 0.0f || a == 1.0f; };
  for (int y0 = 0; y0 < mapHeight; ++y0) {
    const int y1 = y0 + 1 < mapHeight ? y0 + 1 : 0;
    const float* r0 = leftAlpha.ptr<float>(y0);
    const float* r1 = leftAlpha.ptr<float>(y1);
    unsigned char* out = flatCells.ptr<unsigned char>(y0);
    for (int x0 = 0; x0 < mapWidth; ++x0) {
      const int x1 = x0 + 1 < mapWidth ? x0 + 1 : 0;
      out[x0] = flat(r0[x0]) && flat(r0[x1]) && flat(r1[x0]) && flat(r1[x1]) ? 1 : 0;
    }
  }
}

void SeamlessBlenderImpl::getSphereMap(cv::Mat& out, int threads) {
  const int w = mapWidth, h = mapHeight;
  // Every direction is a product of a column factor and a row factor; the factors are kept so
  // that the render can rebuild any map value without reading the map.
  sphereColumnCos.resize(static_cast<size_t>(w));
  sphereColumnSin.resize(static_cast<size_t>(w));
  sphereRowSin.resize(static_cast<size_t>(h));
  sphereRowCos.resize(static_cast<size_t>(h));
  for (int c = 0; c < w; ++c) {
    const float p = kTau - static_cast<float>(c) * kTau / static_cast<float>(w - 1);
    sphereColumnCos[c] = std::cos(p);
    sphereColumnSin[c] = std::sin(p);
  }
  for (int r = 0; r < h; ++r) {
    const float t = static_cast<float>(r * kPi / (h - 1));
    sphereRowSin[r] = std::sin(t);
    sphereRowCos[r] = std::cos(t);
  }
  pool().runBands(h, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float st = sphereRowSin[r], ct = sphereRowCos[r];
      float* px = out.ptr<float>(r);
      for (int c = 0; c < w; ++c) {
        px[3 * c] = sphereColumnCos[c] * st;
        px[3 * c + 1] = sphereColumnSin[c] * st;
        px[3 * c + 2] = ct;
      }
    }
  });
}

void SeamlessBlenderImpl::getLeftSphereAlpha(cv::Mat& out, int lens, int threads) {
  const float c = 360.0f / static_cast<float>(lensCount);
  const float a = static_cast<float>(lens) * c;
  const float d = (180.0f - c) * 0.5f;
  const float half = blendAngle * 0.5f;
  const float halfMin = nadirHalfAngle();
  float axis1[9], axis2[9];
  identity(axis1);
  identity(axis2);
  Dewarp::rotYaw(d + a, axis1);
  Dewarp::rotYaw(a - d, axis2);
  const int w = mapWidth;
  pool().runBands(mapHeight, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float* dir = sphereMap.ptr<float>(r);
      float* px = out.ptr<float>(r);
      for (int col = 0; col < w; ++col) {
        const float x = dir[3 * col], y = dir[3 * col + 1], z = dir[3 * col + 2];
        const double lon = std::fmod(
            static_cast<double>(a) + static_cast<double>(std::atan2(y, x)) * 180.0 / kPi + 360.0, 360.0);
        float g = half;
        if (z < 0.0f) g = g + (g - halfMin) * z;
        const float* axis = nullptr;
        if (lon >= 180.0 && lon <= 360.0)
          axis = axis1;
        else if (lon >= 0.0 && lon < 180.0)
          axis = axis2;
        if (!axis) continue;
        const float dot = axis[0] * x + axis[1] * y + axis[2] * z;
        const float a1 = static_cast<float>(static_cast<double>(std::acos(-dot)) * 180.0 / kPi);
        if (a1 >= 0.0f && a1 <= 90.0f + g) {
          px[col] = a1 <= 90.0f - g ? 1.0f : (a1 - (90.0f - g)) / (-2.0f * g) + 1.0f;
        }
      }
    }
  });
}

void SeamlessBlenderImpl::finishLensMap(cv::Mat& map, int lens) {
  if (lens == 0 && lensVersion == 5) flipLeftMap(map, 4);
}

void SeamlessBlenderImpl::flipLeftMap(cv::Mat& map, int threads) {
  const int w = map.cols;
  // The offset measures lens 0 in its half flipped column by column (column j shows column
  // W/2 - 1 - j); in coordinates divided by W - 1 that is the line (W/2 - 1) / (W - 1), half a
  // pixel left of 0.5.
  const float mirror = static_cast<float>(static_cast<double>(srcWidth / 2 - 1) / (srcWidth - 1));
  pool().runBands(map.rows, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      float* px = map.ptr<float>(r);
      for (int c = 0; c < w; ++c) px[2 * c] = mirror - px[2 * c];
    }
  });
}

namespace {

// One strip map: the sphere-map position of every strip pixel. side = +1 for the left lens's
// strip, -1 for the right lens's, which runs the other way across and along the seam.
void sphere2Line(cv::Mat& out, float e, int side, int stripWidth, int stripHeight, float lineAngleMin,
                 float lineStep, float rowsPerRadian, int mapWidth, int mapHeight,
                 blender_detail::TaskPool& pool, int threads) {
  float r[9];
  identity(r);
  Dewarp::rotYaw(-e, r);
  const float centre = static_cast<float>(stripWidth - 1) * 0.5f;
  const float mapW1 = static_cast<float>(mapWidth - 1);
  const float mapH1 = static_cast<float>(mapHeight - 1);
  pool.runBands(stripHeight, threads, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const float angle = static_cast<float>(i) * lineStep + lineAngleMin;
      const float rad = radiansOf(angle);
      const float s = std::sin(rad), co = std::cos(rad);
      float* px = out.ptr<float>(i);
      for (int j = 0; j < stripWidth; ++j) {
        const float h = side > 0 ? (centre - static_cast<float>(j)) / rowsPerRadian
                                 : (static_cast<float>(j) - centre) / rowsPerRadian;
        const float v[3] = {h, side > 0 ? -s : s, co};
        float w[3];
        for (int k = 0; k < 3; ++k) w[k] = r[3 * k] * v[0] + r[3 * k + 1] * v[1] + r[3 * k + 2] * v[2];
        const float len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        for (float& x : w) x = x / len;
        px[2 * j] = std::fmod(2.0f * kTau + (kTau - std::atan2(w[1], w[0])), kTau) * mapW1 / kTau;
        px[2 * j + 1] = static_cast<float>(static_cast<double>(std::acos(w[2]) * mapH1) / kPi);
      }
    }
  });
}

}  // namespace

void SeamlessBlenderImpl::getLeftSphere2LineMap(cv::Mat& out, int lens, int threads) {
  const float c = 360.0f / static_cast<float>(lensCount);
  const float e = (180.0f - c) * 0.5f + static_cast<float>(lens) * c;
  const float lineStep = lineStepOf(lineAngleMin, lineAngleMax, stripHeight);
  sphere2Line(out, e, +1, stripWidth, stripHeight, lineAngleMin, lineStep, rowsPerRadianOf(lineStep),
              mapWidth, mapHeight, pool(), threads);
}

void SeamlessBlenderImpl::getRightSphere2LineMap(cv::Mat& out, int lens, int threads) {
  const float c = 360.0f / static_cast<float>(lensCount);
  const float e = -(180.0f - c) * 0.5f + static_cast<float>(lens) * c;
  const float lineStep = lineStepOf(lineAngleMin, lineAngleMax, stripHeight);
  sphere2Line(out, e, -1, stripWidth, stripHeight, lineAngleMin, lineStep, rowsPerRadianOf(lineStep),
              mapWidth, mapHeight, pool(), threads);
}

namespace {

// Inverse of a strip map over the band: strip (column, row) of every sphere-map pixel whose weight
// lies strictly between 0 and 1. folded: the left form, whose angle is folded into [-180, 180).
void line2Sphere(cv::Mat& out, const cv::Mat& alpha, const cv::Mat& sphereMap, float e, bool folded,
                 int stripWidth, float lineAngleMin, float lineStep, float rowsPerRadian,
                 blender_detail::TaskPool& pool, int threads) {
  float r[9];
  identity(r);
  Dewarp::rotYaw(e, r);
  const float centre = static_cast<float>(stripWidth - 1) * 0.5f;
  const int w = out.cols;
  pool.runBands(out.rows, threads, [&](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      const float* a = alpha.ptr<float>(row);
      const float* d = sphereMap.ptr<float>(row);
      float* px = out.ptr<float>(row);
      for (int c = 0; c < w; ++c) {
        if (!(a[c] > 0.0f && a[c] < 1.0f)) continue;
        float v[3];
        for (int k = 0; k < 3; ++k)
          v[k] = r[3 * k] * d[3 * c] + r[3 * k + 1] * d[3 * c + 1] + r[3 * k + 2] * d[3 * c + 2];
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (float& x : v) x = x / len;
        const float q = std::sqrt(v[1] * v[1] + v[2] * v[2]);
        const float column = centre - (v[0] / q) * rowsPerRadian;
        float rowPos;
        if (folded) {
          float t = static_cast<float>(
              std::fmod(static_cast<double>(std::atan2(-v[1], v[2]) / 0.017453292f + 360.0f), 360.0));
          if (t >= 180.0f) t = t - 360.0f;
          rowPos = (t - lineAngleMin) / lineStep;
        } else {
          const float t = static_cast<float>(std::fmod(
              static_cast<double>(std::atan2(v[1], v[2]) / 0.017453292f - lineAngleMin + 360.0f), 360.0));
          rowPos = t / lineStep;
        }
        px[2 * c] = column;
        px[2 * c + 1] = rowPos;
      }
    }
  });
}

}  // namespace

void SeamlessBlenderImpl::getLeftLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads) {
  const float c = 360.0f / static_cast<float>(lensCount);
  const float e = (180.0f - c) * 0.5f + static_cast<float>(lens) * c;
  const float lineStep = lineStepOf(lineAngleMin, lineAngleMax, stripHeight);
  line2Sphere(out, alpha, sphereMap, e, true, stripWidth, lineAngleMin, lineStep, rowsPerRadianOf(lineStep),
              pool(), threads);
}

void SeamlessBlenderImpl::getRightLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads) {
  const float c = 360.0f / static_cast<float>(lensCount);
  const float e = -(180.0f - c) * 0.5f + static_cast<float>(lens) * c;
  const float lineStep = lineStepOf(lineAngleMin, lineAngleMax, stripHeight);
  line2Sphere(out, alpha, sphereMap, e, false, stripWidth, lineAngleMin, lineStep, rowsPerRadianOf(lineStep),
              pool(), threads);
}

}  // namespace ksv
