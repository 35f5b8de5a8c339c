// The scenes drawn on real OpenGL and read back, against known truth:
// - an analytic world: each direction has the colour 127.5 + 100 x (x, y, z), a dual-fisheye frame
//   of it is synthesised here on the CPU through the renderer's lens model (inverted by a table),
//   or an equirectangular picture of it; every output pixel must show its own direction's colour;
// - the scene generator's recording of its procedural world, for a lens type whose renderer table
//   equals the generator's;
// - hand-worked seam weights, stereo fades and chartlet placement.
//
// Output layout of the plane scenes (as the job renderables set them up: an orthographic camera
// below the plane, read back bottom row first): pixel (c, r) of a W x H read-back looks along
// azimuth 2 pi - 2 pi (c + 0.5) / W and polar angle pi (r + 0.5) / H from +z. A scene's transform
// m (pre-rotation x panorama transform x [upside-down] x half turn about z) makes the pixel of
// direction d show the world at Rz(180)^-1 m d.
#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QQuaternion>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "dualfisheyeplanegeometry.h"
#include "dualfisheyestereoscene.h"
#include "dualfisheyestitchscene.h"
#include "dualtexture2d.h"
#include "fisheyelens.h"
#include "fisheyespherescene.h"
#include "gltestsupport.h"
#include "lookatcontroller.h"
#include "material.h"
#include "planescene.h"
#include "polarchartletscene.h"
#include "renderable.h"
#include "scene_generator.h"
#include "shader_error.h"
#include "spherescene.h"
#include "texture2d.h"

int qInitResources_shader();
int qCleanupResources_shader();

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

struct Rgb {
  double r, g, b;
};

// The analytic world: unique and smooth, so a wrong direction anywhere shows.
Rgb worldColour(const QVector3D& d) {
  const QVector3D n = d.normalized();
  return {127.5 + 100 * n.x(), 127.5 + 100 * n.y(), 127.5 + 100 * n.z()};
}

QVector3D fromAngles(double azimuth, double polar) {
  return QVector3D(float(std::sin(polar) * std::cos(azimuth)), float(std::sin(polar) * std::sin(azimuth)),
                   float(std::cos(polar)));
}

// Direction of read-back pixel (c, r) of a plane scene (see the top of the file).
QVector3D planePixelDirection(int c, int r, int width, int height) {
  return fromAngles(2 * kPi - 2 * kPi * (c + 0.5) / width, kPi * (r + 0.5) / height);
}

double polarDegrees(const QVector3D& d) {
  return std::acos(std::clamp(double(d.normalized().z()), -1.0, 1.0)) / kDeg;
}

QMatrix4x4 rotation(float degrees, float x, float y, float z) {
  QMatrix4x4 m;
  m.rotate(degrees, x, y, z);
  return m;
}

// Runs fn(row) for every row on a few threads.
void forRows(int rows, const std::function<void(int)>& fn) {
  const int n = std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
  std::vector<std::thread> workers;
  for (int k = 0; k < n; ++k)
    workers.emplace_back([&, k] {
      for (int r = k; r < rows; r += n) fn(r);
    });
  for (auto& w : workers) w.join();
}

// The renderer's radius rule inverted: the off-axis angle (degrees) at which `lens` images a point
// `fraction` of its circle radius from the centre; negative beyond the rising part of the curve.
class InverseRadius {
 public:
  explicit InverseRadius(const orb3d::FisheyeLens& lens) {
    const double half = double(lens.fieldOfView() * 0.5f);
    const double norm = lens.map(half);
    double previous = -1e9;
    for (double a = 0; a <= 180; a += kStep) {
      const double f = lens.map(a) / norm;
      if (f <= previous) break;
      fractions_.push_back(f);
      previous = f;
    }
  }
  double angle(double fraction) const {
    if (fraction < fractions_.front() || fraction > fractions_.back()) return -1;
    const size_t i = std::upper_bound(fractions_.begin(), fractions_.end(), fraction) - fractions_.begin();
    if (i == 0) return 0;
    if (i >= fractions_.size()) return (fractions_.size() - 1) * kStep;
    const double f0 = fractions_[i - 1], f1 = fractions_[i];
    return ((i - 1) + (fraction - f0) / (f1 - f0)) * kStep;
  }

 private:
  static constexpr double kStep = 0.005;
  std::vector<double> fractions_;
};

// A frame of the analytic world as the camera of `offset` records it, through the renderer's lens
// model: lens 0 turned by Ry(90 + pitch) Rz(yaw) Rx(roll) after a half turn about z, lens 1 without
// it; version 5 stores lens 0 mirrored. Each pixel is looked up by its nearer circle centre. Rows
// are `stride` bytes apart; `bgr` stores blue first.
std::vector<unsigned char> synthesiseDualFisheye(const QString& offset, int width, int height, int stride,
                                                 bool bgr) {
  const orb3d::DualFisheyeModel model(offset);
  const orb3d::FisheyeLens* lenses[2] = {&model.lens0, &model.lens1};
  const InverseRadius inverse(model.lens0);
  QMatrix4x4 toWorld[2];
  for (int k = 0; k < 2; ++k) {
    const orb3d::FisheyeLens& l = *lenses[k];
    QMatrix4x4 m = rotation(90, 0, 1, 0) * rotation(l.pitch, 0, 1, 0) * rotation(l.yaw, 0, 0, 1) *
                   rotation(l.roll, 1, 0, 0);
    if (k == 1) m = m * rotation(180, 0, 0, 1);
    toWorld[k] = (m * rotation(180, 0, 0, 1)).inverted();
  }
  const bool mirrored = ksvutil::needFlipHorizontal(model.version);
  std::vector<unsigned char> frame(size_t(stride) * height, 0);
  forRows(height, [&](int y) {
    unsigned char* row = &frame[size_t(y) * stride];
    for (int x = 0; x < width; ++x) {
      double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      if (mirrored && u <= 0.5) u = 0.5 - u;
      const double px = u * model.lens0.width, py = v * model.lens0.height;
      const int k = std::hypot(px - lenses[0]->centerX, py - lenses[0]->centerY) <=
                            std::hypot(px - lenses[1]->centerX, py - lenses[1]->centerY)
                        ? 0
                        : 1;
      const orb3d::FisheyeLens& l = *lenses[k];
      const double dx = px - l.centerX, dy = py - l.centerY;
      const double a = inverse.angle(std::hypot(dx, dy) / l.radius) * kDeg;
      if (a < 0) continue;
      const double alpha = std::atan2(dy, dx);
      const QVector3D inLens(float(std::sin(a) * std::cos(alpha)), float(std::sin(a) * std::sin(alpha)),
                             float(std::cos(a)));
      const Rgb c = worldColour(toWorld[k] * inLens);
      unsigned char* p = row + x * 3;
      p[bgr ? 2 : 0] = static_cast<unsigned char>(std::lround(c.r));
      p[1] = static_cast<unsigned char>(std::lround(c.g));
      p[bgr ? 0 : 2] = static_cast<unsigned char>(std::lround(c.b));
    }
  });
  return frame;
}

