// The video job end to end: camera clips made with the test-scene generator and the ffmpeg tool,
// run through the meridex program, and its output read back with ffprobe and ffmpeg.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "dng_fixture.h"
#include "dngfile.h"
#include "video_clip_fixture.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace ksv::test;

namespace {

// Names in a folder other than "." and "..".
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// decodeVideoFrame, a frame that cannot be decoded failing the test.
cv::Mat decodeFrame(const TempDir& dir, const std::string& video, int index) {
  std::string error;
  const cv::Mat frame = decodeVideoFrame(dir, video, index, &error);
  EXPECT_EQ("", error);
  return frame;
}

std::string audioMd5(const std::string& path) {
  std::string out;
  runCommand("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -map 0:a -c copy -f md5 - 2>&1", &out);
  return out;
}

// The progress fractions printed, in order.
std::vector<double> progressLines(const std::string& output) {
  std::vector<double> values;
  for (const std::string& line : splitLines(output)) {
    const std::string prefix = "info;progress;";
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(std::stod(line.substr(prefix.size())));
  }
  return values;
}

std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(output)) {
    if (line.compare(0, 6, "error;") == 0) lines.push_back(line);
  }
  return lines;
}

struct SizeCase {
  int width, height;
  bool headless;  // run without a display: the stage cannot make its OpenGL context
  bool hardware;  // hardware decoding (pixel-buffer frames) and encoding (NV12)
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << (c.headless ? ", headless" : "") << (c.hardware ? ", hardware" : "");
}

class VideoJobSizes : public testing::TestWithParam<SizeCase> {};

// A static scene: every output frame must be the generator's panorama of it.
TEST_P(VideoJobSizes, StitchesEveryFrameWithMetadataAudioAndProgress) {
  const SizeCase size = GetParam();
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ClipSpec clip;
  clip.width = size.width;
  clip.height = size.height;
  clip.seconds = 1;
  ASSERT_EQ("", makeCameraClip(clip, input));
  ASSERT_EQ("", appendTrailer(input, "0,0,0", 3));

  VideoJob job;
  job.input = input;
  job.output = dir.file("out.mp4");
  job.offset = cameraForSize(size.width, size.height).offset();
  job.cutTo = 10;
  job.hardware = size.hardware;
  const RunResult run = runVideoJob(dir, job, size.headless ? "unset DISPLAY;" : "");
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(errorLines(run.output).empty()) << run.output;
  if (size.headless) {
    // The optical-flow road asks for no OpenGL context: without a display, neither the caller nor
    // the log reads a word about one.
    const std::string log = readFile(dir.file("data") + "/meridex/log/meridex.log");
    for (const char* piece : {"context", "Rendertarget"}) {
      EXPECT_EQ(std::string::npos, run.output.find(piece)) << run.output;
      EXPECT_EQ(std::string::npos, log.find(piece)) << log;
    }
  }

  EXPECT_EQ("30", probeStream(job.output, "v:0", "nb_read_frames"));
  EXPECT_EQ("640", probeStream(job.output, "v:0", "width"));
  EXPECT_EQ("320", probeStream(job.output, "v:0", "height"));
  const std::string side = ffprobe("-select_streams v:0 -show_streams '" + job.output + "'");
  EXPECT_NE(std::string::npos, side.find("Spherical Mapping")) << side;
  EXPECT_NE(std::string::npos, side.find("projection=equirectangular")) << side;
  EXPECT_EQ(audioMd5(input), audioMd5(job.output));

  const std::vector<double> progress = progressLines(run.output);
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]) << i;
  EXPECT_EQ(1.0, progress.back());

  const cv::Mat truth = renderTruth(Scene::procedural(), 640, 320);
  for (int index : {0, 29}) {
    const cv::Mat frame = decodeFrame(dir, job.output, index);
    ASSERT_FALSE(frame.empty());
    EXPECT_GE(psnrAwayFromPoles(frame, truth, 30), 30.0) << "frame " << index;
  }
  if (getenv("KEEP_VIDEO")) runCommand("cp '" + input + "' '" + job.output + "' /tmp/vt/");
  // Nothing but the output (and the job's own files) is left beside it.
  for (const std::string& name : listDir(dir.path())) {
    EXPECT_EQ(std::string::npos, name.find("out.mp4.")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoJobSizes,
                         testing::Values(SizeCase{1280, 640, false, false},
                                         // not a multiple of 32, and half of it odd (chroma planes)
                                         SizeCase{1270, 636, true, false}, SizeCase{1270, 636, false, true}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           const SizeCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  (c.headless ? "_headless" : "") + (c.hardware ? "_hardware" : "");
                         });

}  // namespace

