// Small media files made at test time by the ffmpeg tool, and ffprobe's independent reading of
// files the code under test writes.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ksv::test {

// Runs "ffmpeg -hide_banner -v error -y <args> <path>". Empty on success, else ffmpeg's output.
std::string makeClip(const std::string& args, const std::string& path);

// Encodes pictures (8-bit BGR, all of one size) as an H.264 MP4 of key frames only, frame k shown
// at timesMs[k] (rising); the width and height must be even. Empty on success, else why not.
std::string makeVideoOfFrames(const std::vector<cv::Mat>& frames, const std::vector<long long>& timesMs,
                              const std::string& path);

// Output of "ffprobe -v error <args>", trailing line ends removed.
std::string ffprobe(const std::string& args);

// One entry of one stream, e.g. probeStream(path, "v:0", "nb_read_frames") (packets and frames
// are counted).
std::string probeStream(const std::string& path, const std::string& stream, const std::string& entry);

// The presentation times in milliseconds of the key frames of the first video stream.
std::vector<long long> keyFrameTimesMs(const std::string& path);

// Files a video job must tell apart, 320 x 160 where they hold a video: stills (a picture file
// whatever its name, a GIF of one frame, a cover picture that is a file's only video) and videos (a
// clip, a clip beside its cover picture, a film of one frame, an animation). Made in `folder`; empty with
// `error` set when ffmpeg cannot make one.
struct StillOrVideo {
  std::string name;
  std::string path;
  bool still;
};
std::vector<StillOrVideo> makeStillsAndVideos(const std::string& folder, std::string* error);

// Lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace ksv::test
