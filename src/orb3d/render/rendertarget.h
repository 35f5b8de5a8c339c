// An off-screen framebuffer that renderables draw into. It clears itself lazily with its own
// background colour, resolves a multisampled image for read-back and lends its colour texture to
// the next render pass.
#pragma once

#include <QColor>
#include <QObject>
#include <QOpenGLFramebufferObjectFormat>
#include <QSize>

class QOpenGLFramebufferObject;
class QOpenGLFunctions;

namespace orb3d {

class FrameBufferTexture;

class RenderTarget : public QObject {
  Q_OBJECT
 public:
  RenderTarget(int width, int height, const QOpenGLFramebufferObjectFormat& format);
  ~RenderTarget() override;

  void bind();
  void validateBackground();
  void checkAndUpdateFuncs();
  FrameBufferTexture* targetTexture() const { return targetTexture_; }

  // Leaves the finished image bound for reading. On a multisampled target the image is resolved
  // into a single-sample framebuffer that is kept for the next frame of the same size. False when
  // there is no usable framebuffer to read.
  bool prepareForRead();
  // Reads the bound framebuffer, bottom row first, rows padded to 4 bytes. False when nothing
  // could be read; the pixels are then left as they were.
  bool readAllPixels(unsigned format, unsigned type, void* pixels);
  // The same with rows `bytesPerLine` bytes apart in `pixels`.
  bool readAllPixels(unsigned format, unsigned type, void* pixels, long long bytesPerLine);

  void setSize(int width, int height);
  void setBackgroundColor(int rgba);
  void destroy();

  bool isValid() const;
  QSize size() const;
  QOpenGLFramebufferObject* framebuffer() const { return framebuffer_; }
  QOpenGLFramebufferObject* resolveFramebuffer() const { return resolveFramebuffer_; }
  QColor backgroundColor() const { return background_; }
  bool backgroundDirty() const { return backgroundDirty_; }

 public slots:
  void invalidateBackground();

 private:
  bool read(unsigned format, unsigned type, void* pixels, long long bytesPerLine);
  void clear();

  QOpenGLFramebufferObject* framebuffer_ = nullptr;
  FrameBufferTexture* targetTexture_ = nullptr;
  QOpenGLFramebufferObject* resolveFramebuffer_ = nullptr;
  QOpenGLFunctions* functions_ = nullptr;
  QColor background_ = QColor(0, 0, 0, 0);
  bool backgroundDirty_ = true;
};

}  // namespace orb3d
