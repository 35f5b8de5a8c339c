#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CalculateParams.h"

namespace {

using ksv::CalculateParams;

// --- An independent double-precision model of the camera, written from the geometry alone ---

struct M3 {
  double a[9];
  M3 operator*(const M3& o) const {
    M3 r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) r.a[3 * i + j] += a[3 * i + k] * o.a[3 * k + j];
    return r;
  }
  cv::Point3d operator*(const cv::Point3d& v) const {
    return {a[0] * v.x + a[1] * v.y + a[2] * v.z, a[3] * v.x + a[4] * v.y + a[5] * v.z,
            a[6] * v.x + a[7] * v.y + a[8] * v.z};
  }
};

double rad(double deg) { return deg * M_PI / 180.0; }
M3 rx(double d) {
  return {{1, 0, 0, 0, std::cos(rad(d)), -std::sin(rad(d)), 0, std::sin(rad(d)), std::cos(rad(d))}};
}
M3 ry(double d) {
  return {{std::cos(rad(d)), 0, std::sin(rad(d)), 0, 1, 0, -std::sin(rad(d)), 0, std::cos(rad(d))}};
}
M3 rz(double d) {
  return {{std::cos(rad(d)), -std::sin(rad(d)), 0, std::sin(rad(d)), std::cos(rad(d)), 0, 0, 0, 1}};
}

struct LensCase {
  int type;
  double c[5];
  float fov;  // the table field of view of the type
};

const LensCase kLenses[] = {
    {1, {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09}, 220},
    {3, {0, 0.022315, -9.9467e-05, 2.3136e-06, -1.3607e-08}, 210},
    {0x504, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {10, {0, 0.0166, -1.1297e-05, 1.3325e-07, -2.015e-09}, 200.3f},
    {0x50D, {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09}, 210},
};

double poly(const LensCase& l, double t) {
  const double* c = l.c;
  return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t + c[4] * t * t * t * t;
}

struct Cam {
  float cx = 1510.5f, cy = 1498.25f, radius = 1450.0f;
  double roll = 0, pitch = 0, yaw = 0;
};

// Fisheye pixel of a direction given in the lens frame.
cv::Point2d modelPixel(const LensCase& l, const Cam& cam, const cv::Point3d& d) {
  const double n = std::sqrt(d.dot(d));
  const double theta = std::acos(d.z / n) * 180.0 / M_PI;
  const double phi = std::atan2(d.y, d.x);
  const double rho = cam.radius * poly(l, theta) / poly(l, l.fov / 2.0);
  return {cam.cx + rho * std::cos(phi), cam.cy + rho * std::sin(phi)};
}

cv::Mat eye3() { return cv::Mat::eye(3, 3, CV_32F); }

ksv::_LenParam lensRecord(const LensCase& l, const Cam& cam) {
  ksv::_LenParam p{};
  p.fov = l.fov;
  p.cx = cam.cx;
  p.cy = cam.cy;
  p.radius = cam.radius;
  p.width = 3040;
  p.height = 3040;
  p.type = l.type;
  p.panoWidth = 2048;
  p.panoHeight = 1024;
  p.layout = 1;
  return p;
}

bool isNaN(const cv::Point2f& p) { return std::isnan(p.x) && std::isnan(p.y); }
bool isNaN(const cv::Point3f& p) { return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z); }

const Cam kCams[] = {
    {1510.5f, 1498.25f, 1450.0f, 0, 0, 0},
    {760.0f, 770.0f, 700.0f, 1.5, -2.0, 0.75},
    {2280.0f, 755.0f, 720.0f, -3.0, 4.0, 179.0},
};

// View grid: a 240 x 320 view of 30 degrees in three orientations.
const int kViewW = 240, kViewH = 320;
const float kViewFov = 30.0f;

std::vector<cv::Point2f> viewGrid() {
  std::vector<cv::Point2f> pts;
  for (float y = 0; y <= kViewH; y += 40)
    for (float x = 0; x <= kViewW; x += 30) pts.emplace_back(x + 0.25f, y + 0.5f);
  return pts;
}

