// The least-squares solve recovers the generator's known calibration from its matched pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CeresCalculateParams.h"
#include "calibration_truth.h"

namespace {

using namespace ksv;
using namespace ksv::test;

struct Records {
  std::vector<_LenParam> lenses;
  std::vector<_Euler> eulers;
};

Records truthRecords(const CameraModel& camera) {
  return {{lensRecord(camera, 0), lensRecord(camera, 1)}, {eulerRecord(camera, 0), eulerRecord(camera, 1)}};
}

// Centres and radii a few pixels off, lens 1 turned by about a degree; lens 0's angles are the
// frame and start (and stay) at the truth.
Records perturbed(const CameraModel& camera) {
  Records r = truthRecords(camera);
  r.lenses[0].cx += 4, r.lenses[0].cy -= 3, r.lenses[0].radius += 3;
  r.lenses[1].cx -= 5, r.lenses[1].cy += 4, r.lenses[1].radius -= 3;
  r.eulers[1].yaw += 1.0f, r.eulers[1].pitch -= 0.8f, r.eulers[1].roll -= 1.0f;
  return r;
}

void expectTruth(const CameraModel& camera, const Records& r) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "lens " << i);
    EXPECT_NEAR(r.lenses[i].cx, camera.lens[i].cx, 1.0);
    EXPECT_NEAR(r.lenses[i].cy, camera.lens[i].cy, 1.0);
    EXPECT_NEAR(r.lenses[i].radius, camera.lens[i].radius, 1.0);
    EXPECT_NEAR(r.eulers[i].roll, camera.lens[i].roll, 0.1);
    EXPECT_NEAR(r.eulers[i].pitch, camera.lens[i].pitch, 0.1);
    EXPECT_NEAR(r.eulers[i].yaw, camera.lens[i].yaw, 0.1);
  }
}

class Solve : public ::testing::Test {
 protected:
  void SetUp() override {
    views_ = matcherViews(camera_);
    truthPools(camera_, views_, a_, b_);
  }
  CameraModel camera_ = truthCamera();
  std::vector<_MatchCamera> views_;
  std::vector<std::vector<cv::Point2f>> a_, b_;
};

TEST_F(Solve, RecoversTheKnownCalibrationAndKeepsLensZerosRotation) {
  Records r = perturbed(camera_);
  const _Euler lens0 = r.eulers[0];
  const auto a = a_, b = b_;
  CCeresCalculateParams::getMinDistance(a_, b_, 2048, 1024, r.lenses, r.eulers, views_, 2, 7u);
  expectTruth(camera_, r);
  EXPECT_EQ(lens0.roll, r.eulers[0].roll);
  EXPECT_EQ(lens0.pitch, r.eulers[0].pitch);
  EXPECT_EQ(lens0.yaw, r.eulers[0].yaw);
  EXPECT_EQ(a, a_);  // the caller's pools are not thinned
  EXPECT_EQ(b, b_);
}

// Points mapped from outside a lens come back as NaN; they must not spoil the sums.
TEST_F(Solve, SkipsPairsWithoutADirection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t v = 0; v < a_.size(); ++v) {
    a_[v].insert(a_[v].begin(), cv::Point2f(nan, 10));
    b_[v].insert(b_[v].begin(), cv::Point2f(10, 20));
    b_[v].emplace_back(nan, nan);
    a_[v].emplace_back(300, 300);
  }
  Records r = perturbed(camera_);
  CCeresCalculateParams::getDistance(a_, b_, 2048, 1024, r.lenses, r.eulers, views_, 2);
  expectTruth(camera_, r);
}

TEST_F(Solve, LeavesTheRecordsForOtherModesAndLayoutsItCannotHold) {
  struct Case {
    const char* name;
    int mode;
    int lenses;
  };
  const Case cases[] = {{"mode 0", 0, 2}, {"mode 1", 1, 2}, {"mode 3", 3, 2}, {"seven lenses", 2, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r = perturbed(camera_);
    while (int(r.lenses.size()) < c.lenses) {
      r.lenses.push_back(r.lenses[1]);
      r.eulers.push_back(r.eulers[1]);
    }
    const Records before = r;
    CCeresCalculateParams::getMinDistance(a_, b_, 2048, 1024, r.lenses, r.eulers, views_, c.mode, 1u);
    for (size_t i = 0; i < r.lenses.size(); ++i) {
      EXPECT_EQ(before.lenses[i].cx, r.lenses[i].cx);
      EXPECT_EQ(before.lenses[i].radius, r.lenses[i].radius);
      EXPECT_EQ(before.eulers[i].yaw, r.eulers[i].yaw);
    }
  }
}

// One pair per view passes the matcher's count, but the subset keeps trunc(0.9) = 0 of each: the
// solve writes back what it read.
TEST_F(Solve, ViewsThinnedToNothingWriteBackTheStartingValues) {
  for (size_t v = 0; v < a_.size(); ++v) {
    a_[v].resize(1);
    b_[v].resize(1);
  }
  Records r = perturbed(camera_);
  const Records before = r;
  CCeresCalculateParams::getMinDistance(a_, b_, 2048, 1024, r.lenses, r.eulers, views_, 2, 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(before.lenses[i].cx, r.lenses[i].cx);
    EXPECT_EQ(before.lenses[i].radius, r.lenses[i].radius);
    EXPECT_EQ(before.eulers[i].roll, r.eulers[i].roll);
  }
}

}  // namespace
