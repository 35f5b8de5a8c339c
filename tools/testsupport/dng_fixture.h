// Raw DNG fixtures made by an independent writer (tools/testsupport/make_test_dng.py, on tifffile):
// a 16-bit mosaic wrapped with the camera and colour tags of a typical raw photo, so that the DNG
// reader and writer are tested against files none of our own code produced.
#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ksv::test {

struct TestDngOptions {
  cv::Point cropOrigin{0, 0};  // DefaultCropOrigin; the crop size shrinks by twice it
  bool masked = false;         // adds ActiveArea, MaskedAreas, BlackLevelDeltaH and an OpcodeList1
  std::string pattern = "RGGB";
  int planes = 1;  // more than 1: a LinearRaw image with the mosaic repeated in every plane
  bool bigEndian = false;
  bool linearize = false;  // a LinearizationTable that doubles every stored value
  cv::Size tile{0, 0};     // non-zero: stored in tiles of this size instead of strips
  int rowsPerStrip = 0;    // non-zero: strips of this many rows
  std::vector<int> activeArea;      // top, left, bottom, right; empty: no ActiveArea tag
  std::optional<int> blackLevel;    // one BlackLevel for every site (a signed rational)
  bool flatLinearization = false;   // a LinearizationTable of one entry
  int compressionTag = 0;  // non-zero: the Compression tag rewritten to this, samples unchanged
};

// The tag values the writer puts in (the writer's own table holds them as well).
constexpr int kTestDngWhiteLevel = 8191;
extern const int kTestDngBlackLevel[4];  // per site of the 2 x 2 cell, row by row

// Writes mosaic (CV_16UC1) as a DNG at path; false (with the writer's output in *log) on failure.
bool writeTestDng(const cv::Mat& mosaic, const std::string& path, const TestDngOptions& options = {},
                  std::string* log = nullptr);

// A raw road's RGGB panorama (red and blue at 16 x, green at 32 x the 8-bit level of the
// generator's mosaic) demosaiced to 8-bit BGR, comparable with the generator's truth.
cv::Mat developRawPanorama(const cv::Mat& mosaic);

// Path of the python interpreter that has tifffile (the system one).
std::string fixturePython();

}  // namespace ksv::test