// An equirectangular picture of the analytic world in the stitched layout, RGB, tight rows.
std::vector<unsigned char> equirectangularWorld(int width, int height) {
  std::vector<unsigned char> picture(size_t(width) * height * 3);
  forRows(height, [&](int r) {
    for (int c = 0; c < width; ++c) {
      const Rgb col = worldColour(planePixelDirection(c, r, width, height));
      unsigned char* p = &picture[(size_t(r) * width + c) * 3];
      p[0] = static_cast<unsigned char>(std::lround(col.r));
      p[1] = static_cast<unsigned char>(std::lround(col.g));
      p[2] = static_cast<unsigned char>(std::lround(col.b));
    }
  });
  return picture;
}

// The plane renderable's camera: orthographic, one unit one pixel, eye below the plane looking up
// the y axis, a hundredth of a degree off the up vector.
struct PlaneView {
  PlaneView(orb3d::Renderable& renderable, orb3d::Scene* scene, int width, int height)
      : camera(new orb3d::OrthographicCamera(960, 2, 0.1f, 5000)), controller(camera.get()) {
    renderable.setCamera(camera.get());
    renderable.setScene(scene);
    controller.setPanAngle(-90);
    controller.setTiltAngle(-90);
    controller.update(false);
    renderable.setViewport(orb3d::Viewport(0, 0, width, height));
    camera->setProjectionHeight(float(height));
  }
  std::unique_ptr<orb3d::OrthographicCamera> camera;
  orb3d::LookAtController controller;
};

// A perspective camera at the sphere's centre looking at `centre`.
struct SphereView {
  SphereView(orb3d::Renderable& renderable, orb3d::Scene* scene, int width, int height, QVector3D centre)
      : camera(new orb3d::PerspectiveCamera(90, float(width) / height, 0.1f, 5000)) {
    renderable.setCamera(camera.get());
    renderable.setScene(scene);
    renderable.setViewport(orb3d::Viewport(0, 0, width, height));
    camera->setPosition(QVector3D(0, 0, 0));
    camera->setViewCenter(centre);
    camera->setUpVector(QVector3D(0, 1, 0));
  }
  // World direction of the ray through read-back pixel (c, r).
  QVector3D ray(int c, int r, int width, int height) {
    const QMatrix4x4 inverse = (camera->projectionMatrix() * camera->viewMatrix()).inverted();
    return inverse * QVector3D(float((c + 0.5) / width * 2 - 1), float((r + 0.5) / height * 2 - 1), 1.0f);
  }
  std::unique_ptr<orb3d::PerspectiveCamera> camera;
};

// Draws one frame of `renderable` and reads it back as tight rows of RGB.
std::vector<unsigned char> drawFrame(orb3dtest::OffscreenRig& rig, orb3d::Renderable& renderable, int width,
                                     int height) {
  rig.renderer->addRenderable(&renderable);
  std::vector<unsigned char> pixels(size_t(width) * height * 3, 7);
  testing::internal::CaptureStdout();  // the draw diagnostics
  EXPECT_TRUE(rig.renderer->render(pixels.data(), GL_RGB, width * 3LL));
  testing::internal::GetCapturedStdout();
  rig.renderer->removeRenderable(&renderable);
  return pixels;
}

// Draws one frame of `scene` through the plane renderable's camera (PlaneView).
std::vector<unsigned char> drawPlane(orb3dtest::OffscreenRig& rig, orb3d::Scene* scene, int width,
                                     int height) {
  orb3d::Renderable renderable;
  PlaneView view(renderable, scene, width, height);
  return drawFrame(rig, renderable, width, height);
}

struct Errors {
  double mean = 0;     // over every channel of every pixel
  double maxAway = 0;  // largest channel error away from the poles
  double maxSeam = 0;  // largest channel error within 20 degrees of the seam, away from the poles
  long counted = 0;
};

// Compares each read-back pixel with the world colour of the direction `world(c, r)` tells;
// `polar(c, r)` is the pixel's polar angle in the output (degrees), `seam(c, r)` its angle from
// the seam plane.
Errors compare(const std::vector<unsigned char>& pixels, int width, int height,
               const std::function<QVector3D(int, int)>& world, const std::function<double(int, int)>& polar,
               const std::function<double(int, int)>& seam, double poleMargin) {
  Errors e;
  double sum = 0;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const Rgb want = worldColour(world(c, r));
      const unsigned char* p = &pixels[(size_t(r) * width + c) * 3];
      const double err =
          std::max({std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
      sum += std::abs(p[0] - want.r) + std::abs(p[1] - want.g) + std::abs(p[2] - want.b);
      const double pa = polar(c, r);
      if (pa > poleMargin && pa < 180 - poleMargin) {
        e.maxAway = std::max(e.maxAway, err);
        if (std::abs(seam(c, r)) < 20) e.maxSeam = std::max(e.maxSeam, err);
      }
      ++e.counted;
    }
  }
  e.mean = sum / (3.0 * e.counted);
  return e;
}

// A camera like the real one (lens 0 rolled 90 degrees, small pitch and yaw) with both circles
// in a width x height frame side by side, or stacked when the frame is higher than wide.
QString cameraOffset(int width, int height, int typeWord) {
  const bool stacked = height > width;
  const double radius = (stacked ? width : height) * 0.49;
  const double c0x = stacked ? width / 2.0 : width / 4.0, c0y = stacked ? height / 4.0 : height / 2.0;
  const double c1x = stacked ? width / 2.0 : width * 0.75, c1y = stacked ? height * 0.75 : height / 2.0;
  return QString::asprintf("2_%.3f_%.3f_%.3f_-1.500_2.000_90.000_%.3f_%.3f_%.3f_0.700_-1.000_89.500_%d_%d_%d",
                           radius, c0x + 1.5, c0y - 2, radius * 1.002, c1x - 1, c1y + 1.25, width, height,
                           typeWord);
}

struct StitchCase {
  const char* name;
  int srcWidth, srcHeight;
  int typeWord;
  int stride;  // 0: tight rows through the call without a stride
  bool bgr;
  bool upsidedown;
  QQuaternion preRotation;
  QMatrix4x4 panorama;
  bool sphere;  // FisheyeSphereScene through a perspective camera, else the stitching plane
};

void PrintTo(const StitchCase& c, std::ostream* os) { *os << c.name; }

class StitchedWorld : public testing::TestWithParam<StitchCase> {};

