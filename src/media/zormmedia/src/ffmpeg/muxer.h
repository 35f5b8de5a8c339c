// The writer of one output file: header, interleaved packets of one video and one audio stream,
// trailer. The file is written under a temporary name beside the target and takes the target's
// name only once it is complete (for MP4, with the spherical-video and spatial-audio boxes its
// streams ask for).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "packet_util.h"

namespace ksv {

class Muxer {
 public:
  explicit Muxer(std::shared_ptr<AVFormatContext> ctx);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Made on first use; streams are numbered in the order of these first calls. Not locked: call
  // them before any writing starts.
  std::shared_ptr<AVStream>& GetVideoStream();
  std::shared_ptr<AVStream>& GetAudioStream();

  // Opens the file and writes the header. 0 or FFmpeg's code.
  int Open();
  int WriteVideoPacket(const ZORMPacketPtr& pkt, AVRational timeBase);
  int WriteAudioPacket(const ZORMPacketPtr& pkt, AVRational timeBase);
  // The muxer takes over the packet's data. Refused before Open.
  int WritePacket(const ZORMPacketPtr& pkt);
  // Ends the fragment in progress of a fragmented output.
  int FlushFragment();
  // Writes the trailer and closes the file the first time: 1 when done (or nothing to do), a
  // negative code when the trailer, the close, the boxes or the final rename failed; the file is
  // closed and its partial output removed either way.
  int Close();
  // Gives the output up: the file is closed and removed, nothing takes the target's name.
  void Abandon();
  void Interrupt() { interrupt_ = true; }
  static int InterruptCallback(void* muxer);

  // The path written while the file is incomplete.
  const std::string& temp_path() const { return temp_path_; }

 private:
  int WriteRescaled(const ZORMPacketPtr& pkt, AVRational timeBase, const std::shared_ptr<AVStream>& stream);
  int Finish();

  std::shared_ptr<AVStream> video_stream_;
  std::shared_ptr<AVStream> audio_stream_;
  std::mutex mutex_;
  std::atomic<bool> interrupt_{false};
  std::shared_ptr<AVFormatContext> fmt_ctx_;
  bool header_written_ = false;
  std::string path_;
  std::string temp_path_;
};

}  // namespace ksv
