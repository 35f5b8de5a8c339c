// Grabs one decoded frame of a video file at a given time, without the pipe and its threads.
#pragma once

#include <memory>
#include <string>

#include "demuxer.h"
#include "frame_util.h"

namespace ksv {

class VideoParser {
 public:
  explicit VideoParser(const std::string& path) : path_(path) {}

  bool Open();
  // The key frame at or before the time, its pts in milliseconds. 0, or -1 no video stream,
  // -2 the seek failed, -3 no decoder or no frame.
  int ScreenshotAt(long long ms, AVFramePtr* out);
  // Length of the opened file's video stream in milliseconds (the file's length when the stream
  // names none); -1 when neither is known or the file is not open.
  long long DurationMs() const;

 private:
  std::string path_;
  std::shared_ptr<Demuxer> demuxer_;
};

}  // namespace ksv
