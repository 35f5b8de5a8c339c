// The end of a video file as the camera's trailer reader sees it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "GyroStabilizerWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ksv::GyroStabilizerWrapper w;
  w.getGyroData(in);
  if (!w.samples.empty()) w.getPredictDataMat3x3(w.samples.back().time);
  return 0;
}
