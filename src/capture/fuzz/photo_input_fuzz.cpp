// The photo job's input road on tiny inputs: a picture decoded from outside bytes (damaged ones
// refused), then the stitcher set up from an outside offset and sizes, refusing what it cannot
// use. Input: the offset text up to the first newline, one byte each for the output width and
// height (0 to 64), then the picture file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SeamlessBlenderImpl.h"
#include "inputpicture.h"

namespace {
constexpr int64_t kMaxPixels = int64_t{1} << 20;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Qt converts a large picture on its global thread pool, whose threads outlive the input. Under
  // glib's event dispatcher each such thread holds slice and context-stack blocks that only its
  // thread-specific data points to, and the leak check between inputs now and then reports them
  // (6 KB from 3 threads). Qt's own dispatcher makes none of them. Set here, before any thread
  // starts, so that every way of running the target gets it.
  setenv("QT_NO_GLIB", "1", 1);
  // The stitcher's refusals are logged on standard output; the fuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  if (!newline) return 0;
  const std::string offset(reinterpret_cast<const char*>(data), static_cast<size_t>(newline - data));
  const size_t rest = size - static_cast<size_t>(newline - data) - 1;
  if (rest < 2) return 0;
  const int outW = newline[1] % 65;
  const int outH = newline[2] % 65;
  const std::vector<unsigned char> bytes(newline + 3, data + size);

  std::string why;
  const cv::Mat picture = ksv::decodeInputPicture(bytes, why, kMaxPixels);
  if (picture.empty()) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (picture.type() != CV_8UC3 || int64_t{picture.cols} * picture.rows > kMaxPixels) std::abort();

  // The photo job's blender, with a seam strip of 120 rows instead of 1080: the flow over the
  // strip is most of a stitch's time, and the rows add nothing a tiny picture could reach.
  ksv::SeamlessBlenderImpl blender;
  blender.stripHeight = 120;
  blender.setMapSize(128, 64);
  blender.setBlendAngle(6.0f);
  blender.init(offset, picture.cols, picture.rows, outW, outH, ksv::MAPTYPE_NORMALIZED);
  const cv::Mat panorama = blender.blendImage(picture);
  if (!panorama.empty() && (panorama.cols != outW || panorama.rows != outH || panorama.type() != CV_8UC3))
    std::abort();
  return 0;
}