// Both lenses were recorded from the same world with the same model, so every output pixel shows
// its own direction's colour, across the seam as well; the stitch is only approximate near the
// poles, where the mesh's straight edges cut the lens circles' curves.
TEST_P(StitchedWorld, EveryPixelShowsItsDirection) {
  const StitchCase& t = GetParam();
  const int outWidth = 1024, outHeight = 512;
  orb3dtest::OffscreenRig rig(outWidth, outHeight);
  ASSERT_TRUE(rig.created);
  const QString offset = cameraOffset(t.srcWidth, t.srcHeight, t.typeWord);
  const int stride = t.stride ? t.stride : t.srcWidth * 3;
  const std::vector<unsigned char> frame =
      synthesiseDualFisheye(offset, t.srcWidth, t.srcHeight, stride, t.bgr);
  const QOpenGLTexture::PixelFormat format = t.bgr ? QOpenGLTexture::BGR : QOpenGLTexture::RGB;

  std::unique_ptr<orb3d::Scene> scene;
  if (t.sphere)
    scene.reset(new orb3d::FisheyeSphereScene(t.srcWidth, t.srcHeight, offset, 1000));
  else
    scene.reset(new orb3d::DualFisheyeStitchScene(t.srcWidth, t.srcHeight, offset, float(outHeight)));
  testing::internal::CaptureStdout();
  scene->create();
  const std::string created = testing::internal::GetCapturedStdout();
  EXPECT_EQ(created.find("create dual texture:") != std::string::npos,
            t.srcWidth > 4096 || t.srcHeight > 4096);
  scene->setUpsidedown(t.upsidedown);
  auto* transformable = dynamic_cast<PanoramaTransformable*>(scene.get());
  ASSERT_NE(transformable, nullptr);
  transformable->setPreRotation(t.preRotation);
  transformable->setPanoramaTransform(t.panorama);
  if (t.stride)
    scene->setData(format, QOpenGLTexture::UInt8, frame.data(), t.stride);
  else
    scene->setData(format, QOpenGLTexture::UInt8, frame.data());

  // The world a pixel of output direction d shows.
  QMatrix4x4 m = QMatrix4x4(t.preRotation.toRotationMatrix()) * t.panorama;
  if (t.upsidedown) m = m * rotation(180, 1, 0, 0);
  const QMatrix4x4 toWorld = rotation(180, 0, 0, 1).inverted() * m * rotation(180, 0, 0, 1);

  orb3d::Renderable renderable;
  Errors e;
  if (!t.sphere) {
    PlaneView view(renderable, scene.get(), outWidth, outHeight);
    const std::vector<unsigned char> pixels = drawFrame(rig, renderable, outWidth, outHeight);
    e = compare(
        pixels, outWidth, outHeight,
        [&](int c, int r) { return toWorld * planePixelDirection(c, r, outWidth, outHeight); },
        [&](int c, int r) { return polarDegrees(planePixelDirection(c, r, outWidth, outHeight)); },
        [&](int c, int r) {
          return std::asin(std::abs((toWorld * planePixelDirection(c, r, outWidth, outHeight)).x())) / kDeg;
        },
        15);
  } else {
    // Looking across the seam, 30 degrees below the horizon.
    SphereView view(renderable, scene.get(), outWidth, outHeight, QVector3D(0.3f, -0.6f, -1));
    const std::vector<unsigned char> pixels = drawFrame(rig, renderable, outWidth, outHeight);
    // The sphere (model turned 180 degrees about y) shows at its point p the direction
    // (p.x, -p.z, -p.y); in world terms the ray w sees (-w.x, w.z, -w.y).
    auto out = [&](int c, int r) {
      const QVector3D w = view.ray(c, r, outWidth, outHeight);
      return QVector3D(-w.x(), w.z(), -w.y());
    };
    e = compare(
        pixels, outWidth, outHeight, [&](int c, int r) { return toWorld * out(c, r); },
        [&](int c, int r) { return polarDegrees(out(c, r)); },
        [&](int c, int r) { return std::asin(std::abs((toWorld * out(c, r)).normalized().x())) / kDeg; }, 15);
  }
  EXPECT_LT(e.mean, 2.0);
  EXPECT_LT(e.maxAway, 3.0);
  EXPECT_LT(e.maxSeam, 3.0);
  RecordProperty("mean", std::to_string(e.mean));
  std::printf("%s: mean %.3f, max away from the poles %.2f, max at the seam %.2f\n", t.name, e.mean,
              e.maxAway, e.maxSeam);
}

QQuaternion turned(float degrees, float x, float y, float z) {
  return QQuaternion::fromAxisAndAngle(QVector3D(x, y, z).normalized(), degrees);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StitchedWorld,
    testing::Values(
        // Tight rows of 4326 bytes: not a multiple of 4 (the photo road).
        StitchCase{"Plane", 1442, 721, 260, 0, false, false, QQuaternion(), QMatrix4x4(), false},
        // Lines padded to 32 bytes (the video road), BGR.
        StitchCase{"PlanePreRotatedPaddedLines", 1442, 721, 260, 4352, true, false, turned(35, 1, 2, -3),
                   rotation(40, 0, 0, 1) * rotation(-15, 0, 1, 0), false},
        StitchCase{"PlaneUpsideDown", 1442, 721, 260, 0, false, true, turned(10, 0, 1, 0), QMatrix4x4(),
                   false},
        StitchCase{"PlaneVersion5Type16", 1442, 721, 5 * 256 + 16, 0, false, false, QQuaternion(),
                   QMatrix4x4(), false},
        // Split textures, both directions.
        StitchCase{"PlaneDualTextureSideBySide", 5762, 2880, 260, 17312, true, false, turned(20, 0, 0, 1),
                   QMatrix4x4(), false},
        StitchCase{"PlaneDualTextureStacked", 2881, 5760, 260, 0, false, false, QQuaternion(), QMatrix4x4(),
                   false},
        StitchCase{"Sphere", 1442, 721, 260, 0, false, false, QQuaternion(), QMatrix4x4(), true},
        StitchCase{"SpherePreRotatedUpsideDown", 1442, 721, 260, 0, false, true, turned(25, 3, -1, 2),
                   QMatrix4x4(), true},
        StitchCase{"SphereDualTexture", 5760, 2880, 1284, 0, false, false, QQuaternion(), QMatrix4x4(),
                   true}),
    [](const testing::TestParamInfo<StitchCase>& info) { return std::string(info.param.name); });

struct EquirectCase {
  const char* name;
  bool sphere;
  bool upsidedown;
  QMatrix4x4 transform;
};

void PrintTo(const EquirectCase& c, std::ostream* os) { *os << c.name; }

class EquirectangularWorld : public testing::TestWithParam<EquirectCase> {};

