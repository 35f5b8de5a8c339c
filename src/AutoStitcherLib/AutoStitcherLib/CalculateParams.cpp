/*
 * Moves points between four coordinate systems: fisheye lens pixels, equirectangular panorama
 * pixels, unit directions, and pixels of a rectilinear virtual view. The lens radius is mapped to
 * an angle through a polynomial curve; the coordinate frames are related by 3x3 float rotation
 * matrices built with Dewarp. Single-point functions do the mapping, list functions apply them
 * point by point, and overloads build the matrix from _LenParam and _Euler. A point with no image
 * comes out as NaN. getDistance sums squared distances between matched points seen through two
 * lenses. getMinDistance adjusts angles, centres and radii one small step at a time to lower that
 * sum.
 */
#include "CalculateParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "Dewarp.h"
#include "RandomSeed.h"
#include "impl/match_thinning.h"
#include "llog.h"

namespace ksv {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
// NaN coordinates mark a point that has no image; every comparison with them is false.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const cv::Point2f kNoPoint2(kNaN, kNaN);
const cv::Point3f kNoPoint3(kNaN, kNaN, kNaN);

// The lens polynomial and its value at the edge of the field of view, which scales it to pixels.
struct LensCurve {
  // at() reads c[0] to c[4], so getCoeff must fill at least five coefficients.
  std::vector<double> c;
  // The curve's value at half the field of view. Dividing by it turns a curve value into a
  // fraction of the lens radius in pixels; for example, fov 190 gives at(95).
  double edge;

  LensCurve(float fov, int type) {
    Lens::getCoeff(c, type);
    const double h = fov * 0.5f;
    edge = at(h);
  }
  double at(double t) const {
    return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t + c[4] * t * t * t * t;
  }
};

// M must be a 3x3 CV_32F matrix. The result is M times the column (x, y, z).
cv::Point3f apply(const cv::Mat& M, float x, float y, float z) {
  const float* r0 = M.ptr<float>(0);
  const float* r1 = M.ptr<float>(1);
  const float* r2 = M.ptr<float>(2);
  return {r0[0] * x + r0[1] * y + r0[2] * z, r1[0] * x + r1[1] * y + r1[2] * z,
          r2[0] * x + r2[1] * y + r2[2] * z};
}

// Direction in the lens frame of a fisheye pixel; false when no angle of the lens reaches its
// distance from the centre.
bool eyeDirection(const cv::Point2f& p, float cx, float cy, float radius, float fov, int type,
                  cv::Point3f& d) {
  const LensCurve curve(fov, type);
  const float dx = p.x - cx, dy = p.y - cy;
  const float rho = std::sqrt(dx * dx + dy * dy);
  // rho equal to radius gives r = edge, which is the curve value at half the field of view.
  const float r = static_cast<float>(curve.edge) * rho / radius;
  const double deg = Lens::radius2Fov(r, type);
  // A negative angle from radius2Fov means no angle of the lens reaches this distance.
  if (deg < 0.0) return false;
  const float theta = static_cast<float>(deg * static_cast<double>(kPi) / 180.0);
  const float phi = std::atan2(dy, dx);
  // theta is measured from the lens axis +z, and phi is measured around it in the image plane.
  d = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
  return true;
}

// Fisheye pixel of a direction w in the lens frame, n being its length.
cv::Point2f eyePixel(const cv::Point3f& w, float n, float cx, float cy, float radius, float fov, int type) {
  const LensCurve curve(fov, type);
  const float theta = std::acos(w.z / n);
  const float phi = std::atan2(w.y / n, w.x / n);
  const float deg = theta * 180.0f / kPi;
  // Inverts eyeDirection: the curve value at the angle, scaled by radius/edge. edge is cast to
  // float here to match the float scaling in eyeDirection.
  const float rho =
      static_cast<float>(curve.at(deg) * radius / static_cast<double>(static_cast<float>(curve.edge)));
  return {cx + rho * std::cos(phi), cy + rho * std::sin(phi)};
}

// With viewFov 90 and W 1024 this gives 1024, so the view's right edge (p.x = W) maps to X = W/f =
// viewFov/90 = 1.
float planeScale(int W, float viewFov) { return static_cast<float>(W * 90) / viewFov; }

cv::Point3f viewRay(const cv::Point2f& p, int W, int H, float viewFov) {
  const double f = planeScale(W, viewFov);
  const float X = static_cast<float>((2.0 * p.x - W) / f);
  // Image rows grow downward, so Y is positive above the centre row.
  const float Y = static_cast<float>((H - 2.0 * p.y) / f);
  return {-1.0f, X, Y};
}

// View pixel of a direction in the view's frame; the view sees only what lies along -x.
cv::Point2f viewPixel(const cv::Point3f& w, int W, int H, float viewFov) {
  // The negated test also rejects a NaN x.
  if (!(w.x < 0.0f)) return kNoPoint2;
  const float f = planeScale(W, viewFov);
  // Inverts viewRay. The ratios y/x and z/x ignore the length of w, so w need not be unit length.
  return {(W - (w.y / w.x) * f) * 0.5f, ((w.z / w.x) * f + H) * 0.5f};
}

float norm(const cv::Point3f& w) { return std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z); }

