#include "OpticalFlow.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <stdexcept>
#include <string>

#include "MaskedDisFlow.h"
#include "NovelView.h"

namespace ksv {

namespace {

using surround360::optical_flow::NovelViewGenerator;
using surround360::optical_flow::NovelViewGeneratorAsymmetricFlow;

const char* const kFlowAlgorithm = "pixflow_search_20";
constexpr int kDisPasses = 3;
// Half-extents of the neighbourhood that decides whether a pixel lies in a moving region.
constexpr int kWindowHalfRows = 10;
constexpr int kWindowHalfCols = 6;

void checkSlot(const std::vector<cv::Mat>& history, int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= history.size()) {
    throw std::out_of_range("optical flow slot " + std::to_string(slot) + " outside 0.." +
                            std::to_string(static_cast<long long>(history.size()) - 1));
  }
}

// PixFlow wants every strip pixel valid, so the strips get an opaque alpha channel.
cv::Mat toBgra(const cv::Mat& strip) {
  cv::Mat bgra;
  if (strip.type() == CV_8UC3) cv::cvtColor(strip, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

void toGrey(const cv::Mat& left, const cv::Mat& right, cv::Mat& greyLeft, cv::Mat& greyRight) {
  if (left.channels() == 3) {
    cv::cvtColor(left, greyLeft, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, greyRight, cv::COLOR_BGR2GRAY);
  } else {
    greyLeft = left;
    greyRight = right;
  }
}

// A mask the caller passes in is written at the images' size: one of another size or type would
// be written past its end.
void createMaskIfEmpty(cv::Mat& mask, int rows, int cols, int type) {
  if (mask.empty()) mask = cv::Mat::zeros(rows, cols, type);
  CV_CheckTypeEQ(mask.type(), type, "motion mask");
  CV_Assert(mask.rows == rows && mask.cols == cols);
}

// Every image a motion step reads is read at the first one's positions, one byte per pixel.
void checkGreyLike(const cv::Mat& first, std::initializer_list<const cv::Mat*> others) {
  CV_CheckTypeEQ(first.type(), CV_8UC1, "grey image");
  for (const cv::Mat* m : others) {
    CV_CheckTypeEQ(m->type(), CV_8UC1, "grey image");
    CV_Assert(m->size() == first.size());
  }
}

// Raises to 255 every element of a 0/1 mask whose window holds at least movingFraction changed pixels.
// Counts come from the integral image of the mask as it was before this step.
void markMovingRegions(cv::Mat& mask, float movingFraction) {
  const int R = mask.rows;
  const int C = mask.cols;
  cv::Mat sums;
  cv::integral(mask, sums, CV_32S);
  for (int i = 0; i < R; ++i) {
    const int r0 = std::max(i - kWindowHalfRows, 0) + 1;
    const int r1 = std::min(i + kWindowHalfRows, R - 1);
    const int* top = sums.ptr<int>(r0);
    const int* bottom = sums.ptr<int>(r1 + 1);
    uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < C; ++j) {
      const int c0 = std::max(j - kWindowHalfCols, 0) + 1;
      const int c1 = std::min(j + kWindowHalfCols, C - 1);
      const int count = bottom[c1 + 1] - top[c1 + 1] - bottom[c0] + top[c0];
      const int area = (r1 - r0 + 1) * (c1 - c0 + 1);
      const int limit = static_cast<int>(static_cast<float>(area) * movingFraction);
      if (count >= limit) m[j] = 255;
    }
  }
}

void markChanged(const cv::Mat& image, const cv::Mat& background, int threshold, cv::Mat& mask) {
  for (int i = 0; i < mask.rows; ++i) {
    const uchar* a = image.ptr<uchar>(i);
    const uchar* b = background.ptr<uchar>(i);
    uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < mask.cols; ++j) m[j] = std::abs(a[j] - b[j]) >= threshold ? 1 : 0;
  }
}

}  // namespace

OpticalFlow::OpticalFlow() { setNums(historyLength); }

void OpticalFlow::setNums(int n) {
  leftHistory.resize(static_cast<size_t>(n));
  rightHistory.resize(static_cast<size_t>(n));
}

void OpticalFlow::calcOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                              int slot, OPTFLOWTYPE type) {
  checkSlot(leftHistory, slot);
  if (type == OPTFLOW_DIS) {
    cv::Mat greyLeft, greyRight;
    toGrey(left, right, greyLeft, greyRight);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    // DIS starts from a flow argument that already has the images' size and type, so each pass refines
    // what the previous one left, and the first one the caller's flows when they fit.
    for (int pass = 0; pass < kDisPasses; ++pass) {
      dis->calc(greyLeft, greyRight, flowLtoR);
      dis->calc(greyRight, greyLeft, flowRtoL);
    }
    leftHistory[slot] = greyLeft.clone();
    rightHistory[slot] = greyRight.clone();
    return;
  }

  // Any other type runs PixFlow: it is the flow the blenders rely on.
  const cv::Mat left4 = toBgra(left);
  const cv::Mat right4 = toBgra(right);
  {
    std::unique_ptr<NovelViewGenerator> generator =
        std::make_unique<NovelViewGeneratorAsymmetricFlow>(kFlowAlgorithm);
    generator->prepare(left4, right4);
    flowLtoR = generator->getFlowLtoR();
    flowRtoL = generator->getFlowRtoL();
  }
  leftHistory[slot] = left4;
  rightHistory[slot] = right4;
}

