/*
 * Picks a device kind, makes one blender for it and runs frames through that blender. It also
 * turns an equirectangular image by a rotation matrix. A caller calls capabilityAssessment, then
 * getSingleInstance, then initializeDevice when OpenCL was chosen, and then runImageBlender for
 * each frame. m_deviceKind and m_blender are shared by these calls, and m_mutex guards them. A
 * frame passes checkParameters, then the blender's setParams, setupBlender and runBlender, and any
 * failure returns false. rotateImage stands apart: it uses no blender state and writes the rotated
 * pixels with bilinear sampling, slice by slice.
 */
#include "BlenderWrapper.h"

#include <cmath>
#include <exception>
#include <vector>

#include "CPUBlender.h"
#include "LogSite.h"
#include "OpenCLBlender.h"
#include "RowSlices.h"
#include "opencl/DeviceChoice.h"

namespace {
// The values capabilityAssessment returns and stores in m_deviceKind; the tests read 2 from a
// freshly made wrapper.
constexpr int kDeviceCuda = 0;
constexpr int kDeviceOpenCL = 1;
constexpr int kDeviceCpu = 2;
}  // namespace

CBlenderWrapper::CBlenderWrapper() = default;

// The wrapper owns the blender made by getSingleInstance.
CBlenderWrapper::~CBlenderWrapper() { delete m_blender; }

// Returns only kDeviceOpenCL or kDeviceCpu, never kDeviceCuda. The lock keeps a concurrent
// getSingleInstance from reading the kind while it is being changed.
int CBlenderWrapper::capabilityAssessment() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (isSupportOpenCL()) {
    m_deviceKind = kDeviceOpenCL;
    MK_LOG_INFO("OpenCL compute technology is available in this platform.");
  } else {
    m_deviceKind = kDeviceCpu;
    MK_LOG_INFO("Only CPU is available in this platform.");
  }
  return m_deviceKind;
}

bool CBlenderWrapper::isSupportOpenCL() {
  std::vector<cl::Platform> platforms;
  const cl_int err = cl::Platform::get(&platforms);
  // Any error from the platform query, or an empty list, sends the caller to the CPU blender.
  if (err == CL_INVALID_VALUE || err != CL_SUCCESS || platforms.empty()) {
    // No OpenCL is a normal machine: the CPU blender serves it.
    MK_LOG_INFO("Could not find any available OpenCL device.");
    return false;
  }
  std::string vendor, version, name;
  // Every platform is logged before the device check, so the log shows what was found even when
  // the answer is CPU.
  for (const cl::Platform& p : platforms) {
    p.getInfo(CL_PLATFORM_VENDOR, &vendor);
    p.getInfo(CL_PLATFORM_VERSION, &version);
    p.getInfo(CL_PLATFORM_NAME, &name);
    MK_LOG_INFO("Platform: %s, version: %s, name: %s", vendor.c_str(), version.c_str(), name.c_str());
  }
  // A platform counts only when the blender's set-up will take one of its devices: PoCL's CPU
  // device alone would otherwise choose an OpenCL blender that cannot be initialised.
  const meldkit_detail::DeviceChoice choice = meldkit_detail::configuredDevice();
  if (meldkit_detail::platformsOffering(platforms, choice.type).empty()) {
    meldkit_detail::logNoDeviceOfChoice(choice, false);
    return false;
  }
  return true;
}

// Returns true unconditionally, whatever the machine has.
bool CBlenderWrapper::isSupportCUDA() { return true; }

// Only the first successful call makes a blender; its mode and kind then stay fixed for the life
// of the wrapper. A rejected mode or the CUDA kind leaves m_blender null, so a later call can
// still make one.
void CBlenderWrapper::getSingleInstance(COLOR_MODE mode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_blender) return;
  // A blender of another mode would take the caller's buffers for another pixel size.
  if (mode < RGB || mode > RGBA_TO_RGB) {
    MK_LOG_ERROR("Invalid colour mode %d, please check again carefully!", mode);
    return;
  }
  if (m_deviceKind == kDeviceCuda) {
    // Nothing is made for this kind, and a later call with another kind may still make a blender.
    MK_LOG_INFO("CUDA is NOT available currently.");
  } else if (m_deviceKind == kDeviceOpenCL) {
    m_blender = new COpenCLBlender(mode);
    MK_LOG_INFO("OpenCL instance address: %p", static_cast<void*>(m_blender));
  } else {
    m_blender = new CCPUBlender(mode);
    MK_LOG_INFO("CPU instance address: %p", static_cast<void*>(m_blender));
  }
}

