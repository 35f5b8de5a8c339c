/*
 * Runs the blend on an OpenCL device. initializeDevice picks a context, builds the kernel and
 * records device limits. setParams checks sizes against those limits and derives per-geometry
 * values, and setupBlender builds the maps and uploads them together with the images and kernel
 * arguments. runBlender then uploads each frame, runs the kernel and reads the result back. The
 * calls must come in that order: setupBlender refuses without a kernel and runBlender without
 * images. destroyBlender drops the per-geometry objects, and the destructor releases everything
 * with the context last.
 */
#include "OpenCLBlender.h"

#include <cstring>
#include <memory>
#include <string>

#include "LogSite.h"
#include "UnrollMap.h"
#include "opencl/BlendKernel.h"
#include "opencl/DeviceChoice.h"

namespace {

constexpr size_t kLocalSize = 16;

// Rounds up to the next multiple of 16, e.g. 1000 becomes 1008, while 1008 stays 1008.
size_t roundUp16(size_t v) { return (v + kLocalSize - 1) / kLocalSize * kLocalSize; }

}  // namespace

// m_channels is 4 whatever the mode, because both device images are RGBA.
COpenCLBlender::COpenCLBlender(int colourMode) {
  m_colorMode = colourMode;
  m_channels = 4;
}

// Default colour mode 2 is four bytes in and out, so runBlender needs no conversion buffers.
COpenCLBlender::COpenCLBlender() : COpenCLBlender(2) {}

// Objects made on the context are dropped first and the context last, with destroyBlender in
// between freeing the images, buffers and unroll map.
COpenCLBlender::~COpenCLBlender() {
  m_kernel = cl::Kernel();
  m_program = cl::Program();
  m_queue = cl::CommandQueue();
  destroyBlender();
  m_context = cl::Context();
}

// Always returns false, so a failing step can log and return in one statement.
bool COpenCLBlender::logFailure(const char* step, cl_int code) {
  MK_LOG_ERROR("Error: %s, Code: [%s]", step, get_error_string(code));
  return false;
}

bool COpenCLBlender::initializeDevice() {
  std::vector<cl::Platform> platforms;
  cl_int err = cl::Platform::get(&platforms);
  // An empty platform list is logged as CL_DEVICE_NOT_FOUND rather than with the code
  // cl::Platform::get returned.
  if (err != CL_SUCCESS || platforms.empty()) return logFailure("cl::Platform::get", CL_DEVICE_NOT_FOUND);

  const meldkit_detail::DeviceChoice choice = meldkit_detail::configuredDevice();
  // A platform without a device of the kind is passed over before a context is asked of it: a
  // failed context creation leaves PoCL unable to release its compiler state later.
  const std::vector<cl::Platform> offering = meldkit_detail::platformsOffering(platforms, choice.type);
  // The first offering platform that grants a context wins. err keeps the code of the last refusal
  // for the log below.
  bool haveContext = false;
  for (const cl::Platform& p : offering) {
    cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(p()), 0};
    cl::Context context(choice.type, props, nullptr, nullptr, &err);
    if (err == CL_SUCCESS) {
      m_context = context;
      haveContext = true;
      break;
    }
  }
  if (!haveContext) {
    MK_LOG_ERROR("No platform can be used to create OpenCL context!");
    if (offering.empty())
      meldkit_detail::logNoDeviceOfChoice(choice, true);
    else
      MK_LOG_ERROR("Every platform offering %s device refused a context: [%s]", choice.name,
                   get_error_string(err));
    return false;
  }
  std::vector<cl::Device> devices = m_context.getInfo<CL_CONTEXT_DEVICES>(&err);
  if (err != CL_SUCCESS || devices.empty()) return logFailure("devices.size() > 0", CL_DEVICE_NOT_FOUND);

  cl::Program::Sources sources{std::string(BLEND_KERNEL_STRING)};
  m_program = cl::Program(m_context, sources, &err);
  // The build runs only if the program object was created, and either failure reaches the log
  // below with its own code.
  if (err == CL_SUCCESS) err = m_program.build(devices, "", nullptr, nullptr);
  if (err != CL_SUCCESS) {
    // The build log is read only from the first device, and only when a program object exists.
    const std::string buildLog = m_program() ? m_program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(devices[0]) : "";
    MK_LOG_ERROR("Build log: %s", buildLog.c_str());
    return logFailure("Program::Build()", err);
  }
  m_kernel = cl::Kernel(m_program, "opencl_blend", &err);
  if (err != CL_SUCCESS) return logFailure("Kernel::Kernel()", err);
  // All work goes to the first device of the context, and the limits below come from that device
  // too.
  m_queue = cl::CommandQueue(m_context, devices[0], 0, &err);
  if (err != CL_SUCCESS) return logFailure("CommandQueue::CommandQueue()", err);

  // setParams skips any check whose recorded limit is zero.
  m_deviceMaxWidth = devices[0].getInfo<CL_DEVICE_IMAGE2D_MAX_WIDTH>();
  m_deviceMaxHeight = devices[0].getInfo<CL_DEVICE_IMAGE2D_MAX_HEIGHT>();
  m_deviceMaxAlloc = devices[0].getInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>();
  return true;
}

