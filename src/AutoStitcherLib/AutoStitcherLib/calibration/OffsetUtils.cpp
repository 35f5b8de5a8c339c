#include "OffsetUtils.h"

#include <cmath>
#include <iostream>

#include "Matcher.h"
#include "MatcherImpl.h"
#include "dngfile.h"
#include "llog.h"
#include "scaler.h"
#include "video_parser.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace ksv {

OffsetUtils::OffsetUtils(const CaptureModel& model) : model_(model) {
  offset_.setOffset(model.model.offset.toUtf8().toStdString());
}

void OffsetUtils::setModelData(const CaptureModel& model) {
  model_ = model;
  const std::string text = model.model.offset.toUtf8().toStdString();
  offset_.setOffset(text);
  std::cout << "The original offset: " << text << std::endl;
}

void OffsetUtils::setRandomSeed(std::uint32_t seed) {
  seeded_ = true;
  seed_ = seed;
}

bool OffsetUtils::heldType(int& lensType, int& lensVersion) {
  std::vector<Lens::LENSTYPE> types;
  Lens::LENSVER version = 0;
  offset_.getLensType(types);
  offset_.getVersion(version);
  if (types.empty()) return false;
  lensType = types[0];
  lensVersion = version;
  return true;
}

void OffsetUtils::getCircle(cv::Mat& picture, std::vector<float>& x, std::vector<float>& y,
                            std::vector<float>& r, int lensType, int lensVersion, CIRCLEMODE mode) {
  CircleFinder finder;
  if (seeded_) finder.setRandomSeed(seed_);
  finder.setCirlceMode(mode);
  finder.setRadius(picture.cols, picture.rows, lensType, lensVersion);
  finder.addROI(0.0f, 0.0f, 0.5f, 1.0f);
  finder.addROI(0.5f, 0.0f, 0.5f, 1.0f);
  finder.addImage(picture);
  finder.getResult(x, y, r);
}

std::string OffsetUtils::computeImageOffset(cv::Mat& picture, int lensType, int lensVersion,
                                            CaptureModel::SubType subType) {
  std::string result = calibrate(picture, lensType, lensVersion, CIRCLEMODE_NORMAL);
  if (subType == CaptureModel::dng && !result.empty()) {
    std::string stacked;
    Offset::cvtOffsetRgb2Raw(result, stacked);
    result = stacked;
  }
  return result;
}

std::string OffsetUtils::calibrate(cv::Mat& picture, int lensType, int lensVersion, CIRCLEMODE mode) {
  if (picture.empty() || picture.type() != CV_8UC3) {
    LLOG(LOG_ERROR) << "calibration: the picture is not an 8-bit 3-channel picture";
    return {};
  }
  std::vector<float> x, y, r;
  getCircle(picture, x, y, r, lensType, lensVersion, mode);
  std::string result;
  Matcher matcher;
  if (seeded_) matcher.impl()->setRandomSeed(seed_);
  matcher.setType(lensType, lensVersion);
  matcher.init(x, y, r, picture.cols, picture.rows, Matcher::ProgressFn());
  matcher.addImage(picture);
  matcher.getOffset(result);
  return result;
}

void OffsetUtils::computeImageOffset(cv::Mat& picture, std::string& out) {
  int type = 0, version = 0;
  if (!heldType(type, version)) {
    LLOG(LOG_ERROR) << "calibration: the job's offset names no lens type";
    out.clear();
    return;
  }
  out = computeImageOffset(picture, type, version, CaptureModel::ksvp);
}

std::string OffsetUtils::computeVideoOffset(double timeSec, const std::string& path, int lensType,
                                            int lensVersion, int fps, bool convert) {
  VideoParser parser(path);
  if (!parser.Open()) return {};
  AVFramePtr frame;
  // Truncated, not rounded: 2.0009 s is the frame at 2000 ms.
  const double ms = timeSec * 1000.0;
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e15) {
    LLOG(LOG_ERROR) << "calibration: no frame at " << timeSec << " s in " << path;
    return {};
  }
  if (parser.ScreenshotAt(static_cast<long long>(ms), &frame) != 0 || !frame) {
    LLOG(LOG_ERROR) << "calibration: no video frame at " << timeSec << " s in " << path;
    return {};
  }
  Scaler scaler(frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
  AVFramePtr scaled;
  if (!scaler.Init(frame) || scaler.ScaleFrame(frame, &scaled) < 0 || !scaled) {
    LLOG(LOG_ERROR) << "calibration: the video frame at " << timeSec << " s cannot be converted";
    return {};
  }
  // The scaled rows are padded to 32-byte multiples: the view must step by the line size.
  cv::Mat picture(scaled->height, scaled->width, CV_8UC3, scaled->data[0],
                  static_cast<size_t>(scaled->linesize[0]));
  const CIRCLEMODE mode = fps == 120 ? CIRCLEMODE_CUT : CIRCLEMODE_NORMAL;
  std::string result = calibrate(picture, lensType, lensVersion, mode);
  if (fps == 120 && convert && !result.empty()) {
    std::string normal;
    Offset::kite120fps2Normal(result, normal);
    result = normal;
  }
  return result;
}

std::string OffsetUtils::computeVideoOffset(double timeSec, const std::string& path) {
  int type = 0, version = 0;
  if (!heldType(type, version)) return {};
  return computeVideoOffset(timeSec, path, type, version, 30, false);
}

cv::Mat OffsetUtils::sideBySideOfStacked(const cv::Mat& stacked) {
  const int half = stacked.rows / 2;
  cv::Mat out(half, stacked.cols * 2, stacked.type());
  if (half == 0) return out;
  stacked.rowRange(0, half).copyTo(out.colRange(0, stacked.cols));
  stacked.rowRange(half, 2 * half).copyTo(out.colRange(stacked.cols, 2 * stacked.cols));
  return out;
}

std::string OffsetUtils::computeDNGOffset(const QString& path, int lensType, int lensVersion) {
  cv::Mat picture;
  std::string why;
  if (!dng::renderPicture(path.toLocal8Bit().toStdString(), &picture, &why)) {
    LLOG(LOG_ERROR) << "calibration: " << path.toLocal8Bit().toStdString() << ": " << why;
    std::cout << "Failed to load dng image." << std::endl;
    return {};
  }
  // The raw photo holds the lenses stacked; the calibration looks at them side by side, and the
  // offset goes back to the stacked layout.
  cv::Mat sideBySide = sideBySideOfStacked(picture);
  return computeImageOffset(sideBySide, lensType, lensVersion, CaptureModel::dng);
}

void OffsetUtils::computeDNGOffset(const QString& path, std::string& out) {
  int type = 0, version = 0;
  if (!heldType(type, version)) {
    out.clear();
    return;
  }
  out = computeDNGOffset(path, type, version);
}

std::string OffsetUtils::offsetWithWaterproof(const std::string& offset) {
  if (offset.empty()) return {};
  Offset o;
  o.setOffset(offset);
  Lens::LENSVER version = 0;
  o.getVersion(version);
  if (version != 5) return offset;
  o.setLensType({17});
  std::string out;
  o.getOffset(out);
  return out;
}

}  // namespace ksv
