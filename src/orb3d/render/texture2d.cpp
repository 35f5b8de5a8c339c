/*
 * Wraps one Qt 2D texture whose storage is RGBA8 at the source size and uploads caller frames into
 * it. create() makes the native texture, and configNativeTexture() allocates storage only when a
 * context is current and the size fits the driver limit, recording the outcome in allocated_. Both
 * setData() overloads go through upload(), which refuses frames unless that storage exists at the
 * source size, then passes the stride to GL or repacks the rows. Both bind() overloads record the
 * unit so that release() can unbind on it.
 */
#include "texture2d.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLPixelTransferOptions>
#include <cstring>
#include <vector>

#include "glpixels.h"

namespace orb3d {

Texture2D::Texture2D(int width, int height) : sourceWidth_(width), sourceHeight_(height) { create(); }

Texture2D::~Texture2D() {
  if (native_) native_->destroy();
}

void Texture2D::create() {
  native_.reset(new QOpenGLTexture(QOpenGLTexture::Target2D));
  // Reset first so that a configuration that returns early leaves the texture refusing uploads.
  allocated_ = false;
  native_->create();
  native_->setSize(sourceWidth_, sourceHeight_, 1);
  configNativeTexture();
}

void Texture2D::configNativeTexture() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "create scene failed,no current context";
    return;
  }
  // OpenGL ES 2 has no sized RGBA8 internal format, so the unsized RGBA format is used there.
  const bool oldEs = context->isOpenGLES() && context->format().majorVersion() <= 2;
  native_->setFormat(oldEs ? QOpenGLTexture::RGBAFormat : QOpenGLTexture::RGBA8_UNorm);
  native_->setMipLevels(native_->maximumMipLevels());
  native_->setAutoMipMapGenerationEnabled(true);
  native_->setWrapMode(QOpenGLTexture::ClampToEdge);
  native_->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);

  // The toolkit marks the storage allocated even when the driver refused it, so the size limit
  // and the error state are checked here: a refused texture must refuse its frames too.
  QOpenGLFunctions* f = context->functions();
  GLint maxSize = 0;
  f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  // Sizes that are zero or negative are refused here as well; with a limit of 16384, a 40000 x 1
  // texture stops here and never reaches allocateStorage.
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0 || sourceWidth_ > maxSize || sourceHeight_ > maxSize) {
    qCritical() << "texture storage refused:" << sourceWidth_ << "x" << sourceHeight_;
    return;
  }
  // Earlier errors are flushed so that the glGetError below reports only the allocation.
  detail::clearGlErrors(f);
  native_->allocateStorage(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8);
  allocated_ = native_->isStorageAllocated() && f->glGetError() == GL_NO_ERROR;
  if (!allocated_) qCritical() << "texture storage refused:" << sourceWidth_ << "x" << sourceHeight_;
}

void Texture2D::resetSourceSize(int width, int height) {
  if (width == sourceWidth_ && height == sourceHeight_) return;
  // The same size keeps the current storage; otherwise create() builds and allocates a fresh
  // texture, and later frames must match the new size.
  if (native_ && native_->isStorageAllocated()) native_->destroy();
  sourceWidth_ = width;
  sourceHeight_ = height;
  create();
}

bool Texture2D::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type,
                        const void* data) {
  const int bpp = detail::bytesPerPixel(format, type);
  // Computed in long long so that width times bytes per pixel cannot overflow int; 1281 RGB pixels
  // give a 3843-byte stride, which is not a multiple of 4.
  return upload(format, type, data, static_cast<long long>(sourceWidth_) * bpp);
}

bool Texture2D::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
                        int bytesPerLine) {
  return upload(format, type, data, bytesPerLine);
}

bool Texture2D::upload(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
                       long long bytesPerLine) {
  if (!data) {
    qCritical() << "Setting NULL data for QOpenGLTexture";
    return false;
  }
  const int bpp = detail::bytesPerPixel(format, type);
  detail::RowLayout layout;
  // This fails for storage that was refused or destroyed, and for a texture that setSize() moved
  // away from the source size.
  const bool sizeMatches =
      native_ && allocated_ && native_->width() == sourceWidth_ && native_->height() == sourceHeight_;
  // A stride shorter than one packed row is refused: 4 RGB pixels need 12 bytes, so 11 fails.
  if (!sizeMatches || bpp == 0 || bytesPerLine < static_cast<long long>(sourceWidth_) * bpp) {
    qCritical() << "Invalid arguments when setting data for QOpenGLTexture.";
    return false;
  }
  QOpenGLPixelTransferOptions options;
  if (detail::rowLayoutFor(sourceWidth_, bpp, bytesPerLine, &layout)) {
    options.setAlignment(layout.alignment);
    options.setRowLength(layout.rowLength);
    native_->setData(format, type, data, &options);
    return true;
  }
  // A stride that no alignment/row-length pair describes: pack the rows tightly first.
  const size_t row = static_cast<size_t>(sourceWidth_) * bpp;
  // Reads sourceHeight_ rows, each bytesPerLine apart, so the buffer must hold that many; 5 RGB
  // pixels at stride 17 copy 15 bytes from offsets 0, 17 and 34.
  std::vector<unsigned char> packed(row * sourceHeight_);
  const unsigned char* src = static_cast<const unsigned char*>(data);
  for (int i = 0; i < sourceHeight_; ++i) std::memcpy(&packed[i * row], src + i * bytesPerLine, row);
  // The packed rows are contiguous, so alignment 1 stops GL from expecting padding to 4 bytes.
  options.setAlignment(1);
  native_->setData(format, type, static_cast<const void*>(packed.data()), &options);
  return true;
}

void Texture2D::bind() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "no current context";
    return;
  }
  GLint active = GL_TEXTURE0;
  context->functions()->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  // The active unit is recorded, so GL_TEXTURE3 gives 3, and release() later unbinds that unit.
  boundUnit_ = active - GL_TEXTURE0;
  native_->bind();
}

void Texture2D::bind(unsigned unit) {
  // DontResetTextureUnit leaves this unit active after the bind.
  native_->bind(unit, QOpenGLTexture::DontResetTextureUnit);
  boundUnit_ = static_cast<int>(unit);
}

void Texture2D::release() {
  // Released on the unit it was bound to, leaving the active unit as it is. (The toolkit's own
  // "reset the unit" release restores a wrong unit, so the units are switched here.)
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) return;
  QOpenGLFunctions* f = context->functions();
  GLint active = GL_TEXTURE0;
  f->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  f->glActiveTexture(GL_TEXTURE0 + boundUnit_);
  f->glBindTexture(GL_TEXTURE_2D, 0);
  f->glActiveTexture(active);
}

int Texture2D::width() const { return native_->width(); }
int Texture2D::height() const { return native_->height(); }
// Only the native size changes; the source size stays, so upload() refuses until the two agree
// again.
void Texture2D::setSize(int width, int height, int depth) { native_->setSize(width, height, depth); }
void Texture2D::destroy() {
  native_->destroy();
  allocated_ = false;
}
int Texture2D::boundUnit() const { return boundUnit_; }
QOpenGLTexture* Texture2D::nativeTexture() const { return native_.get(); }
bool Texture2D::isStorageAllocated() const { return allocated_; }

}  // namespace orb3d
