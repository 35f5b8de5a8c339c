// What the video job asks of its input before it builds the pipe: can the file be read, how long
// are its streams, what is the video frame rate. Used on the thread that prepares the job.
#pragma once

#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "demuxer.h"

namespace ksv {

class VideoUtils {
 public:
  explicit VideoUtils(const std::string& path);
  ~VideoUtils();
  VideoUtils(const VideoUtils&) = delete;
  VideoUtils& operator=(const VideoUtils&) = delete;

  // Opens the file and picks the video stream the file source decodes (the demuxer's best one);
  // none when the file has no video. False when the file cannot be opened.
  bool initParser();
  // True when what was opened is a still picture, not a video: a picture file (a JPEG or PNG given
  // as the clip, read by one of the media library's picture demuxers, or a GIF of one frame), or a
  // file whose only video stream is a cover picture beside its sound. A film of one frame in a
  // video container is a video, and so is a GIF of more than one.
  bool isStillPicture() const;
  AVStream* getStream();
  std::pair<int, int> getSize() const;
  // (video, audio) in milliseconds, -1 for a missing stream or duration; (0, 0) before initParser.
  std::pair<long long, long long> getDuration() const;
  // Frames per second of the chosen stream; 0 when it states none.
  float getFPS() const;
  AVRational getTimebase() const;

  static bool isKestrovaKite(const std::string& offset);
  // Debug aid: writes the first `count` frames handed to it (8-bit BGR) as numbered JPEG files.
  static void saveFrame(const AVFrame* frame, int count);

 private:
  std::unique_ptr<Demuxer> demuxer_;
  std::string path_;
  AVStream* stream_ = nullptr;
  bool oneFrameAnimation_ = false;
};

// The stream's frame rate: its average rate, else its real base rate; {0, 1} when neither is a positive rate
// (a 0/0 average must not become NaN frames per second).
AVRational StreamFrameRate(const AVStream* stream);

}  // namespace ksv
