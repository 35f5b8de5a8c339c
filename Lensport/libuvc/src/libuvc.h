/*
 * Declares the parsed descriptor tree, the device, context and handle records, the error and
 * request codes, and the layer's entry points. A uvc_device_info owns its streaming interfaces
 * through unique_ptr, each interface owns its formats, and each format owns its frames, while the
 * raw parent pointers lead back up without owning. A uvc_device_handle ties a device to its USB
 * handle and its parsed info. It also holds the control caches that the processing-unit and
 * camera-terminal controls fill on first use. Logging goes through two macros that pass the call
 * site to log_output.
 */
#pragma once

// The extension's UVC host layer: plain functions over plain records. Every function returns 0 or
// a negative uvc_error_t and writes its outputs only on success.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "usb_backend.h"

// Values are not contiguous; uvc_strerror has a text for each of them except UVC_ERROR_OTHER.
enum uvc_error_t {
  UVC_SUCCESS = 0,
  UVC_ERROR_IO = -1,
  UVC_ERROR_INVALID_PARAM = -2,
  UVC_ERROR_ACCESS = -3,
  UVC_ERROR_NO_DEVICE = -4,
  UVC_ERROR_NOT_FOUND = -5,
  UVC_ERROR_BUSY = -6,
  UVC_ERROR_TIMEOUT = -7,
  UVC_ERROR_OVERFLOW = -8,
  UVC_ERROR_PIPE = -9,
  UVC_ERROR_INTERRUPTED = -10,
  UVC_ERROR_NO_MEM = -11,
  UVC_ERROR_NOT_SUPPORTED = -12,
  UVC_ERROR_INVALID_DATA = -20,
  UVC_ERROR_DATA_LAYOUT_LOST = -21,
  UVC_ERROR_INVALID_DEVICE = -50,
  UVC_ERROR_INVALID_MODE = -51,
  UVC_ERROR_CALLBACK_EXISTS = -52,
  UVC_ERROR_OTHER = -99,
};

// Every GET code has bit 7 set and SET_CUR does not; the control transfer uses that bit to choose
// the request direction.
enum uvc_req_code {
  UVC_SET_CUR = 0x01,
  UVC_GET_CUR = 0x81,
  UVC_GET_MIN = 0x82,
  UVC_GET_MAX = 0x83,
  UVC_GET_RES = 0x84,
};

// uvc_print_diag names only the three FORMAT subtypes and prints any other subtype as unknown.
enum uvc_vs_desc_subtype {
  UVC_VS_INPUT_HEADER = 0x01,
  UVC_VS_STILL_IMAGE_FRAME = 0x03,
  UVC_VS_FORMAT_UNCOMPRESSED = 0x04,
  UVC_VS_FRAME_UNCOMPRESSED = 0x05,
  UVC_VS_FORMAT_MJPEG = 0x06,
  UVC_VS_FRAME_MJPEG = 0x07,
  UVC_VS_FORMAT_FRAME_BASED = 0x10,
  UVC_VS_FRAME_FRAME_BASED = 0x11,
};

struct uvc_context;
struct uvc_device_handle;
struct uvc_stream_handle;
struct uvc_format_desc;
struct uvc_streaming_interface;
struct uvc_device_info;

struct uvc_input_terminal {
  uint8_t bTerminalID = 0;
  uint16_t wTerminalType = 0;
  uint16_t wObjectiveFocalLengthMin = 0;
  uint16_t wObjectiveFocalLengthMax = 0;
  uint16_t wOcularFocalLength = 0;
  uint64_t bmControls = 0;
};

struct uvc_processing_unit {
  uint8_t bUnitID = 0;
  uint8_t bSourceID = 0;
  uint64_t bmControls = 0;
};

struct uvc_extension_unit {
  uint8_t bUnitID = 0;
  uint8_t guidExtensionCode[16] = {};
  uint64_t bmControls = 0;
};

// Fixed capacities of the still-image arrays below; the counts stored beside them say how many
// slots are in use.
enum { UVC_MAX_STILL_ENTRIES = 16, UVC_MAX_SIZE_PATTERNS = 16, UVC_MAX_COMPRESSION_PATTERNS = 32 };

struct uvc_still_image_entry {
  uint8_t bEndpointAddress = 0;
  uint8_t bNumImageSizePatterns = 0;
  uint16_t wWidth[UVC_MAX_SIZE_PATTERNS] = {};
  uint16_t wHeight[UVC_MAX_SIZE_PATTERNS] = {};
  uint8_t bNumCompressionPattern = 0;
  uint8_t bCompression[UVC_MAX_COMPRESSION_PATTERNS] = {};
};

