// Export speed of the video job beside the ffmpeg tool on the same clip, in the same run, with the
// same x264 preset, tune and thread count: (a) v360 dual-fisheye to equirectangular + libx264,
// (b) a plain transcode that only scales to the output size. Each run is one subprocess; wall time
// gives the frames per second, the children's CPU time how many cores were kept busy, and the
// children's peak resident memory is printed for the video job.
//
// The GPU road renders on whatever OpenGL the display gives: run under xvfb-run for Mesa's software
// renderer. KSV_BENCH_SECONDS shortens the clip (default 10 s of 3040 x 1520 at 30 fps).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "../tests/video_clip_fixture.h"

using namespace ksv::test;

namespace {

constexpr int kInW = 3040, kInH = 1520, kOutW = 3840, kOutH = 1920, kFps = 30;
const char* const kPreset = "veryfast";
const char* const kTune = "zerolatency";
constexpr int kThreads = 8;
constexpr double kBitrateMbit = 40;

double clipSeconds() {
  const char* s = std::getenv("KSV_BENCH_SECONDS");
  return s ? std::atof(s) : 10.0;
}

struct Clip {
  TempDir dir;
  std::string path = dir.file("camera.mp4");
  bool ok = false;
  Clip() {
    ClipSpec spec;
    spec.width = kInW;
    spec.height = kInH;
    spec.fps = kFps;
    spec.seconds = clipSeconds();
    spec.gop = 30;
    ok = makeCameraClip(spec, path).empty() && appendTrailer(path, "0,0,0.3", spec.seconds + 1).empty();
  }
};

Clip& clip() {
  static Clip c;
  return c;
}

struct ChildTimes {
  double cpu = 0;
  long peakKb = 0;
};

ChildTimes childTimes() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  ChildTimes t;
  t.cpu = r.ru_utime.tv_sec + r.ru_utime.tv_usec * 1e-6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec * 1e-6;
  t.peakKb = r.ru_maxrss;
  return t;
}

void runTimed(benchmark::State& state, const std::function<int()>& run) {
  if (!clip().ok) {
    state.SkipWithError("cannot make the clip");
    return;
  }
  const double frames = clipSeconds() * kFps;
  for (auto _ : state) {
    const ChildTimes before = childTimes();
    const auto start = std::chrono::steady_clock::now();
    const int status = run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ChildTimes after = childTimes();
    if (status != 0) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["fps"] = frames / wall;
    state.counters["cores_busy"] = (after.cpu - before.cpu) / wall;
    state.counters["child_cpu_s"] = after.cpu - before.cpu;
  }
}

// The video job on one road, stabilised by the clip's trailer.
void runVideoJobRoad(benchmark::State& state, bool opticalFlow) {
  TempDir out;
  runTimed(state, [&] {
    VideoJob job;
    job.input = clip().path;
    job.output = out.file("pano.mp4");
    job.outWidth = kOutW;
    job.outHeight = kOutH;
    job.offset = cameraForSize(kInW, kInH).offset();
    job.cutTo = clipSeconds() + 1;
    job.applyStabilizer = true;
    job.useOpticalFlow = opticalFlow;
    job.preset = kPreset;
    job.bitrate = kBitrateMbit;
    const RunResult r = runVideoJob(out, job);
    return r.status;
  });
  // The largest child so far: the video jobs run first, before either ffmpeg run.
  state.counters["peak_rss_MB"] = childTimes().peakKb / 1024.0;
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["load_1min"] = load[0];
  state.SetLabel(std::to_string(kInW) + "x" + std::to_string(kInH) + " -> " + std::to_string(kOutW) + "x" +
                 std::to_string(kOutH) + (opticalFlow ? ", optical flow" : ", GPU plane (needs a display)"));
}

void VideoJob_OpticalFlowStabilized(benchmark::State& state) { runVideoJobRoad(state, true); }
void VideoJob_GpuStabilized(benchmark::State& state) { runVideoJobRoad(state, false); }

std::string x264Args() {
  return std::string(" -c:v libx264 -preset ") + kPreset + " -tune " + kTune + " -threads " +
         std::to_string(kThreads) + " -b:v " + std::to_string(int(kBitrateMbit)) + "M -c:a copy ";
}

