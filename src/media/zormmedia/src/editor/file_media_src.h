// Reads one media file and pushes its video and audio packets down two chains, one packet per
// event on a dispatcher thread of its own, so that cancel and close are taken between packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "demuxer.h"
#include "event_dispatcher.h"
#include "media_filter.h"

namespace ksv {

class FileMediaSrc : public MediaSrc, public EventHandler, public std::enable_shared_from_this<FileMediaSrc> {
 public:
  enum EventType { kStart = 0, kRead = 1, kCanceled = 2, kClose = 3, kFailed = 4, kEnd = 5 };
  static constexpr int64_t kUnsetTimestamp = -2147483648LL;

  explicit FileMediaSrc(const std::string& path);
  ~FileMediaSrc() override;

  void set_trim_range(long long start_ms, long long end_ms);
  // Called before Start. Paced reading sends no packet before its time since the reading started.
  void set_pacing(bool on) { pacing_ = on; }

  double progress() const override { return progress_; }
  bool Prepare() override;
  void Start(long long start_ms) override;
  void Cancel() override;
  // Returns once both chains are closed; later calls do nothing.
  void Close() override;

  AVStream* video_stream() const;
  AVStream* audio_stream() const;
  long long video_duration() const;
  long long audio_duration() const;
  bool NeedLoopVideo() const;
  bool NeedLoopAudio() const;

  void HandleEvent(const EventPtr& event) override;

  std::shared_ptr<MediaSource<ZORMPacketPtr>> video_chain_;
  std::shared_ptr<MediaSource<ZORMPacketPtr>> audio_chain_;
  MediaContext& video_context() { return video_ctx_; }
  MediaContext& audio_context() { return audio_ctx_; }

 private:
  void Post(uint32_t type);
  void Report(MediaSrcState state, const any& data);
  void StartStep();
  void ReadStep();
  void EndStep();
  void CloseChains();
  void Fail(int code);
  // Once the first timestamp is known: the cut's end on the video packets' timeline, for the
  // source's own end of the video packets and for the decode stage (MediaContext::cut_end_pts).
  void SetVideoCutEnd(int64_t fileStart);
  bool FlushFailed() const;

  std::atomic<double> progress_{0};
  bool pacing_ = false;
  int64_t first_video_ts_ = kUnsetTimestamp;
  int64_t video_start_offset_ = 0;
  int64_t last_video_ts_ = 0;
  int64_t first_audio_ts_ = kUnsetTimestamp;
  int64_t audio_start_offset_ = 0;
  int64_t last_audio_ts_ = 0;
  int64_t duration_ = 0;
  // Milliseconds from the file's start to the first packet read (the seek point when trimming).
  int64_t first_packet_file_ms_ = 0;
  std::chrono::steady_clock::time_point reading_start_;
  std::string path_;
  bool trim_ = false;
  int64_t trim_start_ = 0;
  int64_t trim_end_ = 0;
  // Set when a packet of that stream lay past the cut's end; its later packets are dropped.
  bool video_cut_done_ = false;
  // The cut's end in video ticks on the shifted timeline; INT64_MAX: none.
  int64_t video_cut_end_ = INT64_MAX;
  bool audio_cut_done_ = false;
  MediaContext video_ctx_;
  MediaContext audio_ctx_;
  std::shared_ptr<Demuxer> demuxer_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  bool prepared_ = false;
  bool closed_ = false;
};

}  // namespace ksv
