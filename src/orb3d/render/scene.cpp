/*
 * Holds the source size and owns the source texture it creates, plus a separate pointer to the
 * current texture that setTexture() may move. Uploads go only to the owned Texture2D, and only
 * after its size is checked against the source size. Shader text is read from Qt resources, with
 * the depurple filter source appended to each fragment shader. Build failures are logged and then
 * thrown as shader_error.
 */
#include "scene.h"

#include <QDebug>
#include <QFile>
#include <QOpenGLContext>
#include <cstring>

#include "glpixels.h"
#include "shader_error.h"
#include "texture2d.h"

namespace orb3d {

Scene::Scene(int srcWidth, int srcHeight) : srcWidth_(srcWidth), srcHeight_(srcHeight) {}

Scene::~Scene() = default;

void Scene::create() {
  if (!QOpenGLContext::currentContext()) {
    qCritical() << "create scene failed,no current context";
    return;
  }
  createTexture();
}

void Scene::createTexture() {
  ownedTexture_.reset(new Texture2D(srcWidth_, srcHeight_));
  // Both pointers start at the owned texture. setTexture() later moves only texture_, so setData()
  // keeps filling this one.
  texture_ = sourceTexture_ = ownedTexture_.get();
}

bool Scene::sourceSizeUsable() const {
  if (srcWidth_ > 0 && srcHeight_ > 0) return true;
  qCritical() << "the source size is not usable:" << srcWidth_ << "x" << srcHeight_;
  return false;
}

int Scene::tightRowBytes(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type) const {
  const long long row = static_cast<long long>(srcWidth_) * detail::bytesPerPixel(format, type);
  // Gives 0 when the product is not positive or does not fit in an int. For example, 1920 pixels
  // of 4 bytes give 7680.
  return row > 0 && row <= 0x7fffffff ? static_cast<int>(row) : 0;
}

bool Scene::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data) {
  return setData(format, type, data, tightRowBytes(format, type));
}

bool Scene::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type, const void* data,
                    int bytesPerLine) {
  // Refuses the upload when there is no source texture or when it was resized without
  // resetSourceSize().
  if (!sourceTexture_ || sourceTexture_->width() != srcWidth_ || sourceTexture_->height() != srcHeight_) {
    qWarning() << "Invalid arguments for setting data.";
    return false;
  }
  // Only a Texture2D accepts uploads; any other proxy type makes this false.
  auto* texture = dynamic_cast<Texture2D*>(sourceTexture_);
  return texture && texture->setData(format, type, data, bytesPerLine);
}

void Scene::resetSourceSize(int width, int height) {
  // An unchanged size returns at once. A source that is not a Texture2D also leaves the stored
  // size as it was.
  if (width == srcWidth_ && height == srcHeight_) return;
  auto* texture = dynamic_cast<Texture2D*>(sourceTexture_);
  if (!texture) return;
  texture->resetSourceSize(width, height);
  srcWidth_ = width;
  srcHeight_ = height;
}

void Scene::setUpsidedown(bool upsidedown) { upsidedown_ = upsidedown; }

bool Scene::upsidedown() const { return upsidedown_; }

void Scene::setTexture(AbstractTextureProxy* texture) { texture_ = texture; }

void Scene::setDepurple(bool depurple) { depurple_ = depurple; }

AbstractTextureProxy* Scene::texture() const { return texture_; }

QString Scene::vertexSource(const char* file) {
  return ksvutil::getFileContents(QStringLiteral("://shaders/") + QLatin1String(file));
}

QString Scene::fragmentSource(const char* file) {
  return ksvutil::getFileContents(QStringLiteral("://shaders/") + QLatin1String(file)) +
         ksvutil::getFileContents(QStringLiteral("://shaders/depurple.frag"));
}

void Scene::fail(const char* logLine, const char* message, const char* file, unsigned long line) {
  qCritical() << logLine;
  throw shader_error(message, file, line);
}

}  // namespace orb3d

namespace ksvutil {

QString getFileContents(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  const QByteArray bytes = file.readAll();
  // The text stops at the first zero byte, and each byte becomes one Latin-1 character.
  const void* zero = std::memchr(bytes.constData(), 0, static_cast<size_t>(bytes.size()));
  const int length =
      zero ? static_cast<int>(static_cast<const char*>(zero) - bytes.constData()) : bytes.size();
  return QString::fromLatin1(bytes.constData(), length);
}

}  // namespace ksvutil
