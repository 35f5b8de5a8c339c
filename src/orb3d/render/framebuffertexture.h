// The colour texture of a render target, bound like any other texture so that the next pass can
// sample what the previous one drew. The texture belongs to the framebuffer.
#pragma once

#include <qopengl.h>

#include "abstracttextureproxy.h"

class QOpenGLFramebufferObject;
class QOpenGLFunctions;

namespace orb3d {

class FrameBufferTexture : public AbstractTextureProxy {
 public:
  FrameBufferTexture(QOpenGLFramebufferObject* framebuffer, int width, int height);
  ~FrameBufferTexture() override;

  void setFrom(QOpenGLFramebufferObject* framebuffer);
  GLuint textureId() const { return textureId_; }
  GLenum textureTarget() const { return textureTarget_; }

  void bind() override;
  void release() override;
  int width() const override { return 0; }
  int height() const override { return 0; }
  void setSize(int, int, int) override {}
  void destroy() override;
  int boundUnit() const override { return boundUnit_; }

 private:
  int boundUnit_ = 0;
  GLenum textureTarget_ = GL_TEXTURE_2D;
  QOpenGLFunctions* functions_ = nullptr;
  GLuint textureId_ = 0;
};

}  // namespace orb3d
