// An RGBA8 texture that receives a scene's frames.
#pragma once

#include <QOpenGLTexture>
#include <memory>

#include "abstracttextureproxy.h"

namespace orb3d {

class Texture2D : public AbstractTextureProxy {
 public:
  Texture2D(int width, int height);
  ~Texture2D() override;

  void configNativeTexture();
  void create();
  void resetSourceSize(int width, int height);

  // Uploads a whole frame of the source size whose rows follow one another without padding (the
  // one rule of every frame upload: scenes, single and split textures). False (with the log line)
  // when the frame is refused.
  bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data);
  // The same with rows `bytesPerLine` bytes apart (a padded video frame, a tightly packed half).
  bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
               int bytesPerLine);

  void bind() override;
  void bind(unsigned unit);
  void release() override;
  int width() const override;
  int height() const override;
  void setSize(int width, int height, int depth) override;
  void destroy() override;
  int boundUnit() const override;

  QOpenGLTexture* nativeTexture() const;
  int sourceWidth() const { return sourceWidth_; }
  int sourceHeight() const { return sourceHeight_; }
  // False when the storage could not be made (no context, a size the driver refuses).
  bool isStorageAllocated() const;

 private:
  bool upload(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
              long long bytesPerLine);

  std::unique_ptr<QOpenGLTexture> native_;
  int sourceWidth_;
  int sourceHeight_;
  int boundUnit_ = 0;
  bool allocated_ = false;
};

}  // namespace orb3d
