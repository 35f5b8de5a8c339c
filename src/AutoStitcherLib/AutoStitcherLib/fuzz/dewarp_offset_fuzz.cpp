// Offset texts through the dewarp object's reader, then the cube faces and weights of the
// lenses it accepted, at a small output size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "llog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    ksv::Configuration::getInstance().level = ksv::LOG_ERROR + 1;
    return true;
  }();
  (void)quiet;
  ksv::Dewarp d;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!d.setOffset(text)) return 0;
  // The banded tables start worker threads, which the sanitizers make slow to start; the
  // single-threaded forms put the accepted values through the same lens projection.
  d.init(std::vector<int>(2, 64), std::vector<int>(2, 48), 12, 6, 1);
  for (int lens = 0; lens < 2; ++lens) {
    d.getAlphaLeft(lens, ksv::MAPTYPE_PIXEL);
    d.getCubeMap(lens, ksv::CUBETYPE_POS_X, ksv::MAPTYPE_NORMALIZED);
    d.getCubeAlpha(lens, ksv::CUBETYPE_NEG_Y, 0, ksv::MAPTYPE_PIXEL);
  }
  return 0;
}
