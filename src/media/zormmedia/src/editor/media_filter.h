// How the parts of a media pipe fit together: a source pushes each stream's items down a chain of
// filters that ends in a sink; a context travels with each stream and notifications go alongside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "any.h"
#include "packet_util.h"

namespace ksv {

// A slot for per-stream data of stages outside this library; destroyed with its context.
class MediaContextExtension {
 public:
  virtual ~MediaContextExtension() = default;
};

struct MediaOutputStream {
  std::shared_ptr<AVCodecParameters> codecpar;
};

// One stream of one source as it flows down one chain; owned by the source.
struct MediaContext {
  MediaContext() = default;
  ~MediaContext() {
    av_buffer_unref(&decoder_hw_frames_ref);
    av_buffer_unref(&encoder_hw_frames_ref);
  }
  MediaContext(const MediaContext&) = delete;
  MediaContext& operator=(const MediaContext&) = delete;

  int source_index = -1;
  AVStream* input_stream = nullptr;  // not owned
  AVBufferRef* decoder_hw_frames_ref = nullptr;
  MediaOutputStream output_stream;
  // The frame rate of the stream the chain puts out, set by a stage that retimes it; {0, 1}: the
  // input stream's.
  AVRational output_frame_rate{0, 1};
  AVBufferRef* encoder_hw_frames_ref = nullptr;
  std::unique_ptr<MediaContextExtension> extension;
  std::atomic<bool> canceled{false};
  // Written by the failing stage, possibly on a queue's worker, and read by the source.
  std::atomic<int> error_code{-1};
  // Set by a stage that failed where it cannot refuse an item: while flushing (held-back output
  // was lost) or closing (the file could not be finished). The source reports it as a failure.
  std::atomic<bool> failed{false};
  // A trimming source's cut end as a presentation time, in the input stream's time base on the
  // timeline of the packets it sends; INT64_MAX: no end. The source ends the chain's packets by
  // decoding time, which lets in frames presented past the end (B-frames put references first);
  // the decode stage drops those. Written and read on the source's thread.
  int64_t cut_end_pts = INT64_MAX;
};

enum MediaNotifyType { kMediaNotifyFlush = 0, kMediaNotifyFirstVideoDts = 1, kMediaNotifyFirstAudioDts = 2 };

struct MediaNotify {
  int type = kMediaNotifyFlush;
  any data;
};

enum MediaErrorCode { kMediaErrorDemux = 1, kMediaErrorDecode = 2, kMediaErrorEncode = 3 };

using AVFramePtr = std::shared_ptr<AVFrame>;

template <typename T>
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  virtual bool Init(MediaContext* ctx) = 0;
  virtual void Notify(MediaContext* ctx, const MediaNotify& notify) = 0;
  virtual bool Filter(MediaContext* ctx, const T& item) = 0;
  virtual void Close(MediaContext* ctx) = 0;
  // May arrive from another thread while Filter runs.
  virtual void Cancel(MediaContext* ctx) = 0;
};

template <typename In, typename Out>
class MediaFilter : public MediaSource<In> {
 public:
  void Notify(MediaContext* ctx, const MediaNotify& notify) override { next_filter_->Notify(ctx, notify); }
  void Cancel(MediaContext* ctx) override { next_filter_->Cancel(ctx); }

  std::shared_ptr<MediaSource<Out>> next_filter_;
};

template <typename T>
class MediaSink : public MediaSource<T> {
 public:
  void Notify(MediaContext*, const MediaNotify&) override {}
  void Cancel(MediaContext*) override {}
};

class MediaSrc {
 public:
  enum MediaSrcState { kMediaSrcEnded = 0, kMediaSrcCanceled = 1, kMediaSrcFailed = 2 };
  using StateCallback = std::function<void(MediaSrcState, const any&)>;

  virtual ~MediaSrc() = default;
  virtual double progress() const = 0;
  virtual bool Prepare() = 0;
  virtual void Start(long long start_ms) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;

  StateCallback state_callback_;
  int index_ = -1;
  std::atomic<int> error_code_{-1};
  // Set by Close when a chain could not finish its output; the pipe then fails instead of ending.
  std::atomic<bool> close_failed_{false};
};

}  // namespace ksv
