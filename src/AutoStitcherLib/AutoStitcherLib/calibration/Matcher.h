// Feature matcher of the calibration: renders six virtual views per pair of neighbouring lenses
// from both lenses, matches features between the two renderings, pools the pairs as fisheye pixels
// and, asked for the offset, solves the lens records from them and formats the offset text.
#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ksv {

class MatcherImpl;

class Matcher {
 public:
  // Called on a worker after each picture with the implementation's address and the pairs held.
  using ProgressFn = std::function<void(void*, int)>;

  Matcher();
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  void setType(int lensType, int lensVersion);
  void setFeatureType(int type);
  // Circles in source pixels, one entry per lens. A lens count the version has no starting angles
  // for is refused, and the matcher then stays without lenses.
  void init(std::vector<float>& centreX, std::vector<float>& centreY, std::vector<float>& radius,
            int srcWidth, int srcHeight, ProgressFn progress);
  // Circles, size and type word from an offset text; a text too short for its lens count, with a
  // lens count outside 1 to 6, or with a non-finite number is refused.
  void init(const std::string& offset, ProgressFn progress);
  void addImagePath(const std::string& path);
  void addImage(const cv::Mat& picture);
  void addImage(const unsigned char* data, int width, int height, int format);
  // Waits for every queued picture, solves and writes the offset; 0, or -1 with an empty text
  // (no init, or a failure while solving).
  int getOffset(std::string& offset);
  void getEuler(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw);
  void clearMatchPoints();

  MatcherImpl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<MatcherImpl> impl_;
};

}  // namespace ksv
