// An outside caller of libMeldkit: it compiles against the public header only, loads the library
// with dlopen and reaches the wrapper's members through their exported symbol names, as a program
// that links nothing of ours would. It blends one smooth frame on the CPU and with OpenCL and checks
// that both succeed and agree.
//
// usage: meldkit-caller LIBRARY OFFSET IN_WxH OUT_WxH
// Prints one line per path and exits 0 when both blends succeeded and agree within 3 levels.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "BlenderWrapper.h"

namespace {

using Ctor = void (*)(CBlenderWrapper*);
using Dtor = void (*)(CBlenderWrapper*);
using Assess = int (*)(CBlenderWrapper*);
using Instance = void (*)(CBlenderWrapper*, CBlenderWrapper::COLOR_MODE);
using InitDevice = bool (*)(CBlenderWrapper*);
using Blend = bool (*)(CBlenderWrapper*, _BlenderParams&, CBlenderWrapper::BLENDER_TYPE);

struct Api {
  Ctor ctor;
  Dtor dtor;
  Assess assess;
  Instance instance;
  InitDevice initDevice;
  Blend blend;
};

template <class F>
bool find(void* lib, const char* symbol, F* f) {
  *f = reinterpret_cast<F>(dlsym(lib, symbol));
  if (!*f) std::fprintf(stderr, "missing symbol %s\n", symbol);
  return *f != nullptr;
}

bool parseSize(const char* text, unsigned* w, unsigned* h) { return std::sscanf(text, "%ux%u", w, h) == 2; }

// Blends the frame through a wrapper living in storage of our own; false when a step fails.
bool blendOnce(const Api& api, bool openCL, _BlenderParams& params) {
  alignas(CBlenderWrapper) unsigned char storage[sizeof(CBlenderWrapper)];
  auto* w = reinterpret_cast<CBlenderWrapper*>(storage);
  api.ctor(w);
  bool ok = true;
  if (openCL) ok = api.assess(w) == 1;
  if (ok) api.instance(w, CBlenderWrapper::RGB);
  if (ok && openCL) ok = api.initDevice(w);
  if (ok) ok = api.blend(w, params, CBlenderWrapper::PANORAMA);
  api.dtor(w);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: meldkit-caller LIBRARY OFFSET IN_WxH OUT_WxH\n");
    return 2;
  }
  unsigned inW = 0, inH = 0, outW = 0, outH = 0;
  if (!parseSize(argv[3], &inW, &inH) || !parseSize(argv[4], &outW, &outH)) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  Api api{};
  const bool found =
      find(lib, "_ZN15CBlenderWrapperC1Ev", &api.ctor) && find(lib, "_ZN15CBlenderWrapperD1Ev", &api.dtor) &&
      find(lib, "_ZN15CBlenderWrapper20capabilityAssessmentEv", &api.assess) &&
      find(lib, "_ZN15CBlenderWrapper17getSingleInstanceENS_10COLOR_MODEE", &api.instance) &&
      find(lib, "_ZN15CBlenderWrapper16initializeDeviceEv", &api.initDevice) &&
      find(lib, "_ZN15CBlenderWrapper15runImageBlenderER14_BlenderParamsNS_12BLENDER_TYPEE", &api.blend);
  if (!found) return 1;

  // A smooth frame: each lens half a gentle gradient.
  std::vector<unsigned char> input(static_cast<size_t>(inW) * inH * 3);
  for (unsigned y = 0; y < inH; ++y)
    for (unsigned x = 0; x < inW; ++x) {
      unsigned char* p = &input[(static_cast<size_t>(y) * inW + x) * 3];
      p[0] = static_cast<unsigned char>(40 + 150 * x / inW);
      p[1] = static_cast<unsigned char>(40 + 150 * y / inH);
      p[2] = 128;
    }
  std::vector<unsigned char> outputs[2];
  const char* names[2] = {"cpu", "opencl"};
  for (int path = 0; path < 2; ++path) {
    outputs[path].assign(static_cast<size_t>(outW) * outH * 3, 7);
    _BlenderParams params;
    params.inWidth = inW;
    params.inHeight = inH;
    params.outWidth = outW;
    params.outHeight = outH;
    params.input = input.data();
    params.output = outputs[path].data();
    params.offset = argv[2];
    if (!blendOnce(api, path == 1, params)) {
      std::printf("%s: blend failed\n", names[path]);
      return 1;
    }
    std::printf("%s: blended %ux%u\n", names[path], outW, outH);
  }
  int worst = 0;
  for (size_t i = 0; i < outputs[0].size(); ++i)
    worst = std::max(worst, std::abs(outputs[0][i] - outputs[1][i]));
  std::printf("largest difference: %d\n", worst);
  // The library stays loaded until the process ends, as it would in a caller that blends again.
  return worst <= 3 ? 0 : 1;
}