struct uvc_frame_desc {
  uvc_format_desc* parent = nullptr;
  uint8_t bDescriptorSubtype = 0;
  uint8_t bFrameIndex = 0;
  uint8_t bmCapabilities = 0;
  uint16_t wWidth = 0;
  uint16_t wHeight = 0;
  uint32_t dwMinBitRate = 0;
  uint32_t dwMaxBitRate = 0;
  uint32_t dwMaxVideoFrameBufferSize = 0;
  // In the units that perSecond in diag.cpp divides into 10000000, e.g. 333333 reads as 30 per
  // second.
  uint32_t dwDefaultFrameInterval = 0;
  // Nonzero selects the discrete list in intervals; zero means the min, max and step fields below
  // describe a continuous range.
  uint8_t bFrameIntervalType = 0;
  uint32_t dwBytesPerLine = 0;
  std::vector<uint32_t> intervals;  // discrete intervals followed by a 0 entry
  uint32_t dwMinFrameInterval = 0;
  uint32_t dwMaxFrameInterval = 0;
  uint32_t dwFrameIntervalStep = 0;
};

struct uvc_format_desc {
  uvc_streaming_interface* parent = nullptr;
  uint8_t bDescriptorSubtype = 0;
  uint8_t bFormatIndex = 0;
  uint8_t bNumFrameDescriptors = 0;
  uint8_t guidFormat[16] = {};
  uint8_t bBitsPerPixel = 0;
  uint8_t bDefaultFrameIndex = 0;
  uint8_t bAspectRatioX = 0;
  uint8_t bAspectRatioY = 0;
  uint8_t bmInterlaceFlags = 0;
  uint8_t bCopyProtect = 0;
  uint8_t bVariableSize = 0;
  // Owned frames; each frame's parent points back to this format.
  std::vector<std::unique_ptr<uvc_frame_desc>> frames;
  uvc_still_image_entry still[UVC_MAX_STILL_ENTRIES];
  // Number of leading entries of still that are filled; readers loop only over these.
  int still_count = 0;
};

struct uvc_streaming_interface {
  uvc_device_info* parent = nullptr;
  uint8_t bInterfaceNumber = 0;
  uint8_t bEndpointAddress = 0;
  uint8_t bTerminalLink = 0;
  std::vector<std::unique_ptr<uvc_format_desc>> formats;
};

struct uvc_control_interface {
  uint16_t bcdUVC = 0;
  uint8_t bInterfaceNumber = 0;
  uint8_t bEndpointAddress = 0;
  std::vector<uvc_input_terminal> input_terminals;
  std::vector<uvc_processing_unit> processing_units;
  std::vector<uvc_extension_unit> extension_units;
};

struct uvc_device_info {
  lensport::UsbBackend* backend = nullptr;  // releases config
  // The configuration descriptor that uvc_scan_control parses; the descriptor fuzz target points
  // it at a stack object and clears it again before the info is destroyed.
  libusb_config_descriptor* config = nullptr;
  uvc_control_interface ctrl_if;
  std::vector<std::unique_ptr<uvc_streaming_interface>> stream_ifs;
};

struct uvc_device {
  uvc_context* ctx = nullptr;
  std::atomic<int> ref{0};
  lensport::UsbDevice* usb_dev = nullptr;
};

struct uvc_device_descriptor {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdUVC = 0;
  // These strings belong to the descriptor, which uvc_print_diag releases as a whole with
  // uvc_free_device_descriptor.
  char* serialNumber = nullptr;
  char* manufacturer = nullptr;
  char* product = nullptr;
};

struct uvc_context {
  // owned_backend can hold a backend that the context made itself; backend is the pointer that
  // calls go through, as the control transfer reads ctx->backend.
  std::unique_ptr<lensport::UsbBackend> owned_backend;
  lensport::UsbBackend* backend = nullptr;
  uint8_t own_usb_ctx = 0;
  // Head of the open handles, which carry prev and next links.
  uvc_device_handle* open_devices = nullptr;
  std::thread handler_thread;
  std::atomic<uint8_t> kill_handler_thread{0};
};

// A processing-unit row's cached range; loaded when max is non-zero.
struct uvc_range16 {
  int32_t min = 0;
  int32_t max = 0;
  int32_t res = 0;
};

enum { UVCEXT_PU_ROWS = 8 };

struct uvc_device_handle {
  uvc_device* dev = nullptr;
  uvc_device_handle* prev = nullptr;
  uvc_device_handle* next = nullptr;
  lensport::UsbHandle* usb_devh = nullptr;
  uvc_device_info* info = nullptr;
  libusb_transfer* status_xfer = nullptr;
  unsigned char status_buf[32] = {};
  void (*status_cb)(int, int, int, int, void*, size_t, void*) = nullptr;
  void* status_user_ptr = nullptr;
  // uvc_print_diag treats any non-null value as streaming.
  uvc_stream_handle* streams = nullptr;
  uint8_t is_isight = 0;
  std::set<int> claimed_ifs;   // interfaces this handle holds
  std::set<int> detached_ifs;  // interfaces whose kernel driver this handle detached
  // Control caches, filled on first use.
  uvc_range16 pu_ranges[UVCEXT_PU_ROWS];
  // 0 means not yet read; otherwise it holds the exposure-mode bitmap from GET_RES. A camera that
  // reports 0 is asked again on each call.
  uint8_t ae_mode_bitmap = 0;
  // The exposure range, loaded while exposure_max is 0; exposure_res is never stored as 0, so it
  // can be used as a divisor.
  uint32_t exposure_min = 0, exposure_max = 0, exposure_res = 0;
};

