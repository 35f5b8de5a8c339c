#include "inputpicture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "PictureMemory.h"
#include "regular_file.h"

namespace ksv {
namespace {

bool isJpeg(const std::vector<unsigned char>& b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// One full decode straight into BGR. libjpeg reports damage it decodes through (a premature end,
// corrupt entropy data) as warnings; TurboJPEG turns a warning into a failed call with the picture
// still filled, and such a picture is refused.
cv::Mat decodeJpeg(const std::vector<unsigned char>& bytes, int64_t maxPixels, std::string& why) {
  TjHandle tj(tjInitDecompress());
  if (!tj) {
    why = "the JPEG decoder cannot start";
    return cv::Mat();
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    why = std::string("the JPEG decoder failed: ") + tjGetErrorStr2(tj.get());
    return cv::Mat();
  }
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > maxPixels) {
    why = "the picture has more pixels than the job accepts";
    return cv::Mat();
  }
  cv::Mat picture = newPicture(height, width, CV_8UC3);
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), picture.data, width,
                    static_cast<int>(picture.step), height, TJPF_BGR, 0) != 0) {
    why = std::string(tjGetErrorCode(tj.get()) == TJERR_WARNING ? "the JPEG data is damaged: "
                                                                : "the JPEG decoder failed: ") +
          tjGetErrorStr2(tj.get());
    return cv::Mat();
  }
  return picture;
}

bool readFileBytes(const std::string& path, std::vector<unsigned char>& bytes, size_t limit) {
  std::string why;
  return readRegularFile(path, bytes, why, limit);
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

cv::Mat decodeInputPicture(const std::vector<unsigned char>& bytes, std::string& why, int64_t maxPixels) {
  why.clear();
  if (bytes.empty()) {
    why = "the file is empty";
    return cv::Mat();
  }
  if (isJpeg(bytes)) return decodeJpeg(bytes, maxPixels, why);
  cv::Mat picture;
  try {
    picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    why = std::string("the decoder failed: ") + e.what();
    return cv::Mat();
  }
  if (picture.empty()) {
    why = "no decoder reads it as a picture";
    return cv::Mat();
  }
  if (static_cast<int64_t>(picture.cols) * picture.rows > maxPixels) {
    why = "the picture has more pixels than the job accepts";
    return cv::Mat();
  }
  return picture;
}

bool readPictureSize(const std::string& path, int& width, int& height) {
  // The header of a JPEG sits before its first scan; 256 KiB covers any EXIF block the camera
  // writes. A file whose header lies further in is read whole.
  std::vector<unsigned char> bytes;
  if (!readFileBytes(path, bytes, 256 * 1024)) return false;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 24 && std::equal(kPng, kPng + 8, bytes.begin()) &&
      std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) {
    const uint32_t w = bigEndian32(&bytes[16]), h = bigEndian32(&bytes[20]);
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
  }
  if (isJpeg(bytes)) {
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto header = [&] {
      return tj && tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                                       &h, &subsampling, &colorspace) == 0;
    };
    if (!header() && !(readFileBytes(path, bytes, SIZE_MAX) && header())) return false;
    width = w;
    height = h;
    return true;
  }
  const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
  if (picture.empty()) return false;
  width = picture.cols;
  height = picture.rows;
  return true;
}

cv::Mat encodeJpeg(const cv::Mat& bgr, int quality) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return cv::Mat();
  struct TjCompressFree {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, TjCompressFree> tj(tjInitCompress());
  if (!tj) return cv::Mat();
  const unsigned long capacity = tjBufSize(bgr.cols, bgr.rows, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1) || capacity > static_cast<unsigned long>(INT_MAX)) {
    // Beyond what one row can hold the encoder sizes its own buffer, which is copied out.
    unsigned char* data = nullptr;
    unsigned long size = 0;
    cv::Mat out;
    if (tjCompress2(tj.get(), bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &data,
                    &size, TJSAMP_420, quality, 0) == 0 &&
        size > 0 && size <= static_cast<unsigned long>(INT_MAX)) {
      out = newPicture(1, static_cast<int>(size), CV_8UC1);
      std::copy(data, data + size, out.data);
    }
    tjFree(data);
    return out;
  }
  // Otherwise it writes into a buffer of its worst-case size that we own, so that it neither
  // allocates nor is copied out of; only the pages it fills are ever touched.
  cv::Mat out = newPicture(1, static_cast<int>(capacity), CV_8UC1);
  unsigned char* data = out.data;
  unsigned long size = capacity;
  if (tjCompress2(tj.get(), bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &data, &size,
                  TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0 ||
      data != out.data || size == 0 || size > capacity)
    return cv::Mat();
  return out.colRange(0, static_cast<int>(size));
}

cv::Mat readInputPicture(const std::string& path, std::string& why) {
  std::vector<unsigned char> bytes;
  if (!readRegularFile(path, bytes, why)) return cv::Mat();
  return decodeInputPicture(bytes, why);
}

}  // namespace ksv
