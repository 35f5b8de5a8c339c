// Hostile bytes through the DNG reader: refusals are fine, reads outside buffers and unbounded
// allocations are not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dngfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Mat mosaic;
  std::string error;
  if (ksv::dng::readMosaic(data, size, &mosaic, &error) && mosaic.total() <= (1u << 16)) {
    cv::Mat picture;
    ksv::dng::renderPicture(data, size, &picture, &error);
  }
  return 0;
}