namespace {

// Frame numbers drawn into the clip: eight discs seen by lens 1 near its axis, black for a set bit,
// white for a clear one, read back in the panorama where the generator says those directions lie.
constexpr int kBits = 8;
cv::Vec3d bitDirection(int bit) { return directionFromAngles(180 + (bit - 3.5) * 7, 90); }

std::function<cv::Mat(int)> numberedFrames(int width, int height) {
  const CameraModel camera = cameraForSize(width, height);
  const cv::Mat still = renderDualFisheye(Scene::procedural(), camera);
  return [camera, still, width](int k) {
    cv::Mat f = still.clone();
    for (int bit = 0; bit < kBits; ++bit) {
      cv::Point2d px;
      if (!projectToFisheye(camera, 1, bitDirection(bit), &px)) continue;
      const cv::Scalar colour = (k >> bit) & 1 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
      cv::circle(f, cv::Point(cvRound(px.x), cvRound(px.y)), width / 160, colour, cv::FILLED);
    }
    return f;
  };
}

int readFrameNumber(const cv::Mat& panorama) {
  int k = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const cv::Point2d p = truthPixel(bitDirection(bit), panorama.cols, panorama.rows);
    const cv::Vec3b c = panorama.at<cv::Vec3b>(cvRound(p.y), cvRound(p.x));
    if ((c[0] + c[1] + c[2]) / 3 < 128) k |= 1 << bit;
  }
  return k;
}

// Rewrites an MP4 in one-second chunks with the audio half a second ahead: each second of video is
// stored after the audio up to half a second past it, as some cameras write their files.
std::string remuxAudioAhead(const std::string& in, const std::string& out) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, in.c_str(), nullptr, nullptr) < 0) return "cannot open " + in;
  avformat_find_stream_info(ic, nullptr);
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "mp4", out.c_str());
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* s = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(s->codecpar, ic->streams[i]->codecpar);
    s->codecpar->codec_tag = 0;
    s->time_base = ic->streams[i]->time_base;
  }
  std::vector<std::vector<AVPacket*>> packets(ic->nb_streams);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    packets[pkt->stream_index].push_back(av_packet_clone(pkt));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  std::string why;
  if (avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0) {
    why = "cannot write " + out;
  }
  std::vector<size_t> next(ic->nb_streams, 0);
  for (int second = 0; why.empty(); ++second) {
    bool any = false;
    // Audio streams first, then video.
    for (int pass = 0; pass < 2; ++pass) {
      for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const bool audio = ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        if (audio != (pass == 0)) continue;
        const AVRational tb = ic->streams[i]->time_base;
        while (next[i] < packets[i].size() &&
               av_compare_ts(packets[i][next[i]]->dts, tb, 2 * second + (audio ? 3 : 2), AVRational{1, 2}) <
                   0) {
          AVPacket* p = packets[i][next[i]++];
          av_packet_rescale_ts(p, tb, oc->streams[i]->time_base);
          if (av_write_frame(oc, p) < 0) why = "write failed";
          any = true;
        }
      }
    }
    bool left = false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) left = left || next[i] < packets[i].size();
    if (!left) break;
    (void)any;
  }
  if (why.empty() && av_write_trailer(oc) < 0) why = "trailer failed";
  for (auto& list : packets)
    for (AVPacket*& p : list) av_packet_free(&p);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avformat_close_input(&ic);
  return why;
}

