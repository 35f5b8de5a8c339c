// A source wider or taller than one texture may be, kept as two half textures that shaders find
// on two consecutive units (orb_texture and orb_texture2).
#pragma once

#include <QOpenGLTexture>
#include <memory>

#include "abstracttextureproxy.h"
#include "texture2d.h"

namespace orb3d {

class DualTexture2D : public AbstractTextureProxy {
 public:
  enum SegmentType { TopBottom = 0, LeftRight = 1, Auto = 2 };

  DualTexture2D(int width, int height, SegmentType segment);
  ~DualTexture2D() override;

  void getSegmentedSize(int width, int height, int& halfWidth, int& halfHeight);
  static int channelOfPixelFormat(QOpenGLTexture::PixelFormat format);

  // Splits a frame whose rows are width x channels bytes, one after the other.
  bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data);
  // The same with source rows `bytesPerLine` bytes apart.
  bool setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
               int bytesPerLine);

  // The halves always go to units 0 and 1, and unit 0 is left active, so that a draw after a draw
  // finds them where the one before did.
  void bind() override;
  void release() override;
  int width() const override;
  int height() const override;
  void setSize(int width, int height, int depth) override;
  void destroy() override;
  int boundUnit() const override;

  Texture2D* firstHalf() const { return first_.get(); }
  Texture2D* secondHalf() const { return second_.get(); }

 private:
  SegmentType effectiveSegment() const;

  std::unique_ptr<Texture2D> first_;
  std::unique_ptr<Texture2D> second_;
  int sourceWidth_;
  int sourceHeight_;
  SegmentType segment_;
};

}  // namespace orb3d
