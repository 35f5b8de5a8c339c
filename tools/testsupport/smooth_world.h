// A scene with no fine detail, for tests that compare two renderings which differ in how they
// sample it (a video codec's loss).
#pragma once

#include <cmath>
#include <opencv2/core.hpp>

#include "scene_generator.h"

namespace ksv::test {

// A world of slow colour waves.
inline Scene smoothWorld() {
  constexpr double kPi = 3.14159265358979323846;
  cv::Mat picture(256, 512, CV_8UC3);
  for (int r = 0; r < picture.rows; ++r)
    for (int c = 0; c < picture.cols; ++c) {
      const double az = 2 * kPi * c / picture.cols, polar = kPi * r / picture.rows;
      picture.at<cv::Vec3b>(r, c) =
          cv::Vec3b(cv::saturate_cast<uchar>(128 + 90 * std::sin(3 * az) * std::sin(polar)),
                    cv::saturate_cast<uchar>(128 + 90 * std::cos(2 * polar + az)),
                    cv::saturate_cast<uchar>(128 + 90 * std::sin(4 * polar - 2 * az)));
    }
  return Scene::panorama(picture);
}

}  // namespace ksv::test
