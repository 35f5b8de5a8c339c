#include "chartletrenderable.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QMatrix4x4>
#include <QOpenGLFramebufferObjectFormat>
#include <QOpenGLFunctions>
#include <QQuaternion>
#include <QSet>

#include "camera.h"
#include "chartletbudget.h"
#include "localfile.h"
#include "panoramatransformable.h"
#include "polarchartletscene.h"
#include "renderer.h"
#include "rendertarget.h"
#include "rendertargetmanager.h"
#include "spherescene.h"

namespace {

QMatrix4x4 chartletTransform(const CaptureModel::Chartlet& chartlet) {
  QMatrix4x4 m;
  m.rotate(chartlet.pan, 0, 1, 0);
  m.rotate(chartlet.roll, 0, 0, 1);
  m.rotate(chartlet.tilt, 1, 0, 0);
  return m;
}

}  // namespace

ImageProvider::ImageProvider(const QString& path) : path_(path) {}

bool ImageProvider::load() {
  frames_.clear();
  nextIndex_ = 0;
  pixels_ = 0;
  error_.clear();
  // Only a regular local file, and one not too large to hold, is read.
  std::vector<unsigned char> file;
  std::string why;
  if (!ksv::readInputFile(QFile::encodeName(path_).toStdString(), std::size_t(kMaxFileBytes), &file, &why)) {
    error_ = QString::fromStdString(why);
    return false;
  }
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()), int(file.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, QByteArray());
  animated_ = reader.supportsAnimation();
  // The header's claims bound what decoding may allocate, before anything is decoded.
  ksv::ChartletHeader header;
  if (!ksv::readChartletHeader(reader, &header, &error_)) return false;
  const QSize size = header.size;
  const int count = header.frames;
  // Readers may decode more than the header claims (an animation's whole screen behind frames of
  // one pixel, an icon entry around a larger embedded picture), so what was really decoded counts.
  // A frame may claim its own size (an icon's entries differ), and an animation's later frames may
  // claim only the rectangle they change while decoding to the first frame's size: the claim is the
  // larger of the two.
  qint64 decoded = 0;
  for (int i = 0; i < count; ++i) {
    const QSize claimed = size.expandedTo(reader.size());
    if (qint64(claimed.width()) * claimed.height() > kMaxFramePixels) {
      frames_.clear();
      error_ = "a frame of the picture has more pixels than a chartlet may have";
      return false;
    }
    const QImage image = reader.read();
    if (image.isNull()) continue;
    if (image.width() > claimed.width() || image.height() > claimed.height()) {
      frames_.clear();
      error_ = QString("a frame of %1 x %2 pixels is larger than the %3 x %4 the picture's header claims")
                   .arg(image.width())
                   .arg(image.height())
                   .arg(claimed.width())
                   .arg(claimed.height());
      return false;
    }
    decoded += qint64(image.width()) * image.height();
    if (decoded > kMaxTotalPixels) {
      frames_.clear();
      error_ = "the picture's frames have more pixels in all than a chartlet may have";
      return false;
    }
    // Kept in the form the texture takes, so that uploading it, for each chartlet drawing the
    // picture and at each frame switch, copies nothing.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
      frames_.clear();
      error_ = "no memory for the picture's frames";
      return false;
    }
    frames_.append(ImageFrame{rgba, reader.nextImageDelay()});
  }
  if (frames_.isEmpty()) {
    error_ = "the picture has no frame that can be read: " + reader.errorString();
    return false;
  }
  pixels_ = decoded;
  return true;
}

qint64 ImageProvider::firstFramePixels() const {
  if (frames_.isEmpty()) return 0;
  const QImage& first = frames_.at(0).image;
  return qint64(first.width()) * first.height();
}

ImageProvider::ImageFrame ImageProvider::nextFrame() {
  if (frames_.isEmpty()) return ImageFrame();
  // Read through at(): the frames may be shared with the other chartlets on the same picture.
  const ImageFrame frame = frames_.at(nextIndex_ % frames_.size());
  nextIndex_ = (nextIndex_ + 1) % frames_.size();
  return frame;
}