bool COpenCLBlender::setParams(unsigned inWidth, unsigned inHeight, unsigned outWidth, unsigned outHeight,
                               std::string offset, int type) {
  // This is taken before the base call, so a repeat with the same sizes and offset keeps the
  // derived values below. The blender type is not part of the comparison; runBlender sets it on
  // the kernel every frame.
  const bool sameGeometry = inWidth == m_inWidth && inHeight == m_inHeight && outWidth == m_outWidth &&
                            outHeight == m_outHeight && offset == m_offset;
  // Beyond the library's bound the device may take less still: an image side above its limit, or a
  // map larger than one allocation, cannot reach it.
  const bool fitsDevice =
      (!m_deviceMaxWidth || (inWidth <= m_deviceMaxWidth && outWidth <= m_deviceMaxWidth)) &&
      (!m_deviceMaxHeight || (inHeight <= m_deviceMaxHeight && outHeight <= m_deviceMaxHeight)) &&
      (!m_deviceMaxAlloc || static_cast<uint64_t>(outWidth) * outHeight * 8 <= m_deviceMaxAlloc);
  if (!fitsDevice) {
    MK_LOG_ERROR("Invalid resolution parameters, please check again carefully!");
    return false;
  }
  if (!CBaseBlender::setParams(inWidth, inHeight, outWidth, outHeight, std::move(offset), type)) return false;
  if (sameGeometry) return true;
  m_inPixels = inWidth * inHeight;
  m_outPixels = outWidth * outHeight;
  m_inRegion = {inWidth, inHeight, 1};
  m_outRegion = {outWidth, outHeight, 1};
  m_widthFactor = 1.f / static_cast<float>(inWidth);
  m_heightFactor = 1.f / static_cast<float>(inHeight);
  // Entries past the six set below stay zero in the parameter buffer.
  std::memset(m_kernelParams, 0, sizeof m_kernelParams);
  const uint32_t w = outWidth, h = outHeight;
  // These are two column ranges around a quarter and three quarters of the width, followed by
  // twice the width and twice the height. For w = 3840, 5 * w / 720 is 26 and 5 * w / 360 is 53,
  // giving 934, 987, 2854, 2907, 7680 and 2h.
  m_kernelParams[0] = static_cast<int32_t>(w / 4 - 5 * w / 720);
  m_kernelParams[1] = static_cast<int32_t>(m_kernelParams[0] + 5 * w / 360);
  m_kernelParams[2] = static_cast<int32_t>(3 * w / 4 - 5 * w / 720);
  m_kernelParams[3] = static_cast<int32_t>(m_kernelParams[2] + 5 * w / 360);
  m_kernelParams[4] = static_cast<int32_t>(2 * w);
  m_kernelParams[5] = static_cast<int32_t>(2 * h);
  return true;
}