// clone gives the Mat its own data, so it outlives the local array it was made from.
cv::Mat toMat(const float* m) { return cv::Mat(3, 3, CV_32F, const_cast<float*>(m)).clone(); }

// L = Ry(pitch + 90) * Rz(yaw) * Rx(roll), the lens rotation.
void lensRotation(const _Euler& e, float* m) {
  Dewarp::rotPitch(e.pitch + 90.0f, m);
  Dewarp::rotYaw(e.yaw, m);
  Dewarp::rotRoll(e.roll, m);
}

// K = L * Rz(yawOffset) * P, a virtual view seen from the lens.
cv::Mat viewRotation(const _Euler& e, float* P, float yawOffset) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  lensRotation(e, m);
  Dewarp::rotYaw(yawOffset, m);
  Dewarp::mul(m, P);
  return toMat(m);
}

// Applies a single-point transform to every point of a list; the list keeps its length.
template <typename Out, typename In, typename F>
std::vector<Out> eachPoint(const std::vector<In>& points, F transform) {
  std::vector<Out> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(transform(p));
  return out;
}

}  // namespace

// The default constructor, destructor and these two parameterless functions do nothing.
CalculateParams::CalculateParams() {}
CalculateParams::~CalculateParams() {}
void CalculateParams::getEyePoints() {}
void CalculateParams::getMinDistance() {}

// Returns the rotated unit direction, or the NaN point when the lens cannot reach the pixel.
cv::Point3f CalculateParams::eyePoint2d2Point3d(const cv::Point2f& p, float cx, float cy, float radius,
                                                const cv::Mat& M, float fov, int type) {
  cv::Point3f d;
  if (!eyeDirection(p, cx, cy, radius, fov, type, d)) return kNoPoint3;
  return apply(M, d.x, d.y, d.z);
}

cv::Point2f CalculateParams::eyePoint2d2Point2d(const cv::Point2f& p, int W, int H, float cx, float cy,
                                                float radius, const cv::Mat& M, float fov, int type) {
  cv::Point3f d;
  if (!eyeDirection(p, cx, cy, radius, fov, type, d)) return kNoPoint2;
  const cv::Point3f w = apply(M, d.x, d.y, d.z);
  // Example with W 2048 and H 1024: w = (0,1,0) gives v = 512, and atan2 = pi/2 gives u = 2048*(1
  // - 0.25) = 1536. acos needs |w.z| <= 1, so M should be a rotation.
  const float v = H * std::acos(w.z) / kPi;
  const float u = W * (1.0f - std::fmod(std::atan2(w.y, w.x) + kTwoPi, kTwoPi) / kTwoPi);
  return {u, v};
}

cv::Point2f CalculateParams::eyePoint2RectPoint(const cv::Point2f& p, int W, int H, float viewFov, float cx,
                                                float cy, float radius, const cv::Mat& M, float fov,
                                                int type) {
  cv::Point3f d;
  if (!eyeDirection(p, cx, cy, radius, fov, type, d)) return kNoPoint2;
  // NaN when the lens cannot reach the pixel or the direction does not point along -x in the view.
  return viewPixel(apply(M, d.x, d.y, d.z), W, H, viewFov);
}

cv::Point2f CalculateParams::rectPoint2EyePoint(const cv::Point2f& p, int W, int H, float viewFov, float cx,
                                                float cy, float radius, const cv::Mat& M, float fov,
                                                int type) {
  // No reach check is made in this direction. Any view pixel yields some fisheye pixel.
  const cv::Point3f ray = viewRay(p, W, H, viewFov);
  const cv::Point3f w = apply(M, ray.x, ray.y, ray.z);
  return eyePixel(w, norm(w), cx, cy, radius, fov, type);
}

