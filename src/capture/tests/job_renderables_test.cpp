// The job renderables and chartlets drawn on real OpenGL and read back, against an analytic world:
// each direction has the colour 127.5 + 100 x (x, y, z). An equirectangular picture of it is the
// source; every output pixel must show the colour of the direction the camera state sends it to.
//
// Output layouts (read-back rows, first row first):
// - plane: pixel (c, r) of W x H looks along azimuth 2 pi - 2 pi (c + 0.5) / W and polar angle
//   pi (r + 0.5) / H; an equirectangular source turned by T = Rz(pan) Ry(tilt) Rx(roll) shows there
//   the world at F T F d, F the half turn about x;
// - sphere: a perspective camera at distance D from the centre, at pan 360 - pan and tilt - tilt
//   around it, looking at the centre with up +y and the state's vertical field of view; the ray
//   meets the sphere at p, which shows the world direction (-p.x, p.z, -p.y).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capturemodel.h"
#include "chartlet_fixture.h"
#include "chartletrenderable.h"
#include "dualfisheyestereoscene.h"
#include "dualfisheyestitchscene.h"
#include "file_opens.h"
#include "fisheyespherescene.h"
#include "gltestsupport.h"
#include "panoramarenderable.h"
#include "planescene.h"
#include "rendertargetmanager.h"
#include "spherescene.h"

int qInitResources_shader();

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

