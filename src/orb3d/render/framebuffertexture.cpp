#include "framebuffertexture.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

namespace orb3d {

FrameBufferTexture::FrameBufferTexture(QOpenGLFramebufferObject* framebuffer, int, int) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context || !framebuffer) {
    qCritical() << "create framebuffertexture with no context";
    return;
  }
  functions_ = context->functions();
  setFrom(framebuffer);
}

FrameBufferTexture::~FrameBufferTexture() {
  // Unbinding needs the context the texture lives in; without it there is nothing bound here.
  if (functions_ && QOpenGLContext::currentContext()) release();
}

void FrameBufferTexture::setFrom(QOpenGLFramebufferObject* framebuffer) {
  // A multisampled framebuffer draws into a renderbuffer and the toolkit then hands out that
  // renderbuffer's name as if it were a texture; there is no texture to sample.
  textureId_ = framebuffer->format().samples() > 0 ? 0 : framebuffer->texture();
  textureTarget_ = framebuffer->format().textureTarget();
}

void FrameBufferTexture::bind() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "no current context";
    return;
  }
  if (!functions_) functions_ = context->functions();
  GLint active = GL_TEXTURE0;
  functions_->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  boundUnit_ = active - GL_TEXTURE0;
  functions_->glBindTexture(textureTarget_, textureId_);
}

void FrameBufferTexture::release() {
  if (functions_) functions_->glBindTexture(textureTarget_, 0);
}

void FrameBufferTexture::destroy() { release(); }

}  // namespace orb3d
