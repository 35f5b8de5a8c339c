// Two-way optical flow between the two seam strips of a blender, with per-slot history so that a
// video frame can lean on the previous one.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace ksv {

// A fixed underlying type, so that a value outside the two names is still a valid value (it runs PixFlow).
enum OPTFLOWTYPE : int {
  OPTFLOW_PIXFLOW = 0,  // PixFlow through the asymmetric novel-view generator
  OPTFLOW_DIS = 1,      // OpenCV DIS on grey strips, motion-masked in video
};

class OpticalFlow {
 public:
  OpticalFlow();
  ~OpticalFlow() = default;

  // Resizes both histories to n slots; existing slots below n are kept, new ones are empty.
  void setNums(int n);

  // A still picture or the first frame of a sequence. Strips are CV_8UC3; both flows come back
  // CV_32FC2 at the strips' size. Throws std::out_of_range for a slot outside the histories.
  void calcOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL, int slot,
                   OPTFLOWTYPE type);

  // The next frame of a sequence: on entry the two flows hold what the previous call for this slot
  // returned; they are refined with the help of the strips stored in the slot.
  void calcFrameOptFlow(const cv::Mat& left, const cv::Mat& right, cv::Mat& flowLtoR, cv::Mat& flowRtoL,
                        int slot, OPTFLOWTYPE type);

  // Motion masks of two grey images against their backgrounds, one mask per image (CV_8UC1):
  // 0 unchanged, 1 changed but isolated, 255 inside a changed region.
  void calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& leftBackground,
                  const cv::Mat& rightBackground, cv::Mat& leftMask, cv::Mat& rightMask);
  // The same with one mask for the pair: a pixel changed when either image changed there.
  void calcMotion(const cv::Mat& left, const cv::Mat& right, const cv::Mat& leftBackground,
                  const cv::Mat& rightBackground, cv::Mat& mask);
  // Float mask (CV_32FC1) of a grey image against the previous one; only ever raised to 255.
  void calcMotion(const cv::Mat& current, const cv::Mat& previous, cv::Mat& mask);

  std::vector<cv::Mat> leftHistory;
  std::vector<cv::Mat> rightHistory;
  int motionThreshold = 10;
  float movingFraction = 0.2f;
  float backgroundRate = 0.3f;
  int historyLength = 6;
};

}  // namespace ksv
