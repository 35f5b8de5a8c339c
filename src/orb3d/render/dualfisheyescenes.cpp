/*
 * Two helpers for the dual-fisheye scenes: a check returning the user-facing reason an offset or
 * source size is refused, and an upload that passes unsigned-byte pixels to a split texture.
 */
#include "dualfisheyescenes.h"

#include <QDebug>

#include "dualtexture2d.h"

namespace orb3d {
namespace detail {

const char* fisheyeInputRefusal(const DualFisheyeModel& model, int srcWidth, int srcHeight) {
  if (!model.valid) {
    qCritical() << "the offset cannot be read";
    return "The offset cannot be read.";
  }
  // Only lens 0's frame is checked; both lenses take their frame size from the same two offset
  // tokens.
  if (srcWidth <= 0 || srcHeight <= 0 || model.lens0.width <= 0 || model.lens0.height <= 0) {
    qCritical() << "the source size is not usable:" << srcWidth << "x" << srcHeight << ", offset frame"
                << model.lens0.width << "x" << model.lens0.height;
    return "The source size or the offset's frame size is not usable.";
  }
  return nullptr;
}

bool setDualTextureData(AbstractTextureProxy* texture, QOpenGLTexture::PixelFormat format,
                        QOpenGLTexture::PixelType type, const void* data, int bytesPerLine) {
  if (type != QOpenGLTexture::UInt8) {
    qCritical() << "pixel type should be uint8 when using dualtexture";
    return false;
  }
  // A texture that is not a DualTexture2D gives false with no log line here.
  auto* dual = dynamic_cast<DualTexture2D*>(texture);
  return dual && dual->setData(format, type, data, bytesPerLine);
}

}  // namespace detail
}  // namespace orb3d
