// libMeldkit's public entry: blends one dual-fisheye frame into an equirectangular panorama (or a
// cylinder view) on the CPU or with OpenCL.
//
// Calling order: construct; optionally capabilityAssessment(); getSingleInstance(mode);
// initializeDevice() when the blender is an OpenCL one; runImageBlender() per frame; destroy.
//
// Threads: every member runs on its caller's thread. Calls on one wrapper may come from several
// threads; the wrapper's mutex lets one of them in at a time (a frame waits for the frame before
// it). Separate wrappers blend in parallel. rotateImage needs no wrapper and takes no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "MeldkitExport.h"

class CBaseBlender;

// The largest frames the library takes: each side at most kMeldkitMaxSide pixels, and the input
// and the output each at most kMeldkitMaxPixels pixels (16384 x 8192, for one). Larger sizes are
// refused with "Invalid resolution parameters" before anything is allocated. At the bound the two
// lenses' remap tables take 2 GiB and a CPU frame commits at most 2.5 GiB in all; the OpenCL
// blender holds as much on the host and the tables' copies on its device, and refuses a size whose
// table exceeds the device's largest allocation.
constexpr uint32_t kMeldkitMaxSide = 32768;
constexpr uint32_t kMeldkitMaxPixels = uint32_t(1) << 27;

struct _BlenderParams {
  uint32_t inWidth = 0;
  uint32_t inHeight = 0;
  uint32_t outWidth = 0;
  uint32_t outHeight = 0;
  // Rows top to bottom, each exactly width x 3 or width x 4 bytes as the colour mode says.
  unsigned char* input = nullptr;
  // outWidth x outHeight x (3 or 4) bytes, owned by the caller.
  unsigned char* output = nullptr;
  // The lens calibration: "_"-separated lens count, per lens radius, centre x, centre y, yaw,
  // pitch, roll, then the frame width, height and the optional type word.
  std::string offset;
};

class MELDKIT_EXPORT CBlenderWrapper {
 public:
  // Both enumerations hold any int a caller may pass; values outside them are refused.
  enum BLENDER_TYPE : int {
    PANORAMA = 1,     // both lenses, cross-faded across two seam bands
    SINGLE_LENS = 2,  // lens 0 alone, 200 degrees
    CYLINDER = 3,     // both lenses on a cylinder
    COMBINED = 4,     // lens 0's view above lens 1's
  };
  enum COLOR_MODE : int {
    RGB = 1,          // RGB in, RGB out
    RGBA = 2,         // RGBA in, RGBA out
    RGB_TO_RGBA = 3,  // RGB in, RGBA out (alpha 255)
    RGBA_TO_RGB = 4,  // RGBA in, RGB out
  };

  CBlenderWrapper();
  ~CBlenderWrapper();
  CBlenderWrapper(const CBlenderWrapper&) = delete;
  CBlenderWrapper& operator=(const CBlenderWrapper&) = delete;

  // 1 when an OpenCL platform offers a device of the kind the OpenCL blender takes (a GPU unless
  // MELDKIT_OPENCL_DEVICE says otherwise), so that initializeDevice can set it up; else 2 (CPU),
  // with the reason in the log. The kind is kept for getSingleInstance.
  int capabilityAssessment();
  bool isSupportOpenCL();
  bool isSupportCUDA();
  // Creates the one blender of this wrapper for the device kind now held; later calls change
  // nothing. A mode outside 1 to 4 is refused (an ERROR line) and creates nothing.
  void getSingleInstance(COLOR_MODE mode);
  // Sets up the OpenCL blender's device (false with the reason in the log when it cannot); false
  // for the CPU blender, which needs none.
  bool initializeDevice();
  // Blends params.input into params.output; false (with an ERROR line in the log) when the
  // parameters, the sizes (see the bound above), the type (1 to 4), the offset or the blender fail.
  bool runImageBlender(_BlenderParams& params, BLENDER_TYPE type);
  bool checkParameters(_BlenderParams& params);
  void runImageBlenderComp(unsigned inWidth, unsigned inHeight, unsigned outWidth, unsigned outHeight,
                           unsigned char* input, unsigned char* output, char* offset, BLENDER_TYPE type);
  // Re-aims an equirectangular panorama: each dst pixel takes the src colour in the direction
  // rotation (row-major 3 x 3) x its own direction. Writes the first three bytes of each pixel.
  static void rotateImage(unsigned char* src, unsigned char* dst, int width, int height, int channels,
                          float* rotation);

 private:
  std::string m_name;
  int m_deviceKind = 2;  // 0 CUDA, 1 OpenCL, 2 CPU
  std::mutex m_mutex;    // held through every member call but rotateImage
  CBaseBlender* m_blender = nullptr;
};