cv::Point2f CalculateParams::point2d2EyePoint2d(const cv::Point2f& p, int W, int H, float cx, float cy,
                                                float radius, const cv::Mat& M, float fov, int type) {
  const float lambda = p.y * kPi / H;
  // Inverts eyePoint2d2Point2d's panorama mapping. For example, x 1536 with W 2048 gives psi =
  // -1.5*pi + 2*pi = 0.5*pi.
  const float psi = -2.0f * p.x * kPi / W + kTwoPi;
  const float s = std::sin(lambda);
  const cv::Point3f w = apply(M, s * std::cos(psi), s * std::sin(psi), std::cos(lambda));
  return eyePixel(w, 1.0f, cx, cy, radius, fov, type);
}

cv::Point2f CalculateParams::point3d2EyePoint2d(const cv::Point3f& q, float cx, float cy, float radius,
                                                const cv::Mat& M, float fov, int type) {
  // q is taken to be a unit direction in the lens frame, since its length is passed as 1.
  return eyePixel(q, 1.0f, cx, cy, radius, fov, type);
}

std::vector<cv::Point3f> CalculateParams::eyePoints2d2Points3d(std::vector<cv::Point2f>& points, float cx,
                                                               float cy, float radius, const cv::Mat& M,
                                                               float fov, int type) {
  return eachPoint<cv::Point3f>(
      points, [&](const auto& p) { return eyePoint2d2Point3d(p, cx, cy, radius, M, fov, type); });
}

std::vector<cv::Point2f> CalculateParams::eyePoints2d2Points2d(std::vector<cv::Point2f>& points, int W, int H,
                                                               float cx, float cy, float radius,
                                                               const cv::Mat& M, float fov, int type) {
  return eachPoint<cv::Point2f>(
      points, [&](const auto& p) { return eyePoint2d2Point2d(p, W, H, cx, cy, radius, M, fov, type); });
}

std::vector<cv::Point2f> CalculateParams::eyePoints2RectPoints(std::vector<cv::Point2f>& points, int W, int H,
                                                               float viewFov, float cx, float cy,
                                                               float radius, const cv::Mat& M, float fov,
                                                               int type) {
  return eachPoint<cv::Point2f>(points, [&](const auto& p) {
    return eyePoint2RectPoint(p, W, H, viewFov, cx, cy, radius, M, fov, type);
  });
}

std::vector<cv::Point2f> CalculateParams::rectPoints2EyePoints(std::vector<cv::Point2f>& points, int W, int H,
                                                               float viewFov, float cx, float cy,
                                                               float radius, const cv::Mat& M, float fov,
                                                               int type) {
  return eachPoint<cv::Point2f>(points, [&](const auto& p) {
    return rectPoint2EyePoint(p, W, H, viewFov, cx, cy, radius, M, fov, type);
  });
}

std::vector<cv::Point2f> CalculateParams::points2d2EyePoints2d(std::vector<cv::Point2f>& points, int W, int H,
                                                               float cx, float cy, float radius,
                                                               const cv::Mat& M, float fov, int type) {
  return eachPoint<cv::Point2f>(
      points, [&](const auto& p) { return point2d2EyePoint2d(p, W, H, cx, cy, radius, M, fov, type); });
}

std::vector<cv::Point2f> CalculateParams::points3d2EyePoints2d(std::vector<cv::Point3f>& points, float cx,
                                                               float cy, float radius, const cv::Mat& M,
                                                               float fov, int type) {
  return eachPoint<cv::Point2f>(
      points, [&](const auto& q) { return point3d2EyePoint2d(q, cx, cy, radius, M, fov, type); });
}

std::vector<cv::Point3f> CalculateParams::rectPoints2SpherePoints(std::vector<cv::Point2f>& points, int W,
                                                                  int H, float viewFov, const cv::Mat& M) {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    const cv::Point3f ray = viewRay(p, W, H, viewFov);
    const cv::Point3f w = apply(M, ray.x, ray.y, ray.z);
    const float n = norm(w);
    // Divides by the length so every result lies on the unit sphere.
    out.emplace_back(w.x / n, w.y / n, w.z / n);
  }
  return out;
}

std::vector<cv::Point2f> CalculateParams::spherePoints2RectPoints(std::vector<cv::Point3f>& points, int W,
                                                                  int H, float viewFov, const cv::Mat& M) {
  std::vector<cv::Point2f> out;
  out.reserve(points.size());
  // Directions that turn to non-negative x come out as the NaN point.
  for (const auto& q : points) out.push_back(viewPixel(apply(M, q.x, q.y, q.z), W, H, viewFov));
  return out;
}

