// Colour seam blender: unrolls both fisheye lenses of an 8-bit BGR picture onto a sphere map,
// measures the optical flow between the two lenses in a narrow strip along the seam circle, warps
// both lens maps toward each other inside the blend band and renders the equirectangular output
// as the weighted sum of the two lenses.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "ISeamlessBlender.h"
#include "Lens.h"
#include "OpticalFlow.h"

namespace ksv {

namespace blender_detail {
class TaskPool;
}

class SeamlessBlenderImpl : public ISeamlessBlender {
 public:
  SeamlessBlenderImpl();
  ~SeamlessBlenderImpl() override;
  SeamlessBlenderImpl(const SeamlessBlenderImpl&) = delete;
  SeamlessBlenderImpl& operator=(const SeamlessBlenderImpl&) = delete;

  // Set-up.
  void init(const std::string& offset, int srcWidth, int srcHeight, int outWidth, int outHeight,
            MAPTYPE mapType) override;
  void setMapSize(int width, int height) override;
  void setBlendAngle(float angle) override;
  void setOffset(const std::string& offset);
  void getAlphaAndMap();

  // Table builders; each writes into an image that already has its final size and type.
  void getSphereMap(cv::Mat& out, int threads);
  void getLeftSphereAlpha(cv::Mat& out, int lens, int threads);
  virtual void flipLeftMap(cv::Mat& map, int threads);
  void getLeftSphere2LineMap(cv::Mat& out, int lens, int threads);
  void getRightSphere2LineMap(cv::Mat& out, int lens, int threads);
  void getLeftLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads);
  void getRightLine2SphereMap(cv::Mat& out, const cv::Mat& alpha, int lens, int threads);

  // Per picture. A picture that is not CV_8UC3 of the init size, a blender whose init was refused
  // and a refused rotation all give an empty result (and a logged error).
  cv::Mat blendImage(const cv::Mat& picture) override;
  cv::Mat blendFrame(const cv::Mat& frame) override;
  void setImage(const cv::Mat& picture) override;
  void setFrame(const cv::Mat& frame) override;
  void setRotation(const cv::Mat& rotation) override;
  void resetFrame() override;
  cv::Mat getLeftMap() override;
  cv::Mat getRightMap() override;
  cv::Mat getLeftAlpha() override;

  cv::Mat alphaBlend(const cv::Mat& picture, int threads);
  void blendFlow(cv::Mat& flow);
  void getLeftLineSphereMap(const cv::Mat& lineMap, const cv::Mat& flow, const cv::Mat& alpha,
                            const cv::Mat& line2Sphere, cv::Mat& lensMap, int unused, int threads);
  void getRightLineSphereMap(const cv::Mat& lineMap, const cv::Mat& flow, const cv::Mat& alpha,
                             const cv::Mat& line2Sphere, cv::Mat& lensMap, int unused, int threads);
  float alphaGamma(float x);

 private:
  // Moves a lens table's band entries along the flow: the left lens by the part of the flow that
  // its weight leaves to the right lens, the right lens by its own weight.
  void warpLensMapInBand(const cv::Mat& lineMap, const cv::Mat& flow, const cv::Mat& alpha,
                         const cv::Mat& line2Sphere, cv::Mat& lensMap, int threads, bool leftLens);

 public:
  // True after an init that accepted its offset and sizes.
  bool ready() const { return usable; }
  // Whether init would take this offset's lenses: two of them, finite, each circle with a positive
  // radius fitting its frame (its centre at most a radius outside it). *why says what is wrong.
  static bool offsetUsable(const std::string& offset, std::string* why = nullptr);

  cv::Mat sphereMap;       // mapHeight x mapWidth CV_32FC3: unit direction per pixel
  cv::Mat line2SphereMap;  // mapHeight x mapWidth CV_32FC2: strip (column, row) inside the band
  cv::Mat leftLineMap;     // stripHeight x stripWidth CV_32FC2: normalised source position, left lens
  cv::Mat rightLineMap;
  cv::Mat leftAlpha;  // mapHeight x mapWidth CV_32F: weight of the left lens
  cv::Mat leftMap;    // mapHeight x mapWidth CV_32FC2: normalised source position per lens
  cv::Mat rightMap;
  cv::Mat leftLineImage;  // stripHeight x stripWidth CV_8UC3
  cv::Mat rightLineImage;
  cv::Mat flowLtoR;  // stripHeight x stripWidth CV_32FC2
  cv::Mat flowRtoL;
  OpticalFlow opticalFlow;
  cv::Mat rotation;  // empty or 3x3 CV_32F
  bool firstFrame = true;
  OPTFLOWTYPE flowType = OPTFLOW_PIXFLOW;
  std::vector<Lens::LENSTYPE> lensTypes;
  Lens::LENSVER lensVersion = 0;
  std::vector<float> centerX, centerY, radius;
  std::vector<float> roll, pitch, yaw;
  std::vector<int> widths, heights;
  int srcWidth = 0, srcHeight = 0;
  int mapWidth = 512, mapHeight = 256;
  int outWidth = 2048, outHeight = 1024;
  int lensCount = 0;
  // Why the last offset given is no offset at all (Offset::tokenProblem); empty when it is one.
  std::string tokenProblem;
  int stripWidth = 60, stripHeight = 1080;
  float blendAngle = 16.0f, minAngle = 2.0f;
  float lineAngleMin = -200.0f, lineAngleMax = 200.0f;

 protected:
  // Where the Bayer blender (raw::SeamlessBlenderImpl) differs: the element type of a picture,
  // the units of the lens maps, the blend band's half angle at the nadir and how the seam strips
  // are drawn from a picture.
  virtual int pictureType() const { return CV_8UC3; }
  virtual void finishLensMap(cv::Mat& map, int lens);
  virtual float nadirHalfAngle() const { return minAngle * 0.5f; }
  virtual void buildStrips(const cv::Mat& picture);

  bool acceptsPicture(const cv::Mat& picture, const char* operation) const;
  // Seam strips of the picture, flows, and the band of both lens maps warped by them.
  void prepare(const cv::Mat& picture, bool temporal);
  // The flows between the strips buildStrips drew last, and the warped maps they give.
  void flowAndMaps(bool temporal);
  blender_detail::TaskPool& pool();
  bool usable = false;
  bool prepared = false;  // the last setImage / setFrame produced flows and warped maps

 private:
  bool offsetAndSizesUsable() const;
  struct RenderPass;
  std::unique_ptr<RenderPass> startRender(const cv::Mat& picture, bool deferBand);
  cv::Mat finishRender(RenderPass& pass);

  bool rotationRefused = false;
  std::unique_ptr<blender_detail::TaskPool> pool_;
  cv::Mat outputCache;
  cv::Mat flatCells;  // mapHeight x mapWidth CV_8U: 1 where a map cell lies wholly outside the band
  struct DeferredPixel {
    int index;
    float e, f;
  };
  std::vector<std::vector<DeferredPixel>> deferredLists;  // per render item, reused by every render
  // sphereMap(r, c) = (columnCos[c] * rowSin[r], columnSin[c] * rowSin[r], rowCos[r]), exactly.
  std::vector<float> sphereColumnCos, sphereColumnSin, sphereRowSin, sphereRowCos;
};

}  // namespace ksv