// Returns false for any kind other than OpenCL. The dynamic_cast also covers a CPU blender made
// before a later assessment switched the kind to OpenCL, because no COpenCLBlender exists in that
// case.
bool CBlenderWrapper::initializeDevice() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_deviceKind != kDeviceOpenCL) return false;
  auto* blender = dynamic_cast<COpenCLBlender*>(m_blender);
  if (!blender) return false;
  try {
    return blender->initializeDevice();
  } catch (const std::exception& e) {
    MK_LOG_ERROR("OpenCL initialisation failed: %s", e.what());
    return false;
  }
}

// The checks run in the order input, output, offset, and only the first failure is logged. The
// offset's format is not looked at here.
bool CBlenderWrapper::checkParameters(_BlenderParams& params) {
  if (params.inWidth == 0 || params.inHeight == 0 || !params.input) {
    MK_LOG_ERROR("Invalid input parameters, please check again carefully!");
    return false;
  }
  if (params.outWidth == 0 || params.outHeight == 0 || !params.output) {
    MK_LOG_ERROR("Invalid output parameters, please check again carefully!");
    return false;
  }
  if (params.offset.empty()) {
    MK_LOG_ERROR("Offset is empty, please check again carefully!");
    return false;
  }
  return true;
}

// The lock is held for the whole frame, so frames on one wrapper run one after another, and no
// frame can overlap with getSingleInstance replacing nothing mid-run. The tests show that
// setParams refuses an unknown type and rebuilds maps only when the geometry or the type changes.
bool CBlenderWrapper::runImageBlender(_BlenderParams& params, BLENDER_TYPE type) {
  // Nothing may leave the library as an exception: an allocation that fails, or a worker that
  // cannot be started, ends the frame with false.
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!checkParameters(params)) return false;
    if (!m_blender) {
      MK_LOG_ERROR("No blender: getSingleInstance has not created one for this device kind.");
      return false;
    }
    if (!m_blender->setParams(params.inWidth, params.inHeight, params.outWidth, params.outHeight,
                              params.offset, static_cast<int>(type)))
      return false;
    if (!m_blender->setupBlender()) return false;
    return m_blender->runBlender(params.input, params.output);
  } catch (const std::exception& e) {
    MK_LOG_ERROR("Blending failed: %s", e.what());
    return false;
  }
}

// The result of runImageBlender is discarded. A null offset leaves params.offset empty, so
// checkParameters refuses the frame with "Offset is empty".
void CBlenderWrapper::runImageBlenderComp(unsigned inWidth, unsigned inHeight, unsigned outWidth,
                                          unsigned outHeight, unsigned char* input, unsigned char* output,
                                          char* offset, BLENDER_TYPE type) {
  _BlenderParams params;
  params.inWidth = inWidth;
  params.inHeight = inHeight;
  params.outWidth = outWidth;
  params.outHeight = outHeight;
  params.input = input;
  params.output = output;
  if (offset) params.offset = offset;
  runImageBlender(params, type);
}