void OpticalFlow::calcFrameOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLtoR,
                                   cv::Mat& flowRtoL, int slot, OPTFLOWTYPE type) {
  checkSlot(leftHistory, slot);
  if (type == OPTFLOW_DIS) {
    cv::Mat greyLeft, greyRight;
    toGrey(left, right, greyLeft, greyRight);
    if (leftHistory[slot].empty()) {
      leftHistory[slot] = greyLeft.clone();
      rightHistory[slot] = greyRight.clone();
    }
    // The slot may hold strips of another size, or the colour strips of the other algorithm.
    checkGreyLike(greyLeft, {&greyRight, &leftHistory[slot], &rightHistory[slot]});
    cv::Mat maskLeft, maskRight;
    calcMotion(greyLeft, greyRight, leftHistory[slot], rightHistory[slot], maskLeft, maskRight);
    flow_detail::calcMaskedDisFlow(greyLeft, greyRight, maskLeft, flowLtoR);
    flow_detail::calcMaskedDisFlow(greyRight, greyLeft, maskRight, flowRtoL);

    const double keep = 1.0f - backgroundRate;
    const double take = backgroundRate;
    cv::Mat backgroundLeft, backgroundRight;
    cv::addWeighted(leftHistory[slot], keep, greyLeft, take, 0.0, backgroundLeft);
    cv::addWeighted(rightHistory[slot], keep, greyRight, take, 0.0, backgroundRight);
    leftHistory[slot] = backgroundLeft;
    rightHistory[slot] = backgroundRight;
    return;
  }

  const cv::Mat left4 = toBgra(left);
  const cv::Mat right4 = toBgra(right);
  // Private copies: the caller's flow Mats are replaced below while the generator may still read these.
  const cv::Mat previousLtoR = flowLtoR.clone();
  const cv::Mat previousRtoL = flowRtoL.clone();
  {
    std::unique_ptr<NovelViewGenerator> generator =
        std::make_unique<NovelViewGeneratorAsymmetricFlow>(kFlowAlgorithm);
    generator->prepare(left4, right4, previousLtoR, previousRtoL, leftHistory[slot], rightHistory[slot]);
    flowLtoR = generator->getFlowLtoR();
    flowRtoL = generator->getFlowRtoL();
  }
  leftHistory[slot] = left4;
  rightHistory[slot] = right4;
}

void OpticalFlow::calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& leftBackground,
                             const cv::Mat& rightBackground, cv::Mat& leftMask, cv::Mat& rightMask) {
  checkGreyLike(left, {&right, &leftBackground, &rightBackground});
  createMaskIfEmpty(leftMask, left.rows, left.cols, CV_8UC1);
  createMaskIfEmpty(rightMask, left.rows, left.cols, CV_8UC1);
  markChanged(left, leftBackground, motionThreshold, leftMask);
  markChanged(right, rightBackground, motionThreshold, rightMask);
  markMovingRegions(leftMask, movingFraction);
  markMovingRegions(rightMask, movingFraction);
}

void OpticalFlow::calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& leftBackground,
                             const cv::Mat& rightBackground, cv::Mat& mask) {
  checkGreyLike(left, {&right, &leftBackground, &rightBackground});
  createMaskIfEmpty(mask, left.rows, left.cols, CV_8UC1);
  for (int i = 0; i < mask.rows; ++i) {
    const uchar* l = left.ptr<uchar>(i);
    const uchar* lb = leftBackground.ptr<uchar>(i);
    const uchar* r = right.ptr<uchar>(i);
    const uchar* rb = rightBackground.ptr<uchar>(i);
    uchar* m = mask.ptr<uchar>(i);
    for (int j = 0; j < mask.cols; ++j) {
      m[j] = std::max(std::abs(l[j] - lb[j]), std::abs(r[j] - rb[j])) >= motionThreshold ? 1 : 0;
    }
  }
  markMovingRegions(mask, movingFraction);
}

void OpticalFlow::calcMotion(const cv::Mat& current, const cv::Mat& previous, cv::Mat& mask) {
  const int R = current.rows;
  const int C = current.cols;
  CV_Assert(previous.size() == current.size() && previous.channels() == current.channels());
  createMaskIfEmpty(mask, R, C, CV_32FC1);
  cv::Mat currentF, previousF, difference;
  current.convertTo(currentF, mask.type());
  previous.convertTo(previousF, mask.type());
  cv::absdiff(currentF, previousF, difference);

  // Count the changed elements of each window through the integral image of a 0/1 plane.
  cv::Mat changed = difference >= static_cast<float>(motionThreshold);
  changed &= 1;
  cv::Mat sums;
  cv::integral(changed, sums, CV_32S);
  for (int i = 0; i < R; ++i) {
    const int r0 = std::max(i - kWindowHalfRows, 0);
    const int r1 = std::min(i + kWindowHalfRows, R);  // exclusive
    float* m = mask.ptr<float>(i);
    for (int j = 0; j < C; ++j) {
      const int c0 = std::max(j - kWindowHalfCols, 0);
      const int c1 = std::min(j + kWindowHalfCols, C);  // exclusive
      const int count =
          sums.at<int>(r1, c1) - sums.at<int>(r0, c1) - sums.at<int>(r1, c0) + sums.at<int>(r0, c0);
      const float area = static_cast<float>((r1 - r0) * (c1 - c0));
      if (static_cast<float>(count) >= area * movingFraction) m[j] = 255.0f;
    }
  }
}

}  // namespace ksv