struct View {
  float P[9];
  double pitch, yaw;  // P = Rz(yaw) * Ry(pitch), for the model
};

View makeView(double yaw, double pitch) {
  View v{};
  M3 p = rz(yaw) * ry(pitch);
  for (int k = 0; k < 9; ++k) v.P[k] = static_cast<float>(p.a[k]);
  v.pitch = pitch;
  v.yaw = yaw;
  return v;
}

// --- Hand-worked values ---

TEST(CalculateParams, ViewCentreRayIsMinusXAndEdgeIsAThird) {
  const LensCase& l = kLenses[0];
  const Cam cam;
  // Ray (-1, 0, 0): 90 degrees from the lens axis, image angle pi, so the pixel lies left of centre.
  const cv::Point2f p = CalculateParams::rectPoint2EyePoint({120, 160}, 240, 320, 30, cam.cx, cam.cy,
                                                            cam.radius, eye3(), l.fov, l.type);
  const double rho = cam.radius * poly(l, 90) / poly(l, 110);
  EXPECT_NEAR(p.x, cam.cx - rho, 0.01);
  EXPECT_NEAR(p.y, cam.cy, 0.01);

  // Pixel (240, 160) has X = (480 - 240) / (240 * 90 / 30) = 1/3, not tan 15 degrees.
  std::vector<cv::Point2f> pts{{240, 160}, {120, 0}};
  auto dirs = CalculateParams::rectPoints2SpherePoints(pts, 240, 320, 30, eye3());
  const double n = std::sqrt(1.0 + 1.0 / 9.0);
  EXPECT_NEAR(dirs[0].x, -1 / n, 1e-6);
  EXPECT_NEAR(dirs[0].y, 1 / (3 * n), 1e-6);
  EXPECT_NEAR(dirs[0].z, 0, 1e-6);
  // Row 0: Y = 320 / 720 = 4/9 upwards.
  const double m = std::sqrt(1.0 + 16.0 / 81.0);
  EXPECT_NEAR(dirs[1].z, 4 / (9 * m), 1e-6);
}

