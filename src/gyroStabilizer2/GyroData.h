// One motion sample of the camera and the settings that pick and configure an orientation filter.
#pragma once

#include "Vector3d.h"

namespace ksv {
namespace Stabilizer {

struct GyroData {
  Vector3d acceleration;  // g, magnitude 1 at rest
  Vector3d rotationRate;  // rad/s
  Vector3d third;         // read by no filter
  double time = 0;        // seconds
};

// The camera's sensor axis convention; see utils::AlignAxes.
enum GYROTYPE : int { GYROTYPE_0 = 0, GYROTYPE_1 = 1, GYROTYPE_2 = 2, GYROTYPE_3 = 3, GYROTYPE_14 = 14 };

enum FILTERTYPE : int {
  FILTER_MAHONY = 0,
  FILTER_COMPLEMENTARY = 1,
  FILTER_MADGWICK = 2,
  FILTER_NONE = 3,
  FILTER_EKF = 4,
  FILTER_MIXED = 5,
  FILTER_AKF = 6,
};

enum VideoMode : int { VIDEO_MODE_0 = 0, VIDEO_MODE_1 = 1 };

}  // namespace Stabilizer
}  // namespace ksv
