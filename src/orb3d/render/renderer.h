// Owns one OpenGL context on a surface and draws an ordered list of renderables once per frame.
#pragma once

#include <QColor>
#include <QObject>
#include <QOpenGLDebugMessage>
#include <QOpenGLFunctions>
#include <QVector>

#include "viewport.h"

class QOpenGLContext;
class QSurface;

namespace orb3d {

class Renderable;
class RenderTargetManager;

class Renderer : public QObject, public QOpenGLFunctions {
  Q_OBJECT
 public:
  explicit Renderer(QSurface* surface);
  ~Renderer() override;

  // Makes the context (and, off-screen, the render target) on the calling thread, which then
  // renders. False when no usable context came of it.
  bool create();

  virtual void setViewport(int x, int y, int width, int height);
  virtual void setViewport(Viewport viewport);
  virtual void addRenderable(Renderable* renderable);
  virtual void removeRenderable(Renderable* renderable);
  // Draws one frame; false (nothing drawn) when the context cannot be made current.
  virtual bool render();
  virtual void setBackgroundColor(int rgba);
  virtual Viewport viewport() const;
  virtual QOpenGLContext* context() const;
  virtual void setSharedContext(QOpenGLContext* context);
  virtual bool initializeGL();
  virtual void executeRender();

  RenderTargetManager* renderTargetManager() const { return renderTargetManager_; }
  QColor backgroundColor() const { return background_; }
  const QVector<Renderable*>& renderables() const { return renderables_; }

 signals:
  void onRenderStart();
  void onRenderEnd();

 public slots:
  void onMessageLogged(QOpenGLDebugMessage msg);

 protected:
  // True when the context exists and is current on the surface now.
  bool makeContextCurrent();

  QSurface* surface_;
  QOpenGLContext* context_ = nullptr;
  QVector<Renderable*> renderables_;
  Viewport viewport_{0, 0, 1280, 720};
  QColor background_ = QColor(0, 0, 0, 255);
  RenderTargetManager* renderTargetManager_ = nullptr;
  QOpenGLContext* shareContext_ = nullptr;
  bool ready_ = false;
};

}  // namespace orb3d
