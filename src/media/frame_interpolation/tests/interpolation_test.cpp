#include "interpolation.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>

namespace {

// A smooth random texture: structure at several scales for the flow, no repeats to alias on.
cv::Mat texture(int width, int height, int seed) {
  cv::Mat noise(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
  cv::normalize(smooth, smooth, 20, 235, cv::NORM_MINMAX);
  return smooth;
}

double horizontalShift(const cv::Mat& from, const cv::Mat& to) {
  cv::Mat a, b;
  cv::cvtColor(from, a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(to, b, cv::COLOR_BGR2GRAY);
  a.convertTo(a, CV_64F);
  b.convertTo(b, CV_64F);
  return cv::phaseCorrelate(a, b).x;
}

TEST(FrameInterpolation, IdenticalFramesGiveThemselves) {
  const cv::Mat frame = texture(320, 160, 1);
  FrameInterpolationBuffers buffers;
  cv::Mat out;
  testing::internal::CaptureStdout();
  frameInterpolation(frame, frame, 0.5, out, buffers);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.size(), frame.size());
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0);
}

TEST(FrameInterpolation, MidpointOfAShiftIsHalfTheShift) {
  // The later frame is the earlier one moved 8 px to the right; both cut from one wider texture
  // so no edge wraps.
  const cv::Mat wide = texture(360, 160, 2);
  const cv::Mat earlier = wide(cv::Rect(16, 0, 320, 160)).clone();
  const cv::Mat later = wide(cv::Rect(8, 0, 320, 160)).clone();
  for (auto fn : {&frameInterpolation, &frameInterpolation2}) {
    FrameInterpolationBuffers buffers(fn == &frameInterpolation ? cv::DISOpticalFlow::PRESET_FAST
                                                                 : cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat mid;
    testing::internal::CaptureStdout();
    fn(earlier, later, 0.5, mid, buffers);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(mid.size(), earlier.size());
    // Away from the borders, where the splat leaves a column of holes.
    const cv::Rect inner(24, 16, 272, 128);
    EXPECT_NEAR(horizontalShift(earlier(inner), mid(inner)), 4.0, 1.0);
    EXPECT_NEAR(horizontalShift(mid(inner), later(inner)), 4.0, 1.0);
  }
}

TEST(FrameInterpolation, LandedBlackIsWrittenAsOneAndUnchangedBytesComeFromTheEarlierFrame) {
  // One pixel differs between the frames, black in the earlier one; the flow is zero around it, so
  // it lands on itself and must not read as a hole.
  cv::Mat earlier(64, 96, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat later = earlier.clone();
  earlier.at<cv::Vec3b>(30, 40) = cv::Vec3b(0, 0, 0);
  later.at<cv::Vec3b>(30, 40) = cv::Vec3b(50, 50, 50);
  FrameInterpolationBuffers buffers;
  cv::Mat mid;
  testing::internal::CaptureStdout();
  frameInterpolation(earlier, later, 0.5, mid, buffers);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(mid.empty());
  EXPECT_EQ(mid.at<cv::Vec3b>(30, 40), cv::Vec3b(1, 1, 1));
  cv::Mat rest = mid.clone();
  rest.at<cv::Vec3b>(30, 40) = earlier.at<cv::Vec3b>(30, 40);
  EXPECT_EQ(cv::norm(rest, earlier, cv::NORM_INF), 0);
}

TEST(FrameInterpolation, PrintsOneFlowTimeLinePerCall) {
  const cv::Mat a = texture(128, 64, 3);
  const cv::Mat b = texture(128, 64, 4);
  FrameInterpolationBuffers buffers;
  cv::Mat out;
  testing::internal::CaptureStdout();
  frameInterpolation(a, b, 0.5, out, buffers);
  frameInterpolation(b, a, 0.5, out, buffers);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string label = "\xb9\xe2\xc1\xf7\xca\xb1\xbc\xe4\x3a\x20";
  ASSERT_EQ(printed.rfind(label, 0), 0u);
  size_t lines = 0;
  for (size_t at = 0; (at = printed.find(label, at)) != std::string::npos; at += label.size()) ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

TEST(FrameInterpolation, UnusableArgumentsGiveNoFrame) {
  const cv::Mat a = texture(64, 32, 5);
  struct Case {
    const char* name;
    cv::Mat first;
    cv::Mat second;
    double scale;
  };
  const Case cases[] = {
      {"sizes differ", a, texture(66, 32, 6), 0.5},
      {"not 8-bit BGR", cv::Mat(32, 64, CV_8UC1, cv::Scalar(7)), cv::Mat(32, 64, CV_8UC1, cv::Scalar(9)), 0.5},
      {"empty", cv::Mat(), cv::Mat(), 0.5},
      {"scale 0", a, a, 0.0},
      {"scale above 1", a, a, 1.5},
      {"scale NaN", a, a, std::nan("")},
      {"reduced to nothing", a, a, 0.01},
  };
  FrameInterpolationBuffers buffers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat out(4, 4, CV_8UC3);
    frameInterpolation(c.first, c.second, c.scale, out, buffers);
    EXPECT_TRUE(out.empty());
  }
}

TEST(FrameInterpolation, EachSetOfBuffersServesItsOwnFrameSize) {
  // Two callers in one process, alternating frame sizes, must get what each would get alone; the
  // fast form also gives the same frame for the same pair whatever it computed before.
  const cv::Mat small0 = texture(96, 48, 7), small1 = texture(96, 48, 8);
  const cv::Mat big0 = texture(200, 100, 9), big1 = texture(200, 100, 10);
  FrameInterpolationBuffers aloneSmall, aloneBig, sharedSmall, sharedBig;
  cv::Mat expectSmall, expectBig, gotSmall, gotBig;
  testing::internal::CaptureStdout();
  frameInterpolation(small0, small1, 0.5, expectSmall, aloneSmall);
  frameInterpolation(big0, big1, 0.5, expectBig, aloneBig);
  for (int i = 0; i < 2; ++i) {
    frameInterpolation(small0, small1, 0.5, gotSmall, sharedSmall);
    frameInterpolation(big0, big1, 0.5, gotBig, sharedBig);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cv::norm(gotSmall, expectSmall, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(gotBig, expectBig, cv::NORM_INF), 0);
}

}  // namespace