void Ffmpeg_V360_Libx264(benchmark::State& state) {
  TempDir out;
  runTimed(state, [&] {
    return makeClip("-i '" + clip().path + "' -vf v360=dfisheye:e:ih_fov=200:iv_fov=200,scale=" +
                        std::to_string(kOutW) + ":" + std::to_string(kOutH) + x264Args(),
                    out.file("v360.mp4"))
                   .empty()
               ? 0
               : 1;
  });
}

void Ffmpeg_ScaleOnly_Libx264(benchmark::State& state) {
  TempDir out;
  runTimed(state, [&] {
    return makeClip("-i '" + clip().path + "' -vf scale=" + std::to_string(kOutW) + ":" +
                        std::to_string(kOutH) + x264Args(),
                    out.file("scaled.mp4"))
                   .empty()
               ? 0
               : 1;
  });
}

// Slow motion: the camera's 120 fps recording (3040 x 760, 2 s unless KSV_BENCH_SLOWMO_SECONDS
// says otherwise) exported at play rate "1" and at "0.125" to 3040 x 1520. "0.125" makes about two
// output frames per recorded one (one of them interpolated); the figure to compare is the cost per
// output frame, printed for both and, on the "0.125" run, as a ratio to the "1" run of this process.
double slowMotionSeconds() {
  const char* s = std::getenv("KSV_BENCH_SLOWMO_SECONDS");
  return s ? std::atof(s) : 2.0;
}

struct SlowMotionClip {
  TempDir dir;
  std::string path = dir.file("camera120.mp4");
  bool ok = false;
  SlowMotionClip() {
    ClipSpec spec;
    spec.width = kInW;
    spec.height = kInH / 2;
    spec.fps = 120;
    spec.seconds = slowMotionSeconds();
    spec.gop = 60;
    const cv::Mat still = renderDualFisheye(Scene::procedural(), camera120fps(kInW, kInH));
    // The scene turns a little every frame, so the interpolation has motion to follow.
    spec.frame = [still](int k) {
      cv::Mat moved;
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, (k % 8) * 0.75, 0, 1, 0);
      cv::warpAffine(still, moved, shift, still.size());
      return moved;
    };
    ok = makeCameraClip(spec, path).empty();
  }
};

SlowMotionClip& slowMotionClip() {
  static SlowMotionClip c;
  return c;
}

double& playRate1WallPerFrame() {
  static double ms = 0;
  return ms;
}

void SlowMotion(benchmark::State& state, const char* playRate) {
  if (!slowMotionClip().ok) {
    state.SkipWithError("cannot make the clip");
    return;
  }
  TempDir out;
  for (auto _ : state) {
    VideoJob job;
    job.input = slowMotionClip().path;
    job.output = out.file("slow.mp4");
    job.outWidth = kInW;
    job.outHeight = kInH;
    job.offset = cameraForSize(kInW, kInH).offset();
    job.subType = "120fps";
    job.playRate = playRate;
    job.cutTo = slowMotionSeconds() + 1;
    job.preset = kPreset;
    job.bitrate = kBitrateMbit;
    const ChildTimes before = childTimes();
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = runVideoJob(out, job);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ChildTimes after = childTimes();
    const double frames = std::atof(probeStream(job.output, "v:0", "nb_read_frames").c_str());
    if (r.status != 0 || !(frames > 0)) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(wall);
    const double wallMs = wall * 1000 / frames;
    state.counters["output_frames"] = frames;
    state.counters["wall_ms_per_output_frame"] = wallMs;
    state.counters["cpu_ms_per_output_frame"] = (after.cpu - before.cpu) * 1000 / frames;
    if (std::string(playRate) == "1") {
      playRate1WallPerFrame() = wallMs;
    } else if (playRate1WallPerFrame() > 0) {
      state.counters["wall_per_frame_vs_play_rate_1"] = wallMs / playRate1WallPerFrame();
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(SlowMotion, play_rate_1, "1")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(SlowMotion, play_rate_0_125, "0.125")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(VideoJob_OpticalFlowStabilized)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(VideoJob_GpuStabilized)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Ffmpeg_V360_Libx264)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Ffmpeg_ScaleOnly_Libx264)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
