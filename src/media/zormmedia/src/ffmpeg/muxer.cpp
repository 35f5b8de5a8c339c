/*
 * Writes one local output file through an FFmpeg format context: Open opens the path and writes
 * the header, packets go through WritePacket (directly or rescaled to the video or audio stream),
 * and Close writes the trailer, closes the file and, for MP4 or MOV outputs, adds per-track boxes
 * requested by stream metadata. Open, WritePacket, FlushFragment, Close and Abandon all lock one
 * mutex and share two flags: header_written_ gates writing and closing, and file_made_ marks a
 * file this muxer created, so a failure or Abandon can delete it. Interrupt sets a flag that
 * FFmpeg polls through InterruptCallback.
 */
#include "muxer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "ffmpeg_util.h"
#include "llog.h"
#include "mp4_boxes.h"
#include "stream_util.h"

namespace ksv {

namespace {

// Substring test on the format's short name, so any name containing "mp4" or "mov" counts; a null
// format gives an empty name and false.
bool IsMp4Family(const AVOutputFormat* format) {
  const std::string name = format ? format->name : "";
  return name.find("mp4") != std::string::npos || name.find("mov") != std::string::npos;
}

// Case-sensitive lookup; present tells an absent key from one whose value is empty, and an absent
// key returns an empty string.
std::string MetadataValue(const AVStream* st, const char* key, bool* present) {
  const AVDictionaryEntry* e = av_dict_get(st->metadata, key, nullptr, AV_DICT_MATCH_CASE);
  *present = e != nullptr;
  return e ? e->value : "";
}

// What each track asks of the MP4 writer's two box additions, by its stream metadata.
std::vector<mp4::TrackBoxes> BoxRequests(const AVFormatContext* ctx) {
  // One entry per stream in stream-index order, including streams that request nothing, so entry i
  // describes stream i.
  std::vector<mp4::TrackBoxes> tracks;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    mp4::TrackBoxes t;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      bool hasMapping = false, hasStereo = false;
      t.mapping = MetadataValue(st, "spherical_mapping", &hasMapping);
      t.stereo = MetadataValue(st, "stereo_3d", &hasStereo);
      // Spherical needs both keys present, whatever their values; with only one key the strings
      // are still copied but spherical stays false.
      t.spherical = hasMapping && hasStereo;
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id == AV_CODEC_ID_AAC) {
      bool present = false;
      // Only AAC audio can request this, and only with the exact value "1"; "true" or "01" leave
      // it false.
      t.spatialAudio = MetadataValue(st, "spatial_audio", &present) == "1";
    }
    tracks.push_back(t);
  }
  return tracks;
}

}  // namespace

Muxer::Muxer(std::shared_ptr<AVFormatContext> ctx) : fmt_ctx_(std::move(ctx)) {
  if (fmt_ctx_ && fmt_ctx_->url) path_ = fmt_ctx_->url;
}

Muxer::~Muxer() {
  Close();
  fmt_ctx_.reset();
  video_stream_.reset();
  audio_stream_.reset();
}

std::shared_ptr<AVStream>& Muxer::GetVideoStream() {
  if (!video_stream_) video_stream_ = AddAVStream(fmt_ctx_);
  return video_stream_;
}

std::shared_ptr<AVStream>& Muxer::GetAudioStream() {
  if (!audio_stream_) audio_stream_ = AddAVStream(fmt_ctx_);
  return audio_stream_;
}

int Muxer::InterruptCallback(void* muxer) { return static_cast<Muxer*>(muxer)->interrupt_ ? 1 : 0; }

int Muxer::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  AVFormatContext* ctx = fmt_ctx_.get();
  // Close frees the context, so a muxer opens at most once: after Close, Open returns EINVAL.
  if (!ctx || header_written_) return AVERROR(EINVAL);
  // Such formats open their files themselves, by names made from the path (segments, pictures,
  // other muxers' outputs) or not at all: what they write is not the one file at the path.
  if (ctx->oformat->flags & AVFMT_NOFILE) {
    LLOG(LOG_ERROR) << "avio open error: format " << ctx->oformat->name << " does not write one file";
    return AVERROR(EINVAL);
  }
  ctx->interrupt_callback.callback = &Muxer::InterruptCallback;
  ctx->interrupt_callback.opaque = this;
  // A path is a local file, never a URL: "pipe:", "tee:" or any other protocol prefix is part of
  // the file name.
  AVDictionary* options = nullptr;
  // Only the file protocol is allowed and "file:" is prefixed, so a path such as "pipe:1" opens a
  // file literally named "pipe:1".
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path_;
  int r = avio_open2(&ctx->pb, url.c_str(), AVIO_FLAG_WRITE, &ctx->interrupt_callback, &options);
  av_dict_free(&options);
  if (r < 0) {
    LLOG(LOG_ERROR) << "avio open error:" << FFmpegErrorToString(r);
    avio_closep(&ctx->pb);
    return r;
  }
  file_made_ = true;
  r = avformat_write_header(ctx, nullptr);
  if (r < 0) {
    LLOG(LOG_ERROR) << "writer header error:" << FFmpegErrorToString(r);
    // Without a header nothing closes the file later: it is closed and removed here.
    avio_closep(&ctx->pb);
    RemoveFile();
    return r;
  }
  av_dump_format(ctx, 0, path_.c_str(), 1);
  header_written_ = true;
  return 0;
}

