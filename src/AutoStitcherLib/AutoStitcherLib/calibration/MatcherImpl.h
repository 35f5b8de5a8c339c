// Views, workers, pools and offset text behind Matcher.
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

#include "Lens.h"
#include "Matcher.h"

namespace ksv {

class MatcherImpl {
 public:
  MatcherImpl();
  ~MatcherImpl();

  void setType(int lensType, int lensVersion);
  void setFeatureType(int type) { featureType = type; }
  void setFov(float fov) { lensFov = fov; }
  void init(std::vector<float>& centreX, std::vector<float>& centreY, std::vector<float>& radius, int width,
            int height, Matcher::ProgressFn progress);
  void init(const std::string& offset, Matcher::ProgressFn progress);
  void addImagePath(const std::string& path);
  void addImage(const cv::Mat& picture);
  void addImage(const unsigned char* data, int width, int height, int format);
  int getOffset(std::string& offset);
  void getEuler(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw);
  void clearMatchPoints();
  // Caller's thread, after getOffset: whether that offset was solved from matched pairs (more than
  // five in each half of the views) rather than written from the circles and starting angles.
  bool lastOffsetSolved() const { return solved_; }
  // Seeds the solve's choice of pairs (by default the clock), so that a run can be repeated.
  void setRandomSeed(std::uint32_t seed);

  // Reads an offset text into the circles, the starting angles, the lens count, the type word and
  // the source size; 1, or 0 when the text cannot describe that many lenses.
  static int parseOffset(const std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                         std::vector<float>& radius, std::vector<float>& roll, std::vector<float>& pitch,
                         std::vector<float>& yaw, int& lensCount, int& typeWord, int& width, int& height);

  // What the solve works on, for tests and the benchmark.
  const std::vector<std::vector<cv::Point2f>>& poolA() const { return matchPointsA; }
  const std::vector<std::vector<cv::Point2f>>& poolB() const { return matchPointsB; }
  const std::vector<_MatchCamera>& viewRecords() const { return views; }

  int rotFilter = 0;
  int lensCount = 2;
  float lensFov = 236.0f;
  int typeWord = 4;
  int lensVersion = 3;
  int featureType = 2;

 private:
  void workerLoop();
  void match(cv::Mat picture);
  void matchView(const cv::Mat& picture, size_t v);
  void waitIdle();
  std::string offsetText(bool solve);
  void freeViews();
  void queue(cv::Mat grey);

  std::list<std::string> pathQueue;
  std::list<cv::Mat> imageQueue;
  std::vector<float> circleX, circleY, circleRadius;
  std::vector<float> initRoll, initPitch, initYaw;
  int srcWidth = 0;
  int srcHeight = 0;
  std::vector<_LenParam> lensParams;
  std::vector<_Euler> lensEulers;
  std::vector<_MatchCamera> views;
  std::vector<std::vector<cv::Point2f>> matchPointsA;
  std::vector<std::vector<cv::Point2f>> matchPointsB;
  std::vector<std::thread> workers;
  std::atomic<int> workerCount{2};
  std::atomic<bool> running{true};
  std::atomic<int> pendingJobs{0};
  Matcher::ProgressFn progressFn;
  std::mutex queueMutex;
  std::condition_variable workReady_;
  std::condition_variable workDone_;
  bool initialised_ = false;
  bool solved_ = false;
  bool seeded_ = false;
  std::uint32_t seed_ = 0;
};

}  // namespace ksv
