// Offset texts from outside: the check, the map reader and the builders must refuse or survive
// anything, and a blend of an accepted offset must stay inside its buffers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CPUBlender.h"
#include "UnrollMap.h"

namespace {
// An output of 5 rows keeps every map build and blend on this thread (fewer rows than bands).
constexpr unsigned kInW = 48, kInH = 24, kOutW = 40, kOutH = 5;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader and the check log every offset they read: a data home that does not exist leaves
  // the library without a log file.
  setenv("XDG_DATA_HOME", "/nonexistent/meldkit-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // The reader on its own takes any text.
  UnrollMap reader;
  reader.setOffset(text, 0);

  // The raw reader's values through the builders, whatever they are.
  reader.init(kInW, kInH, kOutW, kOutH, 1);
  reader.getMap(1);
  reader.get3DMap();

  // An offset the check accepts goes on to a blend of every type.
  CCPUBlender blender(2);
  if (!blender.isOffsetValid(text)) return 0;
  static std::vector<unsigned char> in(kInW * kInH * 4, 90), out(kOutW * kOutH * 4);
  for (int type = 1; type <= 4; ++type) {
    if (!blender.setParams(kInW, kInH, kOutW, kOutH, text, type)) return 0;
    if (blender.setupBlender()) blender.runBlender(in.data(), out.data());
  }
  return 0;
}
