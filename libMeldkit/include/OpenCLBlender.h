// Blends frames with OpenCL: the maps go to the device once per geometry; a frame is one image
// upload, one kernel run over the output and one read-back.
//
// The device kind comes from MELDKIT_OPENCL_DEVICE: "gpu" (the default), "cpu" or "all".
#pragma once

#ifndef CL_HPP_TARGET_OPENCL_VERSION
#define CL_HPP_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_MINIMUM_OPENCL_VERSION
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#endif
#include <CL/opencl.hpp>
#include <array>
#include <cstdint>
#include <vector>

#include "BaseBlender.h"

class MELDKIT_EXPORT COpenCLBlender : public CBaseBlender {
 public:
  explicit COpenCLBlender(int colourMode);
  COpenCLBlender();
  ~COpenCLBlender() override;

  // Context, program, kernel and queue for the first platform that offers a device of the
  // configured kind. False (with an ERROR line) when any of them cannot be made.
  bool initializeDevice();
  bool setupBlender() override;
  bool runBlender(unsigned char* input, unsigned char* output) override;
  void destroyBlender() override;
  bool setParams(unsigned inWidth, unsigned inHeight, unsigned outWidth, unsigned outHeight,
                 std::string offset, int type) override;

  // The OpenCL name of an error code, "Unknown OpenCL error" for codes without one.
  static const char* get_error_string(int code);
  // The largest multiple of 16 not above value.
  static unsigned findNearestNumber(unsigned value);

 private:
  bool logFailure(const char* step, cl_int code);

  uint32_t m_inPixels = 0;
  uint32_t m_outPixels = 0;
  std::array<size_t, 3> m_origin{{0, 0, 0}};
  std::array<size_t, 3> m_inRegion{{0, 0, 1}};
  std::array<size_t, 3> m_outRegion{{0, 0, 1}};
  float m_widthFactor = 0;
  float m_heightFactor = 0;
  int32_t m_kernelParams[16] = {0};
  cl::Context m_context;
  cl::Program m_program;
  cl::Image2D m_srcImage;
  cl::Image2D m_dstImage;
  cl::Buffer m_paramBuffer, m_leftMapBuffer, m_rightMapBuffer;
  cl::CommandQueue m_queue;
  cl::Kernel m_kernel;
  int m_globalHeight = 0;
  size_t m_deviceMaxWidth = 0, m_deviceMaxHeight = 0, m_deviceMaxAlloc = 0;
};