std::vector<cv::Point2f> CalculateParams::eyePoints2d2Points2d(std::vector<cv::Point2f>& points,
                                                               _LenParam& lens, _Euler& angles) {
  // L^-1 = Rx(-roll) * Rz(-yaw) * Ry(-90 - pitch)
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The panorama size here is fixed at 2048 by 1024. points2d2EyePoints2d instead takes
  // lens.panoWidth and lens.panoHeight.
  Dewarp::rotRoll(-angles.roll, m);
  Dewarp::rotYaw(-angles.yaw, m);
  Dewarp::rotPitch(-90.0f - angles.pitch, m);
  return eyePoints2d2Points2d(points, 2048, 1024, lens.cx, lens.cy, lens.radius, toMat(m), lens.fov,
                              lens.type);
}

std::vector<cv::Point3f> CalculateParams::eyePoints2d2Points3d(std::vector<cv::Point2f>& points,
                                                               _LenParam& lens, _Euler& angles,
                                                               float yawOffset) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Dewarp::rotRoll(-angles.roll, m);
  Dewarp::rotYaw(-angles.yaw, m);
  Dewarp::rotPitch(-90.0f - angles.pitch, m);
  // The yaw offset is applied after the inverse lens rotation.
  Dewarp::rotYaw(yawOffset, m);
  return eyePoints2d2Points3d(points, lens.cx, lens.cy, lens.radius, toMat(m), lens.fov, lens.type);
}

std::vector<cv::Point2f> CalculateParams::eyePoints2RectPoints(std::vector<cv::Point2f>& points,
                                                               _LenParam& lens, _Euler& angles, float* P,
                                                               int W, int H, float viewFov, float yawOffset) {
  // K turns view rays into the lens frame, so its LU inverse turns lens directions into the view
  // frame.
  const cv::Mat inv = viewRotation(angles, P, yawOffset).inv(cv::DECOMP_LU);
  return eyePoints2RectPoints(points, W, H, viewFov, lens.cx, lens.cy, lens.radius, inv, lens.fov, lens.type);
}

std::vector<cv::Point2f> CalculateParams::rectPoints2EyePoints(std::vector<cv::Point2f>& points,
                                                               _LenParam& lens, _Euler& angles, float* P,
                                                               int W, int H, float viewFov, float yawOffset) {
  return rectPoints2EyePoints(points, W, H, viewFov, lens.cx, lens.cy, lens.radius,
                              viewRotation(angles, P, yawOffset), lens.fov, lens.type);
}

std::vector<cv::Point3f> CalculateParams::rectPoints2SpherePoints(std::vector<cv::Point2f>& points,
                                                                  _Euler& angles, float* P, int W, int H,
                                                                  float viewFov, float yawOffset) {
  return rectPoints2SpherePoints(points, W, H, viewFov, viewRotation(angles, P, yawOffset));
}

std::vector<cv::Point2f> CalculateParams::spherePoints2RectPoints(std::vector<cv::Point3f>& points,
                                                                  _Euler& angles, float* P, int W, int H,
                                                                  float viewFov, float yawOffset) {
  // Directions come from rectPoints2SpherePoints, which turned view rays by K; turn them back.
  const cv::Mat inv = viewRotation(angles, P, yawOffset).inv(cv::DECOMP_LU);
  return spherePoints2RectPoints(points, W, H, viewFov, inv);
}

std::vector<cv::Point2f> CalculateParams::points2d2EyePoints2d(std::vector<cv::Point2f>& points,
                                                               _LenParam& lens, _Euler& angles) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // L turns panorama directions into the lens frame, which is the direction point2d2EyePoint2d
  // needs.
  lensRotation(angles, m);
  return points2d2EyePoints2d(points, lens.panoWidth, lens.panoHeight, lens.cx, lens.cy, lens.radius,
                              toMat(m), lens.fov, lens.type);
}

std::vector<cv::Point2f> CalculateParams::points3d2EyePoints2d(std::vector<cv::Point3f>& points,
                                                               _LenParam& lens, _Euler& angles,
                                                               float yawOffset) {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  lensRotation(angles, m);
  Dewarp::rotYaw(yawOffset, m);
  return points3d2EyePoints2d(points, lens.cx, lens.cy, lens.radius, toMat(m), lens.fov, lens.type);
}

