// Queue, workers, vote and the circle fit behind CircleFinder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CircleFinder.h"

namespace ksv {

class CircleFinderImpl {
 public:
  CircleFinderImpl();
  ~CircleFinderImpl();

  void setMask(const unsigned char* data, int width, int height);
  void setMask(cv::Mat& mask);
  void addImagePath(const std::string& path);
  void addImage(const cv::Mat& picture);
  void addImage(const unsigned char* data, int width, int height, int format);
  void addROI(float x, float y, float width, float height);
  void setRadius(int width, int height, int lensType, int lensVersion);
  void setRadius(float minRadius, float maxRadius);
  void setThreshold(int threshold) { threshold_ = threshold; }
  void setPhoneType(int phoneType) { phoneType_ = phoneType; }
  void setCirlceMode(CIRCLEMODE mode) { circleMode_ = mode; }
  void setRandomSeed(std::uint32_t seed);
  int getResult(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r);
  // Caller's thread, after getResult: whether every ROI had a circle fitted in at least one of
  // the pictures that result was voted from (a fallback circle is no fit).
  bool lastResultFitted() const { return lastFitted_; }

  // The fit of one ROI of one 8-bit grey picture; *fitted (when given) tells whether a circle was
  // fitted rather than the fallback taken or the fit abandoned.
  void find(cv::Mat& picture, cv::Point3_<float>& circle, int roiIndex, bool* fitted = nullptr);
  static int otsu(const cv::Mat& grey, const cv::Mat& mask);
  static void getEdgeEdge(const cv::Mat& grey, cv::Mat& edges, const cv::Mat& mask);
  static void getEdgeEdge1(const cv::Mat& grey, cv::Mat& edges, const cv::Mat& mask);
  void findCenter(std::vector<cv::Point_<float>>& points, float* x, float* y, float* r, int columns, int rows,
                  float minRadius, float maxRadius);

  // The vote over one ROI's candidates: the longest run of equal values before the first zero,
  // else the upper median.
  static float vote(std::vector<float> values);

 private:
  void findThread();
  void process(const cv::Mat& picture);
  void push(cv::Mat grey);
  std::uint32_t nextSeed();

  cv::Mat mask_;
  int lensType_ = 2;
  int lensVersion_ = 4;
  std::list<cv::Mat> pictures_;
  std::list<std::string> paths_;
  float minRadius_ = 700.0f;
  float maxRadius_ = 740.0f;
  int threshold_ = 5;
  std::vector<cv::Rect_<float>> rois_;
  int workSize_ = 400;
  std::vector<std::vector<float>> candX_, candY_, candR_;
  // Per ROI, how many of its candidates are fitted circles.
  std::vector<int> fittedCount_;
  bool lastFitted_ = false;
  std::atomic<bool> running_{true};
  std::atomic<int> workerCount_{2};
  std::atomic<int> busy_{0};
  std::mutex lock_;
  // Signalled when work is queued or the finder stops (workers), and when a picture's candidates
  // are stored (getResult).
  std::condition_variable workReady_;
  std::condition_variable workDone_;
  std::vector<std::thread> workers_;
  int phoneType_ = 0;
  CIRCLEMODE circleMode_ = CIRCLEMODE_NORMAL;
  bool seeded_ = false;
  std::uint32_t seed_ = 0;
};

}  // namespace ksv
