#include "OffsetUtils.h"

#include <iostream>

#include "Matcher.h"
#include "MatcherImpl.h"
#include "llog.h"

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
  if (picture.empty() || picture.type() != CV_8UC3) {
    LLOG(LOG_ERROR) << "calibration: the picture is not an 8-bit 3-channel picture";
    return {};
  }
  std::vector<float> x, y, r;
  getCircle(picture, x, y, r, lensType, lensVersion, CIRCLEMODE_NORMAL);
  std::string result;
  {
    Matcher matcher;
    if (seeded_) matcher.impl()->setRandomSeed(seed_);
    matcher.setType(lensType, lensVersion);
    matcher.init(x, y, r, picture.cols, picture.rows, Matcher::ProgressFn());
    matcher.addImage(picture);
    matcher.getOffset(result);
  }
  if (subType == CaptureModel::dng && !result.empty()) {
    std::string stacked;
    Offset::cvtOffsetRgb2Raw(result, stacked);
    result = stacked;
  }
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

std::string OffsetUtils::computeVideoOffset(double, const std::string& path, int, int, int, bool) {
  LLOG(LOG_ERROR) << "calibration: no video frame reader in this build for " << path;
  return {};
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

std::string OffsetUtils::computeDNGOffset(const QString& path, int, int) {
  LLOG(LOG_ERROR) << "calibration: no DNG reader in this build for " << path.toLocal8Bit().toStdString();
  std::cout << "Failed to load dng image." << std::endl;
  return {};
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
