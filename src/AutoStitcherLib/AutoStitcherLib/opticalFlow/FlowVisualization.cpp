#include "FlowVisualization.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace surround360 {
namespace optical_flow {

namespace {

constexpr int kGridSpacing = 12;
constexpr float kStrokeLength = 7.0f;

const cv::Scalar& gridColor() {
  static const cv::Scalar kGridColor(0, 0, 0, 255);
  return kGridColor;
}

const cv::Size& testImageSize() {
  static const cv::Size kTestImageSize(256, 256);
  return kTestImageSize;
}

// A flow vector that is not finite has no direction or length to draw (and no pixel to end at):
// it is drawn as no motion.
cv::Vec2f finiteOrZero(const cv::Vec2f& f) {
  return std::isfinite(f[0]) && std::isfinite(f[1]) ? f : cv::Vec2f(0.0f, 0.0f);
}

}  // namespace

cv::Mat visualizeFlowAsGreyDisparity(const cv::Mat& flow) {
  cv::Mat dx;
  cv::extractChannel(flow, dx, 0);
  cv::normalize(dx, dx, 0, 255, cv::NORM_MINMAX, CV_32F);
  cv::Mat grey;
  dx.convertTo(grey, CV_8U);
  return grey;
}

cv::Mat visualizeFlowAsVectorField(const cv::Mat& flow, const cv::Mat& image) {
  // Read as two floats per element at every grid point of the image: anything else would be read
  // past its end.
  CV_CheckTypeEQ(flow.type(), CV_32FC2, "flow");
  CV_Assert(flow.rows >= image.rows && flow.cols >= image.cols);
  cv::Mat result = image.clone();
  for (int y = kGridSpacing; y < image.rows - kGridSpacing; y += kGridSpacing) {
    for (int x = kGridSpacing; x < image.cols - kGridSpacing; x += kGridSpacing) {
      const cv::Vec2f f = finiteOrZero(flow.at<cv::Vec2f>(y, x));
      const float length = std::sqrt(f[0] * f[0] + f[1] * f[1]) + 0.1f;
      const cv::Point end(static_cast<int>(static_cast<float>(x) + kStrokeLength * f[0] / length),
                          static_cast<int>(static_cast<float>(y) + kStrokeLength * f[1] / length));
      cv::line(result, cv::Point(x, y), end, gridColor(), 1, cv::LINE_AA, 0);
    }
  }
  return result;
}

cv::Mat visualizeFlowColorWheel(const cv::Mat& flow) {
  CV_CheckTypeEQ(flow.type(), CV_32FC2, "flow");
  cv::Mat result(flow.size(), CV_8UC3);
  const float maxExtent = static_cast<float>(std::max(flow.rows, flow.cols)) / 20.0f;
  constexpr double kPi = 3.14159265358979323846;
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    cv::Vec3b* out = result.ptr<cv::Vec3b>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Vec2f v = finiteOrZero(f[x]);
      const float dx = v[0];
      const float dy = v[1];
      const float m = std::sqrt(dx * dx + dy * dy);
      const float r = m / maxExtent;
      // A zero vector has no direction; it is drawn with hue 0 rather than a hue made from 0 / 0.
      int hue = 0;
      if (m > 0.0f) {
        const float angle = std::atan2(dy / m, dx / m);
        hue = static_cast<int>(static_cast<float>((angle + kPi) / (2.0 * kPi)) * 180.0f);
      }
      const uchar level = r >= 1.0f ? 255 : static_cast<uchar>((0.75f * r + 0.25f) * 255.0f);
      out[x] = cv::Vec3b(static_cast<uchar>(hue), level, level);
    }
  }
  cv::cvtColor(result, result, cv::COLOR_HSV2BGR);
  return result;
}

cv::Mat testColorWheel() {
  const cv::Size size = testImageSize();
  cv::Mat flow(size, CV_32FC2);
  for (int y = 0; y < size.height; ++y) {
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    for (int x = 0; x < size.width; ++x) {
      f[x] = cv::Vec2f(static_cast<float>(size.width) * 0.5f - static_cast<float>(x),
                       static_cast<float>(size.height) * 0.5f - static_cast<float>(y));
    }
  }
  return visualizeFlowColorWheel(flow);
}

}  // namespace optical_flow
}  // namespace surround360
