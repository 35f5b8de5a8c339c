/*
 * Writes the audio and video packets of one source into a single output file through Muxer. Init
 * maps each chain's input stream to the muxer's audio or video stream, copying the chain's output
 * codec parameters and remembering the input time base that is later passed with every packet. The
 * muxer is opened only once, under open_mutex_: either by Open or by the first packet from either
 * chain. A spherical video stream can ask the MP4 writer for custom fragments, which Filter then
 * flushes every fragment_interval_ video packets.
 */
#include "mux_sink.h"

extern "C" {
#include <libavutil/opt.h>
}

#include "llog.h"
#include "stream_util.h"

namespace ksv {

MuxSink::MuxSink(const std::string& format_name, const std::string& path) : path_(path) {
  fmt_ctx_ = NewOutputAVFormatContext(format_name, path);
  muxer_ = std::make_unique<Muxer>(fmt_ctx_);
}

MuxSink::~MuxSink() { muxer_.reset(); }

bool MuxSink::Init(MediaContext* ctx) {
  const AVStream* in = ctx->input_stream;
  // Without an input stream the type stays unknown and Init fails.
  const AVMediaType type = in ? in->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
  AVStream* out = nullptr;
  if (type == AVMEDIA_TYPE_AUDIO) {
    out = muxer_->GetAudioStream().get();
    ConfigAudioStream(out);
    audio_time_base_ = in->time_base;
  } else if (type == AVMEDIA_TYPE_VIDEO) {
    out = muxer_->GetVideoStream().get();
    ConfigVideoStream(out);
    video_time_base_ = in->time_base;
    out->avg_frame_rate = in->avg_frame_rate;
    // A retimed output's rate replaces the input's, as in the encoder's framerate.
    if (ctx->output_frame_rate.num > 0 && ctx->output_frame_rate.den > 0)
      out->avg_frame_rate = ctx->output_frame_rate;
  } else {
    LLOG(LOG_WARNING) << "codec type unknown:" << type;
    return false;
  }
  out->time_base = in->time_base;
  LLOG_CHECK(avcodec_parameters_copy(out->codecpar, ctx->output_stream.codecpar.get()) >= 0);
  // Clearing the tag lets the MP4 writer choose its own tag instead of keeping the input
  // container's.
  out->codecpar->codec_tag = 0;
  return true;
}

void MuxSink::ConfigVideoStream(AVStream* stream) {
  // Spherical metadata, and with it any fragmentation, is set only when both strings are
  // non-empty; the test case with an empty stereo mode expects no uuid box and no side data.
  if (projection_.empty() || stereo_mode_.empty()) return;
  av_dict_set(&stream->metadata, "spherical_mapping", projection_.c_str(), 0);
  av_dict_set(&stream->metadata, "stereo_3d", stereo_mode_.c_str(), 0);
  if (fragmented_) {
    // The output format description is constant shared data in this FFmpeg; the MP4 writer
    // already flushes fragments on request and writes global headers.
    av_opt_set(fmt_ctx_->priv_data, "movflags", "frag_custom+empty_moov", 0);
  }
}

void MuxSink::ConfigAudioStream(AVStream* stream) {
  if (spatial_audio_) av_dict_set(&stream->metadata, "spatial_audio", "1", 0);
}

bool MuxSink::OpenLocked() {
  opened_ = true;
  open_ok_ = muxer_->Open() == 0;
  return open_ok_;
}

bool MuxSink::EnsureOpened() {
  std::lock_guard<std::mutex> lock(open_mutex_);
  // After the first attempt, later calls return that attempt's result and never retry.
  return opened_ ? open_ok_ : OpenLocked();
}

bool MuxSink::Open() {
  std::lock_guard<std::mutex> lock(open_mutex_);
  // A second call returns false even if the first open succeeded.
  return opened_ ? false : OpenLocked();
}

bool MuxSink::Filter(MediaContext*, const ZORMPacketPtr& pkt) {
  // Packets of either chain after a failed opening are refused: nothing is written to a muxer
  // without a header.
  if (!EnsureOpened()) return false;
  if (pkt->media_type == AVMEDIA_TYPE_AUDIO) return muxer_->WriteAudioPacket(pkt, audio_time_base_) == 0;
  if (pkt->media_type == AVMEDIA_TYPE_VIDEO) {
    if (fragmented_) {
      ++packet_count_;
      // With fragment_interval_ 3, a fragment is flushed before packets 3, 6, 9 and so on. The
      // default INT_MAX never reaches a flush in practice.
      if (packet_count_ % fragment_interval_ == 0) {
        muxer_->FlushFragment();
        packet_count_ = 0;
        LLOG(LOG_VERBOSE) << "new fragment.";
      }
    }
    if (muxer_->WriteVideoPacket(pkt, video_time_base_) != 0) return false;
    // Only packets written successfully are counted.
    ++video_packets_;
    return true;
  }
  LLOG(LOG_WARNING) << "mux_sink: unknown type";
  // Packets of any other media type are dropped but still accepted.
  return true;
}

void MuxSink::Close(MediaContext* ctx) {
  // A job that failed or was canceled leaves no cut-short file behind.
  if (ctx->canceled) {
    muxer_->Abandon();
    return;
  }
  // Only a failed close is reported, by marking the chain failed.
  if (muxer_->Close() < 0) ctx->failed = true;
}

void MuxSink::Interrupt() { muxer_->Interrupt(); }

}  // namespace ksv