// Context and devices.
int uvc_init(void* reserved, uvc_context** pctx, lensport::UsbBackend* backend);
void uvc_exit(uvc_context* ctx);
void uvc_set_debuglog(uvc_context* ctx, const char* name, int level);
void uvc_start_handler_thread(uvc_context* ctx);
// The backend a context makes for itself when uvc_init gets none (libusb unless replaced).
void uvc_set_backend_factory(lensport::UsbBackendFactory factory);

int uvc_get_device_list(uvc_context* ctx, uvc_device*** list);
void uvc_free_device_list(uvc_device** list, uint8_t unref_devices);
int uvc_get_devices(uvc_context* ctx, uvc_device*** devs, int* count, int vid, int pid);
int uvc_find_device(uvc_context* ctx, uvc_device** dev, int vid, int pid, const char* sn);
int uvc_get_device_descriptor(uvc_device* dev, uvc_device_descriptor** desc);
void uvc_free_device_descriptor(uvc_device_descriptor* desc);
void uvc_ref_device(uvc_device* dev);
void uvc_unref_device(uvc_device* dev);
uint8_t uvc_get_bus_number(uvc_device* dev);
uint8_t uvc_get_device_address(uvc_device* dev);
lensport::UsbDevice* uvc_get_usb_device(uvc_device* dev);
int uvc_already_open(uvc_context* ctx, lensport::UsbDevice* usb_dev);
int uvc_num_devices(uvc_context* ctx);

// Handles.
int uvc_open(uvc_device* dev, uvc_device_handle** devh);
void uvc_close(uvc_device_handle* devh);
uvc_device* uvc_get_device(uvc_device_handle* devh);
lensport::UsbHandle* uvc_get_libusb_handle(uvc_device_handle* devh);
const std::vector<uvc_input_terminal>* uvc_get_input_terminals(uvc_device_handle* devh);
const void* uvc_get_output_terminals(uvc_device_handle* devh);
const std::vector<uvc_processing_unit>* uvc_get_processing_units(uvc_device_handle* devh);
const std::vector<uvc_extension_unit>* uvc_get_extension_units(uvc_device_handle* devh);
const std::vector<std::unique_ptr<uvc_format_desc>>* uvc_get_format_descs(uvc_device_handle* devh);
int uvc_get_device_info(uvc_device* dev, uvc_device_info** info);
void uvc_free_device_info(uvc_device_info* info);
void uvc_free_devh(uvc_device_handle* devh);
int uvc_claim_if(uvc_device_handle* devh, int idx);
int uvc_release_if(uvc_device_handle* devh, int idx);
void uvc_set_status_callback(uvc_device_handle* devh, void (*cb)(int, int, int, int, void*, size_t, void*),
                             void* user_ptr);
void uvc_process_status_xfer(uvc_device_handle* devh, libusb_transfer* transfer);

// The one device whose video control interface carries the vendor-specific class: listed and
// scanned as a UVC camera all the same.
inline bool uvc_is_vendor_class_camera(uint16_t idVendor, uint16_t idProduct) {
  // The descriptor fuzz target selects this pair together with class 255 on the control interface.
  return idVendor == 0x199E && idProduct == 0x8101;
}

// Descriptor parsing over a configuration descriptor (no USB access).
int uvc_scan_control(uvc_device_info* info, uint16_t idVendor, uint16_t idProduct);

// Errors and reports.
const char* uvc_strerror(int err);
void uvc_perror(int err, const char* msg);
void uvc_print_diag(uvc_device_handle* devh, FILE* stream);
struct uvc_stream_ctrl_t;
void uvc_print_stream_ctrl(const uvc_stream_ctrl_t* ctrl, FILE* stream);

// The layer's logger: standard output carries information messages and is never shown.
void log_output(FILE* stream, const char* file, int line, const char* func, const char* format, ...);
// Both macros capture the call site, and log_output trims the file to its base name, so each line
// starts with [file:line/function].
#define UVC_INFO(...) log_output(stdout, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define UVC_ERR(...) log_output(stderr, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Probe/commit block (UVC VS_PROBE_CONTROL / VS_COMMIT_CONTROL).
struct uvc_stream_ctrl_t {
  uint16_t bmHint = 0;
  uint8_t bFormatIndex = 0;
  uint8_t bFrameIndex = 0;
  uint32_t dwFrameInterval = 0;
  uint16_t wKeyFrameRate = 0;
  uint16_t wPFrameRate = 0;
  uint16_t wCompQuality = 0;
  uint16_t wCompWindowSize = 0;
  uint16_t wDelay = 0;
  uint32_t dwMaxVideoFrameSize = 0;
  uint32_t dwMaxPayloadTransferSize = 0;
  // uvc_print_stream_ctrl skips this field and the three version bytes below.
  uint32_t dwClockFrequency = 0;
  uint8_t bmFramingInfo = 0;
  uint8_t bPreferredVersion = 0;
  uint8_t bMinVersion = 0;
  uint8_t bMaxVersion = 0;
  uint8_t bInterfaceNumber = 0;
};
