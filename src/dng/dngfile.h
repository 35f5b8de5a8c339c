// Raw DNG photos in and out: the camera's stacked two-lens RGGB mosaic is read exactly as stored,
// rendered to an 8-bit colour picture for the calibration, and a stitched mosaic is written back as
// an uncompressed DNG 1.4 that carries the input's camera and colour data.
//
// Every operation reports failure with false and a readable reason; nothing here throws, logs or
// prints. A DNG is outside input: every size it claims is bounded before it sizes anything.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

namespace ksv::dng {

// The largest mosaic accepted, in samples (a little over eight times the camera's 3000 x 6000).
constexpr long long kMaxMosaicSamples = 1LL << 27;
// The largest file read, in bytes.
constexpr long long kMaxFileBytes = 1LL << 30;

// The raw image of a DNG as stored: CV_16UC1, one sample per site, RGGB from its first row and
// column (red at even row and even column), before black and white levels are applied and before
// demosaicing (a linearisation table, which cameras with 16-bit samples rarely store, is applied). Refused (false) for a file that is not a DNG, is damaged or truncated, holds
// more than one sample per pixel, stores samples of more than 16 bits or as floats, uses fewer than
// 9 bits, or whose colour pattern is not RGGB at the mosaic's first site.
bool readMosaic(const std::string& path, cv::Mat* mosaic, std::string* error);
bool readMosaic(const void* data, std::size_t size, cv::Mat* mosaic, std::string* error);

// The same raw image developed to an 8-bit BGR picture of the mosaic's size: camera white balance,
// sRGB primaries and tone curve, no automatic brightening. Refused as readMosaic refuses.
bool renderPicture(const std::string& path, cv::Mat* bgr, std::string* error);
bool renderPicture(const void* data, std::size_t size, cv::Mat* bgr, std::string* error);

// Writes mosaic (CV_16UC1, RGGB, even width and height) as an uncompressed DNG 1.4 at outputPath.
// The camera, colour, level and EXIF/XMP data come from the DNG at inputPath; tags that describe
// the input's geometry are not carried over. The file is written at outputPath itself, created or
// emptied, and removed again when the write fails: a caller that must never show a partial file
// hands in a temporary file of its own and renames it into place.
bool writeMosaic(const std::string& inputPath, const cv::Mat& mosaic, const std::string& outputPath,
                 std::string* error);

}  // namespace ksv::dng