TEST(CalculateParams, RecordViewWithZeroAnglesLooksAlongTheLensAxis) {
  for (const LensCase& l : kLenses) {
    SCOPED_TRACE(l.type);
    Cam cam;
    ksv::_LenParam lens = lensRecord(l, cam);
    ksv::_Euler e{0, 0, 0, 0};
    float P[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<cv::Point2f> centre{{120, 160}};
    auto eye = CalculateParams::rectPoints2EyePoints(centre, lens, e, P, 240, 320, 30, 0);
    // At the circle centre but for radius * c0 / poly(fov / 2), the lens's radius at angle 0.
    EXPECT_NEAR(cv::norm(eye[0] - cv::Point2f(cam.cx, cam.cy)),
                std::fabs(cam.radius * l.c[0] / poly(l, l.fov / 2)), 0.1);
  }
}

TEST(CalculateParams, FisheyeToPanoramaOnTheAzimuthSeam) {
  const LensCase& l = kLenses[0];
  const Cam cam;
  // A pixel right of the centre at the radius of 45 degrees: direction (sin 45, 0, cos 45), whose
  // azimuth is exactly 0 and so lands on the right edge u = W, at v = H / 4.
  const float rho = static_cast<float>(cam.radius * poly(l, 45) / poly(l, 110));
  const cv::Point2f q = CalculateParams::eyePoint2d2Point2d({cam.cx + rho, cam.cy}, 2000, 1000, cam.cx,
                                                            cam.cy, cam.radius, eye3(), l.fov, l.type);
  EXPECT_FLOAT_EQ(q.x, 2000.0f);
  EXPECT_NEAR(q.y, 250.0, 0.01);

  const cv::Point3f d = CalculateParams::eyePoint2d2Point3d({cam.cx, cam.cy - rho}, cam.cx, cam.cy,
                                                            cam.radius, eye3(), l.fov, l.type);
  EXPECT_NEAR(d.x, 0, 1e-5);
  EXPECT_NEAR(d.y, -std::sqrt(0.5), 1e-5);
  EXPECT_NEAR(d.z, std::sqrt(0.5), 1e-5);

  // The centre pixel of a type-1 lens looks along the axis.
  const cv::Point3f axis = CalculateParams::eyePoint2d2Point3d({cam.cx, cam.cy}, cam.cx, cam.cy, cam.radius,
                                                               eye3(), l.fov, l.type);
  EXPECT_NEAR(axis.z, 1.0, 1e-6);
}

TEST(CalculateParams, CircleCentreAndItsNeighbourhoodLookAlongTheAxis) {
  // For every lens the centre pixel is the axis; for the default lens (poly(0) above 0) so is a
  // point 0.3 pixels off the centre, and the axis maps back to the centre pixel.
  const Cam cam;
  for (const LensCase& l : kLenses) {
    for (const cv::Point2f off : {cv::Point2f(0, 0), cv::Point2f(0.3f, 0), cv::Point2f(0, -0.2f)}) {
      SCOPED_TRACE(testing::Message() << "type " << l.type << " offset " << off);
      const cv::Point3f d = CalculateParams::eyePoint2d2Point3d({cam.cx + off.x, cam.cy + off.y}, cam.cx,
                                                                cam.cy, cam.radius, eye3(), l.fov, l.type);
      ASSERT_TRUE(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z));
      // Within 0.26 degrees: a lens whose poly(0) is below 0 puts radius 0 a tenth of a degree out.
      EXPECT_NEAR(d.z, 1.0, 1e-5);
      const cv::Point2f p = CalculateParams::eyePoint2d2Point2d({cam.cx, cam.cy}, 2000, 1000, cam.cx, cam.cy,
                                                                cam.radius, eye3(), l.fov, l.type);
      EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
    }
  }
}

TEST(CalculateParams, Point3dIgnoresTheMatrix) {
  const LensCase& l = kLenses[2];
  const Cam cam;
  cv::Mat turned = (cv::Mat_<float>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1);
  const cv::Point3f q(0.3f, -0.2f, 0.9327379f);
  const cv::Point2f a =
      CalculateParams::point3d2EyePoint2d(q, cam.cx, cam.cy, cam.radius, eye3(), l.fov, l.type);
  const cv::Point2f b =
      CalculateParams::point3d2EyePoint2d(q, cam.cx, cam.cy, cam.radius, turned, l.fov, l.type);
  EXPECT_EQ(a, b);
  const cv::Point2d want = modelPixel(l, cam, {q.x, q.y, q.z});
  EXPECT_NEAR(a.x, want.x, 0.01);
  EXPECT_NEAR(a.y, want.y, 0.01);
}

// --- Against the independent model over a grid ---

