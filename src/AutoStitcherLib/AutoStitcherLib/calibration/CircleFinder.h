// Finds the image circle of each fisheye lens of a dual-fisheye picture: one circle (centre and
// radius, picture pixels) per region of interest, voted over every picture queued since the last
// result. Pictures are fitted by two worker threads owned by the finder.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ksv {

// 1: the image circles are cut off at the top of the frame (120 fps video); the fit then works on
// the frame placed in the lower half of a black canvas twice as tall.
enum CIRCLEMODE : int { CIRCLEMODE_NORMAL = 0, CIRCLEMODE_CUT = 1 };

class CircleFinderImpl;

class CircleFinder {
 public:
  CircleFinder();
  ~CircleFinder();
  CircleFinder(const CircleFinder&) = delete;
  CircleFinder& operator=(const CircleFinder&) = delete;

  void setMask(const unsigned char* data, int width, int height);
  void setMask(cv::Mat& mask);
  void addImagePath(const std::string& path);
  // 1, 3 or 4 channels of 8 bits; anything else is ignored.
  void addImage(const cv::Mat& picture);
  // format 1 grey, 2 RGB, 3 BGR, 4 BGRA, 5 RGBA; rows without gaps.
  void addImage(const unsigned char* data, int width, int height, int format);
  // Fractions of the picture's width and height.
  void addROI(float x, float y, float width, float height);
  // Radius window from the picture size and the lens type.
  void setRadius(int width, int height, int lensType, int lensVersion);
  void setRadius(float minRadius, float maxRadius);
  void setThreshold(int threshold);
  void setPhoneType(int phoneType);
  void setCirlceMode(CIRCLEMODE mode);
  // Seeds the circle search's random engine (by default the clock in whole seconds), so that a
  // run can be repeated exactly.
  void setRandomSeed(std::uint32_t seed);
  // Waits until every queued picture is fitted, then one centre x, centre y and radius per ROI;
  // 0, or -1 on failure.
  int getResult(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r);
  // After getResult: true when every ROI's circle was fitted in some picture, false when one of
  // them is only the fallback (the middle of the ROI and of the radius window) or nothing.
  bool lastResultFitted() const;

 private:
  std::unique_ptr<CircleFinderImpl> impl_;
};

}  // namespace ksv
