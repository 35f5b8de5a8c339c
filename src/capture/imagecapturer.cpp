#include "imagecapturer.h"

#include <sys/stat.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMatrix3x3>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "Transform.h"
#include "jobs.h"
#include "mdxmessage.h"
#include "panoexiftool.h"

namespace {

// Status of a job whose panorama could not be written (the 1006 line goes with it).
constexpr int kWriteFailed = 10;
// A road this build cannot run yet ends the job with a line the caller can read, never with a
// silent fallback to another road.
int roadUnavailable(const char* what) {
  qCritical() << what;
  printErrorLine(kJobUnavailable, what);
  return kJobUnavailable;
}

std::string localPath(const QString& path) { return path.toLocal8Bit().toStdString(); }

// What the output path held before the write, so that a failed write removes only what it left
// behind: the path comes from the job file and may name a file the job never got to open.
struct FileStamp {
  bool exists = false;
  struct stat st = {};
};

FileStamp stampOf(const QString& path) {
  FileStamp stamp;
  stamp.exists = ::stat(QFile::encodeName(path).constData(), &stamp.st) == 0;
  return stamp;
}

bool sameFile(const FileStamp& a, const FileStamp& b) {
  return a.exists && b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino &&
         a.st.st_size == b.st.st_size && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
         a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

// A failed or partial write must not leave a file that looks like a finished panorama.
void removePartialOutput(const QString& path, const FileStamp& before) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return;
  if (sameFile(before, stampOf(path))) return;  // never opened for writing: not ours to remove
  QFile::remove(path);
}

}  // namespace

ImageCapturer::ImageCapturer(const CaptureModel& model) : blender_(0) {
  captureModel_ = model;
  dirty_ = true;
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
    return 1;
  }

  int r = calibrateOffset();
  if (r != 0) return r;

  if (captureModel_.output.useOpticalFlow) {
    if (captureModel_.input.subType != CaptureModel::ksvp) return RawDngRenderer();
    r = opticalFlowRenderer();
    if (r != 0) return r;
  } else {
    if (dirty_) {
      r = updateRenderer();
      if (r != 0) return r;
    }
  }

  if (captureModel_.model.type == CaptureModel::plane && captureModel_.model.needStitch) {
    writeMetaData();
  }
  return 0;
}

int ImageCapturer::calibrateOffset() {
  const bool autoCalibration = captureModel_.output.useAutoCalibration;
  const bool waterproof = captureModel_.input.useWaterproof;
  if (!autoCalibration && !waterproof) return 0;
  if (captureModel_.model.stitchPreview) {
    std::cout << "use offset in configure file." << std::endl;
    return 0;
  }
  if (autoCalibration) return roadUnavailable("automatic calibration is not available in this build");
  return roadUnavailable("the waterproof offset adjustment is not available in this build");
}

int ImageCapturer::opticalFlowRenderer() {
  const CaptureModel::CaptureInput& input = captureModel_.input;
  const CaptureModel::CaptureOutput& output = captureModel_.output;
  const CaptureModel::StereoModel& model = captureModel_.model;

  // Decoded first: a picture that cannot be read must never reach the blender, and the tables
  // are not worth building for it.
  const cv::Mat picture = cv::imread(localPath(input.path), cv::IMREAD_COLOR);
  if (picture.empty()) {
    qCritical() << "Failed to read the input picture" << input.path;
    return 2;
  }

  blender_.setBlendAngle(6.0f);
  if (input.useWaterproof) blender_.setBlendAngle(8.0f);
  blender_.init(model.offset.toUtf8().toStdString(), input.width, input.height, output.width, output.height);

  cv::Mat rotation = cv::Mat::eye(3, 3, CV_32F);
  if (output.applyStabilizer) {
    const QMatrix3x3 m = model.preRotation.toRotationMatrix();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rotation.at<float>(i, j) = m(j, i);
    blender_.setRotation(rotation);
  }
  if (model.upsidedown) {
    ksv::Transform::rotRoll(180.0f, rotation.ptr<float>());
    blender_.setRotation(rotation);
  }

  const cv::Mat panorama = blender_.blendImage(picture);
  // The blender refuses an offset it cannot use, or a picture that does not match it, with an
  // empty result; that is a stitching failure, not a write failure, and nothing is written.
  if (panorama.empty()) {
    qCritical() << "The panorama could not be stitched from this offset and picture. Image capturer failed "
                   "to proceed.";
    return 1;
  }

  const FileStamp before = stampOf(output.path);
  bool written = false;
  try {
    written = cv::imwrite(localPath(output.path), panorama, {cv::IMWRITE_JPEG_QUALITY, 100});
  } catch (const cv::Exception& e) {
    qCritical() << "Failed to write the panorama:" << e.what();
  }
  if (!written) {
    removePartialOutput(output.path, before);
    MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    return kWriteFailed;
  }
  return 0;
}

int ImageCapturer::updateRenderer() {
  return roadUnavailable("rendering without optical flow is not available in this build");
}

int ImageCapturer::RawDngRenderer() {
  return roadUnavailable("raw DNG and 120fps photo output is not available in this build");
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
    PanoExifTool tool(captureModel_.output.path);
    tool.addGPanoXmpData();
    tool.setExif("Exif.Image.Make", "Kestrova");
    if (cameraModel.startsWith("kestrova", Qt::CaseInsensitive)) {
      tool.setExif("Exif.Image.Model", cameraModel);
    }
    tool.writeMetaData();
  } catch (const Exiv2::AnyError& e) {
    qCritical() << "failed to write panorama metadata to" << captureModel_.output.path << ";" << e.what();
  }
}