// An equirectangular picture of the world re-projected by PlaneScene or shown on SphereScene.
TEST_P(EquirectangularWorld, EveryPixelShowsItsDirection) {
  const EquirectCase& t = GetParam();
  const int srcWidth = 1442, srcHeight = 721, outWidth = 1024, outHeight = 512;
  orb3dtest::OffscreenRig rig(outWidth, outHeight);
  ASSERT_TRUE(rig.created);
  const std::vector<unsigned char> picture = equirectangularWorld(srcWidth, srcHeight);
  std::unique_ptr<orb3d::Scene> scene;
  if (t.sphere)
    scene.reset(new orb3d::SphereScene(srcWidth, srcHeight, 1000));
  else
    scene.reset(new orb3d::PlaneScene(srcWidth, srcHeight, float(outWidth), float(outHeight)));
  scene->create();
  scene->setUpsidedown(t.upsidedown);
  scene->setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, picture.data());
  orb3d::Renderable renderable;
  Errors e;
  if (!t.sphere) {
    dynamic_cast<PanoramaTransformable*>(scene.get())->setPanoramaTransform(t.transform);
    PlaneView view(renderable, scene.get(), outWidth, outHeight);
    const std::vector<unsigned char> pixels = drawFrame(rig, renderable, outWidth, outHeight);
    // The plane samples its picture at Rx(180) T Rx(180) d; upside-down turns the plane over,
    // which leaves out the first half turn.
    const QMatrix4x4 flip = rotation(180, 1, 0, 0);
    const QMatrix4x4 toWorld = t.upsidedown ? flip * t.transform : flip * t.transform * flip;
    e = compare(
        pixels, outWidth, outHeight,
        [&](int c, int r) { return toWorld * planePixelDirection(c, r, outWidth, outHeight); },
        [&](int c, int r) { return polarDegrees(planePixelDirection(c, r, outWidth, outHeight)); },
        [](int, int) { return 90.0; }, 15);
  } else {
    SphereView view(renderable, scene.get(), outWidth, outHeight, QVector3D(-0.4f, 0.5f, 1));
    const std::vector<unsigned char> pixels = drawFrame(rig, renderable, outWidth, outHeight);
    // The sphere turned 180 degrees about y and (not upside down) about x shows at its point p
    // the picture's direction (p.x, p.z, p.y).
    const QMatrix4x4 model = rotation(180, 0, 1, 0) * rotation(t.upsidedown ? 0 : 180, 1, 0, 0);
    auto world = [&](int c, int r) {
      const QVector3D p = model.inverted() * view.ray(c, r, outWidth, outHeight);
      return QVector3D(p.x(), p.z(), p.y());
    };
    e = compare(
        pixels, outWidth, outHeight, world, [&](int c, int r) { return polarDegrees(world(c, r)); },
        [](int, int) { return 90.0; }, 15);
  }
  EXPECT_LT(e.mean, 2.0);
  EXPECT_LT(e.maxAway, 3.0);
  std::printf("%s: mean %.3f, max away from the poles %.2f\n", t.name, e.mean, e.maxAway);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EquirectangularWorld,
    testing::Values(EquirectCase{"Plane", false, false, QMatrix4x4()},
                    EquirectCase{"PlaneTurned", false, false, rotation(30, 0, 0, 1) * rotation(20, 0, 1, 0)},
                    EquirectCase{"PlaneUpsideDown", false, true, QMatrix4x4()},
                    EquirectCase{"Sphere", true, false, QMatrix4x4()},
                    EquirectCase{"SphereUpsideDown", true, true, QMatrix4x4()}),
    [](const testing::TestParamInfo<EquirectCase>& info) { return std::string(info.param.name); });

// One row-stride rule for every upload: PlaneScene at its source size shows texel (c, r) at pixel
// (c, r), so a noise frame read back must come out unsheared, whatever its rows' padding.
TEST(SceneUploads, RowsNeverShear) {
  const int width = 1282, height = 641;
  const struct {
    const char* name;
    int stride;  // 0: the call without a stride, rows of width x 3 bytes
    QOpenGLTexture::PixelFormat format;
  } cases[] = {{"tight rows of 3846 bytes", 0, QOpenGLTexture::RGB},
               {"lines padded to 32 bytes", 3872, QOpenGLTexture::BGR},
               {"lines padded to 4 bytes", 3848, QOpenGLTexture::RGB}};
  orb3dtest::OffscreenRig rig(width, height);
  ASSERT_TRUE(rig.created);
  orb3d::PlaneScene scene(width, height, float(width), float(height));
  scene.create();
  scene.setUpsidedown(false);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const int stride = t.stride ? t.stride : width * 3;
    const std::vector<unsigned char> frame = orb3dtest::noise(size_t(stride) * height, 5 + stride);
    if (t.stride)
      scene.setData(t.format, QOpenGLTexture::UInt8, frame.data(), t.stride);
    else
      scene.setData(t.format, QOpenGLTexture::UInt8, frame.data());
    const std::vector<unsigned char> pixels = drawPlane(rig, &scene, width, height);
    long wrong = 0;
    for (int r = 2; r < height - 2; ++r)
      for (int c = 0; c < width; ++c)
        for (int k = 0; k < 3; ++k) {
          const int want = frame[size_t(r) * stride + c * 3 + (t.format == QOpenGLTexture::BGR ? 2 - k : k)];
          if (std::abs(pixels[(size_t(r) * width + c) * 3 + k] - want) > 1) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
  }
}

// Lens 0 all red, lens 1 all green: across the seam the green share follows the seam curve of
// the lens type's blend angle, measured on the equator from lens 1's axis.
TEST(SeamWeights, FollowTheCurveOfTheBlendAngle) {
  const int srcWidth = 1440, srcHeight = 720, outWidth = 2048, outHeight = 1024;
  orb3dtest::OffscreenRig rig(outWidth, outHeight);
  ASSERT_TRUE(rig.created);
  std::vector<unsigned char> frame(size_t(srcWidth) * srcHeight * 3, 0);
  for (int y = 0; y < srcHeight; ++y)
    for (int x = 0; x < srcWidth; ++x)
      frame[(size_t(y) * srcWidth + x) * 3 + (x < srcWidth / 2 ? 0 : 1)] = 255;
  auto curve = [](double t) {
    return t <= 0.5 ? 0.5 * std::pow(2 * t, 5.2) : 1 - 0.5 * std::pow(2 * (1 - t), 5.2);
  };
  for (int type : {4, 16, 17}) {
    const double blend = orb3d::FisheyeLens(type).blendAngle();
    SCOPED_TRACE(testing::Message() << "type " << type << ", blend angle " << blend);
    const QString offset = QString("2_352_360_360_0_0_0_352_1080_360_0_0_0_1440_720_%1").arg(256 + type);
    orb3d::DualFisheyeStitchScene scene(srcWidth, srcHeight, offset, float(outHeight));
    scene.create();
    scene.setUpsidedown(false);
    scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, frame.data());
    const std::vector<unsigned char> pixels = drawPlane(rig, &scene, outWidth, outHeight);
    const int r = outHeight / 2;
    int inBand = 0;
    for (int c = 0; c < outWidth; ++c) {
      const QVector3D d = planePixelDirection(c, r, outWidth, outHeight);
      const double fromLens1 = std::atan2(std::abs(d.y()), -d.x()) / kDeg;
      const double green = curve(std::clamp(((90 + blend / 2) - fromLens1) / blend, 0.0, 1.0));
      const unsigned char* p = &pixels[(size_t(r) * outWidth + c) * 3];
      ASSERT_NEAR(p[1], 255 * green, 2.0) << "column " << c << ", " << fromLens1 << " degrees from lens 1";
      ASSERT_NEAR(p[0], 255 * (1 - green), 2.0) << "column " << c;
      if (green > 0.02 && green < 0.98) ++inBand;
    }
    // The band is as wide as the curve says (twice, once per seam): a check that it was crossed.
    EXPECT_GT(inBand, int(2 * blend * 0.4 * outWidth / 360));
  }
}

