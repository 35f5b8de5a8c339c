/*
 * Test scaffolding for the render engine: a process-wide GUI application with a quiet message
 * handler, a recorder that swaps in a collecting handler while it lives, an off-screen renderer
 * rig, a pixel camera, a quad scene that draws a texture, and seeded noise. Messages reach the
 * recorder through gRecorded, which the handlers share under gMutex. OffscreenRig calls
 * ensureGuiApplication() before making its surface and renderer.
 */
#include "gltestsupport.h"

#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace orb3dtest {

namespace {

struct Recorded {
  QtMsgType type;
  QString text;
};

QMutex gMutex;
// This is null while no recorder lives, and it is guarded by gMutex because messages can arrive
// from any thread.
std::vector<Recorded>* gRecorded = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Debug and info lines, such as Viewport's copy traces, are dropped; every other line goes to
  // stderr.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::fprintf(stderr, "%s\n", qPrintable(message));
}

void recordingHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  QMutexLocker lock(&gMutex);
  if (gRecorded) gRecorded->push_back({type, message});
}

}  // namespace

void ensureGuiApplication() {
  if (QGuiApplication::instance()) return;
  // These are static because QGuiApplication keeps references to argc and argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "orb3d_tests";
  static char* argv[] = {name, nullptr};
  qInstallMessageHandler(quietHandler);
  new QGuiApplication(argc, argv);
}

LogRecorder::LogRecorder() {
  QMutexLocker lock(&gMutex);
  // A new recorder discards the list of any earlier one, so recorders do not nest.
  delete gRecorded;
  gRecorded = new std::vector<Recorded>();
  qInstallMessageHandler(recordingHandler);
}

LogRecorder::~LogRecorder() {
  qInstallMessageHandler(quietHandler);
  QMutexLocker lock(&gMutex);
  delete gRecorded;
  gRecorded = nullptr;
}

// This matches whole message texts of the given type only.
bool LogRecorder::has(QtMsgType type, const QString& text) const { return messages(type).contains(text); }

QStringList LogRecorder::messages(QtMsgType type) const {
  QMutexLocker lock(&gMutex);
  QStringList out;
  if (gRecorded)
    for (const Recorded& r : *gRecorded)
      if (r.type == type) out << r.text;
  return out;
}

OffscreenRig::OffscreenRig(int width, int height) {
  ensureGuiApplication();
  surface.create();
  renderer.reset(new orb3d::OffscreenRenderer(&surface, width, height));
  created = renderer->create();
}

// The renderer is released before the surface it draws on.
OffscreenRig::~OffscreenRig() { renderer.reset(); }

std::unique_ptr<orb3d::OrthographicCamera> pixelCamera(int width, int height) {
  std::unique_ptr<orb3d::OrthographicCamera> camera(
      new orb3d::OrthographicCamera(float(height), float(width) / float(height), 0.1f, 5000.0f));
  camera->setPosition(QVector3D(0, 0, 100));
  return camera;
}

std::unique_ptr<orb3d::OrthographicCamera> showScene(orb3d::Renderable& renderable, orb3d::Scene* scene,
                                                     const orb3d::Viewport& viewport) {
  // The camera is sized to the viewport and returned, so the caller owns it while the renderable
  // keeps only a pointer to it.
  auto camera = pixelCamera(int(viewport.width), int(viewport.height));
  renderable.setScene(scene);
  renderable.setViewport(viewport);
  renderable.setCamera(camera.get());
  return camera;
}

const char* const kQuadVertexShader =
    "attribute vec3 orb_vertex;\n"
    "attribute vec2 orb_texcoord;\n"
    "uniform mat4 modelviewprojectionMat;\n"
    "varying vec2 vUv;\n"
    "void main() {\n"
    "  vUv = orb_texcoord;\n"
    "  gl_Position = modelviewprojectionMat * vec4(orb_vertex, 1.0);\n"
    "}\n";

const char* const kSampleFragmentShader =
    "uniform sampler2D orb_texture;\n"
    "varying vec2 vUv;\n"
    "void main() { gl_FragColor = texture2D(orb_texture, vUv); }\n";

QuadScene::QuadScene(int planeWidth, int planeHeight, const QString& fragmentShader,
                     orb3d::AbstractTextureProxy* texture)
    : orb3d::Scene(planeWidth, planeHeight),
      material_(kQuadVertexShader, fragmentShader, texture),
      geometry_(planeWidth, planeHeight, 1, 1),
      mesh_(&material_, &geometry_) {
  texture_ = texture;
  // The grid lies in the XZ plane; turned by -90 degrees about X its back faces the camera, which
  // is the side the renderer's front-face culling keeps.
  geometry_.setRotationX(-90);
}

// The && short-circuits, so the mesh is never created when the material fails.
bool QuadScene::build() { return material_.create() && mesh_.create(); }

void QuadScene::render(orb3d::Camera* camera, QOpenGLFunctions* functions) {
  mesh_.render(camera, functions);
}

void QuadScene::setTexture(orb3d::AbstractTextureProxy* texture) {
  orb3d::Scene::setTexture(texture);
  // Keeps the material's texture in step with the scene's texture.
  material_.setTexture(texture);
}

std::vector<unsigned char> noise(size_t bytes, uint32_t seed) {
  std::vector<unsigned char> out(bytes);
  for (auto& b : out) {
    // A 32-bit linear congruential step that wraps modulo 2^32; only the top byte is kept because
    // the low bits cycle quickly. Seed 7 gives 1025555898 and a first byte of 61.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return out;
}

}  // namespace orb3dtest
