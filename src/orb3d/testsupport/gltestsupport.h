// Shared pieces of the render engine's tests and benchmark: the process's GUI application, a
// recorder of the Qt message log, an off-screen renderer on its own surface and a plane scene
// that fills a pixel-exact orthographic view with a texture.
#pragma once

#include <QOffscreenSurface>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera.h"
#include "material.h"
#include "mesh.h"
#include "offscreenrenderer.h"
#include "planegeometry.h"
#include "renderable.h"
#include "scene.h"

class QGuiApplication;

namespace orb3dtest {

// Creates the one QGuiApplication of the process (on first call) and silences debug-level lines.
void ensureGuiApplication();

// Records every Qt message while it lives (the debug level included) and restores the quiet
// handler afterwards.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  bool has(QtMsgType type, const QString& text) const;
  QStringList messages(QtMsgType type) const;
};

// An off-screen renderer of the given size on a surface of its own.
struct OffscreenRig {
  OffscreenRig(int width, int height);
  ~OffscreenRig();
  QOffscreenSurface surface;
  std::unique_ptr<orb3d::OffscreenRenderer> renderer;
  bool created = false;
};

// An orthographic camera that maps one world unit to one output pixel of a width x height view.
std::unique_ptr<orb3d::OrthographicCamera> pixelCamera(int width, int height);

// Points `renderable` at `scene` through a new pixel camera of the viewport's size and sets the
// viewport; the caller keeps the camera for as long as the renderable draws.
std::unique_ptr<orb3d::OrthographicCamera> showScene(orb3d::Renderable& renderable, orb3d::Scene* scene,
                                                     const orb3d::Viewport& viewport);

// Vertex shader of QuadScene: passes the texture coordinate on as vUv.
extern const char* const kQuadVertexShader;
// Fragment shader that shows orb_texture at vUv.
extern const char* const kSampleFragmentShader;

// A plane of planeWidth x planeHeight world units facing the pixel camera, centred on the view,
// drawn with the given fragment shader. Seen through that camera the texture's first row is at
// the bottom and its first column at the right (the camera mirrors the horizontal axis).
class QuadScene : public orb3d::Scene {
 public:
  QuadScene(int planeWidth, int planeHeight, const QString& fragmentShader,
            orb3d::AbstractTextureProxy* texture = nullptr);
  // Compiles the quad's program and makes its buffers; false when either fails.
  bool build();
  void render(orb3d::Camera* camera, QOpenGLFunctions* functions) override;
  void setTexture(orb3d::AbstractTextureProxy* texture) override;
  orb3d::Material& material() { return material_; }
  orb3d::PlaneGeometry& geometry() { return geometry_; }

 private:
  orb3d::Material material_;
  orb3d::PlaneGeometry geometry_;
  orb3d::Mesh mesh_;
};

// `bytes` of reproducible noise from `seed`: every byte value appears, neighbours are unrelated,
// so a shifted or sheared upload shows.
std::vector<unsigned char> noise(size_t bytes, uint32_t seed);

}  // namespace orb3dtest