TEST(CalculateParams, ViewToFisheyeMatchesTheCameraModel) {
  const View views[] = {makeView(0, 0), makeView(20, 30), makeView(-45, -60)};
  for (const LensCase& l : kLenses) {
    for (const Cam& cam : kCams) {
      for (const View& view : views) {
        for (float yawOffset : {0.0f, 180.0f}) {
          SCOPED_TRACE(testing::Message()
                       << "type " << l.type << " cam (" << cam.roll << "," << cam.pitch << "," << cam.yaw
                       << ") view " << view.yaw << "/" << view.pitch << " offset " << yawOffset);
          ksv::_LenParam lens = lensRecord(l, cam);
          ksv::_Euler e{float(cam.roll), float(cam.pitch), float(cam.yaw), 0};
          float P[9];
          std::copy(view.P, view.P + 9, P);
          auto pts = viewGrid();
          auto eye =
              CalculateParams::rectPoints2EyePoints(pts, lens, e, P, kViewW, kViewH, kViewFov, yawOffset);
          ASSERT_EQ(eye.size(), pts.size());
          const M3 K =
              ry(cam.pitch + 90) * rz(cam.yaw) * rx(cam.roll) * rz(yawOffset) * rz(view.yaw) * ry(view.pitch);
          const double f = kViewW * 90.0 / kViewFov;
          for (size_t i = 0; i < pts.size(); ++i) {
            const cv::Point3d ray(-1, (2 * pts[i].x - kViewW) / f, (kViewH - 2 * pts[i].y) / f);
            const cv::Point2d want = modelPixel(l, cam, K * ray);
            // Single precision near the lens axis (acos of a value close to 1) costs up to a
            // tenth of a pixel; elsewhere the answer is within a few hundredths.
            EXPECT_NEAR(eye[i].x, want.x, 0.1) << i;
            EXPECT_NEAR(eye[i].y, want.y, 0.1) << i;
          }
        }
      }
    }
  }
}

// --- Round trips ---

TEST(CalculateParams, ViewFisheyeViewAndViewSphereFisheyeRoundTrips) {
  const View views[] = {makeView(0, 0), makeView(20, 30), makeView(-45, -60)};
  // Lens 0 and lens 1 of a camera: the second is turned by its yaw and seen with yaw offset 180.
  const struct {
    Cam cam;
    float yawOffset;
  } rigs[] = {{kCams[0], 0}, {kCams[1], 0}, {kCams[2], 180}, {{1500, 1500, 1400, 180, 1, 180.5}, 180}};
  const double f = kViewW * 90.0 / kViewFov;
  for (const LensCase& l : kLenses) {
    size_t inReach = 0, total = 0;
    for (const auto& rig : rigs) {
      const Cam& cam = rig.cam;
      for (const View& view : views) {
        SCOPED_TRACE(testing::Message()
                     << "type " << l.type << " cam (" << cam.roll << "," << cam.pitch << "," << cam.yaw
                     << ") view " << view.yaw << "/" << view.pitch << " offset " << rig.yawOffset);
        ksv::_LenParam lens = lensRecord(l, cam);
        ksv::_Euler e{float(cam.roll), float(cam.pitch), float(cam.yaw), 0};
        float P[9];
        std::copy(view.P, view.P + 9, P);
        const M3 K = ry(cam.pitch + 90) * rz(cam.yaw) * rx(cam.roll) * rz(rig.yawOffset) * rz(view.yaw) *
                     ry(view.pitch);
        // Only the view pixels that the lens sees can come back from the fisheye; and where the
        // polynomial is still negative (within a tenth of a degree of the axis for lenses with
        // c0 < 0) the lens folds its image through the centre, so those cannot come back either.
        std::vector<cv::Point2f> pts;
        for (const cv::Point2f& p : viewGrid()) {
          const cv::Point3d w = K * cv::Point3d(-1, (2 * p.x - kViewW) / f, (kViewH - 2 * p.y) / f);
          const double theta = std::acos(w.z / std::sqrt(w.dot(w))) * 180 / M_PI;
          if (theta < l.fov / 2 - 0.5 && poly(l, theta) > 1e-3) pts.push_back(p);
          ++total;
        }
        inReach += pts.size();

        auto eye =
            CalculateParams::rectPoints2EyePoints(pts, lens, e, P, kViewW, kViewH, kViewFov, rig.yawOffset);
        auto back =
            CalculateParams::eyePoints2RectPoints(eye, lens, e, P, kViewW, kViewH, kViewFov, rig.yawOffset);
        ASSERT_EQ(back.size(), pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
          EXPECT_NEAR(back[i].x, pts[i].x, 0.01) << i;
          EXPECT_NEAR(back[i].y, pts[i].y, 0.01) << i;
        }

        auto sphere =
            CalculateParams::rectPoints2SpherePoints(pts, e, P, kViewW, kViewH, kViewFov, rig.yawOffset);
        auto viaSphere = CalculateParams::points3d2EyePoints2d(sphere, lens, e, rig.yawOffset);
        for (size_t i = 0; i < pts.size(); ++i) {
          EXPECT_NEAR(cv::norm(sphere[i]), 1.0, 1e-6);
          EXPECT_NEAR(viaSphere[i].x, eye[i].x, 1e-3) << i;
          EXPECT_NEAR(viaSphere[i].y, eye[i].y, 1e-3) << i;
        }

        auto view2 =
            CalculateParams::spherePoints2RectPoints(sphere, e, P, kViewW, kViewH, kViewFov, rig.yawOffset);
        for (size_t i = 0; i < pts.size(); ++i) {
          EXPECT_NEAR(view2[i].x, pts[i].x, 1e-3) << i;
          EXPECT_NEAR(view2[i].y, pts[i].y, 1e-3) << i;
        }
      }
    }
    EXPECT_GT(inReach, total * 3 / 4) << "type " << l.type;  // the grid must really be exercised
  }
}

