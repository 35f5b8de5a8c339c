// The calibration's accuracy as the tests ask it of every road (photo, raw DNG, video frame):
// within 2 pixels in circle centre and radius and 0.3 degree in every lens angle of the camera
// the scene generator rendered. Include only from GoogleTest programs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "scene_generator.h"

namespace ksv::test {

inline void expectNearTruth(const std::string& offset, const std::string& truthText) {
  ASSERT_FALSE(offset.empty()) << "no offset found";
  const CameraModel got = parseOffset(offset);
  const CameraModel truth = parseOffset(truthText);
  EXPECT_EQ(truth.width, got.width);
  EXPECT_EQ(truth.height, got.height);
  EXPECT_EQ(truth.typeWord, got.typeWord);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "lens " << i);
    EXPECT_NEAR(got.lens[i].cx, truth.lens[i].cx, 2.0);
    EXPECT_NEAR(got.lens[i].cy, truth.lens[i].cy, 2.0);
    EXPECT_NEAR(got.lens[i].radius, truth.lens[i].radius, 2.0);
    EXPECT_NEAR(got.lens[i].yaw, truth.lens[i].yaw, 0.3);
    EXPECT_NEAR(got.lens[i].pitch, truth.lens[i].pitch, 0.3);
    EXPECT_NEAR(got.lens[i].roll, truth.lens[i].roll, 0.3);
  }
}

}  // namespace ksv::test