namespace {

ImageProvider loadedPicture(const QString& source) {
  ImageProvider picture(source);
  picture.load();
  return picture;
}

}  // namespace

PlaneChartletRenderable::PlaneChartletRenderable(const CaptureModel::Chartlet& chartlet, int panoHeight)
    : PlaneChartletRenderable(chartlet, loadedPicture(chartlet.source), panoHeight) {}

PlaneChartletRenderable::PlaneChartletRenderable(const CaptureModel::Chartlet& chartlet,
                                                 const ImageProvider& picture, int panoHeight)
    : chartlet_(chartlet), provider_(picture) {
  if (provider_.frameCount() == 0) return;
  const ImageProvider::ImageFrame first = provider_.nextFrame();
  currentImage_ = first.image;
  currentDelay_ = first.delay;
  imageSize_ = currentImage_.size();
  std::unique_ptr<orb3d::PolarChartletScene> scene(
      new orb3d::PolarChartletScene(panoHeight, imageSize_.width(), imageSize_.height(), chartlet.angle,
                                    imageSize_.width(), imageSize_.height()));
  scene->create();
  orb3d::PolarChartletScene* raw = scene.get();
  adoptScene(std::move(scene));
  hasImage_ = true;
  upload();
  raw->setChartletTransform(chartletTransform(chartlet_));
}

PlaneChartletRenderable::~PlaneChartletRenderable() = default;

void PlaneChartletRenderable::upload() {
  QImage image = currentImage_.convertToFormat(QImage::Format_RGBA8888);
  // The scene's texture has the first frame's size; a later frame of another size would be read
  // past its end.
  if (image.size() != imageSize_) image = image.scaled(imageSize_);
  if (image.isNull() ||
      !scene()->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, image.constBits(), image.bytesPerLine()))
    textureRefused_ = true;
}

