/*
 * A renderable draws its scene through its camera into its viewport of its render target. It uses
 * the GL functions it took from the context current at initOpenGL(). render() does nothing while
 * disabled or until initOpenGL() has found a context. The camera starts as the owned default
 * camera; setCamera replaces only the pointer, and each camera set gets the viewport's
 * width-to-height aspect.
 */
#include "renderable.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "camera.h"
#include "rendertarget.h"
#include "scene.h"

namespace orb3d {

Renderable::Renderable(RenderTarget* target)
    : defaultCamera_(new PerspectiveCamera(90, 2, 0.1f, 5000)),
      camera_(defaultCamera_.get()),
      renderTarget_(target) {}

Renderable::~Renderable() = default;

void Renderable::setTexture(AbstractTextureProxy* texture) {
  if (!scene_) {
    qCritical() << "set texture with no scene attached";
    return;
  }
  scene_->setTexture(texture);
}

void Renderable::setCamera(Camera* camera) {
  camera_ = camera;
  // With the default 1280 x 720 viewport the aspect is 1280 / 720, about 1.78. A null camera is
  // stored as is.
  if (camera_) camera_->setAspect(viewport_.width / viewport_.height);
}

void Renderable::setScene(Scene* scene) { scene_ = scene; }

void Renderable::setViewport(const Viewport& viewport) {
  viewport_ = viewport;
  updateCameraAspect();
}

void Renderable::updateCameraAspect() {
  if (camera_) camera_->setAspect(viewport_.width / viewport_.height);
}

void Renderable::setEnabled(bool enabled) { enabled_ = enabled; }

void Renderable::setRenderTarget(RenderTarget* target) { renderTarget_ = target; }

void Renderable::setRenderer(Renderer* renderer) { renderer_ = renderer; }

void Renderable::initOpenGL() {
  // Functions are taken once, so later calls keep the first ones even when another context is
  // current.
  if (functions_) return;
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "init renderable with no context";
    return;
  }
  functions_ = context->functions();
}

void Renderable::render() {
  // Without the functions of a context there is nothing this renderable may call.
  if (!enabled_ || !functions_) return;
  // This renderable's viewport is applied for its own draw, after the renderer's frame-wide
  // glViewport.
  functions_->glViewport(int(viewport_.x), int(viewport_.y), int(viewport_.width), int(viewport_.height));
  if (renderTarget_) renderTarget_->bind();
  // The scene receives camera_ as is, null included.
  if (scene_) scene_->render(camera_, functions_);
}

}  // namespace orb3d