struct V3 {
  double x, y, z;
};
V3 operator*(double k, V3 a) { return {k * a.x, k * a.y, k * a.z}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 unit(V3 a) { return (1 / std::sqrt(dot(a, a))) * a; }

struct M3 {
  double m[3][3];
  V3 operator*(V3 v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  M3 operator*(const M3& o) const {
    M3 r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) r.m[i][j] += m[i][k] * o.m[k][j];
    return r;
  }
};
M3 rotX(double a) {
  a *= kDeg;
  return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
}
M3 rotY(double a) {
  a *= kDeg;
  return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
}
M3 rotZ(double a) {
  a *= kDeg;
  return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}

struct Rgb {
  double r, g, b;
};
Rgb worldColour(V3 d) {
  const V3 n = unit(d);
  return {127.5 + 100 * n.x, 127.5 + 100 * n.y, 127.5 + 100 * n.z};
}
double polarDeg(V3 d) { return std::acos(std::clamp(unit(d).z, -1.0, 1.0)) / kDeg; }
double fromNadirDeg(V3 d) { return 180 - polarDeg(d); }

V3 planeDirection(int c, int r, int w, int h) {
  const double az = 2 * kPi - 2 * kPi * (c + 0.5) / w, polar = kPi * (r + 0.5) / h;
  return {std::sin(polar) * std::cos(az), std::sin(polar) * std::sin(az), std::cos(polar)};
}

// The equirectangular source in the plane layout, RGB, tight rows.
std::vector<unsigned char> worldPicture(int w, int h) {
  std::vector<unsigned char> p(size_t(w) * h * 3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const Rgb col = worldColour(planeDirection(c, r, w, h));
      unsigned char* q = &p[(size_t(r) * w + c) * 3];
      q[0] = static_cast<unsigned char>(std::lround(col.r));
      q[1] = static_cast<unsigned char>(std::lround(col.g));
      q[2] = static_cast<unsigned char>(std::lround(col.b));
    }
  return p;
}

CaptureModel::State cameraState(double pan, double tilt, double roll, double distance, float fov) {
  CaptureModel::State s;
  s.pan = pan;
  s.tilt = tilt;
  s.roll = roll;
  s.distance = distance;
  s.fov = fov;
  return s;
}

// World direction that plane output pixel (c, r) shows for a turned equirectangular source.
V3 planeWorld(const CaptureModel::State& s, int c, int r, int w, int h) {
  const M3 t = rotZ(s.pan) * rotY(s.tilt) * rotX(s.roll);
  return rotX(180) * (t * (rotX(180) * planeDirection(c, r, w, h)));
}

// World direction that sphere output pixel (c, r) shows (see the top of the file).
V3 sphereWorld(const CaptureModel::State& s, double radius, int c, int r, int w, int h) {
  const double p = (360 - s.pan) * kDeg, t = std::clamp(-s.tilt, -89.99, 89.99) * kDeg;
  const double d = std::max(s.distance, 0.1);
  const V3 eye{d * std::sin(p) * std::cos(t), d * std::sin(t), d * std::cos(p) * std::cos(t)};
  const V3 forward = unit(-1 * eye);
  const V3 side = unit(cross(forward, {0, 1, 0}));
  const V3 up = cross(side, forward);
  const double k = std::tan(s.fov * kDeg / 2);
  const double x = ((c + 0.5) / w * 2 - 1) * k * w / h, y = ((r + 0.5) / h * 2 - 1) * k;
  const V3 ray = unit(x * side + y * up + forward);
  const double b = dot(eye, ray), q = dot(eye, eye) - radius * radius;
  const V3 hit = eye + (-b + std::sqrt(b * b - q)) * ray;
  return {-hit.x, hit.z, -hit.y};
}

void glReady() {
  static const bool resources = (qInitResources_shader(), true);
  (void)resources;
  orb3dtest::ensureGuiApplication();
}

std::vector<unsigned char> readFrame(orb3d::OffscreenRenderer& renderer, int w, int h) {
  std::vector<unsigned char> pixels(size_t(w) * h * 3, 7);
  testing::internal::CaptureStdout();  // the draw diagnostics
  EXPECT_TRUE(renderer.render(pixels.data(), GL_RGB, w * 3LL));
  testing::internal::GetCapturedStdout();
  return pixels;
}

const unsigned char* at(const std::vector<unsigned char>& px, int w, int c, int r) {
  return &px[(size_t(r) * w + c) * 3];
}

double channelError(const unsigned char* p, Rgb want) {
  return std::max({std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
}

// A job of the given output model on an equirectangular source (no stitching).
CaptureModel equirectJob(CaptureModel::StereoModelType type, int srcW, int srcH, int outW, int outH) {
  CaptureModel job;
  job.input.width = srcW;
  job.input.height = srcH;
  job.input.mediaType = CaptureModel::image;
  job.output.width = outW;
  job.output.height = outH;
  job.model.type = type;
  job.model.sphereRadius = 1000;
  job.model.needStitch = false;
  return job;
}

// The job's panorama renderable built by the factory, added to the rig and fed the world picture.
std::unique_ptr<orb3d::Renderable> buildPanorama(orb3dtest::OffscreenRig& rig, const CaptureModel& job,
                                                 const std::vector<unsigned char>& source) {
  std::unique_ptr<orb3d::Renderable> r(PanoramaRenderableFactory().createFromCaptureModel(job));
  r->scene()->setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, source.data());
  r->setViewport(orb3d::Viewport(0, 0, float(job.output.width), float(job.output.height)));
  rig.renderer->addRenderable(r.get());
  return r;
}

// ---------------------------------------------------------------------------------------------

TEST(PanoramaRenderableFactory, SceneAndCameraByOutputModel) {
  glReady();
  orb3dtest::OffscreenRig rig(64, 32);
  ASSERT_TRUE(rig.created);
  const QString offset = "2_352_360_360_0_0_0_352_1080_360_0_0_0_1440_720_260";
  const QQuaternion turn = QQuaternion::fromAxisAndAngle(0, 0, 1, 30);
  struct Case {
    CaptureModel::StereoModelType type;
    bool needStitch;
    CaptureModel::SubType subType;
    std::function<bool(orb3d::Scene*)> isScene;
    bool plane;
    bool transformable;
    int srcHeight;
  } cases[] = {
      {CaptureModel::plane, true, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::DualFisheyeStitchScene*>(s) != nullptr; }, true, true,
       720},
      {CaptureModel::plane, false, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::PlaneScene*>(s) != nullptr; }, true, true, 720},
      {CaptureModel::sphere, true, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::FisheyeSphereScene*>(s) != nullptr; }, false, true,
       720},
      {CaptureModel::sphere, false, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::SphereScene*>(s) != nullptr; }, false, false, 720},
      {CaptureModel::stereo_tb, true, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::DualFisheyeStereoScene*>(s) != nullptr; }, true,
       false, 720},
      {CaptureModel::stereo_sbs, true, CaptureModel::ksvp,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::DualFisheyeStereoScene*>(s) != nullptr; }, true,
       false, 720},
      // 120 fps frames reach the renderer pre-stitched to 2:1.
      {CaptureModel::plane, true, CaptureModel::fps120,
       [](orb3d::Scene* s) { return dynamic_cast<orb3d::DualFisheyeStitchScene*>(s) != nullptr; }, true, true,
       720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " stitch " << c.needStitch << " sub "
                                    << c.subType);
    CaptureModel job = equirectJob(c.type, 1440, c.subType == CaptureModel::fps120 ? 1440 : 720, 64, 32);
    job.input.subType = c.subType;
    job.model.needStitch = c.needStitch;
    job.model.offset = offset;
    job.model.preRotation = turn;
    job.output.applyStabilizer = true;  // a photo's pre-rotation applies with it only
    std::unique_ptr<orb3d::Renderable> r(PanoramaRenderableFactory().createFromCaptureModel(job));
    ASSERT_TRUE(r->scene());
    EXPECT_TRUE(c.isScene(r->scene()));
    EXPECT_EQ(c.plane, dynamic_cast<PanoramaPlaneRenderable*>(r.get()) != nullptr);
    EXPECT_EQ(!c.plane, dynamic_cast<PanoramaSphericalRenderable*>(r.get()) != nullptr);
    EXPECT_EQ(r->scene()->sourceWidth(), 1440);
    EXPECT_EQ(r->scene()->sourceHeight(), c.srcHeight);
    auto* t = dynamic_cast<PanoramaTransformable*>(r->scene());
    EXPECT_EQ(c.transformable, t != nullptr);
    if (t) {
      // The stitcher turns by the transpose, -30 degrees about z; the renderer's directions are
      // the stitcher's turned half round about z, which leaves a turn about z as it is.
      EXPECT_TRUE(qFuzzyCompare(t->transformMatrix(),
                                QMatrix4x4(QQuaternion::fromAxisAndAngle(0, 0, 1, -30).toRotationMatrix())));
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct StateCase {
  const char* name;
  CaptureModel::State state;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class PlaneOutput : public testing::TestWithParam<StateCase> {};

TEST_P(PlaneOutput, ShowsTheWorldTurnedByTheState) {
  glReady();
  const int srcW = 1442, srcH = 721, w = 1024, h = 512;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  const CaptureModel job = equirectJob(CaptureModel::plane, srcW, srcH, w, h);
  const std::vector<unsigned char> source = worldPicture(srcW, srcH);
  auto panorama = buildPanorama(rig, job, source);
  dynamic_cast<Statable*>(panorama.get())->updateState(GetParam().state);
  const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
  double worst = 0, sum = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double e = channelError(at(px, w, c, r), worldColour(planeWorld(GetParam().state, c, r, w, h)));
      sum += e;
      const double polar = polarDeg(planeDirection(c, r, w, h));
      if (polar > 15 && polar < 165) worst = std::max(worst, e);
    }
  EXPECT_LT(sum / (double(w) * h), 2.0);
  EXPECT_LT(worst, 3.0);
}

INSTANTIATE_TEST_SUITE_P(States, PlaneOutput,
                         testing::Values(StateCase{"Identity", cameraState(0, 0, 0, 417, 90)},
                                         StateCase{"Pan30Tilt10Roll5", cameraState(30, 10, 5, 417, 90)},
                                         StateCase{"PanMinus70TiltMinus25", cameraState(-70, -25, 0, 0, 60)}),
                         [](const testing::TestParamInfo<StateCase>& i) {
                           return std::string(i.param.name);
                         });

class SphereOutput : public testing::TestWithParam<StateCase> {};

TEST_P(SphereOutput, ShowsTheWorldFromTheStatesCamera) {
  glReady();
  const int srcW = 1442, srcH = 721, w = 800, h = 400;
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  const CaptureModel job = equirectJob(CaptureModel::sphere, srcW, srcH, w, h);
  const std::vector<unsigned char> source = worldPicture(srcW, srcH);
  auto panorama = buildPanorama(rig, job, source);
  const CaptureModel::State& s = GetParam().state;
  dynamic_cast<Statable*>(panorama.get())->updateState(s);
  const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
  double worst = 0, sum = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const V3 d = sphereWorld(s, 1000, c, r, w, h);
      const double e = channelError(at(px, w, c, r), worldColour(d));
      sum += e;
      if (polarDeg(d) > 15 && polarDeg(d) < 165) worst = std::max(worst, e);
    }
  EXPECT_LT(sum / (double(w) * h), 2.0);
  EXPECT_LT(worst, 3.5);
}

