// The renderer the jobs use: draws on an off-screen surface into one multisampled render target
// of the viewport's size and copies the finished frame into caller memory.
#pragma once

#include <qopengl.h>

#include "renderer.h"

class QOffscreenSurface;

namespace orb3d {

class RenderTarget;

class OffscreenRenderer : public Renderer {
  Q_OBJECT
 public:
  OffscreenRenderer(QOffscreenSurface* surface, int width, int height);
  ~OffscreenRenderer() override;

  void setViewport(int x, int y, int width, int height) override;
  void setViewport(Viewport viewport) override;
  void addRenderable(Renderable* renderable) override;
  bool render() override;
  bool initializeGL() override;

  // Renders a frame and reads it into `pixels`: height rows of width pixels of `format` (unsigned
  // bytes), bottom row first, each row padded to 4 bytes. False when no frame could be drawn or
  // read; `pixels` is then untouched.
  virtual bool render(void* pixels, GLenum format);
  // The same with rows `bytesPerLine` bytes apart (a padded video frame).
  bool render(void* pixels, GLenum format, long long bytesPerLine);

  void invalidateRenderTarget();
  void updateRenderTarget();
  RenderTarget* renderTarget() const { return renderTarget_; }

 private:
  bool renderAndPrepare();

  bool resizePending_ = false;
  RenderTarget* renderTarget_ = nullptr;
};

}  // namespace orb3d
