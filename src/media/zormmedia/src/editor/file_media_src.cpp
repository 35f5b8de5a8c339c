#include "file_media_src.h"

#include <cstdint>
#include <future>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "codec_util.h"
#include "llog.h"

namespace ksv {

namespace {
const AVRational kMs{1, 1000};
// A cut point beyond this many milliseconds either way has no microsecond time to seek to.
constexpr int64_t kMaxTrimMs = INT64_MAX / 1000;
// Muxers interleave the streams within a second or two, so a packet further ahead of the clock than
// this carries a damaged timestamp: it is sent at once rather than waited for.
constexpr int64_t kMaxPacingWaitMs = 5000;
}  // namespace

FileMediaSrc::FileMediaSrc(const std::string& path) : path_(path) {}

FileMediaSrc::~FileMediaSrc() {
  LLOG(LOG_VERBOSE) << "~FileMediaSrc:" << path_;
  if (dispatcher_) {
    dispatcher_->Stop();
    dispatcher_->Release();
  }
  demuxer_.reset();
  video_chain_.reset();
  audio_chain_.reset();
  dispatcher_.reset();
}

void FileMediaSrc::set_trim_range(long long start_ms, long long end_ms) {
  trim_ = true;
  trim_start_ = start_ms;
  trim_end_ = end_ms;
}

AVStream* FileMediaSrc::video_stream() const { return demuxer_ ? demuxer_->video_stream() : nullptr; }
AVStream* FileMediaSrc::audio_stream() const { return demuxer_ ? demuxer_->audio_stream() : nullptr; }
long long FileMediaSrc::video_duration() const { return demuxer_ ? demuxer_->video_duration() : -1; }
long long FileMediaSrc::audio_duration() const { return demuxer_ ? demuxer_->audio_duration() : -1; }
bool FileMediaSrc::NeedLoopVideo() const { return video_stream() && video_chain_; }
bool FileMediaSrc::NeedLoopAudio() const { return audio_stream() && audio_chain_; }

bool FileMediaSrc::Prepare() {
  demuxer_ = std::make_shared<Demuxer>(path_);
  if (demuxer_->Open(nullptr) != 0) return false;
  auto fill = [this](MediaContext& ctx, AVStream* stream) {
    ctx.source_index = index_;
    ctx.input_stream = stream;
    ctx.output_stream.codecpar = NewAVCodecParameters();
    LLOG_CHECK(avcodec_parameters_copy(ctx.output_stream.codecpar.get(), stream->codecpar) >= 0);
  };
  if (NeedLoopVideo()) {
    fill(video_ctx_, video_stream());
    if (!video_chain_->Init(&video_ctx_)) return false;
  }
  if (!NeedLoopAudio()) {
    prepared_ = true;
    return true;
  }
  fill(audio_ctx_, audio_stream());
  if (!audio_chain_->Init(&audio_ctx_)) {
    if (NeedLoopVideo()) video_chain_->Close(&video_ctx_);
    return false;
  }
  prepared_ = true;
  return true;
}

void FileMediaSrc::Start(long long start_ms) {
  if (NeedLoopVideo()) video_start_offset_ = av_rescale_q(start_ms, kMs, video_stream()->time_base);
  if (NeedLoopAudio()) audio_start_offset_ = av_rescale_q(start_ms, kMs, audio_stream()->time_base);
  dispatcher_ = std::make_shared<EventDispatcher>();
  dispatcher_->set_name(path_);
  dispatcher_->Run();
  Post(kStart);
}

void FileMediaSrc::Post(uint32_t type) { NewEvent(type, shared_from_this(), dispatcher_)->Post(); }

void FileMediaSrc::Cancel() {
  video_ctx_.canceled = true;
  audio_ctx_.canceled = true;
  if (video_chain_) video_chain_->Cancel(&video_ctx_);
  if (audio_chain_) audio_chain_->Cancel(&audio_ctx_);
  if (dispatcher_) Post(kCanceled);
}

void FileMediaSrc::Close() {
  if (closed_) return;
  closed_ = true;
  if (!dispatcher_) {
    // Never started: the chains that Prepare opened are closed here, on the caller's thread.
    if (prepared_) CloseChains();
    if (FlushFailed()) close_failed_ = true;
    return;
  }
  std::promise<void> pr;
  std::future<void> done = pr.get_future();
  if (NewEvent(kClose, shared_from_this(), dispatcher_)->SetData("pr", &pr)->Post()) {
    done.wait();
  } else {
    // The loop is gone already; nothing else runs the chains now.
    CloseChains();
    if (FlushFailed()) close_failed_ = true;
  }
  dispatcher_->Release();
  LLOG(LOG_VERBOSE) << "file_media_src:" << path_ << " closed";
}

void FileMediaSrc::Report(MediaSrcState state, const any& data) {
  if (state_callback_) state_callback_(state, data);
}

void FileMediaSrc::HandleEvent(const EventPtr& event) {
  switch (event->type()) {
    case kStart:
      LLOG(LOG_VERBOSE) << "file media src to start.";
      StartStep();
      break;
    case kRead:
      ReadStep();
      break;
    case kCanceled:
      Report(kMediaSrcCanceled, any(nullptr));
      break;
    case kClose: {
      LLOG(LOG_VERBOSE) << "perform close";
      CloseChains();
      if (FlushFailed()) close_failed_ = true;
      std::promise<void>* pr = nullptr;
      const std::shared_ptr<EventDispatcher> dispatcher = dispatcher_;
      if (event->GetDataCopy("pr", pr) && pr) pr->set_value();
      dispatcher->Stop();
      break;
    }
    case kFailed:
      video_ctx_.canceled = true;
      audio_ctx_.canceled = true;
      Report(kMediaSrcFailed, any(nullptr));
      break;
    case kEnd:
      EndStep();
      break;
    default:
      break;
  }
}

void FileMediaSrc::CloseChains() {
  if (NeedLoopVideo()) video_chain_->Close(&video_ctx_);
  if (NeedLoopAudio()) audio_chain_->Close(&audio_ctx_);
}

void FileMediaSrc::Fail(int code) {
  error_code_ = code;
  Post(kFailed);
}

void FileMediaSrc::StartStep() {
  duration_ = std::max(demuxer_->video_duration(), demuxer_->audio_duration());
  if (trim_) {
    // A cut that cannot start where asked would silently start elsewhere.
    // A huge end only means "to the end of the file". A cut from the start reads from the file's
    // first packet: a seek to 0 would skip packets stamped before it (the audio encoder's priming
    // packet), shifting the sound.
    const bool representable =
        trim_start_ >= -kMaxTrimMs && trim_start_ <= kMaxTrimMs && trim_end_ >= -kMaxTrimMs;
    if (!representable ||
        (trim_start_ > 0 && demuxer_->Seek(-1, trim_start_ * 1000, AVSEEK_FLAG_BACKWARD) < 0)) {
      LLOG(LOG_ERROR) << "seek to trim start failed:" << trim_start_;
      Fail(kMediaErrorDemux);
      return;
    }
    duration_ = std::min<int64_t>(trim_end_, duration_) - trim_start_;
  }
  reading_start_ = std::chrono::steady_clock::now();
  Post(kRead);
}

void FileMediaSrc::SetVideoCutEnd(int64_t fileStart) {
  const AVRational base = video_stream()->time_base;
  if (trim_end_ > kMaxTrimMs) return;
  // In the stream's ticks, rounded up: a frame is before the end exactly when its time is.
  const int64_t end =
      av_rescale_q_rnd(trim_end_, kMs, base, static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
  const int64_t start = av_rescale_q(fileStart, AV_TIME_BASE_Q, base);
  // On the packets' timeline: shifted to start at the first packet. An end the time base cannot
  // hold is no end.
  int64_t shifted = 0;
  if (end == INT64_MIN || start == INT64_MIN || __builtin_add_overflow(end, start, &shifted) ||
      __builtin_sub_overflow(shifted, first_video_ts_, &shifted))
    return;
  video_cut_end_ = shifted;
  int64_t withOffset = 0;
  if (!__builtin_add_overflow(shifted, video_start_offset_, &withOffset)) video_ctx_.cut_end_pts = withOffset;
}

void FileMediaSrc::ReadStep() {
  ZORMPacketPtr pkt;
  const int r = demuxer_->NextPacket(&pkt);
  if (r == AVERROR_EOF) {
    Post(kEnd);
    return;
  }
  if (r != 0) {
    Fail(kMediaErrorDemux);
    return;
  }
  if (pkt->media_type != AVMEDIA_TYPE_VIDEO && pkt->media_type != AVMEDIA_TYPE_AUDIO) {
    Post(kRead);
    return;
  }
  AVPacket* p = pkt->packet;
  AVStream* video = video_stream();
  AVStream* audio = audio_stream();
  const bool isVideo = video && p->stream_index == video->index;
  const bool isAudio = audio && p->stream_index == audio->index;
  if (!isVideo && !isAudio) {
    Post(kRead);
    return;
  }
  AVStream* stream = isVideo ? video : audio;

  if (first_video_ts_ == kUnsetTimestamp && first_audio_ts_ == kUnsetTimestamp && p->dts != AV_NOPTS_VALUE) {
    AVStream* other = isVideo ? audio : video;
    int64_t& own = isVideo ? first_video_ts_ : first_audio_ts_;
    int64_t& theirs = isVideo ? first_audio_ts_ : first_video_ts_;
    own = p->dts;
    if (other) theirs = av_rescale_q(p->dts, stream->time_base, other->time_base);
    const int64_t start = demuxer_->fmt_ctx()->start_time;
    const int64_t startMs = start == AV_NOPTS_VALUE ? 0 : av_rescale_q(start, AV_TIME_BASE_Q, kMs);
    first_packet_file_ms_ = av_rescale_q(p->dts, stream->time_base, kMs) - startMs;
    if (trim_ && NeedLoopVideo()) SetVideoCutEnd(start == AV_NOPTS_VALUE ? 0 : start);
    if (NeedLoopVideo()) {
      video_chain_->Notify(
          &video_ctx_, MediaNotify{kMediaNotifyFirstVideoDts, any(static_cast<long long>(first_video_ts_))});
    }
    if (NeedLoopAudio()) {
      audio_chain_->Notify(
          &audio_ctx_, MediaNotify{kMediaNotifyFirstAudioDts, any(static_cast<long long>(first_audio_ts_))});
    }
  }
  if (isVideo ? video_cut_done_ : audio_cut_done_) {
    Post(kRead);
    return;
  }
  const int64_t first = isVideo ? first_video_ts_ : first_audio_ts_;
  if (first != kUnsetTimestamp) {
    // A missing timestamp stays missing rather than becoming a huge negative one.
    if (p->pts != AV_NOPTS_VALUE) p->pts -= first;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= first;
  }
  if (p->dts != AV_NOPTS_VALUE) {
    const int64_t time = av_rescale_q(p->dts, stream->time_base, kMs);
    if (pacing_) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - reading_start_)
                               .count();
      if (time > elapsed && time - elapsed <= kMaxPacingWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(time - elapsed));
      }
    }
    if (trim_) {
      // The cut ends at its end in file time; the reading started at the key frame before the
      // cut's start, which may be well before it.
      const int64_t fileTime = time + first_packet_file_ms_;
      progress_ =
          duration_ > 0 ? static_cast<double>(fileTime - trim_start_) / static_cast<double>(duration_) : 1.0;
      // Video ends by the exact cut end in its own ticks: every frame presented before the end is
      // decoded before it, and the decode stage drops those presented after it.
      const bool past = isVideo ? p->dts >= video_cut_end_ : fileTime >= trim_end_;
      if (past) {
        // Each stream ends at the cut on its own: a file that stores one stream ahead of the
        // other still has packets of the other inside the cut to come.
        (isVideo ? video_cut_done_ : audio_cut_done_) = true;
        const bool videoDone = video_cut_done_ || !NeedLoopVideo();
        const bool audioDone = audio_cut_done_ || !NeedLoopAudio();
        Post(videoDone && audioDone ? kEnd : kRead);
        return;
      }
    } else {
      progress_ = duration_ > 0 ? static_cast<double>(time) / static_cast<double>(duration_) : 0.0;
    }
  }
  const int64_t offset = isVideo ? video_start_offset_ : audio_start_offset_;
  if (p->pts != AV_NOPTS_VALUE) p->pts += offset;
  if (p->dts != AV_NOPTS_VALUE) p->dts += offset;
  (isVideo ? last_video_ts_ : last_audio_ts_) = p->dts;

  MediaSource<ZORMPacketPtr>* chain = isVideo ? video_chain_.get() : audio_chain_.get();
  MediaContext& ctx = isVideo ? video_ctx_ : audio_ctx_;
  if (!chain) {
    Post(kRead);
    return;
  }
  if (!chain->Filter(&ctx, pkt)) {
    Fail(ctx.error_code);
    return;
  }
  Post(kRead);
}

