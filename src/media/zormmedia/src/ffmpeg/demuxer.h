// Reads one media file packet by packet. H.264 stored MP4-style comes out in start-code
// (Annex B) form, with the video stream's parameters rewritten to match.
#pragma once

#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bsf_filter.h"
#include "packet_util.h"

namespace ksv {

class Demuxer {
 public:
  explicit Demuxer(const std::string& path);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Opens the file with the given FFmpeg options (may be null) and picks the best video, audio
  // and subtitle streams. 0 or FFmpeg's negative code.
  int Open(const std::map<std::string, std::string>* options);
  // The next packet of any stream, unfiltered, tagged 0/1/3 for the best video/audio/subtitle
  // stream and -1 otherwise. On failure *pkt is emptied and FFmpeg's code returned.
  int ReadNextPacket(ZORMPacketPtr* pkt);
  // The next packet for consumers: video in Annex B form when the filter is in place. Returns the
  // end-of-file code on every call once the input has ended, until Seek.
  int NextPacket(ZORMPacketPtr* pkt);
  // av_seek_frame with the values as given; clears the end-of-input state.
  int Seek(int streamIndex, int64_t timestamp, int flags);

  AVFormatContext* fmt_ctx() const { return fmt_ctx_.get(); }
  AVStream* video_stream() const;
  AVStream* audio_stream() const;
  AVStream* StreamAtIndex(unsigned int index) const;

  // Milliseconds; -1 when unknown (no input, no such stream, or the file gives none).
  long long video_duration() const;
  long long audio_duration() const;
  long long duration() const;

  // Closes the input once; later calls do nothing.
  void Close();

  static int InterruptCallback(void* demuxer);

 private:
  long long StreamDurationMs(int index) const;

  bool closed_ = false;
  bool eof_ = false;
  bool interrupt_ = false;
  int video_stream_index_ = AVERROR_STREAM_NOT_FOUND;
  int audio_stream_index_ = AVERROR_STREAM_NOT_FOUND;
  int subtitle_stream_index_ = AVERROR_STREAM_NOT_FOUND;
  std::string path_;
  std::shared_ptr<AVFormatContext> fmt_ctx_;
  std::shared_ptr<BSFFilter> bsf_filter_;
};

}  // namespace ksv
