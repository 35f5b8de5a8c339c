// The writer of one output file: header, interleaved packets of one video and one audio stream,
// trailer (for MP4, followed by the spherical-video and spatial-audio boxes its streams ask for).
// It writes exactly the local file it is given and nothing else: formats that open files of their
// own (or none) are refused. Whoever gives the path decides whether it is a temporary file that is
// renamed into place later.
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
  // negative code when the trailer, the close or the boxes failed; the file is closed either way,
  // and removed after a failure.
  int Close();
  // Gives the output up: the file is closed and removed.
  void Abandon();
  void Interrupt() { interrupt_ = true; }
  static int InterruptCallback(void* muxer);

  // True while the muxer holds a file it made at its path (opened and not yet closed or removed).
  bool holds_file() const { return file_made_; }

 private:
  int WriteRescaled(const ZORMPacketPtr& pkt, AVRational timeBase, const std::shared_ptr<AVStream>& stream);
  int Finish();
  void RemoveFile();

  std::shared_ptr<AVStream> video_stream_;
  std::shared_ptr<AVStream> audio_stream_;
  std::mutex mutex_;
  std::atomic<bool> interrupt_{false};
  std::shared_ptr<AVFormatContext> fmt_ctx_;
  bool header_written_ = false;
  std::string path_;
  bool file_made_ = false;
};

}  // namespace ksv