INSTANTIATE_TEST_SUITE_P(
    States, SphereOutput,
    testing::Values(StateCase{"Centre", cameraState(0, 0, 0, 0, 90)},
                    StateCase{"PanMinus30Tilt10Distance417", cameraState(-30, 10, 0, 417, 90)},
                    StateCase{"Pan120TiltMinus35Fov60", cameraState(120, -35, 0, 200, 60)}),
    [](const testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

// Lens 0 red, lens 1 green: each half of the pair shows its own lens, and no camera state moves
// either picture.
TEST(StereoOutput, HalvesShowTheirLensWhateverTheState) {
  glReady();
  const int srcW = 1440, srcH = 720, w = 512, h = 512;
  std::vector<unsigned char> frame(size_t(srcW) * srcH * 3, 0);
  for (int y = 0; y < srcH; ++y)
    for (int x = 0; x < srcW; ++x) frame[(size_t(y) * srcW + x) * 3 + (x < srcW / 2 ? 0 : 1)] = 255;
  for (CaptureModel::StereoModelType type : {CaptureModel::stereo_sbs, CaptureModel::stereo_tb}) {
    SCOPED_TRACE(type == CaptureModel::stereo_sbs ? "side by side" : "top and bottom");
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    CaptureModel job = equirectJob(type, srcW, srcH, w, h);
    job.model.needStitch = true;
    job.model.offset = "2_352_360_360_0_0_0_352_1080_360_0_0_0_1440_720_260";
    auto panorama = buildPanorama(rig, job, frame);
    std::vector<unsigned char> first;
    for (const CaptureModel::State& s : {cameraState(0, 0, 0, 417, 90), cameraState(60, 20, 10, 100, 50)}) {
      dynamic_cast<Statable*>(panorama.get())->updateState(s);
      const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
      const bool sbs = type == CaptureModel::stereo_sbs;
      const unsigned char* a = sbs ? at(px, w, w / 4, h / 2) : at(px, w, w / 2, h / 4);
      const unsigned char* b = sbs ? at(px, w, 3 * w / 4, h / 2) : at(px, w, w / 2, 3 * h / 4);
      EXPECT_NEAR(a[0], 255, 2);
      EXPECT_NEAR(a[1], 0, 2);
      EXPECT_NEAR(b[0], 0, 2);
      EXPECT_NEAR(b[1], 255, 2);
      if (first.empty())
        first = px;
      else
        EXPECT_TRUE(first == px) << "the stereo pair moved with the camera state";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Chartlets

struct TempFolder {
  QTemporaryDir dir;
  std::string file(const char* name) const { return dir.filePath(name).toStdString(); }
};

CaptureModel::Chartlet chartletOf(const std::string& path, float angle, CaptureModel::TileType tile) {
  CaptureModel::Chartlet c;
  c.source = QString::fromStdString(path);
  c.angle = angle;
  c.tileType = tile;
  return c;
}

const QColor kLogo(200, 60, 30);

bool isLogo(const unsigned char* p, QColor colour = kLogo) {
  return std::abs(p[0] - colour.red()) <= 3 && std::abs(p[1] - colour.green()) <= 3 &&
         std::abs(p[2] - colour.blue()) <= 3;
}

struct Footprint {
  long inside = 0, insideLogo = 0;  // pixels well inside the patch, and those showing the logo
  long outside = 0, outsideLogo = 0;
};

// The patch is a square whose corners lie `angle` from its centre: everything within angle / 2 of
// the centre is covered, nothing beyond angle + 1 degree.
Footprint footprint(const std::vector<unsigned char>& px, const std::vector<unsigned char>& under, int w,
                    int h, float angle, const std::function<double(int, int)>& fromCentre) {
  Footprint f;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double a = fromCentre(c, r);
      if (a < angle / 2 - 0.5) {
        ++f.inside;
        if (isLogo(at(px, w, c, r))) ++f.insideLogo;
      } else if (a > angle + 1) {
        ++f.outside;
        const unsigned char* p = at(px, w, c, r);
        const unsigned char* q = at(under, w, c, r);
        if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) ++f.outsideLogo;
      }
    }
  return f;
}

// A still logo lies around the nadir of a plane output; a follow logo goes where the turned
// panorama shows the world's nadir, a still one stays at the output's nadir.
TEST(PlaneChartlet, StillStaysAtTheNadirFollowMovesWithThePanorama) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("logo.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(png, 64, 64, kLogo));
  const int srcW = 1442, srcH = 721, w = 1024, h = 512;
  const float angle = 24;
  const std::vector<unsigned char> source = worldPicture(srcW, srcH);
  for (const CaptureModel::State& s : {cameraState(0, 0, 0, 417, 90), cameraState(40, 35, 0, 417, 90)}) {
    for (CaptureModel::TileType tile : {CaptureModel::still, CaptureModel::follow}) {
      SCOPED_TRACE(testing::Message()
                   << "tilt " << s.tilt << (tile == CaptureModel::follow ? " follow" : " still"));
      orb3dtest::OffscreenRig rig(w, h);
      ASSERT_TRUE(rig.created);
      const CaptureModel job = equirectJob(CaptureModel::plane, srcW, srcH, w, h);
      auto panorama = buildPanorama(rig, job, source);
      dynamic_cast<Statable*>(panorama.get())->updateState(s);
      const std::vector<unsigned char> under = readFrame(*rig.renderer, w, h);

      PlaneChartletRenderable chartlet(chartletOf(png, angle, tile), h);
      ASSERT_TRUE(chartlet.hasImage());
      chartlet.setViewport(orb3d::Viewport(0, 0, float(2 * h), float(h)));
      chartlet.setPreRotation(QQuaternion());
      chartlet.scene()->setUpsidedown(false);
      if (tile == CaptureModel::follow) chartlet.updateState(s);
      rig.renderer->addRenderable(&chartlet);
      const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
      rig.renderer->removeRenderable(&chartlet);

      const Footprint f = footprint(px, under, w, h, angle, [&](int c, int r) {
        return tile == CaptureModel::follow ? fromNadirDeg(planeWorld(s, c, r, w, h))
                                            : fromNadirDeg(planeDirection(c, r, w, h));
      });
      EXPECT_GT(f.inside, 1000);
      EXPECT_EQ(f.insideLogo, f.inside);
      EXPECT_EQ(f.outsideLogo, 0);
    }
  }
}

// On a sphere view a follow logo, seen through a camera that takes the output's state, covers the
// directions around the nadir of the panorama it is drawn over.
TEST(SphericalChartlet, FollowLogoCoversThePanoramasNadir) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("logo.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(png, 64, 64, kLogo));
  const int srcW = 1442, srcH = 721, w = 800, h = 400;
  const float angle = 30;
  const std::vector<unsigned char> source = worldPicture(srcW, srcH);
  // Looking down at the nadir, and obliquely past it.
  for (const CaptureModel::State& s : {cameraState(0, 90, 0, 0, 90), cameraState(30, 50, 0, 0, 100)}) {
    SCOPED_TRACE(testing::Message() << "tilt " << s.tilt);
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    const CaptureModel job = equirectJob(CaptureModel::sphere, srcW, srcH, w, h);
    auto panorama = buildPanorama(rig, job, source);
    dynamic_cast<Statable*>(panorama.get())->updateState(s);
    const std::vector<unsigned char> under = readFrame(*rig.renderer, w, h);

    SphericalChartletRenderable chartlet(chartletOf(png, angle, CaptureModel::follow), 1000);
    ASSERT_TRUE(chartlet.hasImage());
    chartlet.setViewport(orb3d::Viewport(0, 0, float(w), float(h)));
    chartlet.setUpsidedown(false);
    chartlet.updateState(s);
    chartlet.setPreRotation(QQuaternion());
    rig.renderer->addRenderable(&chartlet);
    EXPECT_TRUE(rig.renderer->renderTargetManager()->targets().contains(chartlet.innerTarget()));
    const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
    rig.renderer->removeRenderable(&chartlet);
    EXPECT_FALSE(rig.renderer->renderTargetManager()->targets().contains(chartlet.innerTarget()));

    const Footprint f = footprint(
        px, under, w, h, angle, [&](int c, int r) { return fromNadirDeg(sphereWorld(s, 1000, c, r, w, h)); });
    EXPECT_GT(f.inside, 1000);
    EXPECT_EQ(f.insideLogo, f.inside);
    EXPECT_EQ(f.outsideLogo, 0);
  }
}

// A logo of four coloured quadrants, read the right way round by a viewer inside the panorama who
// faces the direction the output's middle column shows and looks down: its top lies ahead, its
// left to the viewer's left. At a direction d near the nadir whose azimuth (as planeDirection
// counts it) is az, the logo shows the point (sin az, cos az) from its centre, right and down
// positive: the middle column (az = pi) shows the logo's top, the column a quarter in from the left
// (az = 3 pi / 2) its left. A mirrored logo swaps left and right.
const QColor kQuadrants[4] = {QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220),
                              QColor(220, 200, 30)};  // top left, top right, bottom left, bottom right

bool writeQuadrantLogo(const std::string& path, int size) {
  QImage image(size, size, QImage::Format_RGBA8888);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      image.setPixelColor(x, y, kQuadrants[(y < size / 2 ? 0 : 2) + (x < size / 2 ? 0 : 1)]);
  return image.save(QString::fromStdString(path), "PNG");
}

// The quadrant the logo shows in world direction d, or -1 near the quadrants' borders and outside
// the band from 0.2 to 0.6 angle from the nadir (the square's corners lie angle from its centre, the
// middles of its sides angle / sqrt 2).
int expectedQuadrant(V3 d, float angle) {
  const double fromNadir = fromNadirDeg(d);
  if (fromNadir < 0.2 * angle || fromNadir > 0.6 * angle) return -1;
  const double az = std::atan2(d.y, d.x), right = std::sin(az), down = std::cos(az);
  if (std::abs(right) < 0.3 || std::abs(down) < 0.3) return -1;
  return (down < 0 ? 0 : 2) + (right < 0 ? 0 : 1);
}

struct QuadrantCount {
  long checked = 0, right = 0;
};

QuadrantCount countQuadrants(const std::vector<unsigned char>& px, int w, int h, float angle,
                             const std::function<V3(int, int)>& direction) {
  QuadrantCount n;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int q = expectedQuadrant(direction(c, r), angle);
      if (q < 0) continue;
      ++n.checked;
      if (isLogo(at(px, w, c, r), kQuadrants[q])) ++n.right;
    }
  return n;
}

TEST(ChartletOrientation, LogoReadsTheRightWayRoundAtTheNadir) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("quadrants.png");
  ASSERT_TRUE(writeQuadrantLogo(png, 64));
  const float angle = 40;
  {
    SCOPED_TRACE("plane");
    const int w = 1024, h = 512;
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    PlaneChartletRenderable chartlet(chartletOf(png, angle, CaptureModel::still), h);
    ASSERT_TRUE(chartlet.hasImage());
    chartlet.setViewport(orb3d::Viewport(0, 0, float(2 * h), float(h)));
    chartlet.setPreRotation(QQuaternion());
    chartlet.scene()->setUpsidedown(false);
    rig.renderer->addRenderable(&chartlet);
    const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
    rig.renderer->removeRenderable(&chartlet);
    const QuadrantCount n =
        countQuadrants(px, w, h, angle, [&](int c, int r) { return planeDirection(c, r, w, h); });
    EXPECT_GT(n.checked, 2000);
    EXPECT_EQ(n.right, n.checked);
  }
  {
    SCOPED_TRACE("sphere");
    const int w = 512, h = 512;
    const CaptureModel::State down = cameraState(0, 90, 0, 0, 100);
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    SphericalChartletRenderable chartlet(chartletOf(png, angle, CaptureModel::follow), 1000);
    ASSERT_TRUE(chartlet.hasImage());
    chartlet.setViewport(orb3d::Viewport(0, 0, float(w), float(h)));
    chartlet.setUpsidedown(false);
    chartlet.updateState(down);
    chartlet.setPreRotation(QQuaternion());
    rig.renderer->addRenderable(&chartlet);
    const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
    rig.renderer->removeRenderable(&chartlet);
    const QuadrantCount n =
        countQuadrants(px, w, h, angle, [&](int c, int r) { return sphereWorld(down, 1000, c, r, w, h); });
    EXPECT_GT(n.checked, 2000);
    EXPECT_EQ(n.right, n.checked);
  }
}

