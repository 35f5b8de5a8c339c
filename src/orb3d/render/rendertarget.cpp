/*
 * Wraps a toolkit framebuffer object and a texture view of it. bind() clears lazily: the
 * renderer's end-of-frame signal sets the dirty flag through invalidateBackground(), and the next
 * bind clears with this target's own background colour. To read the image back, call
 * prepareForRead() first: it resolves a multisampled image into a cached single-sample framebuffer
 * and binds it. readAllPixels() then reads whatever framebuffer is bound. OpenGL functions are
 * taken from the current context when first needed and kept, so every GL call must run on that
 * context's thread.
 */
#include "rendertarget.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <cstring>
#include <vector>

#include "framebuffertexture.h"
#include "glpixels.h"

namespace orb3d {

RenderTarget::RenderTarget(int width, int height, const QOpenGLFramebufferObjectFormat& format) {
  // The toolkit's framebuffer needs a current context to exist at all.
  if (!QOpenGLContext::currentContext()) {
    // Without a context both pointers stay null, so isValid() is false and bind(), size() and
    // setSize() do nothing.
    qCritical() << "create Rendertarget width no context";
    return;
  }
  framebuffer_ = new QOpenGLFramebufferObject(width, height, format);
  targetTexture_ = new FrameBufferTexture(framebuffer_, width, height);
}

RenderTarget::~RenderTarget() {
  // Only the destructor frees the resolve framebuffer. destroy() frees the main framebuffer and
  // the texture but keeps this one.
  delete resolveFramebuffer_;
  destroy();
}

void RenderTarget::checkAndUpdateFuncs() {
  // Keeps the function table of the first context found current, even if another context becomes
  // current later.
  if (functions_) return;
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    qCritical() << "create Rendertarget width no context";
    return;
  }
  functions_ = context->functions();
}

void RenderTarget::clear() {
  checkAndUpdateFuncs();
  if (!functions_) return;
  functions_->glClearColor(background_.redF(), background_.greenF(), background_.blueF(),
                           background_.alphaF());
  functions_->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void RenderTarget::bind() {
  if (!framebuffer_) return;
  // The clear comes after binding so it lands in this framebuffer. Because backgroundDirty_ starts
  // true, the first bind always clears.
  framebuffer_->bind();
  if (backgroundDirty_) {
    clear();
    backgroundDirty_ = false;
  }
}

void RenderTarget::validateBackground() {
  clear();
  backgroundDirty_ = false;
}

void RenderTarget::invalidateBackground() { backgroundDirty_ = true; }

bool RenderTarget::isValid() const { return framebuffer_ && framebuffer_->isValid(); }

QSize RenderTarget::size() const { return framebuffer_ ? framebuffer_->size() : QSize(); }

bool RenderTarget::prepareForRead() {
  if (!isValid()) return false;
  // A single-sample framebuffer needs no resolve. This returns true without binding anything, so
  // the caller reads whatever is bound.
  if (framebuffer_->format().samples() == 0) return true;
  const QSize size = framebuffer_->size();
  // One resolve framebuffer per size: making a full-size framebuffer for every video frame costs
  // more than the resolve itself.
  if (resolveFramebuffer_ && resolveFramebuffer_->size() != size) {
    resolveFramebuffer_->release();
    delete resolveFramebuffer_;
    resolveFramebuffer_ = nullptr;
  }
  if (!resolveFramebuffer_) resolveFramebuffer_ = new QOpenGLFramebufferObject(size);
  if (!resolveFramebuffer_->isValid()) return false;
  const QRect rect(QPoint(0, 0), size);
  // Resolves all samples into the single-sample copy. The same rectangle on both sides means
  // nothing is scaled.
  QOpenGLFramebufferObject::blitFramebuffer(resolveFramebuffer_, rect, framebuffer_, rect,
                                            GL_COLOR_BUFFER_BIT, GL_LINEAR);
  return resolveFramebuffer_->bind();
}

bool RenderTarget::readAllPixels(unsigned format, unsigned type, void* pixels) {
  const int bpp = detail::bytesPerPixel(format, type);
  const long long row = static_cast<long long>(size().width()) * bpp;
  // Rounds the row up to a multiple of 4. For example, 5 pixels of 3 bytes make 15 bytes, read
  // with a 16-byte stride.
  return read(format, type, pixels, (row + 3) / 4 * 4);
}

bool RenderTarget::readAllPixels(unsigned format, unsigned type, void* pixels, long long bytesPerLine) {
  return read(format, type, pixels, bytesPerLine);
}

bool RenderTarget::read(unsigned format, unsigned type, void* pixels, long long bytesPerLine) {
  checkAndUpdateFuncs();
  if (!functions_ || !isValid() || !pixels) return false;
  const int width = framebuffer_->width();
  const int height = framebuffer_->height();
  const int bpp = detail::bytesPerPixel(format, type);
  detail::RowLayout layout;
  // When rowLayoutFor accepts the caller's stride, GL writes straight into pixels using the
  // alignment and row length it filled in. Otherwise rows are read tightly packed into a temporary
  // buffer and copied out.
  const bool direct = detail::rowLayoutFor(width, bpp, bytesPerLine, &layout);
  // The copying path needs a known pixel size and a stride of at least one tight row. For example,
  // 100 pixels of 4 bytes need bytesPerLine of 400 or more.
  if (!direct && (bpp == 0 || bytesPerLine < static_cast<long long>(width) * bpp)) {
    qCritical() << "read pixels refused: row of" << bytesPerLine << "bytes for" << width << "pixels";
    return false;
  }
  QOpenGLFunctions* f = functions_;
  // Earlier errors are drained first, so the glGetError check below reports only this read.
  detail::clearGlErrors(f);
  std::vector<unsigned char> packed;
  if (direct) {
    f->glPixelStorei(GL_PACK_ALIGNMENT, layout.alignment);
    f->glPixelStorei(GL_PACK_ROW_LENGTH, layout.rowLength);
    f->glReadPixels(0, 0, width, height, format, type, pixels);
  } else {
    packed.resize(static_cast<size_t>(width) * bpp * height);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    f->glReadPixels(0, 0, width, height, format, type, packed.data());
  }
  // Everything else in the engine relies on the context's defaults.
  f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  f->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  if (f->glGetError() != GL_NO_ERROR) {
    qCritical() << "read pixels failed";
    return false;
  }
  if (!direct) {
    const size_t row = static_cast<size_t>(width) * bpp;
    unsigned char* dst = static_cast<unsigned char*>(pixels);
    // Rows keep GL's order, bottom row first, and each goes to the start of its own stride slot in
    // pixels.
    for (int i = 0; i < height; ++i) std::memcpy(dst + i * bytesPerLine, &packed[i * row], row);
  }
  return true;
}

void RenderTarget::setSize(int width, int height) {
  // Recreates the framebuffer at the new size with the old format and repoints the texture view.
  // prepareForRead() replaces the resolve framebuffer later, once its size differs.
  if (!framebuffer_ || framebuffer_->size() == QSize(width, height)) return;
  const QOpenGLFramebufferObjectFormat format = framebuffer_->format();
  framebuffer_->release();
  delete framebuffer_;
  framebuffer_ = new QOpenGLFramebufferObject(width, height, format);
  if (targetTexture_) targetTexture_->setFrom(framebuffer_);
}

void RenderTarget::setBackgroundColor(int rgba) { background_ = detail::colorFromRgba(rgba); }

void RenderTarget::destroy() {
  delete framebuffer_;
  framebuffer_ = nullptr;
  delete targetTexture_;
  targetTexture_ = nullptr;
}

}  // namespace orb3d