bool FileMediaSrc::FlushFailed() const {
  return (NeedLoopVideo() && video_ctx_.failed) || (NeedLoopAudio() && audio_ctx_.failed);
}

void FileMediaSrc::EndStep() {
  LLOG(LOG_VERBOSE) << path_ << " on end.";
  if (NeedLoopVideo()) video_chain_->Notify(&video_ctx_, MediaNotify{kMediaNotifyFlush, any()});
  if (NeedLoopAudio()) audio_chain_->Notify(&audio_ctx_, MediaNotify{kMediaNotifyFlush, any()});
  if (FlushFailed()) {
    // Output held back until the end was lost: that is a failed job, not an ended one.
    video_ctx_.canceled = true;
    audio_ctx_.canceled = true;
    error_code_ =
        (NeedLoopVideo() && video_ctx_.failed) ? video_ctx_.error_code.load() : audio_ctx_.error_code.load();
    Report(kMediaSrcFailed, any(nullptr));
    return;
  }
  if (!state_callback_) return;
  long long end = -1;
  if (NeedLoopAudio()) {
    const AVCodecParameters* par = audio_stream()->codecpar;
    if (par->sample_rate > 0) {
      const double frame = par->frame_size * 1000.0 / par->sample_rate;
      LLOG(LOG_INFO) << "estimate audio frame duration:" << frame;
      end = static_cast<long long>(frame + av_rescale_q(last_audio_ts_, audio_stream()->time_base, kMs));
    }
  }
  if (NeedLoopVideo()) {
    const AVRational rate = video_stream()->avg_frame_rate;
    if (rate.num > 0) {
      const long long frame = rate.den * 1000LL / rate.num;
      LLOG(LOG_INFO) << "estimate video frame duration:" << frame;
      end = std::max(end, av_rescale_q(last_video_ts_, video_stream()->time_base, kMs) + frame);
    }
  }
  Report(kMediaSrcEnded, any(end));
}

}  // namespace ksv
