#include "VideoUtils.h"

#include <cstdio>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Offset.h"
#include "inputpicture.h"

namespace ksv {

namespace {
bool positive(AVRational r) { return r.num > 0 && r.den > 0; }
}  // namespace

AVRational StreamFrameRate(const AVStream* stream) {
  if (!stream) return AVRational{0, 1};
  if (positive(stream->avg_frame_rate)) return stream->avg_frame_rate;
  if (positive(stream->r_frame_rate)) return stream->r_frame_rate;
  return AVRational{0, 1};
}

VideoUtils::VideoUtils(const std::string& path) : path_(path) {}

VideoUtils::~VideoUtils() {
  if (demuxer_) demuxer_->Close();
}

AVStream* VideoUtils::getStream() {
  // The stream the export's source decodes: its frame rate and duration are the ones that count,
  // whatever other video streams (a preview, a second angle) or audio streams come before or after it.
  return demuxer_ ? demuxer_->video_stream() : nullptr;
}

bool VideoUtils::initParser() {
  demuxer_ = std::make_unique<Demuxer>(path_);
  if (demuxer_->Open(nullptr) != 0) return false;
  stream_ = getStream();
  return true;
}

std::pair<int, int> VideoUtils::getSize() const {
  if (!stream_) return {0, 0};
  return {stream_->codecpar->width, stream_->codecpar->height};
}

std::pair<long long, long long> VideoUtils::getDuration() const {
  if (!demuxer_) return {0, 0};
  return {demuxer_->video_duration(), demuxer_->audio_duration()};
}

float VideoUtils::getFPS() const {
  const AVRational r = StreamFrameRate(stream_);
  return positive(r) ? static_cast<float>(r.num) / static_cast<float>(r.den) : 0.f;
}

AVRational VideoUtils::getTimebase() const { return stream_ ? stream_->time_base : AVRational{0, 1}; }

bool VideoUtils::isKestrovaKite(const std::string& offset) {
  Offset parsed;
  parsed.setOffset(offset);
  std::vector<Lens::LENSTYPE> types;
  parsed.getLensType(types);
  return !types.empty() && (types[0] == 13 || types[0] == 17);
}

void VideoUtils::saveFrame(const AVFrame* frame, int count) {
  static int index = 0;
  if (index >= count || !frame) return;
  const cv::Mat picture(frame->height, frame->width, CV_8UC3, frame->data[0],
                        static_cast<size_t>(frame->linesize[0]));
  char name[64];
  std::snprintf(name, sizeof(name), "E:/screenshot_%d.jpg", index);
  std::string why;
  writePicture(name, picture, 100, why);
  ++index;
}

}  // namespace ksv