void PlaneChartletRenderable::render() {
  if (!functions_) {
    orb3d::CompositeRenderable::render();
    return;
  }
  functions_->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  orb3d::CompositeRenderable::render();
  functions_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

CaptureModel::Chartlet PlaneChartletRenderable::chartlet() const { return chartlet_; }

void PlaneChartletRenderable::update(float t) {
  if (!provider_.supportsAnimation() || !scene()) return;
  const float elapsed = t - lastSwitch_;
  if (double(elapsed) <= currentDelay_ / 1000.0) return;
  const ImageProvider::ImageFrame next = provider_.nextFrame();
  currentImage_ = next.image;
  currentDelay_ = next.delay;
  upload();
  lastSwitch_ = t;
}

void PlaneChartletRenderable::setPreRotation(const QQuaternion& rotation) {
  if (auto* transformable = dynamic_cast<PanoramaTransformable*>(scene()))
    transformable->setPreRotation(rotation);
}

void PlaneChartletRenderable::setPreRotation(const QMatrix4x4& rotation) {
  if (auto* transformable = dynamic_cast<PanoramaTransformable*>(scene()))
    transformable->setPreRotation(rotation);
}

SphericalChartletRenderable::SphericalChartletRenderable(const CaptureModel::Chartlet& chartlet,
                                                         float sphereRadius)
    : SphericalChartletRenderable(chartlet, loadedPicture(chartlet.source), sphereRadius) {}

SphericalChartletRenderable::SphericalChartletRenderable(const CaptureModel::Chartlet& chartlet,
                                                         const ImageProvider& picture, float sphereRadius)
    : inner_(new PlaneChartletRenderable(chartlet, picture, 1024)) {
  // Nothing to show: no sphere and no intermediate picture are made for it.
  if (!inner_->hasImage()) return;
  std::unique_ptr<orb3d::SphereScene> scene(new orb3d::SphereScene(2048, 1024, sphereRadius));
  scene->create();
  adoptScene(std::move(scene));
  innerTarget_.reset(new orb3d::RenderTarget(2048, 1024, QOpenGLFramebufferObjectFormat()));
  inner_->setRenderTarget(innerTarget_.get());
  inner_->setViewport(orb3d::Viewport(0, 0, 2048, 1024));
  inner_->camera()->setUpVector(QVector3D(0, -1, 0));
  appendSubRenderable(inner_.get());
}

SphericalChartletRenderable::~SphericalChartletRenderable() { setRenderer(nullptr); }

void SphericalChartletRenderable::setRenderer(orb3d::Renderer* renderer) {
  if (innerTarget_ && renderer_ && renderer_->renderTargetManager())
    renderer_->renderTargetManager()->unregisterRenderTarget(innerTarget_.get());
  orb3d::Renderable::setRenderer(renderer);
  if (innerTarget_ && renderer && renderer->renderTargetManager())
    renderer->renderTargetManager()->registerRenderTarget(innerTarget_.get());
}

void SphericalChartletRenderable::update(float t) { inner_->update(t); }

CaptureModel::Chartlet SphericalChartletRenderable::chartlet() const { return inner_->chartlet(); }

void SphericalChartletRenderable::setPreRotation(const QQuaternion& rotation) {
  inner_->setPreRotation(rotation);
}

void SphericalChartletRenderable::setPreRotation(const QMatrix4x4& rotation) {
  inner_->setPreRotation(rotation);
}

void SphericalChartletRenderable::setUpsidedown(bool upsidedown) {
  if (inner_->scene()) inner_->scene()->setUpsidedown(upsidedown);
}

std::vector<std::unique_ptr<orb3d::Renderable>> createChartletRenderables(const CaptureModel& job,
                                                                          QVector<Sticker*>& stickers) {
  std::vector<std::unique_ptr<orb3d::Renderable>> renderables;
  const CaptureModel::StereoModel& model = job.model;
  if (model.type != CaptureModel::plane && model.type != CaptureModel::sphere) return renderables;
  const bool sphere = model.type == CaptureModel::sphere;
  const int width = job.output.width, height = job.output.height;
  // A chartlet turns with the panorama it is drawn on.
  const QMatrix4x4 preRotation = ksv::rendererRotation(ksv::stitcherPreRotation(job));
  // The job file reader held the job to the same bounds by the pictures' headers; here what was
  // really decoded counts. Each picture is decoded once and its frames shared; the pictures held
  // here are released when the last chartlet drawing them goes.
  ksv::ChartletBudget budget(sphere);
  QHash<QString, ImageProvider> pictures;
  QSet<QString> taken;
  for (const CaptureModel::Chartlet& chartlet : job.chartlets) {
    const QString key = ksv::chartletPictureKey(chartlet.source);
    auto picture = pictures.find(key);
    if (picture == pictures.end()) picture = pictures.insert(key, loadedPicture(chartlet.source));
    // A picture that gives no frame holds nothing, but its chartlet counts among the job's.
    if (picture->frameCount() == 0) {
      qWarning() << "chartlet skipped:" << chartlet.source << ":"
                 << (budget.takeRefused() ? picture->error() : budget.why());
      continue;
    }
    const bool firstUse = !taken.contains(key);
    if (!budget.take(firstUse, picture->pixels(), picture->frameCount(), picture->firstFramePixels())) {
      qWarning() << "chartlet skipped:" << chartlet.source << ":" << budget.why();
      continue;
    }
    taken.insert(key);
    if (sphere) {
      std::unique_ptr<SphericalChartletRenderable> r(
          new SphericalChartletRenderable(chartlet, *picture, model.sphereRadius));
      r->setViewport(orb3d::Viewport(0, 0, float(width), float(height)));
      r->setUpsidedown(model.upsidedown);
      r->setPreRotation(preRotation);
      stickers.append(r.get());
      renderables.push_back(std::move(r));
    } else {
      std::unique_ptr<PlaneChartletRenderable> r(new PlaneChartletRenderable(chartlet, *picture, height));
      r->setViewport(orb3d::Viewport(0, 0, float(2 * height), float(height)));
      r->setPreRotation(preRotation);
      r->scene()->setUpsidedown(model.upsidedown);
      stickers.append(r.get());
      renderables.push_back(std::move(r));
    }
  }
  return renderables;
}
