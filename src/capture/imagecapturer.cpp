#include "imagecapturer.h"

#include <QDebug>
#include <QMatrix3x3>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "RawSeamlessBlenderImpl.h"
#include "Transform.h"
#include "chartletrenderable.h"
#include "dngfile.h"
#include "inputpicture.h"
#include "mdxmessage.h"
#include "offscreenrenderer.h"
#include "outputfile.h"
#include "outputline.h"
#include "panoexiftool.h"
#include "panoramarenderable.h"
#include "scene.h"

namespace {

std::string localPath(const QString& path) { return path.toLocal8Bit().toStdString(); }

// The job's re-orientation, the same on both blender roads: the pre-rotation (a photo's applies
// with the stabiliser option only), then a half roll for an upside-down camera; no rotation
// without either.
template <typename Blender>
void setJobRotation(Blender& blender, const CaptureModel& job) {
  cv::Mat rotation = cv::Mat::eye(3, 3, CV_32F);
  if (job.output.applyStabilizer) {
    const QMatrix3x3 m = ksv::stitcherPreRotation(job);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rotation.at<float>(i, j) = m(i, j);
    blender.setRotation(rotation);
  }
  if (job.model.upsidedown) {
    ksv::Transform::rotRoll(180.0f, rotation.ptr<float>());
    blender.setRotation(rotation);
  }
}

int renderFailed(const QString& why) {
  qCritical() << "GPU rendering failed:" << why;
  printErrorLine(kRenderFailed, why);
  return kRenderFailed;
}

void printStitchRefused(const QString& offset, int inWidth, int inHeight, int outWidth, int outHeight) {
  qCritical() << "The panorama could not be stitched from this offset and picture. Image capturer failed "
                 "to proceed.";
  printErrorLine(kStitchRefused,
                 QString("the stitcher refused offset \"%1\" for a %2 x %3 picture and a %4 x %5 "
                         "panorama")
                     .arg(printable(offset, kQuotedLimit), QString::number(inWidth),
                          QString::number(inHeight), QString::number(outWidth), QString::number(outHeight)));
}

}  // namespace

ImageCapturer::ImageCapturer(const CaptureModel& model) : blender_(0) {
  captureModel_ = model;
  dirty_ = true;
}

ImageCapturer::~ImageCapturer() {
  releaseRenderables();
  renderer_.reset();
}

void ImageCapturer::releaseRenderables() {
  // Scenes and render targets free OpenGL objects of the renderer's context.
  if (renderer_ && renderer_->context() && surface_) renderer_->context()->makeCurrent(surface_.get());
  for (auto& r : chartletRenderables_)
    if (renderer_) renderer_->removeRenderable(r.get());
  if (renderer_ && panorama_) renderer_->removeRenderable(panorama_.get());
  stickers_.clear();
  chartletRenderables_.clear();
  panorama_.reset();
}

void ImageCapturer::setCaptureModel(const CaptureModel& model) {
  captureModel_ = model;
  dirty_ = true;
}

CaptureModel ImageCapturer::captureModel() const { return captureModel_; }

