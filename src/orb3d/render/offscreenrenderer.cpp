/*
 * Renders into a framebuffer instead of a window and reads the frames back. initializeGL() adds a
 * render target of the viewport's size to the base setup, and addRenderable() points each
 * renderable at it. The pixel overloads of render() draw a frame and copy it out. Viewport changes
 * only set resizePending_, and the target is resized at the next render() once the context is
 * current, so setViewport may be called without a context.
 */
#include "offscreenrenderer.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObjectFormat>

#include "renderable.h"
#include "rendertarget.h"
#include "rendertargetmanager.h"

namespace orb3d {

OffscreenRenderer::OffscreenRenderer(QOffscreenSurface* surface, int width, int height) : Renderer(surface) {
  viewport_ = Viewport(0, 0, float(width), float(height));
}

OffscreenRenderer::~OffscreenRenderer() {
  // The framebuffers belong to this renderer's context.
  if (context_ && surface_) context_->makeCurrent(surface_);
  // When there is no context or surface, the target is still deleted, with nothing made current.
  delete renderTarget_;
}

void OffscreenRenderer::setViewport(int x, int y, int width, int height) {
  Renderer::setViewport(x, y, width, height);
  resizePending_ = true;
}

void OffscreenRenderer::setViewport(Viewport viewport) {
  Renderer::setViewport(viewport);
  resizePending_ = true;
}

bool OffscreenRenderer::initializeGL() {
  const bool ready = Renderer::initializeGL();
  if (!ready) {
    // Without a context the target cannot exist; the caller learns it from create() and render().
    qCritical() << "create Rendertarget width no context";
    return false;
  }
  QOpenGLFramebufferObjectFormat format;
  format.setSamples(24);
  renderTarget_ = new RenderTarget(int(viewport_.width), int(viewport_.height), format);
  // The target is registered before its validity is checked, so the manager also receives a target
  // that failed.
  if (renderTargetManager_) renderTargetManager_->registerRenderTarget(renderTarget_);
  if (!renderTarget_->isValid()) {
    qCritical() << "invalid framebuffer of" << int(viewport_.width) << "x" << int(viewport_.height);
    return false;
  }
  return true;
}

void OffscreenRenderer::addRenderable(Renderable* renderable) {
  Renderer::addRenderable(renderable);
  // The base call ignores null and repeated renderables and resets the target to none. This check
  // therefore avoids a null dereference and also re-points a renderable already in the list at
  // this renderer's target.
  if (renderables_.contains(renderable)) renderable->setRenderTarget(renderTarget_);
}

bool OffscreenRenderer::render() {
  if (!makeContextCurrent()) return false;
  // A resize waits until here because setSize needs the context made current just above; while
  // there is no target, the flag stays set.
  if (resizePending_ && renderTarget_) {
    renderTarget_->setSize(int(viewport_.width), int(viewport_.height));
    resizePending_ = false;
  }
  executeRender();
  return true;
}

bool OffscreenRenderer::renderAndPrepare() {
  if (!render()) return false;
  if (!renderTarget_ || !renderTarget_->isValid()) {
    qCritical() << "invalid framebuffer, no frame read";
    return false;
  }
  return renderTarget_->prepareForRead();
}

bool OffscreenRenderer::render(void* pixels, GLenum format) {
  // The && stops at the first failure, so pixels is written only when the frame was drawn and the
  // target was prepared for reading.
  return renderAndPrepare() && renderTarget_->readAllPixels(format, GL_UNSIGNED_BYTE, pixels);
}

bool OffscreenRenderer::render(void* pixels, GLenum format, long long bytesPerLine) {
  return renderAndPrepare() && renderTarget_->readAllPixels(format, GL_UNSIGNED_BYTE, pixels, bytesPerLine);
}

void OffscreenRenderer::invalidateRenderTarget() { resizePending_ = true; }

void OffscreenRenderer::updateRenderTarget() {
  // Resizes at once without making the context current itself, and clears the pending flag even
  // when there is no target.
  if (renderTarget_) renderTarget_->setSize(int(viewport_.width), int(viewport_.height));
  resizePending_ = false;
}

}  // namespace orb3d
