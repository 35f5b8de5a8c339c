/*
 * Reads the device kind from the environment, keeps the platforms that offer it and words the log
 * line for a machine that lacks it. The result of configuredDevice feeds both platformsOffering
 * and logNoDeviceOfChoice.
 */
#include "opencl/DeviceChoice.h"

#include <cstdlib>
#include <cstring>

#include "LogSite.h"

namespace meldkit_detail {

DeviceChoice configuredDevice() {
  const char* v = std::getenv("MELDKIT_OPENCL_DEVICE");
  // An unset or empty variable selects a GPU, the same as "gpu". The comparison is case-sensitive,
  // so "GPU" falls through to the error branch below.
  if (!v || !*v || std::strcmp(v, "gpu") == 0) return {CL_DEVICE_TYPE_GPU, "a GPU"};
  if (std::strcmp(v, "cpu") == 0) return {CL_DEVICE_TYPE_CPU, "a CPU"};
  if (std::strcmp(v, "all") == 0) return {CL_DEVICE_TYPE_ALL, "any"};
  MK_LOG_ERROR("MELDKIT_OPENCL_DEVICE=%s is not gpu, cpu or all; using gpu.", v);
  return {CL_DEVICE_TYPE_GPU, "a GPU"};
}

std::vector<cl::Platform> platformsOffering(const std::vector<cl::Platform>& platforms, cl_device_type type) {
  std::vector<cl::Platform> offering;
  for (const cl::Platform& p : platforms) {
    std::vector<cl::Device> devices;
    // A platform whose device query fails counts the same as one with no device of the type, and
    // neither is kept.
    if (p.getDevices(type, &devices) == CL_SUCCESS && !devices.empty()) offering.push_back(p);
  }
  return offering;
}

void logNoDeviceOfChoice(const DeviceChoice& choice, bool failure) {
  const unsigned char level = failure ? CMyLog::LEVEL_ERROR : CMyLog::LEVEL_INFO;
  if (choice.type == CL_DEVICE_TYPE_GPU) {
    MK_LOG(level,
           "No OpenCL platform offers a GPU device; MELDKIT_OPENCL_DEVICE=cpu (or all) lets the OpenCL "
           "blender use a CPU device.");
  } else {
    MK_LOG(level, "No OpenCL platform offers %s device, the kind MELDKIT_OPENCL_DEVICE asks for.",
           choice.name);
  }
}

}  // namespace meldkit_detail
