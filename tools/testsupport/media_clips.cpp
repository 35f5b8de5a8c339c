#include "media_clips.h"

#include <cmath>
#include <sstream>

#include "temp_dir.h"

namespace ksv::test {

std::string makeClip(const std::string& args, const std::string& path) {
  std::string out;
  const int rc = runCommand("ffmpeg -hide_banner -nostdin -v error -y " + args + " '" + path + "'", &out);
  return rc == 0 ? std::string() : "ffmpeg failed (" + std::to_string(rc) + "): " + out;
}

std::string ffprobe(const std::string& args) {
  std::string out;
  runCommand("ffprobe -v error " + args + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string probeStream(const std::string& path, const std::string& stream, const std::string& entry) {
  return ffprobe("-count_packets -count_frames -select_streams " + stream + " -show_entries stream=" + entry +
                 " -of default=nw=1:nk=1 '" + path + "'");
}

std::vector<long long> keyFrameTimesMs(const std::string& path) {
  std::vector<long long> times;
  const std::string out = ffprobe(
      "-select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 '" + path + "'");
  for (const std::string& line : splitLines(out)) {
    if (!line.empty()) times.push_back(std::llround(std::stod(line) * 1000.0));
  }
  return times;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace ksv::test
