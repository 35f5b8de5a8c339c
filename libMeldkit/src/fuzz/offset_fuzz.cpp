// Offset texts from outside: the check, the map reader and the builders must refuse or survive
// anything, and a blend of an accepted offset must stay inside its buffers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CPUBlender.h"
#include "UnrollMap.h"

namespace {
constexpr unsigned kInW = 48, kInH = 24, kOutW = 40, kOutH = 20;

// Gives the blender's checked entry and reaches the maps it builds.
struct FuzzBlender : CCPUBlender {
  using CCPUBlender::CCPUBlender;
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader prints every offset it reads.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The reader on its own takes any text.
  UnrollMap reader;
  reader.setOffset(text, 0);
  reader.init(kInW, kInH, 8, 6, 1);
  reader.getMap(1);
  reader.getCylinderMap(2);
  reader.get3DMap();

  // Through the check into a blend of every type, for an RGB and an RGBA blender.
  static std::vector<unsigned char> in(kInW * kInH * 4, 90), out(kOutW * kOutH * 4);
  for (int mode : {1, 2}) {
    FuzzBlender blender(mode);
    for (int type = 1; type <= 5; ++type) {
      if (!blender.setParams(kInW, kInH, kOutW, kOutH, text, type)) return 0;
      if (blender.setupBlender()) blender.runBlender(in.data(), out.data());
    }
  }
  return 0;
}
