// The whole photo job at the camera's full resolution: meridex on a 5760 x 2880 dual-fisheye JPEG
// to a 5760 x 2880 panorama, where its time goes, and ffmpeg's own dual-fisheye conversion of the
// same file for scale on this machine; and the program's bare start-up (no arguments) beside
// "ffmpeg -version". Each program run reports its wall time and its CPU time (all threads, user
// and system), and the load of the machine while it ran.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "PictureMemory.h"
#include "SeamlessBlender.h"
#include "inputpicture.h"
#include "panoexiftool.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ksv::test;

constexpr int kWidth = 5760;
constexpr int kHeight = 2880;

// Without a display, one virtual X server serves the whole run, so that starting a server per job
// (as xvfb-run would) is not counted as the job's time.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char number[32] = {};
    const ssize_t n = pid_ > 0 ? read(fds[0], number, sizeof(number) - 1) : -1;
    close(fds[0]);
    // The server writes its display number once it accepts clients.
    if (n > 0) setenv("DISPLAY", (":" + std::to_string(std::atoi(number))).c_str(), 1);
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

VirtualDisplay virtualDisplay;

// The program's heap policy (set by meridex at start-up) for the steps timed in this process.
const bool heapPolicy = (ksv::keepFreedMemory(), true);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of every finished child process so far (user + system, all their threads), in ms.
double childrenCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs a command per iteration and reports its wall time as the iteration's time, with its mean
// CPU time and the one-minute load average beside it.
void timeCommand(benchmark::State& state, const std::string& command, const std::string& label) {
  double cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = childrenCpuMs();
    const auto start = Clock::now();
    std::string log;
    const int status = ksv::test::runCommand(command, &log);
    state.SetIterationTime(secondsSince(start));
    cpu += childrenCpuMs() - cpuBefore;
    if (status != 0) {
      state.SkipWithError((label + " failed: " + log).c_str());
      return;
    }
  }
  double load[1] = {-1};
  getloadavg(load, 1);
  state.counters["cpu_ms"] = cpu / double(state.iterations());
  state.counters["load_1min"] = load[0];
  state.SetLabel(label);
}

std::string meridexPath() { return "'" + ksv::test::buildDir() + "/src/capture/meridex'"; }

// The program's start-up as any caller pays it: loading and binding its libraries, the banner and
// the usage lines.
void BM_MeridexStartup(benchmark::State& state) {
  timeCommand(state, meridexPath() + " > /dev/null", "meridex with no arguments");
}
BENCHMARK(BM_MeridexStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same for ffmpeg, which loads a comparable set of media libraries.
void BM_FfmpegVersion(benchmark::State& state) {
  timeCommand(state, "ffmpeg -version > /dev/null", "ffmpeg -version");
}
BENCHMARK(BM_FfmpegVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

struct BenchInput {
  TempDir dir;
  CameraModel camera = cameraForSize(kWidth, kHeight);
  std::string jpeg = dir.file("dualfisheye.jpg");
  std::string job = dir.file("job.xml");
  std::string output = dir.file("pano.jpg");

  BenchInput() {
    const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera, cv::Size(kWidth, kHeight));
    if (!cv::imwrite(jpeg, picture, {cv::IMWRITE_JPEG_QUALITY, 95}))
      throw std::runtime_error("cannot write the benchmark input");
    PhotoJob photo;
    photo.input = jpeg;
    photo.output = output;
    photo.outWidth = kWidth;
    photo.outHeight = kHeight;
    photo.offset = camera.offset();
    writeJobFile(job, photo);
  }
};

BenchInput& input() {
  static BenchInput in;
  return in;
}

// Wall and CPU time of the program from start to exit, as its caller sees it.
void BM_MeridexPhotoJob(benchmark::State& state) {
  BenchInput& in = input();
  std::filesystem::remove(in.output);
  // The output stays from one iteration to the next, as for a caller who runs the job again.
  timeCommand(state,
              "XDG_DATA_HOME='" + in.dir.file("data") + "' " + meridexPath() + " '-config=" + in.job +
                  "' > /dev/null",
              "5760x2880 JPEG -> 5760x2880 JPEG, all threads");
}
BENCHMARK(BM_MeridexPhotoJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The job's steps one by one in this process, as the optical-flow road runs them: seconds each.
void BM_PhotoJobSteps(benchmark::State& state) {
  BenchInput& in = input();
  const std::string out = in.dir.file("steps.jpg");
  double read = 0, init = 0, blend = 0, write = 0, tags = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    std::string why;
    const cv::Mat picture = ksv::readInputPicture(in.jpeg, why);
    read += secondsSince(t);
    if (picture.empty()) {
      state.SkipWithError(("cannot read the input: " + why).c_str());
      return;
    }

    t = Clock::now();
    ksv::SeamlessBlender blender(0);
    blender.setBlendAngle(6.0f);
    blender.init(in.camera.offset(), kWidth, kHeight, kWidth, kHeight);
    init += secondsSince(t);

    t = Clock::now();
    const cv::Mat panorama = blender.blendImage(picture);
    blend += secondsSince(t);

    t = Clock::now();
    {
      const cv::Mat jpeg = ksv::encodeJpeg(panorama, 100);
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(jpeg.data), static_cast<std::streamsize>(jpeg.total()));
    }
    write += secondsSince(t);

    t = Clock::now();
    {
      PanoExifTool tool(QString::fromStdString(out));
      tool.addGPanoXmpData();
      tool.setExif("Exif.Image.Make", "Kestrova");
      tool.writeMetaData();
    }
    tags += secondsSince(t);
  }
  const double n = double(state.iterations());
  state.counters["read_ms"] = 1000 * read / n;
  state.counters["init_ms"] = 1000 * init / n;
  state.counters["blend_ms"] = 1000 * blend / n;
  state.counters["write_ms"] = 1000 * write / n;
  state.counters["tags_ms"] = 1000 * tags / n;
}
BENCHMARK(BM_PhotoJobSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

// ffmpeg's v360 filter on the same picture, to the same size and at its best JPEG quality.
void BM_FfmpegV360(benchmark::State& state) {
  BenchInput& in = input();
  const std::string out = in.dir.file("ffmpeg.jpg");
  timeCommand(state,
              "ffmpeg -v error -y -i '" + in.jpeg + "' -vf v360=dfisheye:e:ih_fov=236:iv_fov=236:w=" +
                  std::to_string(kWidth) + ":h=" + std::to_string(kHeight) + " -q:v 1 '" + out + "'",
              "ffmpeg -vf v360=dfisheye:e, same file and size");
}
BENCHMARK(BM_FfmpegV360)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