bool COpenCLBlender::setupBlender() {
  // Without new parameters the earlier outcome stands. Images exist only after a complete set-up,
  // so a failed one keeps returning false.
  if (!m_dirty) return m_srcImage() != nullptr;
  if (!m_context() || !m_kernel()) {
    MK_LOG_ERROR("The OpenCL device is not initialised; call initializeDevice first.");
    return false;
  }
  // Old images, buffers and maps are released before new maps are built, so a failure below leaves
  // no stale device objects behind.
  destroyBlender();
  const bool built = buildMaps();
  // Every output row is computed: the kernel ignores the work items of the rounded-up range.
  m_globalHeight = static_cast<int>(roundUp16(m_outHeight));
  // This is cleared even when building fails, so later calls return false at once rather than
  // rebuilding.
  m_dirty = false;
  if (!built) {
    MK_LOG_ERROR("The offset does not describe two lenses; no maps were built.");
    return false;
  }

  const cl::ImageFormat format(CL_RGBA, CL_UNORM_INT8);
  cl_int err = CL_SUCCESS;
  m_srcImage = cl::Image2D(m_context, CL_MEM_READ_ONLY, format, m_inWidth, m_inHeight, 0, nullptr, &err);
  if (err != CL_SUCCESS) return logFailure("cl::Image2D()", err);
  m_dstImage = cl::Image2D(m_context, CL_MEM_WRITE_ONLY, format, m_outWidth, m_outHeight, 0, nullptr, &err);
  if (err != CL_SUCCESS) return logFailure("cl::Image2D()", err);

  const size_t mapBytes = static_cast<size_t>(m_outPixels) * 8;
  // CL_MEM_COPY_HOST_PTR copies the parameters and maps at creation, so later host changes reach
  // the device only through another set-up.
  m_paramBuffer = cl::Buffer(m_context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof m_kernelParams,
                             m_kernelParams, &err);
  if (err != CL_SUCCESS) return logFailure("cl::Buffer()", err);
  m_leftMapBuffer = cl::Buffer(m_context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, mapBytes, m_leftMap, &err);
  if (err != CL_SUCCESS) return logFailure("cl::Buffer()", err);
  if (m_rightMap) {
    m_rightMapBuffer =
        cl::Buffer(m_context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, mapBytes, m_rightMap, &err);
    if (err != CL_SUCCESS) return logFailure("cl::Buffer()", err);
  }

  // OpenCL failure codes are negative, so any failing setArg leaves the OR non-zero. The code
  // logged is then the OR of the failures.
  cl_int args = m_kernel.setArg(0, m_srcImage);
  args |= m_kernel.setArg(1, m_dstImage);
  args |= m_kernel.setArg(2, m_leftMapBuffer);
  // Without a right map, argument 3 is a null buffer.
  args |= m_rightMap ? m_kernel.setArg(3, m_rightMapBuffer) : m_kernel.setArg(3, sizeof(cl_mem), nullptr);
  args |= m_kernel.setArg(4, m_paramBuffer);
  args |= m_kernel.setArg(5, m_widthFactor);
  args |= m_kernel.setArg(6, m_heightFactor);
  args |= m_kernel.setArg(7, m_type);
  if (args != CL_SUCCESS) return logFailure("Kernel::setArg()", args);
  return true;
}