// Lens 0 red, lens 1 green. Side by side each half shows its lens in full; top and bottom each
// picture fades out from 95 to 100 degrees off its lens axis over the black background.
TEST(StereoScene, EachHalfShowsItsLensWithItsClipFade) {
  const int srcWidth = 1440, srcHeight = 720;
  std::vector<unsigned char> frame(size_t(srcWidth) * srcHeight * 3, 0);
  for (int y = 0; y < srcHeight; ++y)
    for (int x = 0; x < srcWidth; ++x)
      frame[(size_t(y) * srcWidth + x) * 3 + (x < srcWidth / 2 ? 0 : 1)] = 255;
  const QString offset = "2_352_360_360_0_0_0_352_1080_360_0_0_0_1440_720_260";
  auto drawStereo = [&](orb3dtest::OffscreenRig& rig, int w, int h,
                        orb3d::DualFisheyeStereoScene::Orientation orientation) {
    orb3d::DualFisheyeStereoScene scene(srcWidth, srcHeight, offset, w, h, orientation);
    scene.create();
    scene.setUpsidedown(false);
    scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, frame.data());
    return drawPlane(rig, &scene, w, h);
  };
  {
    SCOPED_TRACE("side by side");
    const int w = 1024, h = 512;
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    const std::vector<unsigned char> pixels =
        drawStereo(rig, w, h, orb3d::DualFisheyeStereoScene::SideBySide);
    for (int r = 3; r < h - 3; ++r)
      for (int c = 3; c < w - 3; ++c) {
        if (std::abs(c - w / 2) < 3) continue;
        const unsigned char* p = &pixels[(size_t(r) * w + c) * 3];
        const bool left = c < w / 2;
        ASSERT_NEAR(p[0], left ? 255 : 0, 2) << r << "," << c;
        ASSERT_NEAR(p[1], left ? 0 : 255, 2) << r << "," << c;
      }
    GLint src = 0, dst = 0;
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    f->glGetIntegerv(GL_BLEND_SRC_RGB, &src);
    f->glGetIntegerv(GL_BLEND_DST_RGB, &dst);
    EXPECT_EQ(src, GL_ONE);
    EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
  }
  {
    SCOPED_TRACE("top and bottom");
    const int w = 1024, h = 1024, half = h / 2;
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    const std::vector<unsigned char> pixels = drawStereo(rig, w, h, orb3d::DualFisheyeStereoScene::TopBottom);
    int faded = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        if (std::abs(r - half) < 2) continue;
        // Each picture spans all azimuths around its lens axis across, pole to pole down.
        const double xi = (c + 0.5) / w, yi = ((r % half) + 0.5) / half;
        const double off = std::acos(-std::sin(kPi * yi) * std::cos(2 * kPi * xi)) / kDeg;
        const double alpha = std::clamp((100 - off) / 5, 0.0, 1.0);
        const unsigned char* p = &pixels[(size_t(r) * w + c) * 3];
        const bool first = r < half;
        ASSERT_NEAR(p[first ? 0 : 1], 255 * alpha, 4) << r << "," << c << " at " << off << " degrees";
        ASSERT_LE(p[first ? 1 : 0], 2) << r << "," << c;
        if (alpha > 0.1 && alpha < 0.9) ++faded;
      }
    EXPECT_GT(faded, 1000);
  }
}

// A picture laid around the nadir: its centre at the nadir, nothing beyond its angle from it.
TEST(ChartletScene, CentredOnTheNadirAndTransparentOutside) {
  const int w = 1024, h = 512, size = 64;
  const float angle = 20;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  std::vector<unsigned char> picture(size_t(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      unsigned char* p = &picture[(size_t(y) * size + x) * 4];
      p[0] = static_cast<unsigned char>(40 + 3 * x);
      p[1] = static_cast<unsigned char>(40 + 3 * y);
      p[2] = 200;
      p[3] = 255;
    }
  orb3d::PolarChartletScene scene(h, size, size, angle, size, size);
  scene.create();
  scene.setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, picture.data());
  scene.setChartletTransform(QMatrix4x4());
  scene.setUpsidedown(false);
  const std::vector<unsigned char> pixels = drawPlane(rig, &scene, w, h);
  long covered = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double fromNadir = 180 - polarDegrees(planePixelDirection(c, r, w, h));
      const unsigned char* p = &pixels[(size_t(r) * w + c) * 3];
      if (fromNadir > angle + 0.5) {
        ASSERT_EQ(p[0] + p[1] + p[2], 0) << r << "," << c;
      } else if (p[2] > 0) {
        ++covered;
        if (fromNadir < 0.4) {
          // The picture's centre texels: (40 + 3 x 31.5) in red and green.
          EXPECT_NEAR(p[0], 134.5, 4) << c;
          EXPECT_NEAR(p[1], 134.5, 4) << c;
        }
      }
    }
  // The square reaches the disc's rim only at its corners; its side is half the diagonal apart.
  const double side = 2 * angle / std::sqrt(2.0);
  const double areaDeg2 = side * side;
  const double pixelsPerDeg2 = (w / 360.0) * (h / 180.0);
  EXPECT_GT(covered, 0.5 * areaDeg2 * pixelsPerDeg2);
}

// The scene generator's recording drawn by each scene that reads the lens circles matches the
// generator's world away from the poles and the seam band, with the generator's own geometry: lens
// types whose renderer table is the generator's (4, 16), the left lens stored mirrored (version 5)
// as well, tilted lenses of unequal radii. The recording is half the offset's size, so a circle
// centre must land on the texel the calibration names in the picture actually drawn; half a pixel
// off costs about 8 dB on this textured world.
struct GroundTruthCase {
  const char* name;
  int typeWord;
  enum { Plane, Sphere, Stereo } kind;
};

void PrintTo(const GroundTruthCase& c, std::ostream* os) { *os << c.name; }

class GeneratorGroundTruth : public testing::TestWithParam<GroundTruthCase> {};

// The lens frame of a lens with its angles, as the offset defines it: R_Y(90) R_Y(pitch) R_Z(yaw)
// R_X(roll).
QMatrix4x4 lensFrame(const ksv::test::LensCalibration& lens) {
  QMatrix4x4 m;
  m.rotate(90, 0, 1, 0);
  m.rotate(float(lens.pitch), 0, 1, 0);
  m.rotate(float(lens.yaw), 0, 0, 1);
  m.rotate(float(lens.roll), 1, 0, 0);
  return m;
}

