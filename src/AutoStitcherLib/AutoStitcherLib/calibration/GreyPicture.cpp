/*
 * Converts an 8-bit picture of 1, 3 or 4 channels, read as BGR or BGRA, into a new grey Mat; any
 * other picture gives an empty Mat.
 */
#include "GreyPicture.h"

#include <opencv2/imgproc.hpp>

namespace ksv {

cv::Mat greyPicture(const cv::Mat& picture) {
  cv::Mat grey;
  if (picture.empty() || picture.depth() != CV_8U) return grey;
  switch (picture.channels()) {
    case 1:
      grey = picture.clone();
      break;
    case 3:
      cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
      break;
    case 4:
      cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY);
      break;
    default:
      break;
  }
  return grey;
}

}  // namespace ksv
