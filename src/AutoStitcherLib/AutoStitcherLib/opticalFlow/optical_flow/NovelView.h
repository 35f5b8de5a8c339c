// Novel-view generators: compute the two-way flow between a left and a right picture and synthesise
// views in between by warping each picture part of the way along the flow.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace surround360 {
namespace optical_flow {

// Warp tables of two output views, indexed [column][row]; each element holds a source position (x, y)
// and in z how far along the flow the view lies there (0 to 1).
struct LazyNovelViewBuffer {
  int width = 0;
  int height = 0;
  std::vector<std::vector<cv::Point3_<float>>> firstViewWarp;
  std::vector<std::vector<cv::Point3_<float>>> secondViewWarp;
};

class NovelViewGenerator {
 public:
  virtual ~NovelViewGenerator() = default;

  virtual void prepare(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& prevFlowLtoR,
                       const cv::Mat& prevFlowRtoL, const cv::Mat& prevImageL, const cv::Mat& prevImageR) = 0;

  virtual void generateNovelView(double shift, cv::Mat& outNovelViewMerged, cv::Mat& outNovelViewFromL,
                                 cv::Mat& outNovelViewFromR) = 0;

  // Returns the rendered view and its per-pixel flow magnitude (CV_32FC1).
  virtual std::pair<cv::Mat, cv::Mat> renderLazyNovelView(
      int width, int height, const std::vector<std::vector<cv::Point3_<float>>>& warp,
      const cv::Mat& srcImage, const cv::Mat& opticalFlow, bool invertT) = 0;

  virtual std::pair<cv::Mat, cv::Mat> combineLazyNovelViews(const LazyNovelViewBuffer& buffer, int unusedA,
                                                            int unusedB) = 0;

  virtual cv::Mat getFlowLtoR() = 0;
  virtual cv::Mat getFlowRtoL() = 0;

  // A first picture, or a still: no previous flows or pictures.
  void prepare(const cv::Mat& imageL, const cv::Mat& imageR);
};

class NovelViewGeneratorLazyFlow : public NovelViewGenerator {
 public:
  using NovelViewGenerator::prepare;

  void generateNovelView(double shift, cv::Mat& outNovelViewMerged, cv::Mat& outNovelViewFromL,
                         cv::Mat& outNovelViewFromR) override;
  std::pair<cv::Mat, cv::Mat> renderLazyNovelView(int width, int height,
                                                  const std::vector<std::vector<cv::Point3_<float>>>& warp,
                                                  const cv::Mat& srcImage, const cv::Mat& opticalFlow,
                                                  bool invertT) override;
  std::pair<cv::Mat, cv::Mat> combineLazyNovelViews(const LazyNovelViewBuffer& buffer, int unusedA,
                                                    int unusedB) override;
  // Headers sharing the members' buffers, no copies.
  cv::Mat getFlowLtoR() override { return flowLtoR; }
  cv::Mat getFlowRtoL() override { return flowRtoL; }

  cv::Mat imageL;
  cv::Mat imageR;
  cv::Mat flowLtoR;
  cv::Mat flowRtoL;
};

// Runs the flow algorithm named at construction in both directions at once: one direction on the
// calling thread, the other on a helper thread that the calling thread keeps for its whole life.
// Threads: any one thread per generator; generators on different threads run independently.
class NovelViewGeneratorAsymmetricFlow : public NovelViewGeneratorLazyFlow {
 public:
  explicit NovelViewGeneratorAsymmetricFlow(const std::string& flowAlgName)
      : flowAlgorithmName(flowAlgName) {}

  using NovelViewGenerator::prepare;
  // Throws std::invalid_argument for an algorithm name it does not know.
  void prepare(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& prevFlowLtoR,
               const cv::Mat& prevFlowRtoL, const cv::Mat& prevImageL, const cv::Mat& prevImageR) override;

  const std::string flowAlgorithmName;
};

namespace NovelViewUtil {

// Warps the source along a linear ramp of the flow: full flow at the left edge when t > 0.5, at the
// right edge otherwise.
cv::Mat generateNovelViewSimpleCvRemap(const cv::Mat& srcImage, const cv::Mat& flow, double t);

// Cross-fades two BGRA views from left to right across the middle half of the width.
cv::Mat combineNovelViews(const cv::Mat& imageL, float blendL, const cv::Mat& imageR, float blendR,
                          const cv::Mat& flowLtoR, const cv::Mat& flowRtoL);

// Merges two lazily rendered BGRA views, favouring the one with the larger flow where they disagree.
cv::Mat combineLazyViews(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& flowMagL,
                         const cv::Mat& flowMagR, int unusedA, int unusedB);

}  // namespace NovelViewUtil

}  // namespace optical_flow
}  // namespace surround360