namespace {

using Matches = std::vector<std::vector<cv::Point2f>>;

// Marks a failed measurement. The search never accepts it.
constexpr double kUnmeasurable = std::numeric_limits<double>::infinity();

// Only the first min(size) pairs are summed; empty lists give 0.
double squaredDistances(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b) {
  double sum = 0.0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const float dx = b[k].x - a[k].x, dy = b[k].y - a[k].y;
    sum += dx * dx + dy * dy;
  }
  return sum;
}

double squaredDistances(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b) {
  double sum = 0.0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const float dx = b[k].x - a[k].x, dy = b[k].y - a[k].y, dz = b[k].z - a[k].z;
    sum += dx * dx + dy * dy + dz * dz;
  }
  return sum;
}

// Only the pairs both lists hold are projected.
std::vector<cv::Point2f> leading(const std::vector<cv::Point2f>& points, size_t n) {
  return {points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(n, points.size()))};
}

// One view's sum: lensA's list with yaw offset yawA against lensB's with yawB.
double viewDistance(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                    std::vector<_LenParam>& lenses, std::vector<_Euler>& angles, _MatchCamera& cam, int kind,
                    float yawA, float yawB) {
  const size_t n = std::min(a.size(), b.size());
  std::vector<cv::Point2f> pa = leading(a, n), pb = leading(b, n);
  // at() throws for a lens index outside the lists. sumViews catches the throw and reports the sum
  // as unmeasurable.
  _LenParam& lensA = lenses.at(static_cast<size_t>(cam.lensA));
  _LenParam& lensB = lenses.at(static_cast<size_t>(cam.lensB));
  _Euler& anglesA = angles.at(static_cast<size_t>(cam.lensA));
  _Euler& anglesB = angles.at(static_cast<size_t>(cam.lensB));
  // Kind 2 compares pixels in the virtual view; kind 3 compares directions on the sphere with no
  // yaw offset. A NaN point makes the whole sum NaN.
  if (kind == 2) {
    return squaredDistances(CalculateParams::eyePoints2RectPoints(pa, lensA, anglesA, cam.rotation, cam.width,
                                                                  cam.height, cam.fov, yawA),
                            CalculateParams::eyePoints2RectPoints(pb, lensB, anglesB, cam.rotation, cam.width,
                                                                  cam.height, cam.fov, yawB));
  }
  return squaredDistances(CalculateParams::eyePoints2d2Points3d(pa, lensA, anglesA, 0.0f),
                          CalculateParams::eyePoints2d2Points3d(pb, lensB, anglesB, 0.0f));
}

// Sums the views that `takes` accepts; `yaws` gives the yaw offsets of a view's two lists.
template <typename Takes, typename Yaws>
double sumViews(Matches& A, Matches& B, std::vector<_LenParam>& lenses, std::vector<_Euler>& angles,
                std::vector<_MatchCamera>& cams, int kind, Takes takes, Yaws yaws) {
  // Any kind other than 2 or 3 contributes nothing.
  if (kind != 2 && kind != 3) return 0.0;
  try {
    double sum = 0.0;
    // Views beyond the shortest of A, B and cams are ignored.
    const size_t views = std::min({A.size(), B.size(), cams.size()});
    for (size_t i = 0; i < views; ++i) {
      _MatchCamera& cam = cams[i];
      if (!takes(cam)) continue;
      const std::pair<float, float> yaw = yaws(cam);
      sum += viewDistance(A[i], B[i], lenses, angles, cam, kind, yaw.first, yaw.second);
    }
    return sum;
  } catch (...) {
    // A failed measurement must never look like a perfect fit.
    LLOG(LOG_ERROR) << "error";
    return kUnmeasurable;
  }
}

}  // namespace

double CalculateParams::getDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                                    std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                                    std::vector<_LenParam> lenses, std::vector<_Euler>& angles,
                                    std::vector<_MatchCamera>& cams, int kind) {
  // The yaw offset of each list is its lens index times 180, for example lens 1 gives 180.
  return sumViews(
      A, B, lenses, angles, cams, kind, [](const _MatchCamera&) { return true; },
      [](const _MatchCamera& cam) { return std::make_pair(cam.lensA * 180.0f, cam.lensB * 180.0f); });
}

double CalculateParams::getDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                                    std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                                    std::vector<_LenParam> lenses, std::vector<_Euler>& angles,
                                    std::vector<_MatchCamera>& cams, int lens, int kind) {
  // For kind 2 only views whose lensA is the given lens count; kind 3 also counts views where it
  // is lensB. No yaw offset is applied.
  return sumViews(
      A, B, lenses, angles, cams, kind,
      [&](const _MatchCamera& cam) { return cam.lensA == lens || (kind == 3 && cam.lensB == lens); },
      [](const _MatchCamera&) { return std::make_pair(0.0f, 0.0f); });
}

