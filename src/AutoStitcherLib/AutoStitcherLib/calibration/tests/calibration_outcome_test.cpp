// What the calibration hands back: an offset only when it found a camera in the picture, a failure
// (never the end of the process) when a thread cannot start, the pairs the solve keeps, and the
// mirrored lens of version 5 written as the camera records it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <system_error>

#include "CeresCalculateParams.h"
#include "CircleFinderImpl.h"
#include "MatcherImpl.h"
#include "OffsetUtils.h"
#include "llog.h"
#include "scene_generator.h"

namespace {

// Thread starts left before every further one fails; negative: none fails.
std::atomic<int> g_startsLeft{-1};

}  // namespace

// ThreadSanitizer starts threads through its own pthread_create, which this one would hide; its
// build leaves the failing starts out, and the two tests that need them skip themselves there.
#if defined(__SANITIZE_THREAD__)
#define KSV_THREAD_STARTS_INJECTED 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KSV_THREAD_STARTS_INJECTED 0
#endif
#endif
#ifndef KSV_THREAD_STARTS_INJECTED
#define KSV_THREAD_STARTS_INJECTED 1
#endif

#if KSV_THREAD_STARTS_INJECTED
// Every std::thread of this test program starts here, so a test can make the n-th start fail as
// the system does when it runs out of threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_startsLeft.load();
  while (left >= 0) {
    if (left == 0) return EAGAIN;
    if (g_startsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  return next(thread, attr, routine, arg);
}
#endif

namespace {

using namespace ksv;
using namespace ksv::test;

// Lets the next `starts` thread starts succeed and fails every one after them, until destroyed.
struct FailingThreadStarts {
  explicit FailingThreadStarts(int starts) { g_startsLeft = starts; }
  ~FailingThreadStarts() { g_startsLeft = -1; }
};

// A version-5 camera (lens 0 mirrored) whose lenses sit off their nominal place.
CameraModel perturbedCamera() {
  return parseOffset(
      "2_726.000_763.000_758.000_0.000_0.000_90.000_731.000_2285.000_757.000_0.800_-0.600_90.700_3040_1520_"
      "1284");
}

const cv::Mat& cameraPicture() {
  static const cv::Mat picture = renderDualFisheye(Scene::procedural(), perturbedCamera());
  return picture;
}

TEST(CalibrationOutcome, PicturesWithoutACameraGiveNoOffset) {
  cv::Mat noise(1520, 3040, CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  // The camera's picture with its lenses painted over by flat grey: no circle edge is left.
  cv::Mat covered = cameraPicture().clone();
  covered.setTo(cv::Scalar(128, 128, 128));
  // The camera looking at a plain grey world: both circles are there, but nothing to match.
  const cv::Mat plain = renderDualFisheye(
      Scene::panorama(cv::Mat(64, 128, CV_8UC3, cv::Scalar(170, 180, 190))), perturbedCamera());
  const struct {
    const char* name;
    cv::Mat picture;
  } cases[] = {
      {"1 x 1", cv::Mat(1, 1, CV_8UC3, cv::Scalar(200, 200, 200))},
      {"5000 x 1", cv::Mat(1, 5000, CV_8UC3, cv::Scalar(200, 200, 200))},
      {"2 x 2", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 255, 0))},
      {"black", cv::Mat(1520, 3040, CV_8UC3, cv::Scalar(0, 0, 0))},
      {"flat grey", covered},
      {"noise", noise},
      {"circles without texture", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetUtils utils;
    utils.setRandomSeed(11);
    cv::Mat picture = c.picture.clone();
    EXPECT_EQ("", utils.computeImageOffset(picture, 4, 5, CaptureModel::ksvp));
    EXPECT_EQ("", utils.computeImageOffset(picture, 4, 5, CaptureModel::dng));
  }
  // The camera's own picture still gives its offset.
  OffsetUtils utils;
  utils.setRandomSeed(11);
  cv::Mat picture = cameraPicture().clone();
  EXPECT_NE("", utils.computeImageOffset(picture, 4, 5, CaptureModel::ksvp));
}

TEST(CalibrationOutcome, OnlyOffsetsWithBothCirclesInTheirHalvesAreUsable) {
  const std::string l1 = "_731_2285_757_0.8_-0.6_90.7_3040_1520_1284";
  const struct {
    const char* name;
    std::string offset;
    CIRCLEMODE mode;
    bool usable;
  } cases[] = {
      {"the camera", "2_726_763_758_0_0_90" + l1, CIRCLEMODE_NORMAL, true},
      {"radius 0", "2_0_763_758_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"negative radius", "2_-726_763_758_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"lens 0 in the right half", "2_726_1520_758_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"lens 0 left of the frame", "2_726_-0.5_758_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"lens 1 in the left half", "2_726_763_758_0_0_90_731_1519.9_757_0_0_90_3040_1520_1284",
       CIRCLEMODE_NORMAL, false},
      {"lens 1 right of the frame", "2_726_763_758_0_0_90_731_3040_757_0_0_90_3040_1520_1284",
       CIRCLEMODE_NORMAL, false},
      {"centre below the frame", "2_726_763_1520_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"centre above the frame", "2_726_763_-20_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"120 fps: centre above the cut frame", "2_726_763_-20_0_0_90" + l1, CIRCLEMODE_CUT, true},
      {"120 fps: more than a frame above", "2_726_763_-1521_0_0_90" + l1, CIRCLEMODE_CUT, false},
      {"not a number", "2_nan_763_758_0_0_90" + l1, CIRCLEMODE_NORMAL, false},
      {"one lens", "1_726_763_758_0_0_90_3040_1520_1284", CIRCLEMODE_NORMAL, false},
      {"empty", "", CIRCLEMODE_NORMAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(c.usable, OffsetUtils::usableOffset(c.offset, c.mode, &why)) << why;
    EXPECT_EQ(c.usable, why.empty()) << why;
  }
}

// Thread starts in the order the calibration makes them: the finder's two workers, its two fits
// (each with two edge-filter threads), the matcher's two workers, its twelve table threads, then
// its twelve view threads. A start that fails anywhere among them costs the offset, not the process.
TEST(CalibrationOutcome, AThreadThatCannotStartFailsTheCalibration) {
  if (!KSV_THREAD_STARTS_INJECTED) GTEST_SKIP() << "thread starts cannot be made to fail in this build";
  LLOG(LOG_INFO) << "calibration outcome: thread starts";  // the logger is set up before counting
  for (const int starts : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 20}) {
    SCOPED_TRACE(::testing::Message() << starts << " threads start");
    OffsetUtils utils;
    utils.setRandomSeed(11);
    cv::Mat picture = cameraPicture().clone();
    std::string offset;
    {
      FailingThreadStarts failing(starts);
      offset = utils.computeImageOffset(picture, 4, 5, CaptureModel::ksvp);
    }
    EXPECT_EQ("", offset);
  }
}

TEST(CalibrationOutcome, TheEdgeFilterAndTheMatcherTablesFailWithoutEndingTheProcess) {
  if (!KSV_THREAD_STARTS_INJECTED) GTEST_SKIP() << "thread starts cannot be made to fail in this build";
  cv::Mat grey(80, 80, CV_8UC1, cv::Scalar(0));
  cv::circle(grey, {40, 40}, 30, cv::Scalar(200), -1);
  for (const int starts : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << starts << " edge threads start");
    cv::Mat edges(grey.size(), CV_8UC1, cv::Scalar(255));
    FailingThreadStarts failing(starts);
    EXPECT_THROW(CircleFinderImpl::getEdgeEdge(grey, edges, cv::Mat()), std::system_error);
    EXPECT_THROW(CircleFinderImpl::getEdgeEdge1(grey, edges, cv::Mat()), std::system_error);
  }
  for (const int starts : {0, 5, 11}) {
    SCOPED_TRACE(::testing::Message() << starts << " table threads start");
    MatcherImpl matcher;
    matcher.setType(4, 5);
    std::vector<float> x{763, 2285}, y{758, 757}, r{726, 731};
    {
      FailingThreadStarts failing(starts);
      matcher.init(x, y, r, 3040, 1520, nullptr);
    }
    std::string offset = "x";
    EXPECT_EQ(-1, matcher.getOffset(offset));
    EXPECT_EQ("", offset);
  }
}

TEST(CalibrationOutcome, TheSolveKeepsNineTenthsOfAViewUpTo500Pairs) {
  const struct {
    int pairs, kept;
  } cases[] = {{0, 0}, {1, 0}, {5, 4}, {10, 9}, {33, 29}, {34, 30}, {555, 499}, {556, 500}, {3000, 500}};
  std::vector<std::vector<cv::Point2f>> a, b;
  for (const auto& c : cases) {
    std::vector<cv::Point2f> la, lb;
    for (int k = 0; k < c.pairs; ++k) {
      la.emplace_back(float(k), 0.f);
      lb.emplace_back(float(k), 1000.f);
    }
    a.push_back(la);
    b.push_back(lb);
  }
  CCeresCalculateParams::thinPairs(a, b, 3);
  for (size_t v = 0; v < std::size(cases); ++v) {
    SCOPED_TRACE(::testing::Message() << cases[v].pairs << " pairs");
    ASSERT_EQ(size_t(cases[v].kept), a[v].size());
    ASSERT_EQ(size_t(cases[v].kept), b[v].size());
    std::vector<bool> seen(size_t(cases[v].pairs), false);
    for (size_t k = 0; k < a[v].size(); ++k) {
      // Still pairs: both halves of each come from the same original pair, each pair at most once.
      EXPECT_EQ(a[v][k].x, b[v][k].x);
      const size_t index = size_t(a[v][k].x);
      ASSERT_LT(index, seen.size());
      EXPECT_FALSE(seen[index]);
      seen[index] = true;
    }
  }
}

// The circles the matcher starts from are where the generator's camera has its circle centres;
// written back unsolved they must give the camera's own offset, lens 0 of version 5 included.
TEST(CalibrationOutcome, TheMirroredLensIsWrittenAsTheCameraRecordsIt) {
  CameraModel camera = perturbedCamera();
  for (const double shift : {0.0, 0.25, 0.5}) {
    camera.lens[0].cx = 763.0 + shift;
    SCOPED_TRACE(::testing::Message() << "lens 0 at " << camera.lens[0].cx);
    std::vector<float> x, y, r;
    for (int lens = 0; lens < 2; ++lens) {
      // Two rays 30 degrees off the axis on opposite sides land symmetric about the centre.
      const cv::Matx33d toWorld = worldToLens(camera, lens).t();
      const double s = std::sin(CV_PI / 6), c = std::cos(CV_PI / 6);
      cv::Point2d p, q;
      ASSERT_TRUE(projectToFisheye(camera, lens, toWorld * cv::Vec3d(s, 0, c), &p));
      ASSERT_TRUE(projectToFisheye(camera, lens, toWorld * cv::Vec3d(-s, 0, c), &q));
      const cv::Point2d centre = (p + q) * 0.5;
      x.push_back(float(centre.x));
      y.push_back(float(centre.y));
      r.push_back(float(camera.lens[lens].radius));
    }
    MatcherImpl matcher;
    matcher.setType(camera.lensType(), camera.version());
    matcher.init(x, y, r, camera.width, camera.height, nullptr);
    std::string offset;
    ASSERT_EQ(0, matcher.getOffset(offset));
    EXPECT_FALSE(matcher.lastOffsetSolved());
    const CameraModel written = parseOffset(offset);
    for (int lens = 0; lens < 2; ++lens) {
      EXPECT_NEAR(camera.lens[lens].cx, written.lens[lens].cx, 0.002) << "lens " << lens;
      EXPECT_NEAR(camera.lens[lens].cy, written.lens[lens].cy, 0.002) << "lens " << lens;
    }
  }
}

}  // namespace
