#include "OffsetUtils.h"

#include <QFile>
#include <cmath>

#include "Matcher.h"
#include "MatcherImpl.h"
#include "dngfile.h"
#include "llog.h"
#include "outputline.h"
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
  // The job's text: a line break in it would forge lines the caller reads as progress or errors.
  writeOutputLine("The original offset: " + oneLine(text));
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
  findCircles(picture, x, y, r, lensType, lensVersion, mode);
}

bool OffsetUtils::findCircles(cv::Mat& picture, std::vector<float>& x, std::vector<float>& y,
                              std::vector<float>& r, int lensType, int lensVersion, CIRCLEMODE mode) {
  CircleFinder finder;
  if (seeded_) finder.setRandomSeed(seed_);
  finder.setCirlceMode(mode);
  finder.setRadius(picture.cols, picture.rows, lensType, lensVersion);
  finder.addROI(0.0f, 0.0f, 0.5f, 1.0f);
  finder.addROI(0.5f, 0.0f, 0.5f, 1.0f);
  finder.addImage(picture);
  return finder.getResult(x, y, r) == 0 && finder.lastResultFitted() && x.size() == 2;
}

bool OffsetUtils::usableOffset(const std::string& offset, CIRCLEMODE mode, std::string* why) {
  std::vector<float> cx, cy, radius, roll, pitch, yaw;
  int count = 0, type = 0, width = 0, height = 0;
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!MatcherImpl::parseOffset(offset, cx, cy, radius, roll, pitch, yaw, count, type, width, height))
    return refuse("the offset cannot be read");
  if (count != 2) return refuse("the offset does not describe two lenses");
  const float half = static_cast<float>(width / 2);
  // A frame of the 120 fps mode cuts the circles at its top edge: their centres may lie above it.
  const float top = mode == CIRCLEMODE_CUT ? -static_cast<float>(height) : 0.0f;
  for (int k = 0; k < 2; ++k) {
    const std::string lens = "lens " + std::to_string(k);
    if (!(radius[k] > 0.0f)) return refuse(lens + " has no positive radius");
    // Each lens's centre lies in its own half of the side-by-side frame (lens 0 of version 5 in
    // its mirrored half, which spans the same columns).
    const float left = k * half;
    if (!(cx[k] >= left && cx[k] < left + half && cy[k] >= top && cy[k] < static_cast<float>(height)))
      return refuse(lens + "'s circle lies outside its half of the frame");
  }
  return true;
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
  std::string result;
  try {
    std::vector<float> x, y, r;
    if (!findCircles(picture, x, y, r, lensType, lensVersion, mode)) {
      LLOG(LOG_WARNING) << "calibration: no lens circle can be fitted in the picture; no offset";
      return {};
    }
    Matcher matcher;
    if (seeded_) matcher.impl()->setRandomSeed(seed_);
    matcher.setType(lensType, lensVersion);
    matcher.init(x, y, r, picture.cols, picture.rows, Matcher::ProgressFn());
    matcher.addImage(picture);
    if (matcher.getOffset(result) != 0) return {};
    // Circles alone give the nominal angles whatever the camera's are: that is no calibration.
    if (!matcher.impl()->lastOffsetSolved()) {
      LLOG(LOG_WARNING) << "calibration: too few matched pairs to solve the lenses; no offset";
      return {};
    }
  } catch (const std::exception& e) {
    // A worker thread that cannot start, or memory that runs out, in the finder or the matcher.
    LLOG(LOG_ERROR) << "calibration: " << e.what();
    return {};
  }
  std::string why;
  if (!usableOffset(result, mode, &why)) {
    LLOG(LOG_WARNING) << "calibration: " << why << "; no offset (" << result << ")";
    return {};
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

std::string OffsetUtils::computeVideoOffset(double timeSec, const std::string& path, int lensType,
                                            int lensVersion, int fps, bool convert) {
  VideoParser parser(path);
  if (!parser.Open()) return {};
  AVFramePtr frame;
  // Truncated, not rounded: 2.0009 s is the frame at 2000 ms.
  const double ms = timeSec * 1000.0;
  // A time before the start or past the end has no frame; the seek would hand back the nearest
  // key frame, which is not what was asked for.
  const long long duration = parser.DurationMs();
  if (!std::isfinite(ms) || ms < 0.0 || ms > 9.0e15 ||
      (duration >= 0 && ms >= static_cast<double>(duration))) {
    LLOG(LOG_ERROR) << "calibration: no frame at " << timeSec << " s in " << path << " (" << duration
                    << " ms long)";
    return {};
  }
  if (parser.ScreenshotAt(static_cast<long long>(ms), &frame) != 0 || !frame) {
    LLOG(LOG_ERROR) << "calibration: no video frame at " << timeSec << " s in " << path;
    return {};
  }
  // A frame the decoder had to patch up shows its concealment, not the camera.
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    LLOG(LOG_ERROR) << "calibration: the video frame at " << timeSec << " s in " << path << " is damaged";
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
  return computeDNGOffset(QFile::encodeName(path).toStdString(), lensType, lensVersion);
}

std::string OffsetUtils::computeDNGOffset(const std::string& localPath, int lensType, int lensVersion) {
  cv::Mat picture;
  std::string why;
  if (!dng::renderPicture(localPath, &picture, &why)) {
    LLOG(LOG_ERROR) << "calibration: " << localPath << ": " << why;
    writeOutputLine("Failed to load dng image.");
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