void CalculateParams::getMinDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                                     std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                                     std::vector<_LenParam>& lenses, std::vector<_Euler>& angles,
                                     std::vector<_MatchCamera>& cams) {
  // The shorter overload searches with kind 2.
  getMinDistance(A, B, 0, 0, lenses, angles, cams, 2);
}

void CalculateParams::getMinDistance(std::vector<std::vector<cv::Point_<float>>>& A,
                                     std::vector<std::vector<cv::Point_<float>>>& B, int, int,
                                     std::vector<_LenParam>& lenses, std::vector<_Euler>& angles,
                                     std::vector<_MatchCamera>& cams, int kind) {
  // Every distance of another kind is 0, so every trial would tie and drift the parameters.
  if (kind != 2 && kind != 3) return;

  // The thinning works on copies, so the caller's match lists stay as they were.
  Matches a = A, b = B;
  // The seed is taken from the tick count and passed through seedOrFixed.
  std::mt19937 rng(seedOrFixed(static_cast<std::uint32_t>(cv::getTickCount())));
  detail::thinMatches(a, b, rng);

  // A sum that is NaN (a point beyond reach) or infinite (a failed measurement) is no fit at all;
  // as infinity it can never win, and a search that starts there still stalls and stops.
  auto measure = [&](std::vector<_LenParam>& l, std::vector<_Euler>& e) {
    // Each measurement sums every view with the first getDistance overload.
    const double d = getDistance(a, b, 0, 0, l, e, cams, kind);
    return std::isnan(d) ? kUnmeasurable : d;
  };

  // Angles move by 0.2 per trial; cx, cy and radius move by 0.5.
  const float kAngleStep = 0.2f, kPixelStep = 0.5f;
  const size_t lensCount = lenses.size();
  // The angles of lens 0 are never moved, since the loop below starts at 1; lens 0 fixes the frame
  // of the other lenses.
  const size_t turnable = std::min(lensCount, angles.size());
  double d = measure(lenses, angles);
  int stalls = 0;
  for (;;) {
    double best = d;
    // Every trial of a round starts from the state accepted at the end of the previous round, not
    // from the best trial so far.
    std::vector<_LenParam> bestLenses = lenses;
    std::vector<_Euler> bestAngles = angles;
    // Each trial is the accepted state with one value moved; a tie with the best replaces it.
    auto attempt = [&](auto move) {
      std::vector<_LenParam> trialLenses = lenses;
      std::vector<_Euler> trialAngles = angles;
      move(trialLenses, trialAngles);
      const double t = measure(trialLenses, trialAngles);
      // Because of <=, a later trial that ties the best replaces it.
      if (t <= best && t != kUnmeasurable) {
        best = t;
        bestLenses = std::move(trialLenses);
        bestAngles = std::move(trialAngles);
      }
    };
    auto tryAngle = [&](size_t i, float _Euler::*field, float step) {
      attempt([&](std::vector<_LenParam>&, std::vector<_Euler>& e) { e[i].*field += step; });
    };
    auto tryLens = [&](size_t i, float _LenParam::*field, float step) {
      attempt([&](std::vector<_LenParam>& l, std::vector<_Euler>&) { l[i].*field += step; });
    };
    // Each round tries every value first with a positive step and then with a negative one.
    for (float sign : {1.0f, -1.0f}) {
      for (size_t i = 1; i < turnable; ++i) {
        tryAngle(i, &_Euler::yaw, sign * kAngleStep);
        tryAngle(i, &_Euler::pitch, sign * kAngleStep);
        tryAngle(i, &_Euler::roll, sign * kAngleStep);
      }
      for (size_t i = 0; i < lensCount; ++i) {
        tryLens(i, &_LenParam::cx, sign * kPixelStep);
        tryLens(i, &_LenParam::cy, sign * kPixelStep);
        tryLens(i, &_LenParam::radius, sign * kPixelStep);
      }
    }
    // The search ends on the third consecutive round with no strict improvement. In the two rounds
    // before that, a tied state is still adopted.
    const bool improved = best < d;
    if (!improved && stalls >= 2) return;
    stalls = improved ? 0 : stalls + 1;
    // The best state is adopted even without improvement, so a tie can move the parameters before
    // the search stops.
    lenses = bestLenses;
    angles = bestAngles;
    d = best;
  }
}

}  // namespace ksv
