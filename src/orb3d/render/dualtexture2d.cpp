/*
 * Splits one frame across two Texture2D halves, left/right or top/bottom, where Auto chooses
 * left/right for a frame wider than high. Uploads split the frame from the stored source size;
 * size queries report one half, and bind puts the halves on units 0 and 1.
 */
#include "dualtexture2d.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <cstring>
#include <vector>

namespace orb3d {

DualTexture2D::DualTexture2D(int width, int height, SegmentType segment)
    : sourceWidth_(width), sourceHeight_(height), segment_(segment) {
  int halfWidth = 0;
  int halfHeight = 0;
  getSegmentedSize(width, height, halfWidth, halfHeight);
  first_.reset(new Texture2D(halfWidth, halfHeight));
  second_.reset(new Texture2D(halfWidth, halfHeight));
}

DualTexture2D::~DualTexture2D() = default;

DualTexture2D::SegmentType DualTexture2D::effectiveSegment() const {
  if (segment_ != Auto) return segment_;
  // Example: 7680 x 3840 splits left/right, while a square 4096 x 4096 splits top/bottom because
  // the test is strict.
  return sourceHeight_ < sourceWidth_ ? LeftRight : TopBottom;
}

void DualTexture2D::getSegmentedSize(int width, int height, int& halfWidth, int& halfHeight) {
  SegmentType segment = segment_;
  if (segment == Auto) segment = height < width ? LeftRight : TopBottom;
  // Example: 7680 x 3840 left/right gives halves of 3840 x 3840; an odd width such as 7681 also
  // gives 3840, so its last column is never uploaded.
  halfWidth = segment == LeftRight ? width / 2 : width;
  halfHeight = segment == TopBottom ? height / 2 : height;
}

int DualTexture2D::channelOfPixelFormat(QOpenGLTexture::PixelFormat format) {
  // Every other format counts as three channels.
  return (format == QOpenGLTexture::RGBA || format == QOpenGLTexture::BGRA) ? 4 : 3;
}

bool DualTexture2D::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type,
                            const void* data) {
  // Assumes tightly packed rows: 7680 pixels in RGBA give 30720 bytes per line.
  return setData(format, type, data, sourceWidth_ * channelOfPixelFormat(format));
}

bool DualTexture2D::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type,
                            const void* data, int bytesPerLine) {
  const SegmentType segment = effectiveSegment();
  const int c = channelOfPixelFormat(format);
  // Bytes in one half's row: 7680 pixels in RGBA split left/right give 3840 x 4 = 15360.
  const size_t halfRow = static_cast<size_t>(segment == LeftRight ? sourceWidth_ / 2 : sourceWidth_) * c;
  const int rows = segment == TopBottom ? sourceHeight_ / 2 : sourceHeight_;
  if (!data) {
    qCritical() << "Setting NULL data for QOpenGLTexture";
    return false;
  }
  // A stride shorter than a full source row is refused, as is a half of zero size.
  if (halfRow == 0 || rows <= 0 || bytesPerLine < sourceWidth_ * c) {
    qCritical() << "Invalid arguments when setting data for QOpenGLTexture.";
    return false;
  }
  const unsigned char* src = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> a(halfRow * rows);
  std::vector<unsigned char> b(halfRow * rows);
  for (int i = 0; i < rows; ++i) {
    if (segment == LeftRight) {
      const unsigned char* line = src + static_cast<size_t>(i) * bytesPerLine;
      std::memcpy(&a[i * halfRow], line, halfRow);
      // The right half starts halfRow bytes into the same source line.
      std::memcpy(&b[i * halfRow], line + halfRow, halfRow);
    } else {
      std::memcpy(&a[i * halfRow], src + static_cast<size_t>(i) * bytesPerLine, halfRow);
      // The bottom half starts rows lines down: a height of 4097 gives rows = 2048, so the last
      // line is never read.
      std::memcpy(&b[i * halfRow], src + static_cast<size_t>(rows + i) * bytesPerLine, halfRow);
    }
  }
  // The halves are packed tightly, so their rows are handed over with their real length.
  const bool firstOk = first_->setData(format, type, a.data(), static_cast<int>(halfRow));
  // Both halves are uploaded even when the first fails; the result is true only if both succeed.
  const bool secondOk = second_->setData(format, type, b.data(), static_cast<int>(halfRow));
  return firstOk && secondOk;
}

void DualTexture2D::bind() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "no current context";
    return;
  }
  first_->bind(0u);
  second_->bind(1u);
  context->functions()->glActiveTexture(GL_TEXTURE0);
}

void DualTexture2D::release() {
  first_->release();
  second_->release();
}

// Both report one half's size, not the source size.
int DualTexture2D::width() const { return first_->width(); }
int DualTexture2D::height() const { return first_->height(); }

void DualTexture2D::setSize(int width, int height, int depth) {
  sourceWidth_ = width;
  sourceHeight_ = height;
  int halfWidth = 0;
  int halfHeight = 0;
  getSegmentedSize(width, height, halfWidth, halfHeight);
  first_->setSize(halfWidth, halfHeight, depth);
  second_->setSize(halfWidth, halfHeight, depth);
}

void DualTexture2D::destroy() {
  first_->destroy();
  second_->destroy();
}

// Reports the first half's unit only.
int DualTexture2D::boundUnit() const { return first_->boundUnit(); }

}  // namespace orb3d
