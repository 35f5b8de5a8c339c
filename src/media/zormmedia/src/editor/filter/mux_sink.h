// Ends both chains of a file source: writes their packets into one output file, the local file at
// the path it is given (see Muxer).
//
// Threads: the constructor and the accessors are called by the owner before the run and after it;
// Init by the thread that prepares the pipe; Filter and Close by the source's thread (audio) and
// the encode side's thread (video), serialised by the muxer.
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "media_filter.h"
#include "muxer.h"

namespace ksv {

class MuxSink : public MediaSink<ZORMPacketPtr> {
 public:
  MuxSink(const std::string& format_name, const std::string& path);
  ~MuxSink() override;

  bool Init(MediaContext* ctx) override;
  bool Filter(MediaContext* ctx, const ZORMPacketPtr& pkt) override;
  // Called once per chain; the first writes the trailer. A failed trailer or close marks the
  // chain's context as failed; a canceled chain gives the output up.
  void Close(MediaContext* ctx) override;

  void ConfigVideoStream(AVStream* stream);
  void ConfigAudioStream(AVStream* stream);
  bool Open();
  void Interrupt();
  // Video packets written so far. Read by the owner once the chains are closed.
  long long video_packets() const { return video_packets_; }

  bool fragmented_ = false;
  int fragment_interval_ = INT_MAX;
  std::string projection_;
  std::string stereo_mode_;
  bool spatial_audio_ = false;

 private:
  // Opens the muxer exactly once, whichever chain comes first; false when it did not open.
  bool EnsureOpened();
  // The one opening of the muxer; open_mutex_ is held.
  bool OpenLocked();

  AVRational video_time_base_{0, 1};
  AVRational audio_time_base_{0, 1};
  int packet_count_ = 0;
  std::atomic<long long> video_packets_{0};
  std::mutex open_mutex_;
  bool opened_ = false;
  bool open_ok_ = false;
  std::string path_;
  std::shared_ptr<AVFormatContext> fmt_ctx_;
  std::unique_ptr<Muxer> muxer_;
};

}  // namespace ksv