// Frames of 100, 100 and 200 ms: the second shows from 0.11 s, the third from 0.22 s, the first
// again from 0.45 s, on plane and sphere outputs alike.
TEST(AnimatedChartlet, ShowsTheFrameOfTheTime) {
  glReady();
  TempFolder tmp;
  const QColor palette[4] = {QColor(220, 30, 30), QColor(30, 220, 30), QColor(30, 30, 220), QColor(0, 0, 0)};
  const std::string gif = tmp.file("logo.gif");
  ASSERT_TRUE(ksv::test::writeSolidGif(gif, 32, 32, palette, {{0, 10}, {1, 10}, {2, 20}}));
  const struct {
    float t;
    int frame;
  } steps[] = {{0.0f, 0}, {0.05f, 0}, {0.11f, 1}, {0.15f, 1}, {0.22f, 2}, {0.30f, 2}, {0.45f, 0}};
  const int w = 512, h = 256;
  for (bool sphere : {false, true}) {
    SCOPED_TRACE(sphere ? "sphere" : "plane");
    orb3dtest::OffscreenRig rig(w, h);
    ASSERT_TRUE(rig.created);
    std::unique_ptr<orb3d::Renderable> renderable;
    Sticker* sticker = nullptr;
    // The nadir as the output shows it: the middle of the bottom row of the plane, the view's
    // centre of a sphere camera looking straight down.
    int c = w / 2, r = h - 1;
    if (sphere) {
      auto* a = new SphericalChartletRenderable(chartletOf(gif, 40, CaptureModel::still), 1000);
      renderable.reset(a);
      sticker = a;
      a->setViewport(orb3d::Viewport(0, 0, float(w), float(h)));
      a->setUpsidedown(false);
      a->updateState(cameraState(0, 90, 0, 0, 90));
      a->setPreRotation(QQuaternion());
      c = w / 2;
      r = h / 2;
    } else {
      auto* a = new PlaneChartletRenderable(chartletOf(gif, 40, CaptureModel::still), h);
      renderable.reset(a);
      sticker = a;
      a->setViewport(orb3d::Viewport(0, 0, float(2 * h), float(h)));
      a->setPreRotation(QQuaternion());
      a->scene()->setUpsidedown(false);
    }
    rig.renderer->addRenderable(renderable.get());
    for (const auto& step : steps) {
      SCOPED_TRACE(testing::Message() << "t " << step.t);
      sticker->update(step.t);
      const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
      EXPECT_TRUE(isLogo(at(px, w, c, r), palette[step.frame]))
          << int(at(px, w, c, r)[0]) << "," << int(at(px, w, c, r)[1]) << "," << int(at(px, w, c, r)[2]);
    }
    rig.renderer->removeRenderable(renderable.get());
  }
}