TEST_P(GeneratorGroundTruth, MatchesTheGeneratorsWorld) {
  const GroundTruthCase& t = GetParam();
  const std::string offset =
      "2_728.500_760.000_760.000_1.500_-1.000_90.800_716.000_2280.000_757.500_-0.700_1.200_89.500_3040_"
      "1520_" +
      std::to_string(t.typeWord);
  const ksv::test::CameraModel camera = ksv::test::parseOffset(offset);
  const ksv::test::Scene world = ksv::test::Scene::procedural();
  const cv::Mat recorded = ksv::test::renderDualFisheye(world, camera, cv::Size(1520, 760));  // BGR
  ASSERT_TRUE(recorded.isContinuous());
  // The stereo pair stacks two pictures of all directions: twice as high, for the same detail.
  const int w = 1024, h = t.kind == GroundTruthCase::Stereo ? 1024 : 512;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  const QString text = QString::fromStdString(offset);
  std::unique_ptr<orb3d::Scene> scene;
  if (t.kind == GroundTruthCase::Plane)
    scene.reset(new orb3d::DualFisheyeStitchScene(recorded.cols, recorded.rows, text, float(h)));
  else if (t.kind == GroundTruthCase::Sphere)
    scene.reset(new orb3d::FisheyeSphereScene(recorded.cols, recorded.rows, text, 1000));
  else
    scene.reset(new orb3d::DualFisheyeStereoScene(recorded.cols, recorded.rows, text, w, h,
                                                  orb3d::DualFisheyeStereoScene::TopBottom));
  scene->create();
  scene->setUpsidedown(false);
  ASSERT_TRUE(scene->setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, recorded.data, int(recorded.step)));

  // Per pixel: the world direction it should show, or false for a pixel left out (near a pole of
  // the output, in the seam band, near a lens circle's rim).
  const double band = orb3d::FisheyeLens(t.typeWord & 0xFF).blendAngle() / 2 + 2;
  std::function<bool(int, int, QVector3D*)> truth;
  std::vector<unsigned char> pixels;
  orb3d::Renderable renderable;
  std::unique_ptr<SphereView> sphereView;
  if (t.kind == GroundTruthCase::Plane) {
    pixels = drawPlane(rig, scene.get(), w, h);
    truth = [&](int c, int r, QVector3D* d) {
      *d = planePixelDirection(c, r, w, h);
      const double polar = polarDegrees(*d);
      return polar > 15 && polar < 165 && std::asin(std::abs(d->x())) / kDeg > band;
    };
  } else if (t.kind == GroundTruthCase::Sphere) {
    // Looking across the seam, 30 degrees below the horizon; the ray w shows (-w.x, w.z, -w.y).
    sphereView.reset(new SphereView(renderable, scene.get(), w, h, QVector3D(0.3f, -0.6f, -1)));
    pixels = drawFrame(rig, renderable, w, h);
    truth = [&](int c, int r, QVector3D* d) {
      const QVector3D ray = sphereView->ray(c, r, w, h).normalized();
      *d = QVector3D(-ray.x(), ray.z(), -ray.y());
      const double polar = polarDegrees(*d);
      return polar > 15 && polar < 165 && std::asin(std::abs(d->x())) / kDeg > band;
    };
  } else {
    // Top and bottom: each half spans all azimuths around its lens's axis across (the plane's
    // columns run against the azimuth, as the stitching plane's do) and pole to pole down; the
    // lens sees L . d for the half's direction d, which the generator's lens takes to the world.
    pixels = drawPlane(rig, scene.get(), w, h);
    truth = [&](int c, int r, QVector3D* d) {
      const int half = h / 2, lens = r < half ? 0 : 1;
      const QVector3D grid = fromAngles(2 * kPi * (1 - (c + 0.5) / w), kPi * ((r % half) + 0.5) / half);
      const QVector3D inLens = lensFrame(camera.lens[lens]) * grid;
      const cv::Vec3d v =
          ksv::test::worldToLens(camera, lens).t() * cv::Vec3d(inLens.x(), inLens.y(), inLens.z());
      *d = QVector3D(float(v[0]), float(v[1]), float(v[2]));
      // The grid's poles lie at right angles to the lens axis, where its triangles stretch most.
      const double polar = polarDegrees(grid), offAxis = polarDegrees(inLens);
      return polar > 15 && polar < 165 && offAxis < 70;
    };
  }

  std::vector<double> sums(h, 0.0);
  std::vector<long> counts(h, 0);
  forRows(h, [&](int r) {
    for (int c = 0; c < w; ++c) {
      QVector3D d;
      if (!truth(c, r, &d)) continue;
      const cv::Vec3f want = world.colour(cv::Vec3d(d.x(), d.y(), d.z()));  // B, G, R
      const unsigned char* p = &pixels[(size_t(r) * w + c) * 3];
      for (int k = 0; k < 3; ++k) {
        const double e = p[k] - std::round(want[2 - k]);
        sums[r] += e * e;
      }
      counts[r] += 3;
    }
  });
  double sum = 0;
  long count = 0;
  for (int r = 0; r < h; ++r) {
    sum += sums[r];
    count += counts[r];
  }
  ASSERT_GT(count, long(w) * h / 4);
  const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / count));
  std::printf("%s: PSNR against the generator's world %.2f dB\n", t.name, psnr);
  // A field of view off by 0.3 degrees (type 10's tables) or a polynomial's constant off by 0.003
  // (type 13's) already falls to 37 at the offset's size, a wrong table to 15.
  EXPECT_GE(psnr, 36.0);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, GeneratorGroundTruth,
    testing::Values(GroundTruthCase{"PlaneType4", 260, GroundTruthCase::Plane},
                    GroundTruthCase{"PlaneType16", 256 + 16, GroundTruthCase::Plane},
                    GroundTruthCase{"PlaneMirroredLeftLens", 1284, GroundTruthCase::Plane},
                    GroundTruthCase{"SphereType4", 260, GroundTruthCase::Sphere},
                    GroundTruthCase{"SphereMirroredLeftLens", 1284, GroundTruthCase::Sphere},
                    GroundTruthCase{"StereoType4", 260, GroundTruthCase::Stereo},
                    GroundTruthCase{"StereoType16", 256 + 16, GroundTruthCase::Stereo},
                    GroundTruthCase{"StereoMirroredLeftLens", 1284, GroundTruthCase::Stereo}),
    [](const testing::TestParamInfo<GroundTruthCase>& info) { return std::string(info.param.name); });