void Muxer::RemoveFile() {
  // Removes only a file this muxer made, then clears the flag so a repeated call cannot delete a
  // file that someone else later put at the path.
  if (file_made_) std::remove(path_.c_str());
  file_made_ = false;
}

int Muxer::WriteRescaled(const ZORMPacketPtr& pkt, AVRational timeBase,
                         const std::shared_ptr<AVStream>& stream) {
  if (!stream) return AVERROR(EINVAL);
  // Rescales pts, dts and duration in the caller's own packet: for example, pts 40 in 1/1000
  // becomes 3600 in a 1/90000 stream time base.
  av_packet_rescale_ts(pkt->packet, timeBase, stream->time_base);
  pkt->packet->stream_index = stream->index;
  return WritePacket(pkt);
}

int Muxer::WriteVideoPacket(const ZORMPacketPtr& pkt, AVRational timeBase) {
  return WriteRescaled(pkt, timeBase, video_stream_);
}

int Muxer::WriteAudioPacket(const ZORMPacketPtr& pkt, AVRational timeBase) {
  return WriteRescaled(pkt, timeBase, audio_stream_);
}

int Muxer::WritePacket(const ZORMPacketPtr& pkt) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!header_written_) return AVERROR(EINVAL);
  const int r = av_interleaved_write_frame(fmt_ctx_.get(), pkt->packet);
  if (r != 0) LLOG(LOG_ERROR) << "write frame err:" << FFmpegErrorToString(r);
  return r;
}

int Muxer::FlushFragment() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!header_written_) return AVERROR(EINVAL);
  // A null packet flushes the muxer's own buffer, which ends the fragment of fragmented output;
  // packets still waiting in the interleaving queue are not included.
  return av_write_frame(fmt_ctx_.get(), nullptr);
}

int Muxer::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!header_written_) return 1;
  // Cleared before Finish, so a failed close is not retried: a second Close returns 1.
  header_written_ = false;
  const int r = Finish();
  fmt_ctx_.reset();
  if (r < 0) {
    RemoveFile();
    return r;
  }
  // Success keeps the file: clearing the flag stops a later Abandon or failure path from removing
  // it.
  file_made_ = false;
  LLOG(LOG_VERBOSE) << "muxer close.";
  return 1;
}

void Muxer::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fmt_ctx_ && fmt_ctx_->pb) avio_closep(&fmt_ctx_->pb);
  RemoveFile();
  header_written_ = false;
  fmt_ctx_.reset();
}

int Muxer::Finish() {
  AVFormatContext* ctx = fmt_ctx_.get();
  int r = av_write_trailer(ctx);
  if (r != 0) LLOG(LOG_ERROR) << "write trailer error:" << FFmpegErrorToString(r);
  // The handle is closed whatever the trailer did.
  const int closed = avio_closep(&ctx->pb);
  if (closed < 0) {
    LLOG(LOG_ERROR) << "close output error:" << FFmpegErrorToString(closed);
    // When both fail, the trailer's error is kept; the close's error is returned only when the
    // trailer succeeded.
    if (r == 0) r = closed;
  }
  if (r != 0) return r;
  if (IsMp4Family(ctx->oformat)) {
    // Boxes are added only after the file is complete and closed, working on the file at path_;
    // the context is still alive here because Close frees it only after Finish returns.
    r = mp4::AddTrackBoxesToFile(path_, BoxRequests(ctx));
    if (r != 0) {
      LLOG(LOG_ERROR) << "write spatial media boxes error:" << FFmpegErrorToString(r);
      return r;
    }
  }
  return 0;
}

}  // namespace ksv