bool COpenCLBlender::runBlender(unsigned char* input, unsigned char* output) {
  // Colour modes outside 1 to 4 fail without a log line.
  if (!input || !output || m_colorMode < 1 || m_colorMode > 4) return false;
  if (!m_queue() || !m_kernel() || !m_srcImage() || !m_dstImage()) {
    MK_LOG_ERROR("The OpenCL blender has no device objects for this frame.");
    return false;
  }
  const size_t inPixels = static_cast<size_t>(m_inWidth) * m_inHeight;
  const size_t outPixels = static_cast<size_t>(m_outWidth) * m_outHeight;
  startTimer();
  std::unique_ptr<unsigned char[]> expanded, result;
  const unsigned char* upload = input;
  unsigned char* readInto = output;
  // Modes 1 and 3 take three bytes per input pixel, widened here to four. Modes 1 and 4 read into
  // a four-byte buffer and are narrowed afterwards, while modes 2 and 3 read straight into output.
  if (m_colorMode == 1 || m_colorMode == 3) {
    expanded.reset(new unsigned char[inPixels * 4]);
    expandRGB(expanded.get(), input, inPixels);
    upload = expanded.get();
  }
  if (m_colorMode != 2 && m_colorMode != 3) {
    result.reset(new unsigned char[outPixels * 4]);
    readInto = result.get();
  }
  stopTimer("Color Model Transform");

  startTimer();
  // The type may change between frames on the same maps.
  cl_int err = m_kernel.setArg(7, m_type);
  if (err != CL_SUCCESS) return logFailure("Kernel::setArg()", err);
  // The write and the read both block, so the upload buffer can be freed once the write returns
  // and the output is complete when the read returns. The queue runs in order, so the kernel
  // executes between them.
  err = m_queue.enqueueWriteImage(m_srcImage, CL_TRUE, m_origin, m_inRegion, 0, 0, upload);
  if (err != CL_SUCCESS) return logFailure("CommandQueue::enqueueWriteImage()", err);
  // Both global sizes are multiples of 16. For example, a 1000 x 250 output runs 1008 x 256 work
  // items in 16 x 16 groups.
  err = m_queue.enqueueNDRangeKernel(m_kernel, cl::NullRange,
                                     cl::NDRange(roundUp16(m_outWidth), m_globalHeight),
                                     cl::NDRange(kLocalSize, kLocalSize));
  if (err != CL_SUCCESS) return logFailure("CommandQueue::enqueueNDRangeKernel()", err);
  err = m_queue.enqueueReadImage(m_dstImage, CL_TRUE, m_origin, m_outRegion, 0, 0, readInto);
  if (err != CL_SUCCESS) return logFailure("CommandQueue::enqueueReadImage()", err);
  stopTimer("OpenCL Frame Mapping");
  // Only modes 1 and 4 have a result buffer to narrow to three bytes.
  if (result) dropAlpha(output, result.get(), outPixels);
  return true;
}

void COpenCLBlender::destroyBlender() {
  m_srcImage = cl::Image2D();
  m_dstImage = cl::Image2D();
  m_paramBuffer = cl::Buffer();
  m_leftMapBuffer = cl::Buffer();
  m_rightMapBuffer = cl::Buffer();
  // The map pointers are only cleared here, not deleted; setupBlender builds them again.
  delete m_unrollMap;
  m_unrollMap = nullptr;
  m_leftMap = m_rightMap = nullptr;
}

// Rounds down to a multiple of 16, e.g. 1000 becomes 992; values under 16 give 0.
unsigned COpenCLBlender::findNearestNumber(unsigned value) { return value / 16 * 16; }

