#include "demuxer.h"

#include <cerrno>

#include "ffmpeg_util.h"
#include "llog.h"
#include "localfile.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace ksv {

namespace {

void CloseInput(AVFormatContext* ctx) { avformat_close_input(&ctx); }

// avcC records start with configurationVersion 1; Annex B extradata starts with a zero byte of
// a start code.
bool IsMp4StyleH264(const AVCodecParameters* par) {
  return par->codec_id == AV_CODEC_ID_H264 && par->extradata && par->extradata_size > 0 &&
         par->extradata[0] == 1;
}

}  // namespace

Demuxer::Demuxer(const std::string& path) : path_(path) {}

Demuxer::~Demuxer() {
  Close();
  bsf_filter_.reset();
  path_.clear();
}

int Demuxer::Open(const std::map<std::string, std::string>* options) {
  // Only a regular local file is opened: a FIFO would block avformat_open_input for good, and a
  // folder or device is no video.
  int error = 0;
  const std::string refusal = inputFileRefusal(path_, &error);
  if (!refusal.empty()) {
    LLOG(LOG_ERROR) << "not opened: " << path_ << ": " << refusal;
    LLOG(LOG_ERROR) << "avformat open input error:" << FFmpegErrorToString(AVERROR(error));
    fmt_ctx_.reset();
    return AVERROR(error);
  }
  AVDictionary* dict = nullptr;
  if (options) {
    for (const auto& kv : *options) av_dict_set(&dict, kv.first.c_str(), kv.second.c_str(), 0);
  }
  // A path is a file, never a URL: no network, no concat:, no subfile, for the file itself or
  // for anything a demuxer opens on its behalf, whatever the caller's options say.
  av_dict_set(&dict, "protocol_whitelist", "file", 0);
  AVFormatContext* ctx = avformat_alloc_context();
  LLOG_CHECK(ctx != nullptr);
  ctx->interrupt_callback.callback = &Demuxer::InterruptCallback;
  ctx->interrupt_callback.opaque = this;
  // On failure FFmpeg frees the context itself.
  // The "file:" prefix: a checked name such as "concat:a.mp4" is that file, not a protocol.
  const std::string url = "file:" + path_;
  const int ret = avformat_open_input(&ctx, url.c_str(), nullptr, &dict);
  av_dict_free(&dict);
  if (ret < 0) {
    LLOG(LOG_ERROR) << "avformat open input error:" << FFmpegErrorToString(ret);
    fmt_ctx_.reset();
    return ret;
  }
  fmt_ctx_.reset(ctx, &CloseInput);
  closed_ = false;

  avformat_find_stream_info(ctx, nullptr);
  video_stream_index_ = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  audio_stream_index_ = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  subtitle_stream_index_ = av_find_best_stream(ctx, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  av_dump_format(ctx, 0, path_.c_str(), 0);

  AVStream* video = video_stream();
  if (video && IsMp4StyleH264(video->codecpar)) {
    LLOG(LOG_VERBOSE) << "check is mp4 format, need filter to annexb";
    bsf_filter_ = std::make_shared<BSFFilter>();
    const int bsfRet = bsf_filter_->Open("h264_mp4toannexb", video);
    if (bsfRet != 0) return bsfRet;
    // Consumers configure their decoders from the stream, so it must describe what the filter
    // hands out.
    const AVBSFContext* bsf = bsf_filter_->context();
    LLOG_CHECK(avcodec_parameters_copy(video->codecpar, bsf->par_out) >= 0);
    video->time_base = bsf->time_base_out;
  }
  return 0;
}

int Demuxer::ReadNextPacket(ZORMPacketPtr* pkt) {
  // Unopened or closed: there is no input to read, and FFmpeg would follow the null context.
  if (!fmt_ctx_) {
    pkt->reset();
    return AVERROR(EINVAL);
  }
  ZORMPacketPtr out = NewPacket();
  const int ret = av_read_frame(fmt_ctx_.get(), out->packet);
  if (ret < 0) {
    pkt->reset();
    return ret;
  }
  const int index = out->packet->stream_index;
  if (index == video_stream_index_) {
    out->media_type = AVMEDIA_TYPE_VIDEO;
  } else if (index == audio_stream_index_) {
    out->media_type = AVMEDIA_TYPE_AUDIO;
  } else if (index == subtitle_stream_index_) {
    out->media_type = AVMEDIA_TYPE_SUBTITLE;
  }
  *pkt = std::move(out);
  return 0;
}

int Demuxer::NextPacket(ZORMPacketPtr* pkt) {
  const int r = ReadNextPacket(pkt);
  if (!bsf_filter_) return r;
  if (r == AVERROR_EOF) {
    if (eof_) return AVERROR_EOF;
    eof_ = true;
    LLOG(LOG_VERBOSE) << "ReadPacket eof.";
  } else if (r < 0) {
    return r;
  } else {
    if ((*pkt)->media_type != AVMEDIA_TYPE_VIDEO) return 0;
    const int sent = bsf_filter_->SendPacket(*pkt);
    if (sent < 0) LLOG(LOG_WARNING) << "bsf_filter, send pkt err:" << FFmpegErrorToString(sent);
  }
  *pkt = NewPacket();
  const int received = bsf_filter_->ReceivePacket(*pkt);
  if (received == 0) {
    (*pkt)->media_type = AVMEDIA_TYPE_VIDEO;
    return 0;
  }
  if (received == AVERROR_EOF) {
    LLOG(LOG_VERBOSE) << "filter receive pkt eof";
    return AVERROR_EOF;
  }
  return eof_ ? AVERROR_EOF : received;
}

int Demuxer::Seek(int streamIndex, int64_t timestamp, int flags) {
  eof_ = false;
  if (!fmt_ctx_) return AVERROR(EINVAL);
  return av_seek_frame(fmt_ctx_.get(), streamIndex, timestamp, flags);
}

AVStream* Demuxer::video_stream() const {
  if (!fmt_ctx_ || video_stream_index_ < 0) return nullptr;
  return StreamAtIndex(static_cast<unsigned int>(video_stream_index_));
}

AVStream* Demuxer::audio_stream() const {
  if (!fmt_ctx_ || audio_stream_index_ < 0) return nullptr;
  return StreamAtIndex(static_cast<unsigned int>(audio_stream_index_));
}

AVStream* Demuxer::StreamAtIndex(unsigned int index) const {
  if (!fmt_ctx_ || index >= fmt_ctx_->nb_streams) return nullptr;
  return fmt_ctx_->streams[index];
}

long long Demuxer::StreamDurationMs(int index) const {
  if (!fmt_ctx_ || index < 0) return -1;
  const AVStream* st = StreamAtIndex(static_cast<unsigned int>(index));
  if (!st || st->duration < 0) return -1;
  return av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
}

long long Demuxer::video_duration() const { return StreamDurationMs(video_stream_index_); }

long long Demuxer::audio_duration() const { return StreamDurationMs(audio_stream_index_); }

long long Demuxer::duration() const {
  if (!fmt_ctx_) return -1;
  return av_rescale_q(fmt_ctx_->duration, AV_TIME_BASE_Q, AVRational{1, 1000});
}

void Demuxer::Close() {
  if (closed_) return;
  fmt_ctx_.reset();
  closed_ = true;
}

int Demuxer::InterruptCallback(void* demuxer) { return static_cast<Demuxer*>(demuxer)->interrupt_ ? 1 : 0; }

}  // namespace ksv
