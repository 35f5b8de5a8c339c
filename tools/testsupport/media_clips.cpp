/*
 * Builds small media files by running the ffmpeg tool through runCommand, and reads files back
 * through ffprobe, whose text is trimmed and split into lines here. makeVideoOfFrames writes each
 * frame as a PNG into a temporary folder, then encodes the frames with a timestamp expression
 * built from timesMs. makeStillsAndVideos first makes one test picture, then makes each other file
 * by copying that picture or by encoding generated video and sound, and stops at the first
 * failure. probeStream and keyFrameTimesMs only shape ffprobe arguments for particular reads.
 */
#include "media_clips.h"

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "temp_dir.h"

namespace ksv::test {

std::string makeClip(const std::string& args, const std::string& path) {
  std::string out;
  // runCommand appends 2>&1, so on failure the message carries ffmpeg's error lines. rc is
  // runCommand's status, which is 128 plus the signal number when ffmpeg was killed. -y overwrites
  // any file already at path.
  const int rc = runCommand("ffmpeg -hide_banner -nostdin -v error -y " + args + " '" + path + "'", &out);
  return rc == 0 ? std::string() : "ffmpeg failed (" + std::to_string(rc) + "): " + out;
}

std::string makeVideoOfFrames(const std::vector<cv::Mat>& frames, const std::vector<long long>& timesMs,
                              const std::string& path) {
  if (frames.empty() || frames.size() != timesMs.size()) return "one time per frame is needed";
  TempDir dir;
  // Each frame's time, by its number, on a millisecond clock.
  std::string pts = std::to_string(timesMs.back());
  // The expression is built from the last frame backwards so that it nests. For times {0, 40, 100}
  // it starts as "100"; k=1 gives "if(eq(N,1),40,100)"; k=0 gives
  // "if(eq(N,0),0,if(eq(N,1),40,100))". The test k-- > 0 visits k from size-2 down to 0 without
  // the unsigned index wrapping. With one frame the loop never runs.
  for (size_t k = frames.size() - 1; k-- > 0;)
    pts = "if(eq(N," + std::to_string(k) + ")," + std::to_string(timesMs[k]) + "," + pts + ")";
  for (size_t k = 0; k < frames.size(); ++k) {
    // Frames are numbered from zero, f0.png, f1.png and so on, to match the f%d.png sequence
    // pattern given to ffmpeg. The TempDir removes them on return.
    if (!cv::imwrite(dir.file("f" + std::to_string(k) + ".png"), frames[k])) return "cannot write a frame";
  }
  // settb=1/1000 makes a timestamp unit one millisecond, so setpts takes timesMs as they are. -g 1
  // makes every frame a key frame and -bf 0 rules out reordering. Passthrough keeps the given
  // timestamps instead of dropping or duplicating frames to reach a fixed rate.
  return makeClip("-framerate 1 -i '" + dir.file("f%d.png") + "' -vf \"settb=1/1000,setpts='" + pts +
                      "'\" -c:v libx264 -g 1 -bf 0 -crf 14 -preset veryfast -pix_fmt yuv420p "
                      "-video_track_timescale 1000 -fps_mode passthrough",
                  path);
}

// The picture is made first because several recipes copy it or take it as their cover input. When
// it fails, no other file is attempted.
std::vector<StillOrVideo> makeStillsAndVideos(const std::string& folder, std::string* error) {
  const std::string picture = folder + "/picture.jpg";
  *error = makeClip("-f lavfi -i testsrc=s=64x32 -frames:v 1", picture);
  if (!error->empty()) return {};
  const std::string video = "-f lavfi -i testsrc=s=320x160:r=30:d=0.5 ";
  const std::string sound = "-f lavfi -i sine=d=0.5 ";
  const std::string cover = "-i '" + picture + "' ";
  struct Recipe {
    const char* name;
    const char* file;
    std::string args;  // empty: a copy of the picture
    bool still;
  };
  const Recipe recipes[] = {
      {"a JPEG", "still.jpg", "", true},
      {"a JPEG named as a clip", "still.mp4", "", true},
      {"a PNG named as a clip", "still.mov", cover + "-c:v png -f image2pipe", true},
      {"a cover picture beside sound", "cover.mp4",
       sound + cover + "-map 0:a -map 1:v -c:a aac -c:v mjpeg -disposition:v:0 attached_pic", true},
      {"a clip", "clip.mov", video + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", false},
      {"a clip beside its cover picture", "clip-cover.mp4",
       video + sound + cover +
           "-map 0:v -map 1:a -map 2:v -c:v:0 libx264 -preset ultrafast -pix_fmt:v:0 yuv420p -c:a aac "
           "-c:v:1 mjpeg -disposition:v:1 attached_pic",
       false},
      {"a film of one frame", "frame.mp4", video + "-frames:v 1 -c:v mjpeg", false},
      {"a GIF of one frame", "frame.gif", video + "-frames:v 1", true},
      {"an animation", "animation.gif", video, false},
  };
  std::vector<StillOrVideo> files;
  for (const Recipe& r : recipes) {
    const std::string path = folder + "/" + r.file;
    // Empty args means a byte copy, so the JPEG's bytes end up unchanged under a clip's extension.
    if (r.args.empty()) {
      std::error_code failed;
      if (!std::filesystem::copy_file(picture, path, failed)) *error = "cannot copy the picture: " + failed.message();
    } else {
      *error = makeClip(r.args, path);
    }
    // The first failure returns an empty list with *error set; files made before it stay in the
    // folder.
    if (!error->empty()) return {};
    files.push_back({r.name, path, r.still});
  }
  return files;
}

std::string ffprobe(const std::string& args) {
  std::string out;
  // The exit status is ignored, so a failed probe shows only in the returned text.
  runCommand("ffprobe -v error " + args + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The counting options make entries such as nb_read_frames available, at the cost of reading the
// whole stream. nw=1:nk=1 prints only the values.
std::string probeStream(const std::string& path, const std::string& stream, const std::string& entry) {
  return ffprobe("-count_packets -count_frames -select_streams " + stream + " -show_entries stream=" + entry +
                 " -of default=nw=1:nk=1 '" + path + "'");
}

std::vector<long long> keyFrameTimesMs(const std::string& path) {
  std::vector<long long> times;
  // -skip_frame nokey reads only key frames, and csv=p=0 prints each pts_time alone on its line.
  const std::string out = ffprobe(
      "-select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 '" + path + "'");
  for (const std::string& line : splitLines(out)) {
    // Seconds become rounded milliseconds, e.g. "0.040000" gives 40. A line that is not a number
    // makes std::stod throw.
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
