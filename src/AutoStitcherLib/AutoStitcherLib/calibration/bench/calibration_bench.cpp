// Calibration of one photo, end to end as the offset mode runs it, with the time of each stage:
// decoding the JPEG, circle finding, view tables, matching and solve. Prints ms per stage and in total at the
// camera's full photo size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "CircleFinder.h"
#include "Matcher.h"
#include "MatcherImpl.h"
#include "OffsetUtils.h"
#include "dng_fixture.h"
#include "dngfile.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using namespace ksv::test;
using Clock = std::chrono::steady_clock;

// Milliseconds from a to b as a double, fractions kept.
double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The camera's calibration at the given size with lens 1 off its nominal place.
CameraModel perturbedCamera(int w, int h) {
  CameraModel camera = cameraForSize(w, h);
  // Moves lens 1's centre 6 right and 4 up and sets its yaw and pitch, so the circles and angles
  // differ from the ones cameraForSize gives.
  camera.lens[1].cx += 6, camera.lens[1].cy -= 4, camera.lens[1].yaw = 0.8, camera.lens[1].pitch = -0.5;
  return camera;
}

void BM_CalibrateOnePhoto(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const CameraModel camera = perturbedCamera(w, h);
  TempDir dir;
  const std::string jpeg = dir.file("photo.jpg");
  // The JPEG is written once, before the loop, so each iteration's decode stage reads it back from
  // disk.
  cv::imwrite(jpeg, renderDualFisheye(Scene::procedural(), camera), {cv::IMWRITE_JPEG_QUALITY, 95});
  const int type = camera.lensType(), version = camera.version();
  double decode = 0, circles = 0, views = 0, matching = 0, solve = 0, total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const cv::Mat picture = cv::imread(jpeg, cv::IMREAD_COLOR);
    const Clock::time_point t0 = Clock::now();
    std::vector<float> x, y, r;
    {
      // The finder lives in its own scope, which ends before t1, so its destruction counts as
      // circle time.
      ksv::CircleFinder finder;
      finder.setRadius(w, h, type, version);
      finder.addROI(0, 0, 0.5f, 1);
      finder.addROI(0.5f, 0, 0.5f, 1);
      finder.addImage(picture);
      finder.getResult(x, y, r);
    }
    const Clock::time_point t1 = Clock::now();
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point matched;
    bool done = false;
    std::string offset;
    Clock::time_point t2, t3;
    {
      ksv::Matcher matcher;
      matcher.setType(type, version);
      // The callback's call is taken as the end of matching. It stamps `matched` and sets `done`
      // under the mutex, then wakes the wait below. If it is called more than once, the last stamp
      // counts.
      matcher.init(x, y, r, w, h, [&](void*, int) {
        std::lock_guard<std::mutex> g(m);
        matched = Clock::now();
        done = true;
        cv.notify_all();
      });
      // Everything between t1 and t2 is the matcher's construction, setType and init, which the
      // counters name view tables.
      t2 = Clock::now();
      matcher.addImage(picture);
      {
        std::unique_lock<std::mutex> g(m);
        // The predicate also covers a callback that ran before this wait began.
        cv.wait(g, [&] { return done; });
      }
      // The solve stage runs from the callback's stamp to t3, so getOffset's time lands there.
      matcher.getOffset(offset);
      t3 = Clock::now();
    }
    // t4 comes after the matcher's scope ends, so its destruction counts only in total_ms: the
    // five stages can sum to less than the total.
    const Clock::time_point t4 = Clock::now();
    decode += ms(start, t0), circles += ms(t0, t1), views += ms(t1, t2), matching += ms(t2, matched),
        solve += ms(matched, t3);
    total += ms(start, t4);
    benchmark::DoNotOptimize(offset);
  }
  // Each counter is the mean over the fixed three iterations.
  const double n = double(state.iterations());
  state.counters["decode_ms"] = decode / n;
  state.counters["circles_ms"] = circles / n;
  state.counters["views_ms"] = views / n;
  state.counters["matching_ms"] = matching / n;
  state.counters["solve_ms"] = solve / n;
  state.counters["total_ms"] = total / n;
  state.SetLabel(std::to_string(w) + " x " + std::to_string(h));
}
BENCHMARK(BM_CalibrateOnePhoto)
    ->Args({5760, 2880})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The raw photo's road: developing the stacked DNG (its mosaic is the camera's 2880 x 5760 here)
// and calibrating its side-by-side form.
void BM_CalibrateRawPhoto(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const CameraModel camera = perturbedCamera(w, h);
  TempDir dir;
  const std::string dng = dir.file("raw.dng");
  std::string log;
  // Without the raw file there is nothing to time, so the run is skipped with the writer's log.
  if (!writeTestDng(renderRawMosaic(Scene::procedural(), camera), dng, {}, &log)) {
    state.SkipWithError(log.c_str());
    return;
  }
  double develop = 0, calibration = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    cv::Mat picture;
    std::string why;
    ksv::dng::renderPicture(dng, &picture, &why);
    const Clock::time_point t0 = Clock::now();
    // Rearranging the stacked picture is counted as calibration time, not development time.
    cv::Mat sideBySide = ksv::OffsetUtils::sideBySideOfStacked(picture);
    // A fresh, unseeded OffsetUtils per iteration: its random choices follow the clock.
    ksv::OffsetUtils utils;
    const std::string offset =
        utils.computeImageOffset(sideBySide, camera.lensType(), camera.version(), CaptureModel::dng);
    const Clock::time_point t1 = Clock::now();
    develop += ms(start, t0), calibration += ms(t0, t1);
    benchmark::DoNotOptimize(offset);
  }
  const double n = double(state.iterations());
  state.counters["develop_ms"] = develop / n;
  state.counters["calibration_ms"] = calibration / n;
  state.counters["total_ms"] = (develop + calibration) / n;
  // The mosaic's size: Args 5760 x 2880 give the label "2880 x 5760 mosaic".
  state.SetLabel(std::to_string(w / 2) + " x " + std::to_string(h * 2) + " mosaic");
}
BENCHMARK(BM_CalibrateRawPhoto)
    ->Args({5760, 2880})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
