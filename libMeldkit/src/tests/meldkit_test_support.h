// Helpers of the library's tests: temporary folders, the library log, smooth pictures, running the
// scene generator as a program.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "BlenderWrapper.h"

namespace meldkit_test {

// What a test frame's output bytes hold until a blender writes them.
constexpr unsigned char kUntouchedByte = 33;

// The buffers and parameters of one blend call: `inputBytes` of flat grey input and `outputBytes`
// of output holding kUntouchedByte, which may be more than the sizes need so that a write beyond
// them shows up as written bytes instead of a corrupted heap.
struct BlendFrame {
  std::vector<unsigned char> input, output;
  _BlenderParams params;
  BlendFrame(unsigned inW, unsigned inH, size_t inputBytes, unsigned outW, unsigned outH, size_t outputBytes,
             const char* offset);
  BlendFrame(const BlendFrame&) = delete;
  BlendFrame& operator=(const BlendFrame&) = delete;
  // No output byte was written.
  bool untouched() const { return !writtenFrom(0); }
  // An output byte at `first` or after it was written.
  bool writtenFrom(size_t first) const;
};

// Takes a wrapper through the calling order up to its first frame: for OpenCL the assessment must
// find a platform and the device must initialise.
testing::AssertionResult prepareWrapper(CBlenderWrapper& w, bool openCL, int colourMode);

// A folder removed with its contents when the object dies.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// The process-wide log of the library (under XDG_DATA_HOME, set by the test main).
std::string libraryLogPath();
// Lines of the library log written since `mark` (a size returned by logSize()).
size_t logSize();
std::string logSince(size_t mark);

// Runs a program with arguments; its exit status, or -1 when it could not start. Output appended to *out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// The direction (unit) of an output pixel of the library's equirectangular layout of width x height:
// longitude 2 pi - x 2 pi / width, polar angle y pi / height.
cv::Vec3d panoramaDirection(double x, double y, int width, int height);

// A smooth scene on the sphere: BGR colour of a direction, gentle enough that a pixel's worth of
// geometry moves it by well under a level at the sizes the tests use.
cv::Vec3d smoothColour(const cv::Vec3d& dir);
// The smooth scene as an equirectangular BGR picture in the generator's layout (column x at
// azimuth 2 pi - x 2 pi / (W - 1), row y at polar y pi / (H - 1)).
cv::Mat smoothScenePicture(int width, int height);

// The generator's renderings of a smooth scene for a two-lens offset of 16 fields.
struct GeneratedScene {
  cv::Mat dualFisheye;  // BGR, the offset's frame size
  cv::Mat truth;        // BGR, generator layout
};
GeneratedScene generateSmoothScene(const TempFolder& dir, const std::string& offset, int truthWidth,
                                   int truthHeight);

// Bilinear sample of a truth panorama in the generator's layout at a direction.
cv::Vec3d truthColour(const cv::Mat& truth, const cv::Vec3d& dir);

}  // namespace meldkit_test