// Warnings the chartlet set-up logs, collected while one is built.
QStringList* gWarnings = nullptr;
void collectWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (gWarnings && type == QtWarningMsg) gWarnings->append(message);
}

// Builds the job's chartlet renderables, collecting the warnings (the skipped chartlets) they log.
std::vector<std::unique_ptr<orb3d::Renderable>> chartletsCollectingWarnings(const CaptureModel& job,
                                                                            QVector<Sticker*>& stickers,
                                                                            QStringList& warnings) {
  gWarnings = &warnings;
  const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
  auto renderables = createChartletRenderables(job, stickers);
  qInstallMessageHandler(previous);
  gWarnings = nullptr;
  return renderables;
}

// A job's chartlets on one picture (by whatever name) share the frames it was decoded to once, from
// one reading of its file, each still showing its own frame of an animation, and are drawn as each
// alone would be.
TEST(JobChartlets, OnePictureIsDecodedOnceForAllItsChartlets) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("logo.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(png, 64, 64, kLogo));
  const QColor palette[4] = {QColor(220, 30, 30), QColor(30, 220, 30), QColor(30, 30, 220), QColor(0, 0, 0)};
  const std::string gif = tmp.file("logo.gif");
  ASSERT_TRUE(ksv::test::writeSolidGif(gif, 8, 8, palette, {{0, 10}, {1, 10}}));
  const int srcW = 1442, srcH = 721, w = 1024, h = 512;
  const std::vector<unsigned char> source = worldPicture(srcW, srcH);
  orb3dtest::OffscreenRig rig(w, h);
  ASSERT_TRUE(rig.created);
  CaptureModel job = equirectJob(CaptureModel::plane, srcW, srcH, w, h);
  auto panorama = buildPanorama(rig, job, source);
  const std::vector<unsigned char> under = readFrame(*rig.renderer, w, h);
  const std::string pngAgain = tmp.dir.path().toStdString() + "/./logo.png";
  const std::string pngLinked = tmp.file("logo-link.png");
  ASSERT_EQ(::link(png.c_str(), pngLinked.c_str()), 0);
  job.chartlets = {chartletOf(png, 20, CaptureModel::still), chartletOf(pngAgain, 40, CaptureModel::still),
                   chartletOf(png, 30, CaptureModel::still), chartletOf(gif, 10, CaptureModel::still),
                   chartletOf(gif, 12, CaptureModel::still), chartletOf(pngLinked, 25, CaptureModel::still)};
  ksv::test::FileOpens pngOpens(png), gifOpens(gif);
  ASSERT_TRUE(pngOpens.watching() && gifOpens.watching());
  QVector<Sticker*> stickers;
  const auto renderables = createChartletRenderables(job, stickers);
  EXPECT_EQ(pngOpens.count(), 1);
  EXPECT_EQ(gifOpens.count(), 1);
  ASSERT_EQ(stickers.size(), 6);
  std::vector<const PlaneChartletRenderable*> planes;
  for (Sticker* sticker : stickers) planes.push_back(dynamic_cast<PlaneChartletRenderable*>(sticker));
  for (const PlaneChartletRenderable* p : planes) ASSERT_TRUE(p && p->hasImage());
  EXPECT_EQ(planes[0]->image().constBits(), planes[1]->image().constBits());
  EXPECT_EQ(planes[0]->image().constBits(), planes[2]->image().constBits());
  EXPECT_EQ(planes[0]->image().constBits(), planes[5]->image().constBits());
  EXPECT_EQ(planes[3]->image().constBits(), planes[4]->image().constBits());
  EXPECT_NE(planes[0]->image().constBits(), planes[3]->image().constBits());
  // One chartlet on the animation moves on; the other keeps its frame.
  stickers[3]->update(0.11f);
  EXPECT_EQ(planes[3]->image().pixelColor(4, 4).rgb(), palette[1].rgb());
  EXPECT_EQ(planes[4]->image().pixelColor(4, 4).rgb(), palette[0].rgb());

  // Drawn without the animations: the widest patch covers the narrower ones, all in the logo.
  for (size_t i = 0; i < 3; ++i) rig.renderer->addRenderable(renderables[i].get());
  const std::vector<unsigned char> px = readFrame(*rig.renderer, w, h);
  for (size_t i = 0; i < 3; ++i) rig.renderer->removeRenderable(renderables[i].get());
  const Footprint f =
      footprint(px, under, w, h, 40, [&](int c, int r) { return fromNadirDeg(planeDirection(c, r, w, h)); });
  EXPECT_GT(f.inside, 1000);
  EXPECT_EQ(f.insideLogo, f.inside);
  EXPECT_EQ(f.outsideLogo, 0);
}

