// One drawable item of a renderer: a scene seen through a camera, drawn into a viewport of an
// optional render target. Nothing it points at is owned, except the default camera.
#pragma once

#include <QObject>
#include <memory>

#include "viewport.h"

class QOpenGLFunctions;

namespace orb3d {

class AbstractTextureProxy;
class Camera;
class Renderer;
class RenderTarget;
class Scene;

class Renderable : public QObject {
 public:
  explicit Renderable(RenderTarget* target = nullptr);
  ~Renderable() override;

  virtual void setTexture(AbstractTextureProxy* texture);
  virtual void setCamera(Camera* camera);
  virtual void setScene(Scene* scene);
  virtual void setViewport(const Viewport& viewport);
  virtual void setEnabled(bool enabled);
  virtual void setRenderTarget(RenderTarget* target);
  virtual void render();
  virtual void initOpenGL();
  virtual void setRenderer(Renderer* renderer);

  Camera* camera() { return camera_; }
  Scene* scene() { return scene_; }
  Viewport viewport() { return viewport_; }
  bool enabled() const { return enabled_; }
  RenderTarget* renderTarget() { return renderTarget_; }
  Renderer* renderer() const { return renderer_; }
  void updateCameraAspect();

 protected:
  std::unique_ptr<Camera> defaultCamera_;
  Camera* camera_;
  Scene* scene_ = nullptr;
  Viewport viewport_{0, 0, 1280, 720};
  bool enabled_ = true;
  RenderTarget* renderTarget_;
  QOpenGLFunctions* functions_ = nullptr;
  Renderer* renderer_ = nullptr;
};

}  // namespace orb3d