// For each destination pixel, builds its direction on the sphere, rotates it by the row-major 3x3
// matrix, and samples src at the rotated direction. Only the first three channels of each pixel
// are written.
void CBlenderWrapper::rotateImage(unsigned char* src, unsigned char* dst, int width, int height, int channels,
                                  float* rotation) {
  if (!src || !dst || !rotation || width <= 0 || height <= 0 || channels < 3) {
    MK_LOG_ERROR("rotateImage: invalid image (width %d, height %d, channels %d) or missing buffers.", width,
                 height, channels);
    return;
  }
  const float pi = 3.14159f;
  const float twoPi = 2 * pi;
  const size_t rowBytes = static_cast<size_t>(width) * channels;
  float r[9];
  // The matrix is copied once into a local array, so the slice workers read no caller memory for
  // it.
  for (int k = 0; k < 9; ++k) r[k] = rotation[k];
  try {
    // Each call handles rows [first, end) and writes only those rows of dst, so slices never write
    // the same bytes.
    meldkit_detail::runRowSlices(height, 8, [&](int first, int end) {
      for (int i = first; i < end; ++i) {
        const float theta = static_cast<float>(i) * pi / static_cast<float>(height);
        const double sinTheta = std::sin(static_cast<double>(theta)),
                     cosTheta = std::cos(static_cast<double>(theta));
        unsigned char* out = dst + static_cast<size_t>(i) * rowBytes;
        for (int j = 0; j < width; ++j, out += channels) {
          // phi runs from 2*pi at j = 0 downward; at j = width/2 it is pi.
          const double phi = twoPi - static_cast<double>(j) * twoPi / width;
          const float v[3] = {static_cast<float>(sinTheta * std::cos(phi)),
                              static_cast<float>(sinTheta * std::sin(phi)), static_cast<float>(cosTheta)};
          const float w[3] = {r[0] * v[0] + r[1] * v[1] + r[2] * v[2],
                              r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
                              r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
          const double n = std::sqrt(static_cast<double>(w[0]) * w[0] + static_cast<double>(w[1]) * w[1] +
                                     static_cast<double>(w[2]) * w[2]);
          const double polar = std::acos(w[2] / n);
          const double azimuth = std::atan2(w[1] / n, w[0] / n);
          // The extra +1 keeps the argument positive, since 1 - azimuth/2pi lies in [0.5, 1.5].
          // Example: width 2048 and azimuth pi/2 give (2 - 0.25) * 2048 = 3584, and fmod gives
          // 1536.
          const double x = std::fmod((1 - azimuth / twoPi + 1) * width, width);
          // Example: height 1024 and polar pi/2 give 1.5 * 1024 = 1536, and fmod gives 512. A
          // polar angle of exactly pi wraps to row 0.
          const double y = std::fmod((polar / pi + 1) * height, height);
          // A matrix that is no rotation can leave a pixel without a direction.
          if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) {
            out[0] = out[1] = out[2] = 0;
            continue;
          }
          // The min keeps x0 and y0 inside the image when float rounding lands exactly on width or
          // height.
          const int x0 = std::min(static_cast<int>(std::floor(x)), width - 1);
          const int y0 = std::min(static_cast<int>(std::floor(y)), height - 1);
          // wx and wy are the weights of column x0 and row y0. For example, x = 10.25 gives x0 =
          // 10 and wx = 0.75.
          const float wx = 1.f - static_cast<float>(x - x0), wy = 1.f - static_cast<float>(y - y0);
          // The right neighbour of the last column wraps to column 0, and the row below the last
          // row wraps to row 0.
          const int x1 = x0 + 1 >= width ? 0 : x0 + 1;
          const int y1 = y0 + 1 >= height ? 0 : y0 + 1;
          const unsigned char* p00 =
              src + static_cast<size_t>(y0) * rowBytes + static_cast<size_t>(x0) * channels;
          const unsigned char* p10 =
              src + static_cast<size_t>(y0) * rowBytes + static_cast<size_t>(x1) * channels;
          const unsigned char* p01 =
              src + static_cast<size_t>(y1) * rowBytes + static_cast<size_t>(x0) * channels;
          const unsigned char* p11 =
              src + static_cast<size_t>(y1) * rowBytes + static_cast<size_t>(x1) * channels;
          for (int c = 0; c < 3; ++c) {
            const double value = p00[c] * wx * wy + p10[c] * (1 - wx) * wy + p01[c] * wx * (1 - wy) +
                                 p11[c] * (1 - wx) * (1 - wy);
            // value lies between 0 and 255, so adding 0.5 and truncating rounds halves upward
            // within the byte's range.
            out[c] = static_cast<unsigned char>(std::trunc(value + 0.5));
          }
        }
      }
    });
  } catch (const std::exception& e) {
    MK_LOG_ERROR("rotateImage failed: %s", e.what());
  }
}