TEST(CalculateParams, PanoramaFisheyePanoramaRoundTrip) {
  for (const LensCase& l : kLenses) {
    for (const Cam& cam : kCams) {
      SCOPED_TRACE(testing::Message() << "type " << l.type << " yaw " << cam.yaw);
      ksv::_LenParam lens = lensRecord(l, cam);
      ksv::_Euler e{float(cam.roll), float(cam.pitch), float(cam.yaw), 0};
      const M3 L = ry(cam.pitch + 90) * rz(cam.yaw) * rx(cam.roll);
      std::vector<cv::Point2f> pano;
      for (float v = 64.5f; v < 1024; v += 128)
        for (float u = 32.25f; u < 2048; u += 128) {
          // Keep to the lens's field of view, with a small margin against its edge.
          const double lat = v * M_PI / 1024, lon = 2 * M_PI - u * 2 * M_PI / 2048;
          const cv::Point3d w =
              L * cv::Point3d(std::sin(lat) * std::cos(lon), std::sin(lat) * std::sin(lon), std::cos(lat));
          if (std::acos(w.z) * 180 / M_PI < l.fov / 2 - 1) pano.emplace_back(u, v);
        }
      ASSERT_GT(pano.size(), 20u);
      auto eye = CalculateParams::points2d2EyePoints2d(pano, lens, e);
      auto back = CalculateParams::eyePoints2d2Points2d(eye, lens, e);
      ASSERT_EQ(back.size(), pano.size());
      for (size_t i = 0; i < pano.size(); ++i) {
        const double lat = pano[i].y * M_PI / 1024, lon = 2 * M_PI - pano[i].x * 2 * M_PI / 2048;
        const cv::Point2d want = modelPixel(
            l, cam,
            L * cv::Point3d(std::sin(lat) * std::cos(lon), std::sin(lat) * std::sin(lon), std::cos(lat)));
        EXPECT_NEAR(eye[i].x, want.x, 0.02) << i;
        EXPECT_NEAR(eye[i].y, want.y, 0.02) << i;
        EXPECT_NEAR(back[i].y, pano[i].y, 0.01) << i;
        // u and u - W are the same column.
        EXPECT_NEAR(std::remainder(back[i].x - pano[i].x, 2048.0), 0.0, 0.01) << i;
      }
    }
  }
}

