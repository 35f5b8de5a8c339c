// Matched pairs of the calibration made from the scene generator's known camera: what a perfect
// feature matcher would pool for each virtual view.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "CalculateParams.h"
#include "Lens.h"
#include "MatcherImpl.h"
#include "scene_generator.h"

namespace ksv::test {

// A version-4 camera (no mirrored lens) whose lens 1 is turned and shifted from the nominal one.
inline CameraModel truthCamera() {
  return parseOffset(
      "2_728.500_760.000_760.000_0.000_0.000_90.000_731.000_2284.000_757.000_0.800_-0.600_90.700_3040_1520_"
      "1028");
}

inline _LenParam lensRecord(const CameraModel& camera, int lens) {
  _LenParam p{};
  p.fov = lensFov(camera.typeWord);
  p.cx = float(camera.lens[lens].cx);
  p.cy = float(camera.lens[lens].cy);
  p.radius = float(camera.lens[lens].radius);
  p.width = camera.width;
  p.height = camera.height;
  p.type = camera.typeWord;
  p.panoWidth = 4096;
  p.panoHeight = 2048;
  p.layout = 2;
  return p;
}

inline _Euler eulerRecord(const CameraModel& camera, int lens) {
  _Euler e{};
  e.roll = float(camera.lens[lens].roll);
  e.pitch = float(camera.lens[lens].pitch);
  e.yaw = float(camera.lens[lens].yaw);
  return e;
}

// The matcher's twelve views, from a matcher set up on the camera's circles.
inline std::vector<_MatchCamera> matcherViews(const CameraModel& camera) {
  MatcherImpl impl;
  impl.setType(camera.lensType(), camera.version());
  std::vector<float> x{float(camera.lens[0].cx), float(camera.lens[1].cx)};
  std::vector<float> y{float(camera.lens[0].cy), float(camera.lens[1].cy)};
  std::vector<float> r{float(camera.lens[0].radius), float(camera.lens[1].radius)};
  impl.init(x, y, r, camera.width, camera.height, nullptr);
  std::vector<_MatchCamera> views = impl.viewRecords();
  for (auto& v : views) v.mapA = v.mapB = nullptr;  // the matcher frees its own tables
  return views;
}

// For each view a grid of view pixels seen through lens A (by the truth records), and for each
// the pixel where the generator's camera sees the same direction through lens B.
inline void truthPools(const CameraModel& camera, const std::vector<_MatchCamera>& views,
                       std::vector<std::vector<cv::Point2f>>& a, std::vector<std::vector<cv::Point2f>>& b,
                       int columns = 5, int rows = 7,
                       std::vector<std::vector<cv::Point2f>>* viewPixels = nullptr) {
  a.assign(views.size(), {});
  if (viewPixels) viewPixels->assign(views.size(), {});
  b.assign(views.size(), {});
  for (size_t v = 0; v < views.size(); ++v) {
    const _MatchCamera& view = views[v];
    std::vector<cv::Point2f> grid;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j)
        grid.emplace_back(view.width * (j + 0.5f) / columns, view.height * (i + 0.5f) / rows);
    _LenParam rec = lensRecord(camera, view.lensA);
    _Euler eul = eulerRecord(camera, view.lensA);
    float rot[9];
    std::copy(view.rotation, view.rotation + 9, rot);
    const std::vector<cv::Point2f> eyes = CalculateParams::rectPoints2EyePoints(
        grid, rec, eul, rot, view.width, view.height, view.fov, float(view.lensA) * 180.0f);
    for (size_t g = 0; g < eyes.size(); ++g) {
      const cv::Point2f& p = eyes[g];
      cv::Vec3d dir;
      cv::Point2d q;
      if (!fisheyeToDirection(camera, view.lensA, cv::Point2d(p.x, p.y), &dir)) continue;
      if (!projectToFisheye(camera, view.lensB, dir, &q)) continue;
      a[v].push_back(p);
      b[v].emplace_back(float(q.x), float(q.y));
      if (viewPixels) (*viewPixels)[v].push_back(grid[g]);
    }
  }
}

}  // namespace ksv::test
