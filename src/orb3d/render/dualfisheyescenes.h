// What the two dual-fisheye scenes share: the check of their offset and source size, and the
// upload into a split texture. Internal to the render engine.
#pragma once

#include <QOpenGLTexture>

#include "fisheyelens.h"

namespace orb3d {

class AbstractTextureProxy;

namespace detail {

// A frame wider or higher than this is held in two textures.
constexpr int kMaxSingleTextureSize = 4096;

// Why the scene cannot use its offset or source size (the offset was not read, a size is not
// positive: it would draw with default lenses or divide by zero), with a critical log line giving
// the details; null when it can.
const char* fisheyeInputRefusal(const DualFisheyeModel& model, int srcWidth, int srcHeight);

// Uploads into a split source texture; other pixel types than unsigned bytes are refused. False,
// with a log line, when a half is refused.
bool setDualTextureData(AbstractTextureProxy* texture, QOpenGLTexture::PixelFormat format,
                        QOpenGLTexture::PixelType type, const void* data, int bytesPerLine);

}  // namespace detail
}  // namespace orb3d