// Creation refused: the scene's error (message, its own source file and line) and a scene that
// draws nothing and takes every later call without harm.
struct FailureCase {
  const char* name;
  std::function<orb3d::Scene*()> make;
  const char* message;
  const char* file;
  enum { Input, NoShaders, NoContext } cause;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const char* const kGoodOffset = "2_352_360_360_0_0_0_352_1080_360_0_0_0_1440_720_260";

class CreationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(CreationFailure, ThrowsTheScenesErrorAndDrawsNothing) {
  const FailureCase& t = GetParam();
  const int w = 64, h = 32;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  std::unique_ptr<orb3d::Scene> scene(t.make());
  if (t.cause == FailureCase::NoShaders) qCleanupResources_shader();
  if (t.cause == FailureCase::NoContext) rig.renderer->context()->doneCurrent();
  bool thrown = false;
  {
    orb3dtest::LogRecorder log;
    try {
      scene->create();
    } catch (const orb3d::shader_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), t.message);
      EXPECT_NE(e.get_file().find(t.file), std::string::npos) << e.get_file();
      // The line named is the one that throws, not that of a caller.
      std::ifstream source(e.get_file());
      ASSERT_TRUE(source.good()) << e.get_file() << " from " << std::filesystem::current_path();
      std::string text;
      for (unsigned long n = 0; n < e.get_line() && std::getline(source, text);) ++n;
      EXPECT_NE(text.find("fail("), std::string::npos) << e.get_file() << ":" << e.get_line() << ": " << text;
    }
    EXPECT_FALSE(log.messages(QtCriticalMsg).isEmpty());
  }
  if (t.cause == FailureCase::NoShaders) qInitResources_shader();
  EXPECT_TRUE(thrown);

  // Nothing half-built is used: the frame stays the background, later calls do no harm.
  const std::vector<unsigned char> frame(
      std::max<size_t>(1, size_t(std::max(0, scene->sourceWidth())) * std::max(0, scene->sourceHeight()) * 4),
      255);
  scene->setUpsidedown(true);
  scene->setDepurple(true);
  scene->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, frame.data());
  if (auto* transformable = dynamic_cast<PanoramaTransformable*>(scene.get()))
    transformable->setPanoramaTransform(rotation(30, 0, 0, 1));
  const std::vector<unsigned char> pixels = drawPlane(rig, scene.get(), w, h);
  EXPECT_EQ(pixels, std::vector<unsigned char>(pixels.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationFailure,
    testing::Values(
        FailureCase{"StitchUnreadableOffset",
                    [] { return new orb3d::DualFisheyeStitchScene(1440, 720, "2_352__360_0_0_0", 32); },
                    "The offset cannot be read.", "fisheyestitchscenebase.cpp", FailureCase::Input},
        FailureCase{"StitchOffsetFrameOfSize0",
                    [] {
                      return new orb3d::DualFisheyeStitchScene(
                          1440, 720, "2_352_360_360_0_0_0_352_1080_360_0_0_0_0_720_260", 32);
                    },
                    "The source size or the offset's frame size is not usable.", "fisheyestitchscenebase.cpp",
                    FailureCase::Input},
        FailureCase{"StitchSourceOfSize0",
                    [] { return new orb3d::DualFisheyeStitchScene(0, 720, kGoodOffset, 32); },
                    "The source size or the offset's frame size is not usable.", "fisheyestitchscenebase.cpp",
                    FailureCase::Input},
        FailureCase{"FisheyeSphereUnreadableOffset",
                    [] { return new orb3d::FisheyeSphereScene(1440, 720, "3_1_2", 100); },
                    "The offset cannot be read.", "fisheyestitchscenebase.cpp", FailureCase::Input},
        FailureCase{"StereoUnreadableOffset",
                    [] {
                      return new orb3d::DualFisheyeStereoScene(1440, 720, "", 64, 32,
                                                               orb3d::DualFisheyeStereoScene::SideBySide);
                    },
                    "The offset cannot be read.", "dualfisheyestereoscene.cpp", FailureCase::Input},
        FailureCase{"PlaneSourceOfSize0", [] { return new orb3d::PlaneScene(1440, 0, 64, 32); },
                    "creating material failed.", "planescene.cpp", FailureCase::Input},
        FailureCase{"ChartletPictureOfSize0",
                    [] { return new orb3d::PolarChartletScene(32, 0, 0, 20, 0, 0); },
                    "Creating chartlet material failure", "polarchartletscene.cpp", FailureCase::Input},
        FailureCase{"StitchShadersMissing",
                    [] { return new orb3d::DualFisheyeStitchScene(1440, 720, kGoodOffset, 32); },
                    "Creating material failed.", "fisheyestitchscenebase.cpp", FailureCase::NoShaders},
        FailureCase{"StitchDualTextureShadersMissing",
                    [] {
                      return new orb3d::DualFisheyeStitchScene(
                          5760, 2880, "2_1400_1440_1440_0_0_0_1400_4320_1440_0_0_0_5760_2880_260", 32);
                    },
                    "Creating material failed.", "fisheyestitchscenebase.cpp", FailureCase::NoShaders},
        FailureCase{"FisheyeSphereShadersMissing",
                    [] { return new orb3d::FisheyeSphereScene(1440, 720, kGoodOffset, 100); },
                    "creating material failed.", "fisheyestitchscenebase.cpp", FailureCase::NoShaders},
        FailureCase{"PlaneShadersMissing", [] { return new orb3d::PlaneScene(1440, 720, 64, 32); },
                    "creating material failed.", "planescene.cpp", FailureCase::NoShaders},
        FailureCase{"SphereShadersMissing", [] { return new orb3d::SphereScene(1440, 720, 100); },
                    "creating material failed.", "spherescene.cpp", FailureCase::NoShaders},
        FailureCase{"StereoShadersMissing",
                    [] {
                      return new orb3d::DualFisheyeStereoScene(1440, 720, kGoodOffset, 64, 32,
                                                               orb3d::DualFisheyeStereoScene::TopBottom);
                    },
                    "Creating material failed.", "dualfisheyestereoscene.cpp", FailureCase::NoShaders},
        FailureCase{"ChartletShadersMissing",
                    [] { return new orb3d::PolarChartletScene(32, 16, 16, 20, 16, 16); },
                    "Creating chartlet material failure", "polarchartletscene.cpp", FailureCase::NoShaders},
        FailureCase{"StitchWithoutContext",
                    [] { return new orb3d::DualFisheyeStitchScene(1440, 720, kGoodOffset, 32); },
                    "Creating material failed.", "fisheyestitchscenebase.cpp", FailureCase::NoContext}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A split texture for sources above 4096 pixels, split along the longer side; uploads of other
// pixel types than bytes are refused.
TEST(DualTextureScenes, SplitAboveFourThousandPixels) {
  orb3dtest::OffscreenRig rig(16, 16);
  ASSERT_TRUE(rig.created);
  const struct {
    int width, height;
    bool dual;
    float segment;
  } sizes[] = {{5760, 2880, true, 1}, {2880, 5760, true, 0}, {4096, 2048, false, 0}, {3840, 1920, false, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    const QString offset = cameraOffset(s.width, s.height, 260);
    orb3d::DualFisheyeStitchScene scene(s.width, s.height, offset, 960);
    testing::internal::CaptureStdout();
    scene.create();
    EXPECT_EQ(testing::internal::GetCapturedStdout() == "create dual texture:\n", s.dual);
    EXPECT_EQ(dynamic_cast<orb3d::DualTexture2D*>(scene.texture()) != nullptr, s.dual);
    const auto& floats = scene.material()->floatUniforms();
    EXPECT_EQ(floats.count("uSegmentType"), s.dual ? 1u : 0u);
    if (s.dual) {
      EXPECT_EQ(floats.at("uSegmentType"), s.segment);
      orb3dtest::LogRecorder log;
      const std::vector<float> frame(size_t(s.width) * s.height * 3, 0.5f);
      scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::Float32, frame.data());
      EXPECT_TRUE(log.has(QtCriticalMsg, "pixel type should be uint8 when using dualtexture"));
    }
  }
}

}  // namespace

namespace {

// Frame after frame with a new transform and a new upload, the scene keeps the textures, program
// and buffers it made at creation, and makes no others: the next free OpenGL names do not move
// on during the frames.
TEST(SceneFrames, CreateNoOpenGLObjects) {
  const int srcWidth = 5762, srcHeight = 2880, w = 256, h = 128;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  const QString offset = cameraOffset(srcWidth, srcHeight, 260);
  orb3d::DualFisheyeStitchScene scene(srcWidth, srcHeight, offset, float(h));
  testing::internal::CaptureStdout();
  scene.create();
  testing::internal::GetCapturedStdout();
  scene.setUpsidedown(false);
  const std::vector<unsigned char> frame = orb3dtest::noise(size_t(srcWidth) * srcHeight * 3, 9);
  orb3d::Renderable renderable;
  PlaneView view(renderable, &scene, w, h);
  rig.renderer->addRenderable(&renderable);
  std::vector<unsigned char> pixels(size_t(w) * h * 3);

  auto names = [&] {
    auto* dual = dynamic_cast<orb3d::DualTexture2D*>(scene.texture());
    std::vector<unsigned> ids = scene.geometry()->bufferIds();
    ids.push_back(scene.geometry()->blendBufferId());
    ids.push_back(dual->firstHalf()->nativeTexture()->textureId());
    ids.push_back(dual->secondHalf()->nativeTexture()->textureId());
    ids.push_back(scene.material()->program()->programId());
    return ids;
  };
  auto nextFreeNames = [&] {
    GLuint buffer = 0, texture = 0;
    f->glGenBuffers(1, &buffer);
    f->glGenTextures(1, &texture);
    f->glDeleteBuffers(1, &buffer);
    f->glDeleteTextures(1, &texture);
    return std::make_pair(buffer, texture);
  };
  testing::internal::CaptureStdout();
  scene.setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, frame.data());
  ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGB, w * 3LL));  // the first draw builds the mesh
  const std::vector<unsigned> before = names();
  const auto freeBefore = nextFreeNames();
  for (int i = 0; i < 10; ++i) {
    scene.setPanoramaTransform(rotation(7.0f * i, 0, 0, 1));
    scene.setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, frame.data());
    ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGB, w * 3LL));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(names(), before);
  // A driver may hand out a deleted name again or move past it (as Mesa does), so the probe itself
  // may account for one name; anything made during the frames would show as more.
  const auto freeAfter = nextFreeNames();
  EXPECT_LE(freeAfter.first, freeBefore.first + 1);
  EXPECT_LE(freeAfter.second, freeBefore.second + 1);
  for (unsigned id : before) EXPECT_NE(id, 0u);
  rig.renderer->removeRenderable(&renderable);
}

}  // namespace