// Returns the names of the standard OpenCL status codes. Anything unlisted, including -20 to -29
// and positive values, gives "Unknown OpenCL error".
const char* COpenCLBlender::get_error_string(int code) {
  switch (code) {
    case 0:
      return "CL_SUCCESS";
    case -1:
      return "CL_DEVICE_NOT_FOUND";
    case -2:
      return "CL_DEVICE_NOT_AVAILABLE";
    case -3:
      return "CL_COMPILER_NOT_AVAILABLE";
    case -4:
      return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case -5:
      return "CL_OUT_OF_RESOURCES";
    case -6:
      return "CL_OUT_OF_HOST_MEMORY";
    case -7:
      return "CL_PROFILING_INFO_NOT_AVAILABLE";
    case -8:
      return "CL_MEM_COPY_OVERLAP";
    case -9:
      return "CL_IMAGE_FORMAT_MISMATCH";
    case -10:
      return "CL_IMAGE_FORMAT_NOT_SUPPORTED";
    case -11:
      return "CL_BUILD_PROGRAM_FAILURE";
    case -12:
      return "CL_MAP_FAILURE";
    case -13:
      return "CL_MISALIGNED_SUB_BUFFER_OFFSET";
    case -14:
      return "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST";
    case -15:
      return "CL_COMPILE_PROGRAM_FAILURE";
    case -16:
      return "CL_LINKER_NOT_AVAILABLE";
    case -17:
      return "CL_LINK_PROGRAM_FAILURE";
    case -18:
      return "CL_DEVICE_PARTITION_FAILED";
    case -19:
      return "CL_KERNEL_ARG_INFO_NOT_AVAILABLE";
    case -30:
      return "CL_INVALID_VALUE";
    case -31:
      return "CL_INVALID_DEVICE_TYPE";
    case -32:
      return "CL_INVALID_PLATFORM";
    case -33:
      return "CL_INVALID_DEVICE";
    case -34:
      return "CL_INVALID_CONTEXT";
    case -35:
      return "CL_INVALID_QUEUE_PROPERTIES";
    case -36:
      return "CL_INVALID_COMMAND_QUEUE";
    case -37:
      return "CL_INVALID_HOST_PTR";
    case -38:
      return "CL_INVALID_MEM_OBJECT";
    case -39:
      return "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR";
    case -40:
      return "CL_INVALID_IMAGE_SIZE";
    case -41:
      return "CL_INVALID_SAMPLER";
    case -42:
      return "CL_INVALID_BINARY";
    case -43:
      return "CL_INVALID_BUILD_OPTIONS";
    case -44:
      return "CL_INVALID_PROGRAM";
    case -45:
      return "CL_INVALID_PROGRAM_EXECUTABLE";
    case -46:
      return "CL_INVALID_KERNEL_NAME";
    case -47:
      return "CL_INVALID_KERNEL_DEFINITION";
    case -48:
      return "CL_INVALID_KERNEL";
    case -49:
      return "CL_INVALID_ARG_INDEX";
    case -50:
      return "CL_INVALID_ARG_VALUE";
    case -51:
      return "CL_INVALID_ARG_SIZE";
    case -52:
      return "CL_INVALID_KERNEL_ARGS";
    case -53:
      return "CL_INVALID_WORK_DIMENSION";
    case -54:
      return "CL_INVALID_WORK_GROUP_SIZE";
    case -55:
      return "CL_INVALID_WORK_ITEM_SIZE";
    case -56:
      return "CL_INVALID_GLOBAL_OFFSET";
    case -57:
      return "CL_INVALID_EVENT_WAIT_LIST";
    case -58:
      return "CL_INVALID_EVENT";
    case -59:
      return "CL_INVALID_OPERATION";
    case -60:
      return "CL_INVALID_GL_OBJECT";
    case -61:
      return "CL_INVALID_BUFFER_SIZE";
    case -62:
      return "CL_INVALID_MIP_LEVEL";
    case -63:
      return "CL_INVALID_GLOBAL_WORK_SIZE";
    case -64:
      return "CL_INVALID_PROPERTY";
    case -65:
      return "CL_INVALID_IMAGE_DESCRIPTOR";
    case -66:
      return "CL_INVALID_COMPILER_OPTIONS";
    case -67:
      return "CL_INVALID_LINKER_OPTIONS";
    case -68:
      return "CL_INVALID_DEVICE_PARTITION_COUNT";
    default:
      return "Unknown OpenCL error";
  }
}
