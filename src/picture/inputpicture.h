// Pictures in and out for the offset mode, the photo job and its calibration: read and decoded into
// 8-bit BGR with damage the decoder reports counted as a failure, and written by file suffix.
// A truncated or corrupt JPEG still decodes into a picture (grey from the damage on), so only an
// explicit check tells it from a whole one.
//
// Every picture is outside input: only a regular local file is read, a file above
// kMaxInputPictureBytes is refused from its size, and a picture of more than the pixel limit is
// refused from its header, before any pixel buffer is sized. JPEG goes through TurboJPEG, every
// other format through Qt's image reader and writer, which the program loads anyway.
//
// Called from any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ksv {

// Pictures above this many pixels are refused before anything is sized by them.
constexpr int64_t kMaxInputPicturePixels = int64_t{1} << 28;
// Picture files above this many bytes are refused without being read: a JPEG at the pixel limit
// fits well inside it.
constexpr int64_t kMaxInputPictureBytes = int64_t{256} << 20;

// The decoded picture, or an empty one with the reason in `why` when the bytes are no picture,
// the decoder reports them damaged, or the picture's header claims more than maxPixels or no
// size at all.
cv::Mat decodeInputPicture(const std::vector<unsigned char>& bytes, std::string& why,
                           int64_t maxPixels = kMaxInputPicturePixels);
// The same for a file, refused as well when it is not a regular file or is too large.
cv::Mat readInputPicture(const std::string& path, std::string& why);

// Width and height of a picture file from its header alone. False when the file is refused as
// readInputPicture refuses it, or its size cannot be found.
bool readPictureSize(const std::string& path, int& width, int& height);

// The picture as a baseline JPEG of the given quality, 4:2:0, straight from its BGR rows: the file's
// bytes as one continuous CV_8UC1 row; empty when it cannot be encoded.
cv::Mat encodeJpeg(const cv::Mat& bgr, int quality);

// Writes an 8-bit BGR picture to `path` in the format its suffix names (JPEG at the given quality,
// PNG, BMP, PPM and what else Qt's writers know). False with the reason in `why` when there is no
// writer for the suffix or the file cannot be written.
bool writePicture(const std::string& path, const cv::Mat& bgr, int jpegQuality, std::string& why);

}  // namespace ksv