namespace {

// The purple-fringe filter, switched on after creation, on colours worked out by hand: a strongly
// saturated blue-violet is pulled towards its green level in blue and red; other colours, dark
// blues and hues outside the band stay; switched off nothing changes.
TEST(DepurpleFilter, PullsPurpleTowardsGreenOnly) {
  const struct {
    int r, g, b;
    int wantR, wantB;
  } colours[] = {{100, 40, 200, 52, 72},    // hue 262.5, saturation 0.8
                 {120, 40, 200, 56, 72},    // hue 270
                 {50, 40, 70, 50, 70},      // blue below 80
                 {20, 40, 200, 20, 200},    // hue 233.3, below the band
                 {150, 40, 200, 150, 200},  // hue 281.25, above the band
                 {200, 100, 50, 200, 50},   // not blue
                 {90, 90, 100, 90, 100}};   // blue not 25 above green
  const int n = int(sizeof colours / sizeof colours[0]);
  const int width = 16, height = 8;
  std::vector<unsigned char> picture(size_t(width) * height * 3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const auto& col = colours[c % n];
      unsigned char* p = &picture[(size_t(r) * width + c) * 3];
      p[0] = static_cast<unsigned char>(col.r);
      p[1] = static_cast<unsigned char>(col.g);
      p[2] = static_cast<unsigned char>(col.b);
    }
  orb3dtest::OffscreenRig rig(width, height);
  ASSERT_TRUE(rig.created);
  orb3d::PlaneScene scene(width, height, float(width), float(height));
  scene.create();
  scene.setUpsidedown(false);
  scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, picture.data());
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    scene.setDepurple(on);
    const std::vector<unsigned char> pixels = drawPlane(rig, &scene, width, height);
    for (int r = 2; r < height - 2; ++r)
      for (int c = 0; c < width; ++c) {
        const auto& col = colours[c % n];
        const unsigned char* p = &pixels[(size_t(r) * width + c) * 3];
        EXPECT_NEAR(p[0], on ? col.wantR : col.r, 1) << "colour " << c % n;
        EXPECT_EQ(p[1], col.g) << "colour " << c % n;
        EXPECT_NEAR(p[2], on ? col.wantB : col.b, 1) << "colour " << c % n;
      }
  }
}

// The scene base: frames before creation are refused with the warning; a texture set from outside
// is what texture() gives while frames still go to the scene's own; the transform is the
// pre-rotation after the panorama transform, whichever was set first.
TEST(SceneBase, UploadsTexturesAndTransformOrder) {
  orb3dtest::OffscreenRig rig(16, 8);
  ASSERT_TRUE(rig.created);
  orb3d::PlaneScene scene(16, 8, 16, 8);
  const std::vector<unsigned char> frame(16 * 8 * 3, 9);
  {
    orb3dtest::LogRecorder log;
    scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, frame.data());
    EXPECT_TRUE(log.has(QtWarningMsg, "Invalid arguments for setting data."));
  }
  scene.create();
  orb3d::AbstractTextureProxy* own = scene.texture();
  ASSERT_NE(own, nullptr);
  orb3d::Texture2D other(4, 4);
  scene.setTexture(&other);
  EXPECT_EQ(scene.texture(), &other);
  EXPECT_EQ(scene.sourceTexture(), own);
  {
    orb3dtest::LogRecorder log;
    scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, frame.data());
    EXPECT_TRUE(log.messages(QtWarningMsg).isEmpty());
    EXPECT_TRUE(log.messages(QtCriticalMsg).isEmpty());
  }
  scene.resetSourceSize(32, 16);
  {
    orb3dtest::LogRecorder log;
    const std::vector<unsigned char> larger(32 * 16 * 3, 9);
    scene.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, larger.data());
    EXPECT_TRUE(log.messages(QtWarningMsg).isEmpty());
  }
  const QMatrix4x4 r = rotation(30, 1, 0, 0), p = rotation(50, 0, 0, 1);
  scene.setPanoramaTransform(p);
  scene.setPreRotation(r);
  EXPECT_TRUE(qFuzzyCompare(scene.transformMatrix(), r * p));
  scene.setPreRotation(QQuaternion());
  EXPECT_TRUE(qFuzzyCompare(scene.transformMatrix(), p));
  EXPECT_EQ(ksvutil::getFileContents(":/shaders/no-such-file.frag"), QString());
  EXPECT_TRUE(ksvutil::getFileContents("://shaders/depurple.frag").contains("vec4 depurple(vec4 src)"));
}

}  // namespace