int ImageCapturer::capture() {
  const CaptureModel::StereoModel& model = captureModel_.model;
  if (model.needStitch && model.offset.isEmpty()) {
    qCritical() << "The offset is empty. Image capturer failed to proceed.";
    printErrorLine(kEmptyOffset, "the offset is empty");
    return kEmptyOffset;
  }

  const std::string tokens = offsetTokenRefusal(captureModel_);
  if (!tokens.empty()) {
    qCritical().noquote() << QString::fromStdString(tokens);
    printStitchRefused(model.offset, captureModel_.input.width, captureModel_.input.height,
                       captureModel_.output.width, captureModel_.output.height);
    return kStitchRefused;
  }

  int r = calibrateOffset();
  if (r != 0) return r;

  // Every road writes under a temporary name beside the output; the panorama takes the output's
  // place only once it is complete and tagged.
  OutputFile output(captureModel_.output.path);
  if (!output.isOpen()) {
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  writePath_ = output.path();

  if (captureModel_.output.useOpticalFlow) {
    if (captureModel_.input.subType != CaptureModel::ksvp) {
      // The raw road gets no tags.
      r = RawDngRenderer();
      if (r != 0) return r;
      return commitOutput(output);
    }
    r = opticalFlowRenderer();
    if (r != 0) return r;
  } else {
    if (dirty_) {
      r = updateRenderer();
      if (r != 0) return r;
    }
    r = gpuRenderer();
    if (r != 0) return r;
  }

  if (captureModel_.model.type == CaptureModel::plane && captureModel_.model.needStitch) {
    writeMetaData();
  }
  return commitOutput(output);
}

int ImageCapturer::commitOutput(OutputFile& output) {
  if (!output.commit()) {
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  return 0;
}

QString ImageCapturer::namingTheOutput(const std::string& message) const {
  std::string text = message;
  const std::string temporary = localPath(writePath_);
  const std::string output = localPath(captureModel_.output.path);
  if (!temporary.empty()) {
    for (size_t at = text.find(temporary); at != std::string::npos;
         at = text.find(temporary, at + output.size()))
      text.replace(at, temporary.size(), output);
  }
  return QString::fromStdString(text);
}

int ImageCapturer::calibrateOffset() {
  const bool autoCalibration = captureModel_.output.useAutoCalibration;
  const bool waterproof = captureModel_.input.useWaterproof;
  if (!captureModel_.calibratesOffset()) {
    if (autoCalibration || waterproof) ksv::writeOutputLine("use offset in configure file.");
    return 0;
  }
  if (!autoCalibration) {
    captureModel_.model.offset = QString::fromStdString(
        offsetUtils_.offsetWithWaterproof(captureModel_.model.offset.toUtf8().toStdString()));
    return 0;
  }

  std::string offset;
  offsetUtils_.setModelData(captureModel_);
  const CaptureModel::CaptureInput& input = captureModel_.input;
  if (input.subType == CaptureModel::dng) {
    offsetUtils_.computeDNGOffset(input.path, offset);
  } else {
    // Read as every picture is read, bounded and refused when damaged; the calibration of a job
    // has always been handed red first, unlike the offset mode's blue first.
    std::string why;
    cv::Mat picture = ksv::readInputPicture(localPath(input.path), why);
    if (picture.empty()) {
      qCritical() << "Failed to read the input picture for calibration" << input.path << ":"
                  << QString::fromStdString(why);
    } else {
      cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
      offsetUtils_.computeImageOffset(picture, offset);
    }
  }
  if (offset.empty()) {
    // A picture without a camera in it (black, flat, noise) must not replace a good offset.
    qWarning() << "The calibration found no offset in the input picture (the log above says why); the "
                  "job keeps the offset it was given.";
    return 0;
  }
  if (waterproof) offset = offsetUtils_.offsetWithWaterproof(offset);
  if (!offset.empty()) {
    ksv::writeOutputLine("use new offset: " + printable(offset));
    captureModel_.model.offset = QString::fromStdString(offset);
  }
  return 0;
}

int ImageCapturer::opticalFlowRenderer() {
  const CaptureModel::CaptureInput& input = captureModel_.input;
  const CaptureModel::CaptureOutput& output = captureModel_.output;
  const CaptureModel::StereoModel& model = captureModel_.model;

  // Decoded first: a picture that cannot be read, or that the decoder reports damaged, must never
  // reach the blender, and the tables are not worth building for it.
  std::string why;
  const cv::Mat picture = ksv::readInputPicture(localPath(input.path), why);
  if (picture.empty()) {
    qCritical() << "Failed to read the input picture" << input.path << ":" << QString::fromStdString(why);
    printErrorLine(kUndecodableInput, "the input picture cannot be decoded: " + QString::fromStdString(why));
    return kUndecodableInput;
  }

  blender_.setBlendAngle(6.0f);
  if (input.useWaterproof) blender_.setBlendAngle(8.0f);
  blender_.init(model.offset.toUtf8().toStdString(), input.width, input.height, output.width, output.height);

  setJobRotation(blender_, captureModel_);

  const cv::Mat panorama = blender_.blendImage(picture);
  // The blender refuses an offset it cannot use, or a picture that does not match it, with an
  // empty result (its log line says why); that is a stitching failure, and nothing is written.
  if (panorama.empty()) {
    printStitchRefused(model.offset, picture.cols, picture.rows, output.width, output.height);
    return kStitchRefused;
  }

  if (!ksv::writePicture(localPath(writePath_), panorama, 100, why)) {
    qCritical() << "Failed to write the panorama:" << namingTheOutput(why);
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  return 0;
}

int ImageCapturer::updateRenderer() {
  const CaptureModel::CaptureInput& input = captureModel_.input;
  const CaptureModel::CaptureOutput& output = captureModel_.output;

  // The offset the optical-flow road would refuse draws a black or turned picture here: both
  // roads refuse it alike, before anything is built.
  if (readsLensCircles(captureModel_) &&
      !ksv::SeamlessBlender::offsetUsable(captureModel_.model.offset.toUtf8().toStdString())) {
    printStitchRefused(captureModel_.model.offset, input.width, input.height, output.width, output.height);
    return kStitchRefused;
  }

  if (!renderer_) {
    surface_.reset(new QOffscreenSurface());
    surface_->create();
    renderer_.reset(new orb3d::OffscreenRenderer(surface_.get(), 1280, 640));
    if (!surface_->isValid() || !renderer_->create()) {
      renderer_.reset();
      surface_.reset();
      return renderFailed("no OpenGL context or framebuffer for rendering");
    }
  }
  renderer_->setViewport(0, 0, output.width, output.height);
  releaseRenderables();

  {
    PanoramaRenderableFactory factory;
    panorama_.reset(factory.createFromCaptureModel(captureModel_));
  }

  // Read within bounds, damage refused, like the other roads; the scene was built for the size
  // detected from the file's header, and a picture of another size would be read past its end.
  std::string why;
  const cv::Mat picture = ksv::readInputPicture(localPath(input.path), why);
  if (picture.empty() || picture.cols != input.width || picture.rows != input.height) {
    if (!picture.empty()) why = "the decoded picture's size differs from its header's";
    qCritical() << "Failed to convert QImage to Format_RGB888";
    printErrorLine(kUndecodableInput, "the input picture cannot be decoded: " + QString::fromStdString(why));
    return kUndecodableInput;
  }
  // A texture the driver refuses (larger than its limit) would draw black.
  if (!panorama_->scene()->setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, picture.data,
                                   static_cast<int>(picture.step)))
    return renderFailed(QString("the input picture (%1 x %2) could not be uploaded as a texture")
                            .arg(picture.cols)
                            .arg(picture.rows));
  panorama_->setViewport(renderer_->viewport());
  renderer_->addRenderable(panorama_.get());

  CaptureModel::State state;
  captureModel_.getState(0, state);
  if (auto* statable = dynamic_cast<Statable*>(panorama_.get())) statable->updateState(state);

  chartletRenderables_ = createChartletRenderables(captureModel_, stickers_);
  for (size_t i = 0; i < chartletRenderables_.size(); ++i) {
    if (stickers_[int(i)]->textureRefused())
      return renderFailed("the chartlet picture " +
                          printable(stickers_[int(i)]->chartlet().source, kQuotedLimit) +
                          " could not be uploaded as a texture");
    // Only a follow chartlet takes the camera state; a still one keeps its place in the output.
    if (stickers_[int(i)]->chartlet().tileType == CaptureModel::follow)
      dynamic_cast<Statable*>(chartletRenderables_[i].get())->updateState(state);
    renderer_->addRenderable(chartletRenderables_[i].get());
  }
  dirty_ = false;
  return 0;
}

int ImageCapturer::gpuRenderer() {
  const CaptureModel::CaptureOutput& output = captureModel_.output;
  QImage image(output.width, output.height, QImage::Format_RGB888);
  if (image.isNull()) return renderFailed("no memory for the rendered picture");
  // Blue first: the picture is then swapped into Qt's red-first order.
  try {
    if (!renderer_->render(image.bits(), GL_BGR, image.bytesPerLine()))
      return renderFailed("the panorama could not be drawn or read back");
  } catch (const std::bad_alloc&) {
    return renderFailed("no memory to read the rendered picture back");
  }
  // Swapped in place: a second picture of the output's size is what fails first when memory is
  // short, and Qt does not check that allocation before writing into it.
  image = std::move(image).rgbSwapped();
  if (image.isNull()) return renderFailed("no memory to swap the rendered picture's colours");
  if (!image.save(writePath_, nullptr, 95)) {
    qCritical() << "Failed to save the rendered panorama to" << captureModel_.output.path;
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  return 0;
}

int ImageCapturer::RawDngRenderer() {
  const CaptureModel::CaptureInput& input = captureModel_.input;
  const CaptureModel::StereoModel& model = captureModel_.model;

  // The raw road blends over 16 degrees (8 under water), wider than the colour road.
  ksv::raw::SeamlessBlenderImpl blender;
  if (input.useWaterproof) blender.setBlendAngle(8.0f);

  std::string why;
  cv::Mat mosaic;
  if (!ksv::dng::readMosaic(localPath(input.path), &mosaic, &why)) {
    qCritical() << "Failed to read the input DNG" << input.path << ":" << QString::fromStdString(why);
    printErrorLine(kUndecodableInput, "the input picture cannot be decoded: " + QString::fromStdString(why));
    return kUndecodableInput;
  }

  // Two stacked W x W lenses give a 2W x W panorama: as wide as the mosaic is tall.
  blender.init(model.offset.toUtf8().toStdString(), mosaic.cols, mosaic.rows, mosaic.rows, mosaic.cols,
               ksv::MAPTYPE_PIXEL);
  setJobRotation(blender, captureModel_);
  const cv::Mat panorama = blender.blendImage(mosaic);
  if (panorama.empty()) {
    printStitchRefused(model.offset, mosaic.cols, mosaic.rows, mosaic.rows, mosaic.cols);
    return kStitchRefused;
  }

  if (!ksv::dng::writeMosaic(localPath(input.path), panorama, localPath(writePath_), &why)) {
    qCritical() << "Failed to write the panorama DNG" << captureModel_.output.path << ":"
                << namingTheOutput(why);
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  return 0;
}

void ImageCapturer::writeMetaData() {
  // An unreadable input only costs the camera model; an output exiv2 cannot tag stays as written.
  QString cameraModel;
  try {
    PanoExifTool reader(captureModel_.input.path);
    cameraModel = reader.findExif("Exif.Image.Model");
  } catch (const Exiv2::AnyError& e) {
    qCritical() << "failed to read exif of" << captureModel_.input.path << ";" << e.what();
  }

  try {
    PanoExifTool tool(writePath_);
    tool.addGPanoXmpData();
    tool.setExif("Exif.Image.Make", "Kestrova");
    if (cameraModel.startsWith("kestrova", Qt::CaseInsensitive)) {
      tool.setExif("Exif.Image.Model", cameraModel);
    }
    tool.writeMetaData();
  } catch (const Exiv2::AnyError& e) {
    qCritical() << "failed to write panorama metadata to" << captureModel_.output.path << ";"
                << namingTheOutput(e.what()).toUtf8().constData();
  }
}
