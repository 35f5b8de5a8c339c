// Which OpenCL devices the blender takes, asked the same way by the wrapper's assessment and by the
// blender's set-up: OpenCL is chosen only when the set-up will find a device it takes.
//
// Threads: any thread; the functions keep no state.
#pragma once

#ifndef CL_HPP_TARGET_OPENCL_VERSION
#define CL_HPP_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_MINIMUM_OPENCL_VERSION
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#endif
#include <CL/opencl.hpp>
#include <vector>

namespace meldkit_detail {

struct DeviceChoice {
  cl_device_type type;
  const char* name;  // "a GPU", "a CPU" or "any": how log lines name what was looked for
};

// From MELDKIT_OPENCL_DEVICE: "gpu" (also when unset or empty), "cpu" or "all". Any other value is
// logged and taken as "gpu".
DeviceChoice configuredDevice();

// The platforms, in list order, that offer at least one device of the given type.
std::vector<cl::Platform> platformsOffering(const std::vector<cl::Platform>& platforms, cl_device_type type);

// The log line for a machine whose platforms offer no device of the choice: information where
// the CPU blender is then chosen (`failure` false), an error where an OpenCL blender fails by it.
void logNoDeviceOfChoice(const DeviceChoice& choice, bool failure);

}  // namespace meldkit_detail
