// Offset texts through the dewarp object's reader, then every table, weight map and cube face of
// the lenses it accepted, at a small output size.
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
  d.init(std::vector<int>(3, 64), std::vector<int>(3, 48), 12, 6, 1);
  for (int lens = 0; lens < 3; ++lens) {
    for (auto type : {ksv::MAPTYPE_PIXEL, ksv::MAPTYPE_NORMALIZED}) {
      if (float* t = d.getMap(lens, type, 1)) {
        unsigned char mask[12 * 6];
        ksv::Dewarp::getMask(mask, t, 0, 0, 12, 6);
      }
      d.getAlpha(lens, type, 0);
      d.getAlphaLeft(lens, type);
      d.getCubeMap(lens, ksv::CUBETYPE_POS_X, type);
      d.getCubeAlpha(lens, ksv::CUBETYPE_NEG_Y, 0, type);
    }
  }
  return 0;
}
