// The photo job's input picture: read and decoded into 8-bit BGR, with damage the decoder reports
// counted as a failure. A truncated or corrupt JPEG still decodes into a picture (grey from the
// damage on), so only an explicit check tells it from a whole one.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ksv {

// Pictures above this many pixels are refused before anything is sized by them.
constexpr int64_t kMaxInputPicturePixels = int64_t{1} << 28;

// The decoded picture, or an empty one with the reason in `why` when the bytes are no picture,
// the decoder reports them damaged, or the picture is larger than maxPixels.
cv::Mat decodeInputPicture(const std::vector<unsigned char>& bytes, std::string& why,
                           int64_t maxPixels = kMaxInputPicturePixels);
// The same for a file.
cv::Mat readInputPicture(const std::string& path, std::string& why);

// Width and height of a picture file from its header alone (JPEG and PNG; other formats are
// decoded). False when the size cannot be found.
bool readPictureSize(const std::string& path, int& width, int& height);

// The picture as a baseline JPEG of the given quality, 4:2:0, straight from its BGR rows: the file's
// bytes as one continuous CV_8UC1 row; empty when it cannot be encoded.
cv::Mat encodeJpeg(const cv::Mat& bgr, int quality);

}  // namespace ksv