TEST(CalculateParams, RecordPanoramaSizes) {
  const LensCase& l = kLenses[2];
  const Cam cam;
  ksv::_LenParam big = lensRecord(l, cam);
  big.panoWidth = 4096;
  big.panoHeight = 2048;
  ksv::_LenParam small = lensRecord(l, cam);
  ksv::_Euler e{0, 0, 0, 0};
  std::vector<cv::Point2f> p2048{{1000.5f, 300.25f}}, p4096{{2001.0f, 600.5f}};
  // points2d2EyePoints2d reads the record's panorama size ...
  auto a = CalculateParams::points2d2EyePoints2d(p2048, small, e);
  auto b = CalculateParams::points2d2EyePoints2d(p4096, big, e);
  EXPECT_NEAR(a[0].x, b[0].x, 0.01);
  EXPECT_NEAR(a[0].y, b[0].y, 0.01);
  // ... and eyePoints2d2Points2d always answers on 2048 x 1024.
  auto back = CalculateParams::eyePoints2d2Points2d(b, big, e);
  EXPECT_NEAR(back[0].x, 1000.5f, 0.01);
  EXPECT_NEAR(back[0].y, 300.25f, 0.01);
}

// --- Points without an answer ---

TEST(CalculateParams, UnreachableRadiusGivesNaNAndKeepsTheListLength) {
  const LensCase& l = kLenses[0];  // type 1 reaches at most poly(110) at the circle
  const Cam cam;
  const cv::Mat M = eye3();
  std::vector<cv::Point2f> pts{
      {cam.cx + 100, cam.cy}, {cam.cx + 1.3f * cam.radius, cam.cy}, {cam.cx, cam.cy + 50}};

  auto dirs = CalculateParams::eyePoints2d2Points3d(pts, cam.cx, cam.cy, cam.radius, M, l.fov, l.type);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_FALSE(std::isnan(dirs[0].x));
  EXPECT_TRUE(isNaN(dirs[1]));
  EXPECT_FALSE(std::isnan(dirs[2].x));

  auto pano =
      CalculateParams::eyePoints2d2Points2d(pts, 2048, 1024, cam.cx, cam.cy, cam.radius, M, l.fov, l.type);
  ASSERT_EQ(pano.size(), 3u);
  EXPECT_TRUE(isNaN(pano[1]));
  EXPECT_FALSE(std::isnan(pano[2].x));

  // Seen from a view that looks along the lens axis: K = Ry(90), inverted.
  cv::Mat toView = (cv::Mat_<float>(3, 3) << 0, 0, -1, 0, 1, 0, 1, 0, 0);
  auto view = CalculateParams::eyePoints2RectPoints(pts, 240, 320, 30, cam.cx, cam.cy, cam.radius, toView,
                                                    l.fov, l.type);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_TRUE(isNaN(view[1]));
  EXPECT_FALSE(std::isnan(view[0].x));
}

TEST(CalculateParams, DirectionsBehindTheViewPlaneGiveNaN) {
  const cv::Mat M = eye3();
  // The view looks along -x: +x is behind it and a direction along y is in the plane itself.
  std::vector<cv::Point3f> q{{-1, 0.1f, 0.2f}, {1, 0.1f, 0.2f}, {0, 1, 0}, {-0.5f, 0, 0}};
  auto view = CalculateParams::spherePoints2RectPoints(q, 240, 320, 30, M);
  ASSERT_EQ(view.size(), 4u);
  const float f = 240 * 90 / 30.0f;
  EXPECT_NEAR(view[0].x, (240 + 0.1f * f) * 0.5f, 1e-4);
  EXPECT_NEAR(view[0].y, (-0.2f * f + 320) * 0.5f, 1e-4);
  EXPECT_TRUE(isNaN(view[1]));
  EXPECT_TRUE(isNaN(view[2]));
  EXPECT_NEAR(view[3].x, 120, 1e-4);

  // A fisheye pixel whose direction points away from the view.
  const LensCase& l = kLenses[0];
  const Cam cam;
  cv::Mat awayFromAxis = (cv::Mat_<float>(3, 3) << 0, 0, 1, 0, 1, 0, -1, 0, 0);  // axis -> +x
  const cv::Point2f p = CalculateParams::eyePoint2RectPoint({cam.cx + 10, cam.cy}, 240, 320, 30, cam.cx,
                                                            cam.cy, cam.radius, awayFromAxis, l.fov, l.type);
  EXPECT_TRUE(isNaN(p));
}

}  // namespace
