#include "VideoUtils.h"

#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Offset.h"
#include "inputpicture.h"

namespace ksv {

namespace {
bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

// The demuxers that read picture files: the picture sequence demuxers, one per picture format
// ("jpeg_pipe", "png_pipe", ...) and the generic ones, and those of formats that hold one picture.
// They make any picture a stream of frames at a made-up rate. Animations (GIF, APNG) are not
// among them.
bool isPictureDemuxer(const char* name) {
  if (!name) return false;
  const std::string n(name);
  static const char kPipe[] = "_pipe";
  const std::size_t pipe = sizeof(kPipe) - 1;
  if (n.size() > pipe && n.compare(n.size() - pipe, pipe, kPipe) == 0) return true;
  for (const char* picture : {"image2", "image2pipe", "alias_pix", "brender_pix", "fits"})
    if (n == picture) return true;
  return false;
}

// The demuxers of animated pictures, which read a picture of one frame as well as an animation:
// only the number of frames tells the two apart.
bool isAnimationDemuxer(const char* name) { return name && std::strcmp(name, "gif") == 0; }

// True when the stream has exactly one packet, each packet being one frame of an animation. The
// header's frame count comes from a scan that stops at the first damaged block, so the packets the
// source will read are counted instead, stopping at the second one: at most two frames' data is
// read, whatever the file's length.
bool holdsOneFrame(Demuxer& demuxer, const AVStream* stream) {
  constexpr int kMaxPackets = 16;
  int frames = 0;
  for (int read = 0; read < kMaxPackets; ++read) {
    ZORMPacketPtr packet;
    const int result = demuxer.ReadNextPacket(&packet);
    if (result == AVERROR_EOF) return frames == 1;
    if (result < 0) return false;
    if (packet->packet->stream_index == stream->index && ++frames > 1) return false;
  }
  return false;
}

int stillDispositions() {
  int flags = AV_DISPOSITION_ATTACHED_PIC;
#ifdef AV_DISPOSITION_STILL_IMAGE
  flags |= AV_DISPOSITION_STILL_IMAGE;
#endif
  return flags;
}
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
  const AVFormatContext* format = demuxer_->fmt_ctx();
  oneFrameAnimation_ = stream_ && format && format->iformat && isAnimationDemuxer(format->iformat->name) &&
                       holdsOneFrame(*demuxer_, stream_);
  return true;
}

bool VideoUtils::isStillPicture() const {
  const AVFormatContext* format = demuxer_ ? demuxer_->fmt_ctx() : nullptr;
  if (!format) return false;
  if (stream_ && (stream_->disposition & stillDispositions())) return true;
  if (oneFrameAnimation_) return true;
  return format->iformat && isPictureDemuxer(format->iformat->name);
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
