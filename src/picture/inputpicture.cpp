#include "inputpicture.h"

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "PictureMemory.h"
#include "localfile.h"

namespace ksv {
namespace {

bool isJpeg(const std::vector<unsigned char>& b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

bool tooManyPixels(int64_t width, int64_t height, int64_t maxPixels) {
  return width <= 0 || height <= 0 || width > maxPixels || height > maxPixels || width * height > maxPixels;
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
  if (tooManyPixels(width, height, maxPixels)) {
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

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool isPng(const unsigned char* b, size_t size) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return size >= 8 && std::equal(kPng, kPng + 8, b);
}

// Width and height from a PNG's IHDR, which the format puts first.
bool pngSize(const unsigned char* b, size_t size, int& width, int& height) {
  if (size < 24 || !isPng(b, size) || !std::equal(b + 12, b + 16, "IHDR")) return false;
  const uint32_t w = bigEndian32(b + 16), h = bigEndian32(b + 20);
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// Every format but JPEG. The reader is asked for the size its header declares before it decodes,
// and a format that cannot say is refused: without that, a small file could size any buffer.
// A known format goes straight to its handler: asking every plugin whether it reads the bytes
// loads them all, with their libraries.
cv::Mat decodeWithQt(QIODevice* device, const QByteArray& format, int64_t maxPixels, std::string& why) {
  QImageReader reader(device, format);
  if (!format.isEmpty()) reader.setAutoDetectImageFormat(false);
  reader.setAutoTransform(false);
  if (!reader.canRead()) {
    why = "no decoder reads it as a picture";
    return cv::Mat();
  }
  const QSize declared = reader.size();
  if (!declared.isValid()) {
    why = "its header declares no size";
    return cv::Mat();
  }
  if (tooManyPixels(declared.width(), declared.height(), maxPixels)) {
    why = "the picture has more pixels than the job accepts";
    return cv::Mat();
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    why = "the decoder failed: " + reader.errorString().toStdString();
    return cv::Mat();
  }
  if (image.size() != declared) {
    why = "the picture is not the size its header declares";
    return cv::Mat();
  }
  image = image.convertToFormat(QImage::Format_BGR888);
  if (image.isNull()) {
    why = "the picture cannot be converted to colour";
    return cv::Mat();
  }
  cv::Mat picture = newPicture(image.height(), image.width(), CV_8UC3);
  const size_t rowBytes = static_cast<size_t>(image.width()) * 3;
  for (int y = 0; y < image.height(); ++y) std::memcpy(picture.ptr(y), image.constScanLine(y), rowBytes);
  return picture;
}

// Reads up to `size` bytes from the start of fd; the count read.
size_t readPrefix(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A JPEG's EXIF orientation is ignored, by TurboJPEG and by Qt's reader alike: the offset mode
// calibrates the picture as the sensor recorded it, and the camera's pictures carry no
// orientation anyway.
cv::Mat decodeInputPicture(const std::vector<unsigned char>& bytes, std::string& why, int64_t maxPixels) {
  why.clear();
  if (bytes.empty()) {
    why = "the file is empty";
    return cv::Mat();
  }
  if (bytes.size() > static_cast<size_t>(kMaxInputPictureBytes)) {
    why = "the file is larger than any picture the job accepts";
    return cv::Mat();
  }
  if (isJpeg(bytes)) return decodeJpeg(bytes, maxPixels, why);
  int width = 0, height = 0;
  if (isPng(bytes.data(), bytes.size()) && pngSize(bytes.data(), bytes.size(), width, height) &&
      tooManyPixels(width, height, maxPixels)) {
    why = "the picture has more pixels than the job accepts";
    return cv::Mat();
  }
  QByteArray data =
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) {
    why = "the picture's bytes cannot be read";
    return cv::Mat();
  }
  return decodeWithQt(&buffer, isPng(bytes.data(), bytes.size()) ? "png" : "", maxPixels, why);
}

cv::Mat readInputPicture(const std::string& path, std::string& why) {
  why.clear();
  // A picture within the limits can still be more than the memory at hand (a caller's address
  // space limit, say): that is a picture this run cannot use, not an unexpected failure.
  try {
    std::vector<unsigned char> bytes;
    if (!readInputFile(path, static_cast<size_t>(kMaxInputPictureBytes), &bytes, &why)) return cv::Mat();
    return decodeInputPicture(bytes, why);
  } catch (const std::bad_alloc&) {
    why = "there is not enough memory to read the picture";
  } catch (const cv::Exception& e) {
    why = std::string("the picture cannot be decoded here: ") + e.what();
  }
  return cv::Mat();
}

bool readPictureSize(const std::string& path, int& width, int& height) {
  std::string why;
  FdClose file{openInputFile(path, &why)};
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || st.st_size > kMaxInputPictureBytes) return false;
  // The header of a JPEG sits before its first scan; 256 KiB covers any EXIF block the camera
  // writes. A file whose header lies further in is read whole.
  std::vector<unsigned char> bytes(std::min<size_t>(static_cast<size_t>(st.st_size), 256 * 1024));
  bytes.resize(readPrefix(file.fd, bytes.data(), bytes.size()));
  if (isPng(bytes.data(), bytes.size())) return pngSize(bytes.data(), bytes.size(), width, height);
  if (isJpeg(bytes)) {
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto header = [&] {
      return tj && tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                                       &h, &subsampling, &colorspace) == 0;
    };
    if (!header()) {
      bytes.resize(static_cast<size_t>(st.st_size));
      if (readPrefix(file.fd, bytes.data(), bytes.size()) != bytes.size() || !header()) return false;
    }
    width = w;
    height = h;
    return true;
  }
  QFile device;
  if (!device.open(file.fd, QIODevice::ReadOnly)) return false;
  QImageReader reader(&device);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return false;
  width = size.width();
  height = size.height();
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

bool writePicture(const std::string& path, const cv::Mat& bgr, int jpegQuality, std::string& why) {
  why.clear();
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    why = "the picture is not 8-bit colour";
    return false;
  }
  const QString name = QFile::decodeName(path.c_str());
  const QString suffix = QFileInfo(name).suffix().toLower();
  if (suffix.isEmpty()) {
    why = "the file name has no suffix to choose a format by";
    return false;
  }
  if (suffix == "jpg" || suffix == "jpeg") {
    // Encoded straight from the BGR rows, with no channel swap on the way.
    const cv::Mat jpeg = encodeJpeg(bgr, jpegQuality);
    if (jpeg.empty()) {
      why = "the picture cannot be encoded as JPEG";
      return false;
    }
    const qint64 size = static_cast<qint64>(jpeg.total());
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(jpeg.data), size) != size || !file.flush()) {
      why = "cannot write " + path + ": " + file.errorString().toStdString();
      return false;
    }
    return true;
  }
  const QImage image(bgr.data, bgr.cols, bgr.rows, static_cast<int>(bgr.step), QImage::Format_BGR888);
  QImageWriter writer(name, suffix.toLatin1());
  if (!writer.canWrite()) {
    why = "no writer for ." + suffix.toStdString() + " files: " + writer.errorString().toStdString();
    return false;
  }
  if (!writer.write(image)) {
    why = "cannot write " + path + ": " + writer.errorString().toStdString();
    return false;
  }
  return true;
}

}  // namespace ksv
