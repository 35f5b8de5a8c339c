/*
 * Owns a GL context and draws a list of renderables onto a surface. create() obtains the
 * render-target manager and calls initializeGL(). initializeGL() makes the context once, makes it
 * current and sets fixed blend, depth, culling and multisample state; ready_ records that this
 * succeeded. render() then makes the context current again and runs executeRender().
 * executeRender() clears to the background colour and draws each renderable in the order added,
 * between the onRenderStart and onRenderEnd signals.
 */
#include "renderer.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QSurface>
#include <QSurfaceFormat>

#include "glpixels.h"
#include "renderable.h"
#include "rendertargetmanager.h"

namespace orb3d {

Renderer::Renderer(QSurface* surface) : surface_(surface) {}

Renderer::~Renderer() {
  delete renderTargetManager_;
  // doneCurrent is called only when this context is the current one, so a different current
  // context is left alone.
  if (context_ && QOpenGLContext::currentContext() == context_) context_->doneCurrent();
  delete context_;
}

bool Renderer::create() {
  renderTargetManager_ = RenderTargetManager::get(this);
  return initializeGL();
}

bool Renderer::initializeGL() {
  // The context is made once; a repeated call reuses it and only redoes the make-current step and
  // the state below.
  if (!context_) {
    context_ = new QOpenGLContext();
    QSurfaceFormat format;
    format.setSamples(16);
    context_->setFormat(format);
    if (shareContext_) context_->setShareContext(shareContext_);
    if (!context_->create()) {
      qCritical() << "failed to create context";
      // The failed context is dropped, so a later call starts over.
      delete context_;
      context_ = nullptr;
      return false;
    }
  }
  // Failing here keeps the created context but leaves ready_ false, so render() refuses to run.
  if (!surface_ || !context_->makeCurrent(surface_)) {
    qCritical() << "failed to make current";
    return false;
  }
  initializeOpenGLFunctions();
  glEnable(GL_BLEND);
  // Colours are combined as source plus destination times one minus source alpha, which fits
  // colours already multiplied by their alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_POINT_SMOOTH);
  glEnable(GL_CULL_FACE);
  glEnable(GL_MULTISAMPLE);
  // Front faces are culled, so only triangles that GL sees from the back are drawn.
  glCullFace(GL_FRONT);
  glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
  ready_ = true;
  return true;
}

bool Renderer::makeContextCurrent() {
  // ready_ is checked first, which keeps context_ from being used before initializeGL has
  // succeeded.
  if (!ready_ || !context_->makeCurrent(surface_)) {
    qCritical() << "failed to make current";
    return false;
  }
  return true;
}

void Renderer::setViewport(int x, int y, int width, int height) {
  viewport_ = Viewport(float(x), float(y), float(width), float(height));
}

void Renderer::setViewport(Viewport viewport) { viewport_ = viewport; }

void Renderer::addRenderable(Renderable* renderable) {
  // Null and repeated renderables are ignored. A new one gets its GL functions, loses any render
  // target and is appended, so draw order is insertion order.
  if (!renderable || renderables_.contains(renderable)) return;
  renderable->initOpenGL();
  renderable->setRenderTarget(nullptr);
  renderable->setRenderer(this);
  renderables_.append(renderable);
}

void Renderer::removeRenderable(Renderable* renderable) {
  if (!renderables_.contains(renderable)) return;
  renderable->setRenderer(nullptr);
  renderables_.removeAll(renderable);
}

bool Renderer::render() {
  if (!makeContextCurrent()) return false;
  executeRender();
  return true;
}

void Renderer::setBackgroundColor(int rgba) { background_ = detail::colorFromRgba(rgba); }

Viewport Renderer::viewport() const { return viewport_; }

QOpenGLContext* Renderer::context() const { return context_; }

void Renderer::setSharedContext(QOpenGLContext* context) { shareContext_ = context; }

void Renderer::executeRender() {
  emit onRenderStart();
  glViewport(int(viewport_.x), int(viewport_.y), int(viewport_.width), int(viewport_.height));
  glClearColor(background_.redF(), background_.greenF(), background_.blueF(), background_.alphaF());
  // Clearing depth every frame lets the depth test start fresh for each frame.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  for (int i = 0; i < renderables_.size(); ++i) {
    qDebug() << "render" << i;
    renderables_[i]->render();
  }
  emit onRenderEnd();
}

void Renderer::onMessageLogged(QOpenGLDebugMessage msg) { qDebug() << "OpenGL MSG:" << msg; }

}  // namespace orb3d