// A one-frame MP4 whose movie, track, media and sample durations all say 0.
std::string zeroDurationClip(const std::string& path) {
  const std::string err =
      makeClip("-f lavfi -i color=c=gray:s=64x32:r=30 -frames:v 1 -c:v libx264 -use_editlist 0", path);
  if (!err.empty()) return err;
  std::string bytes = readFile(path);
  // Offsets after each box's type: the duration field of version-0 boxes, the first sample delta.
  const std::pair<const char*, size_t> fields[] = {{"mvhd", 16}, {"tkhd", 20}, {"mdhd", 16}, {"stts", 12}};
  for (const auto& f : fields) {
    const size_t at = bytes.find(f.first);
    if (at == std::string::npos || at + 4 + f.second + 4 > bytes.size()) return std::string("no ") + f.first;
    bytes.replace(at + 4 + f.second, 4, std::string(4, '\0'));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return probeStream(path, "v:0", "duration") == "0.000000" ? std::string() : "duration not 0";
}

class VideoJobCut : public testing::TestWithParam<bool> {};

// cutFrom 1 and cutTo 3 on a 5 s clip: 2 s of video starting at frame 30, whether the file
// interleaves its streams finely or stores each second of audio ahead of that second of video.
TEST_P(VideoJobCut, KeepsTwoSecondsFromTheRightFrame) {
  const bool audioAhead = GetParam();
  TempDir dir;
  ClipSpec clip;
  clip.width = 1280;
  clip.height = 640;
  clip.seconds = 5;
  clip.gop = 30;
  clip.frame = numberedFrames(clip.width, clip.height);
  std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  if (audioAhead) {
    const std::string chunked = dir.file("chunked.mp4");
    ASSERT_EQ("", remuxAudioAhead(input, chunked));
    input = chunked;
  }
  VideoJob job;
  job.input = input;
  job.output = dir.file("out.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutFrom = 1;
  job.cutTo = 3;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  const int frames = std::stoi(probeStream(job.output, "v:0", "nb_read_frames"));
  EXPECT_NEAR(60, frames, 1);
  EXPECT_EQ(30, readFrameNumber(decodeFrame(dir, job.output, 0)));
  EXPECT_NEAR(30 + frames - 1, readFrameNumber(decodeFrame(dir, job.output, frames - 1)), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, VideoJobCut, testing::Values(false, true));

struct ExitCase {
  std::string name;
  std::function<std::string(const TempDir&, VideoJob&)> setUp;  // returns a shell prefix
  int status;
  std::string line;  // the "error;" line expected, or empty for none
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class VideoJobExit : public testing::TestWithParam<ExitCase> {};

// Every refusal and failure ends with its status, and no output file (or its temporary) is left.
TEST_P(VideoJobExit, EndsWithItsStatusAndLeavesNoOutput) {
  const ExitCase& c = GetParam();
  TempDir dir;
  ClipSpec clip;
  clip.width = 1280;
  clip.height = 640;
  clip.seconds = 2;
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  job.output = dir.file("out.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = 10;
  const std::string prefix = c.setUp(dir, job);
  const RunResult run = runVideoJob(dir, job, prefix);
  EXPECT_EQ(c.status, run.status) << run.output;
  const std::vector<std::string> errors = errorLines(run.output);
  if (c.line.empty()) {
    EXPECT_TRUE(errors.empty()) << run.output;
  } else {
    EXPECT_EQ(std::vector<std::string>{c.line}, errors) << run.output;
  }
  for (const std::string& name : listDir(dir.path())) {
    EXPECT_EQ(std::string::npos, name.find("out.mp4")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoJobExit,
    testing::Values(
        // The front end refuses a missing input before the job starts; a file that is no video
        // reaches the probe.
        ExitCase{"UnreadableInput",
                 [](const TempDir& d, VideoJob& j) {
                   j.input = d.file("notes.mp4");
                   std::ofstream(j.input) << "not a video";
                   return std::string();
                 },
                 3, ""},
        ExitCase{"ZeroDuration",
                 [](const TempDir& d, VideoJob& j) {
                   j.input = d.file("empty.mp4");
                   EXPECT_EQ("", zeroDurationClip(j.input));
                   return std::string();
                 },
                 4, ""},
        ExitCase{"EmptyCut",
                 [](const TempDir&, VideoJob& j) {
                   j.cutFrom = 3;
                   return std::string();
                 },
                 5, ""},
        ExitCase{"RefusedStage",
                 [](const TempDir&, VideoJob& j) {
                   j.preset = "no-such-preset";
                   return std::string();
                 },
                 6, ""},
        ExitCase{"FailedWrite",
                 [](const TempDir&, VideoJob&) { return std::string("trap '' XFSZ; ulimit -f 100;"); }, 10,
                 "error;1006;encode or write file failed"},
        // A play rate the slow-motion stage has no output rate for is refused before anything runs.
        ExitCase{"UnknownPlayRate",
                 [](const TempDir&, VideoJob& j) {
                   j.subType = "120fps";
                   j.playRate = "0.3";
                   return std::string();
                 },
                 6, ""}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A still camera whose trailer says it turns about its vertical axis at a constant rate: with
// stabilisation the picture is turned back by the angle the trailer gives, without it it stays.
TEST(VideoJobStabilisation, ConstantYawRateShiftsTheLongitudeOnlyWhenAsked) {
  constexpr double kRate = 0.5;  // rad/s
  TempDir dir;
  const ClipSpec clip = stabilisationClip();
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeYawingClip(clip, input, kRate));
  for (bool stabilize : {false, true}) {
    SCOPED_TRACE(stabilize ? "stabilised" : "not stabilised");
    VideoJob job;
    job.input = input;
    job.output = dir.file(stabilize ? "on.mp4" : "off.mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = 10;
    job.applyStabilizer = stabilize;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    const cv::Mat first = decodeFrame(dir, job.output, 0);
    const cv::Mat last = decodeFrame(dir, job.output, 59);
    const double shift = longitudeShift(first, last);
    // Between frame 0 and frame 59 the trailer turns the camera by rate * 59/30 s.
    const double expected = stabilize ? kRate * 59.0 / 30.0 / (2 * M_PI) * (first.cols - 1) : 0;
    EXPECT_NEAR(expected, std::abs(shift), 2.0);
  }
  EXPECT_EQ(std::string::npos, readFile(dir.file("data/meridex/log/meridex.log")).find("unstabilised"));
}

// Stabilisation asked of a clip that carries no motion trailer: the job runs as recorded, and its
// log says why the picture was not held still.
TEST(VideoJobStabilisation, WithoutTrailerRunsUnstabilisedAndSaysSo) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 480;
  clip.height = 240;
  clip.seconds = 0.3;
  clip.audio.clear();
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  VideoJob job;
  job.input = input;
  job.output = dir.file("out.mp4");
  job.outWidth = 480;
  job.outHeight = 240;
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = 10;
  job.applyStabilizer = true;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ("9", probeStream(job.output, "v:0", "nb_read_frames"));
  const std::string log = readFile(dir.file("data/meridex/log/meridex.log"));
  EXPECT_NE(std::string::npos,
            log.find("[WARN] applyStabilizer is set, but the input has no motion trailer with "
                     "samples: the video runs unstabilised: " +
                     input))
      << log;
}

// A camera turning at the trailer's rate over a still scene: stabilisation holds the picture still,
// at the heading the camera started at.
TEST(VideoJobStabilisation, RotatingCameraIsHeldStill) {
  TempDir dir;
  const TurningCameraMotion motion = turningCameraMotion(dir, /*useOpticalFlow=*/true);
  ASSERT_EQ("", motion.error);
  EXPECT_GT(motion.unstabilised, 90.0);
  EXPECT_LT(motion.stabilised, 0.1 * motion.unstabilised) << "unstabilised " << motion.unstabilised;
  EXPECT_LT(motion.stabilisedFromScene, 0.1 * motion.unstabilised) << "unstabilised " << motion.unstabilised;
}

const struct Road {
  const char* name;
  bool useOpticalFlow;
} kRoads[] = {{"optical flow", true}, {"render", false}};

// Frame `index` of the input clip's panorama at the clip's own size, exported to `output` on the
// road, stabilised or not, with the job's pre-rotation; empty (and the test failed) when the job
// fails.
cv::Mat exportedFrame(const TempDir& dir, const std::string& input, const ClipSpec& clip,
                      const std::string& output, const Road& road, bool stabilize, int index,
                      const cv::Vec4d& preRotation = {1, 0, 0, 0}) {
  VideoJob job;
  job.preRotation = preRotation;
  job.input = input;
  job.output = dir.file(output);
  job.outWidth = clip.width;
  job.outHeight = clip.height;
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = 10;
  job.applyStabilizer = stabilize;
  job.useOpticalFlow = road.useOpticalFlow;
  const RunResult run = runVideoJob(dir, job);
  if (run.status != 0) {
    ADD_FAILURE() << "status " << run.status << ": " << run.output;
    return cv::Mat();
  }
  const cv::Mat frame = decodeFrame(dir, job.output, index);
  EXPECT_FALSE(frame.empty()) << "no frame " << index << " in " << job.output;
  return frame;
}

// A camera at rest whose trailer says so: on either road the stabilised export is the unstabilised
// one, both the scene's panorama facing the scene's heading.
TEST(VideoJobStabilisation, CameraAtRestIsExportedAsRecordedOnBothRoads) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 480;
  clip.height = 240;
  clip.seconds = 0.5;
  clip.audio.clear();
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  ASSERT_EQ("", appendTrailer(input, "0,0,0", 1));
  const cv::Mat truth = renderTruth(Scene::procedural(), clip.width, clip.height);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    cv::Mat frames[2];
    for (bool stabilize : {false, true}) {
      frames[stabilize] = exportedFrame(
          dir, input, clip,
          std::string(road.useOpticalFlow ? "flow" : "render") + (stabilize ? "-on.mp4" : "-off.mp4"), road,
          stabilize, 14);
      ASSERT_FALSE(frames[stabilize].empty());
      EXPECT_GE(psnrAwayFromPoles(frames[stabilize], truth, 30), 22.0)
          << (stabilize ? "stabilised" : "unstabilised");
      EXPECT_NEAR(0.0, longitudeShift(truth, frames[stabilize]), 1.0)
          << (stabilize ? "stabilised" : "unstabilised");
    }
    EXPECT_GE(cv::PSNR(frames[true], frames[false]), 40.0);
  }
}

// A camera at rest whose trailer says it turns about a horizontal axis: both roads turn the
// picture back alike, as far apart as the two roads' unstabilised pictures are.
TEST(VideoJobStabilisation, TurnAboutAHorizontalAxisIsTakenBackAlikeOnBothRoads) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 480;
  clip.height = 240;
  clip.seconds = 1;
  clip.audio.clear();
  const cv::Mat truth = renderTruth(Scene::procedural(), clip.width, clip.height);
  for (const char* rate : {"0.5,0,0", "0,0.5,0"}) {
    SCOPED_TRACE(rate);
    const std::string input = dir.file(std::string("in-") + rate + ".mp4");
    ASSERT_EQ("", makeCameraClip(clip, input));
    ASSERT_EQ("", appendTrailer(input, rate, 2));
    cv::Mat frames[2];
    for (const Road& road : kRoads) {
      SCOPED_TRACE(road.name);
      frames[road.useOpticalFlow] = exportedFrame(
          dir, input, clip, std::string(road.useOpticalFlow ? "flow-" : "render-") + rate + ".mp4", road,
          true, 29);
      ASSERT_FALSE(frames[road.useOpticalFlow].empty());
      // Half a radian turned back: far from the scene as recorded.
      EXPECT_LT(psnrAwayFromPoles(frames[road.useOpticalFlow], truth, 30), 18.0);
    }
    EXPECT_GE(psnrAwayFromPoles(frames[true], frames[false], 30), 26.0);
  }
}

// Rotation of a unit quaternion (w, x, y, z), applied to column vectors.
cv::Matx33d quaternionMatrix(const cv::Vec4d& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// One job's pre-rotation on every road: the panorama is the scene's turned by the transpose of the
// quaternion's matrix (a positive turn about z turns the content left), on a video always, on a
// photo only with applyStabilizer. Each output must lie nearer that truth than the opposite turn's.
TEST(PreRotation, EveryRoadTurnsThePanoramaAlike) {
  constexpr int kW = 480, kH = 240;
  TempDir dir;
  const Scene scene = Scene::procedural();
  const CameraModel camera = cameraForSize(kW, kH);
  const std::string photo = dir.file("photo.png");
  ASSERT_TRUE(cv::imwrite(photo, renderDualFisheye(scene, camera, cv::Size(kW, kH))));
  // The raw road's mosaic holds the two lenses one above the other; its panorama is kW x kH too.
  const std::string raw = dir.file("photo.dng");
  std::string log;
  ASSERT_TRUE(writeTestDng(renderRawMosaic(scene, camera), raw, {}, &log)) << log;
  ClipSpec clip;
  clip.width = kW;
  clip.height = kH;
  clip.seconds = 0.2;
  clip.audio.clear();
  const std::string video = dir.file("clip.mp4");
  ASSERT_EQ("", makeCameraClip(clip, video));

  enum Kind { kPhoto, kRaw, kVideo };
  const struct {
    const char* name;
    Kind kind;
    bool useOpticalFlow;
  } roads[] = {{"photo optical flow", kPhoto, true},
               {"raw", kRaw, true},
               {"photo GPU", kPhoto, false},
               {"video optical flow", kVideo, true},
               {"video render", kVideo, false}};
  const double s = std::sin(15 * CV_PI / 180), c = std::cos(15 * CV_PI / 180);  // 30 degrees
  const struct {
    const char* name;
    cv::Vec4d q;
  } turns[] = {{"x", {c, s, 0, 0}}, {"y", {c, 0, s, 0}}, {"z", {c, 0, 0, s}}};

  // The panorama of a road, 8-bit BGR, smoothed to the detail every road keeps.
  const auto panorama = [&](const auto& road, const cv::Vec4d& q, bool applyStabilizer,
                            const std::string& name) -> cv::Mat {
    cv::Mat out;
    if (road.kind == kVideo) {
      out = exportedFrame(dir, video, clip, name + ".mp4", Road{road.name, road.useOpticalFlow}, false, 2, q);
    } else {
      PhotoJob job;
      job.input = road.kind == kRaw ? raw : photo;
      job.output = dir.file(name + (road.kind == kRaw ? ".dng" : ".png"));
      job.subType = road.kind == kRaw ? "dng" : "ksvp";
      job.offset = road.kind == kRaw ? camera.stackedOffset() : camera.offset();
      job.outWidth = kW;
      job.outHeight = kH;
      job.useOpticalFlow = road.useOpticalFlow;
      job.applyStabilizer = applyStabilizer;
      job.preRotation = q;
      const RunResult run = runJob(dir, job);
      EXPECT_EQ(0, run.status) << run.output;
      if (road.kind == kRaw) {
        cv::Mat mosaic;
        std::string why;
        if (ksv::dng::readMosaic(job.output, &mosaic, &why)) out = developRawPanorama(mosaic);
        EXPECT_FALSE(out.empty()) << why;
      } else {
        out = cv::imread(job.output, cv::IMREAD_COLOR);
      }
    }
    if (!out.empty()) cv::GaussianBlur(out, out, cv::Size(5, 5), 1.0);
    return out;
  };
  const auto truth = [&](const cv::Matx33d& r) {
    cv::Mat t = renderTruth(scene, kW, kH, r);
    cv::GaussianBlur(t, t, cv::Size(5, 5), 1.0);
    return t;
  };

  const cv::Mat plain = truth(cv::Matx33d::eye());
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    for (const auto& turn : turns) {
      // A photo takes the turn with applyStabilizer only, a video whatever the flag: a photo
      // without it is checked about one axis.
      for (bool applyStabilizer : {true, false}) {
        if (road.kind == kVideo ? applyStabilizer : !applyStabilizer && turn.name[0] != 'z') continue;
        SCOPED_TRACE(std::string("about ") + turn.name + (applyStabilizer ? ", applyStabilizer" : ""));
        const bool turned = road.kind == kVideo || applyStabilizer;
        const cv::Matx33d r = quaternionMatrix(turn.q);
        const cv::Mat out = panorama(road, turn.q, applyStabilizer,
                                     std::string(road.name) + "-" + turn.name + char('0' + applyStabilizer));
        ASSERT_FALSE(out.empty());
        const double right = psnrAwayFromPoles(out, truth(turned ? r.t() : cv::Matx33d::eye()), 20);
        const double wrong = psnrAwayFromPoles(out, truth(turned ? r : r.t()), 20);
        std::printf("%s, %s%s: %.1f dB from the truth, %.1f dB from the other turn", road.name, turn.name,
                    applyStabilizer ? " (applyStabilizer)" : "", right, wrong);
        if (turn.name[0] == 'z') std::printf(", %.1f px from the unturned scene", longitudeShift(plain, out));
        std::printf("\n");
        EXPECT_GE(right, 22.0);
        EXPECT_GE(right - wrong, 4.0);
      }
    }
  }
}

// A camera clip between two small video streams, the file's default being the camera's: the job
// stitches the stream it decodes, at that stream's size.
TEST(VideoJobInput, StitchesTheDefaultVideoStreamAmongOthers) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 640;
  clip.height = 320;
  clip.seconds = 0.5;
  clip.audio.clear();
  const std::string camera = dir.file("camera.mp4");
  ASSERT_EQ("", makeCameraClip(clip, camera));
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeClip("-i '" + camera +
                             "' -f lavfi -i testsrc=s=160x80:r=30:d=0.5 -map 1:v -map 0:v -map 1:v "
                             "-c:v libx264 -preset ultrafast -c:v:1 copy -disposition:v:0 0 "
                             "-disposition:v:1 default -disposition:v:2 0",
                         job.input));
  ASSERT_EQ("160\n640\n160",
            ffprobe("-select_streams v -show_entries stream=width -of csv=p=0 '" + job.input + "'"));
  ASSERT_EQ("0\n1\n0", ffprobe("-select_streams v -show_entries stream_disposition=default -of csv=p=0 '" +
                               job.input + "'"));
  job.output = dir.file("out.mp4");
  job.outWidth = 480;
  job.outHeight = 240;
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = 10;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ("15", probeStream(job.output, "v:0", "nb_read_frames"));
  const cv::Mat frame = decodeFrame(dir, job.output, 7);
  ASSERT_FALSE(frame.empty());
  EXPECT_GE(psnrAwayFromPoles(frame, renderTruth(Scene::procedural(), job.outWidth, job.outHeight), 30),
            22.0);
}

// A flash and a beep at 2.5 s; the cut starts at 1.5 s, between the key frames at 1 s and 2 s, so
// the audio from 1 s on is copied while the video before 1.5 s is dropped. In the output the beep
// and the flash still coincide.
TEST(VideoJobSync, BeepAndFlashStayTogetherAfterACutBetweenKeyFrames) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 1280;
  clip.height = 640;
  clip.seconds = 4;
  clip.gop = 30;
  clip.audio = "aevalsrc=if(between(t\\,2.5\\,2.6)\\,0.8*sin(2*PI*1000*t)\\,0)";
  const cv::Mat still = renderDualFisheye(Scene::procedural(), cameraForSize(clip.width, clip.height));
  const cv::Mat white(still.size(), CV_8UC3, cv::Scalar::all(255));
  clip.frame = [&](int k) { return k == 75 ? white : still; };
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  ASSERT_NEAR(2.5, beepTime(job.input, 0.05), 0.01);
  ASSERT_NEAR(2.5, flashTime(job.input), 0.01);
  job.output = dir.file("out.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutFrom = 1.5;
  job.cutTo = 3.5;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  expectBeepWithFlash(job.output, 0.05, 1.0 / 30);
}

// The MP4's spherical-video metadata follows the job's output model.
TEST(VideoJobMetadata, StereoModeFollowsTheOutputModel) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 640;
  clip.height = 320;
  clip.seconds = 1;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  struct Case {
    std::string type;
    bool spherical;
    std::string stereo;  // the Stereo 3D side data's type, or empty for none
  };
  // The optical-flow road stitches one panorama whatever the model: a stereo model is tagged mono.
  const Case cases[] = {
      {"plane", true, "2D"}, {"stereo_tb", true, "2D"}, {"stereo_sbs", true, "2D"}, {"sphere", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    VideoJob job;
    job.input = input;
    job.output = dir.file(c.type + ".mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = 10;
    job.type = c.type;
    // Standard output alone: the tag a stereo model loses is said there, among the log's lines.
    const RunResult run = runVideoJob(dir, job, "exec 2>/dev/null;");
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ(c.type.rfind("stereo", 0) == 0, run.output.find("tagged mono") != std::string::npos)
        << run.output;
    const std::string streams = ffprobe("-select_streams v:0 -show_streams '" + job.output + "'");
    EXPECT_EQ(c.spherical, streams.find("side_data_type=Spherical Mapping") != std::string::npos) << streams;
    if (c.stereo.empty()) {
      EXPECT_EQ(std::string::npos, streams.find("side_data_type=Stereo 3D")) << streams;
    } else {
      EXPECT_NE(std::string::npos, streams.find("type=" + c.stereo)) << streams;
    }
  }
}

}  // namespace