// A job's chartlets hold at most 2^26 pixels: a 4096 x 4096 picture's frames and three textures of
// it make exactly that, so a fourth and fifth chartlet on it are left out, with a warning each.
TEST(JobChartlets, ThoseBeyondTheJobsPixelsAreSkipped) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("big.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(png, 4096, 4096, kLogo));
  orb3dtest::OffscreenRig rig(64, 32);
  ASSERT_TRUE(rig.created);
  CaptureModel job = equirectJob(CaptureModel::plane, 64, 32, 64, 32);
  for (int i = 0; i < 5; ++i) {
    job.chartlets.append(chartletOf(png, 20, CaptureModel::still));
    job.chartlets.last().pan = float(i);
  }
  QStringList warnings;
  QVector<Sticker*> stickers;
  const auto renderables = chartletsCollectingWarnings(job, stickers, warnings);
  ASSERT_EQ(stickers.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(stickers[i]->chartlet().pan, float(i));
  ASSERT_EQ(warnings.size(), 2) << warnings.join(" | ").toStdString();
  for (const QString& warning : warnings) {
    EXPECT_TRUE(warning.startsWith("chartlet skipped:")) << warning.toStdString();
    EXPECT_TRUE(warning.contains("at most 67108864 pixels in all")) << warning.toStdString();
  }
}

// A chartlet whose picture is refused draws nothing, but it is one of the job's at most 256
// chartlets when the renderables are built, as when the job file was read: after 256 refused ones a
// good logo is left out, after 255 it is drawn.
TEST(JobChartlets, ARefusedPictureCountsAmongTheJobsChartlets) {
  glReady();
  TempFolder tmp;
  const std::string png = tmp.file("logo.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(png, 16, 16, kLogo));
  const std::string junk = tmp.file("junk.png");
  std::ofstream(junk) << "not a picture";
  orb3dtest::OffscreenRig rig(64, 32);
  ASSERT_TRUE(rig.created);
  for (const int refused : {255, 256}) {
    SCOPED_TRACE(testing::Message() << refused << " refused chartlets before the logo");
    CaptureModel job = equirectJob(CaptureModel::plane, 64, 32, 64, 32);
    for (int i = 0; i < refused; ++i) job.chartlets.append(chartletOf(junk, 20, CaptureModel::still));
    job.chartlets.append(chartletOf(png, 20, CaptureModel::still));
    QStringList warnings;
    QVector<Sticker*> stickers;
    const auto renderables = chartletsCollectingWarnings(job, stickers, warnings);
    if (refused == 255) {
      ASSERT_EQ(stickers.size(), 1);
      EXPECT_EQ(stickers[0]->chartlet().source, QString::fromStdString(png));
      EXPECT_EQ(warnings.size(), 255);
    } else {
      EXPECT_EQ(stickers.size(), 0);
      ASSERT_EQ(warnings.size(), 257);
      EXPECT_TRUE(warnings.last().contains(QString::fromStdString(png))) << warnings.last().toStdString();
      EXPECT_TRUE(warnings.last().contains("at most 256 chartlets")) << warnings.last().toStdString();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading chartlet pictures

uint32_t crc32(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(ImageProvider, FramesDelaysAndRefusals) {
  glReady();
  TempFolder tmp;
  const QColor palette[4] = {QColor(220, 30, 30), QColor(30, 220, 30), QColor(30, 30, 220), QColor(0, 0, 0)};
  {
    SCOPED_TRACE("animated");
    const std::string gif = tmp.file("a.gif");
    ASSERT_TRUE(ksv::test::writeSolidGif(gif, 8, 8, palette, {{0, 10}, {1, 10}, {2, 20}}));
    ImageProvider provider(QString::fromStdString(gif));
    ASSERT_TRUE(provider.load()) << provider.error().toStdString();
    EXPECT_TRUE(provider.supportsAnimation());
    ASSERT_EQ(provider.frameCount(), 3);
    const int delays[] = {100, 100, 200, 100};
    const QColor colours[] = {palette[0], palette[1], palette[2], palette[0]};
    for (int i = 0; i < 4; ++i) {
      const ImageProvider::ImageFrame f = provider.nextFrame();
      EXPECT_EQ(f.delay, delays[i]);
      EXPECT_EQ(f.image.pixelColor(4, 4).rgb(), colours[i].rgb());
    }
  }
  {
    // Later frames that change only a corner still decode to the whole first frame's size.
    SCOPED_TRACE("animated with a smaller second frame");
    const std::string gif = tmp.file("corner.gif");
    ASSERT_TRUE(ksv::test::writeSolidGif(gif, 8, 8, palette, {{0, 10}, {1, 10, 4, 4}}));
    ImageProvider provider(QString::fromStdString(gif));
    ASSERT_TRUE(provider.load()) << provider.error().toStdString();
    ASSERT_EQ(provider.frameCount(), 2);
    provider.nextFrame();
    const QImage second = provider.nextFrame().image;
    EXPECT_EQ(second.size(), QSize(8, 8));
    EXPECT_EQ(second.pixelColor(1, 1).rgb(), palette[1].rgb());
    EXPECT_EQ(second.pixelColor(6, 6).rgb(), palette[0].rgb());
  }
  {
    SCOPED_TRACE("still");
    const std::string png = tmp.file("s.png");
    ASSERT_TRUE(ksv::test::writeSolidPng(png, 8, 8, kLogo));
    ImageProvider provider(QString::fromStdString(png));
    ASSERT_TRUE(provider.load());
    EXPECT_FALSE(provider.supportsAnimation());
    EXPECT_EQ(provider.frameCount(), 1);
  }
  // Refused before anything is decoded: a header claiming 100000 x 100000 pixels.
  std::vector<unsigned char> png = {0x89, 'P', 'N',  'G',  '\r', '\n', 0x1a, '\n', 0,    0,
                                    0,    13,  'I',  'H',  'D',  'R',  0,    1,    0x86, 0xA0,
                                    0,    1,   0x86, 0xA0, 8,    6,    0,    0,    0};
  const uint32_t crc = crc32(&png[12], 17);
  for (int k = 3; k >= 0; --k) png.push_back(static_cast<unsigned char>(crc >> (8 * k)));
  const std::string huge = tmp.file("huge.png");
  {
    std::ofstream(huge, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  const std::string garbage = tmp.file("garbage.png");
  std::ofstream(garbage) << "not a picture at all";
  const std::string fifo = tmp.file("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = tmp.file("folder.png");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  // Headers that claim one pixel while the reader decodes far more: an animation whose frames of
  // 1 x 1 each decode to the whole 2048 x 2048 screen, and an icon entry of 1 x 1 around an
  // embedded 4096 x 4096 PNG.
  const std::string screen = tmp.file("screen.gif");
  std::vector<ksv::test::GifFrame> dots(40, ksv::test::GifFrame{1, 10, 1, 1});
  ASSERT_TRUE(ksv::test::writeSolidGif(screen, 2048, 2048, palette, dots));
  ASSERT_LT(QFileInfo(QString::fromStdString(screen)).size(), 1024);
  const std::string icon = tmp.file("icon.ico");
  ASSERT_TRUE(ksv::test::writeIcoAroundPng(icon, 1, 1, 4096, 4096));
  // More frames than a whole job's chartlets may hold, each of one pixel.
  const std::string frames = tmp.file("frames.gif");
  ASSERT_TRUE(
      ksv::test::writeSolidGif(frames, 1, 1, palette, std::vector<ksv::test::GifFrame>(4097, {1, 4})));
  const struct {
    std::string path;
    const char* why;
  } refused[] = {{huge, ""},
                 {garbage, ""},
                 {fifo, ""},
                 {folder, ""},
                 {tmp.file("missing.png"), ""},
                 {screen, "larger than"},
                 {icon, "larger than"},
                 {frames, "4097 frames, more than the 4096"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    ImageProvider provider(QString::fromStdString(r.path));
    EXPECT_FALSE(provider.load());
    EXPECT_EQ(provider.frameCount(), 0);
    EXPECT_FALSE(provider.error().isEmpty());
    EXPECT_TRUE(provider.error().contains(r.why)) << provider.error().toStdString();
  }
  // A chartlet on such a picture builds nothing and draws nothing.
  orb3dtest::OffscreenRig rig(64, 32);
  ASSERT_TRUE(rig.created);
  PlaneChartletRenderable plane(chartletOf(garbage, 20, CaptureModel::still), 32);
  EXPECT_FALSE(plane.hasImage());
  EXPECT_EQ(plane.scene(), nullptr);
  plane.update(1.0f);
  SphericalChartletRenderable sphere(chartletOf(fifo, 20, CaptureModel::follow), 1000);
  EXPECT_FALSE(sphere.hasImage());
  sphere.update(1.0f);
}

}  // namespace
