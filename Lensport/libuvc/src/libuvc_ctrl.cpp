// Vendor extension-unit requests and the standard processing-unit / camera-terminal controls.

#include <cmath>
#include <cstring>

#include "byte_order.h"
#include "libuvc_ext.h"

using lensport::putLe32;
using lensport::readLe16;
using lensport::readLe32;

namespace {

// 8-byte commands go out on SEL_CMD8 and their replies come back on SEL_REPLY8, and 16-byte ones
// pair SEL_CMD16 with SEL_REPLY16; SEL_NAME is read directly as a 32-byte string.
enum { SEL_CMD8 = 1, SEL_REPLY8 = 2, SEL_NAME = 0x0B, SEL_CMD16 = 0x0E, SEL_REPLY16 = 0x0F };

// Maps a processing-unit selector to its cache slot in pu_ranges and to how its 2-byte value is
// decoded.
struct ProcDef {
  uint8_t row;
  int kind;  // 0 signed 16-bit, 1 unsigned 16-bit
  uint8_t selector;
};
// Each selector appears once, so findRow finds a single row, and the rows run 0 to 7 to match
// UVCEXT_PU_ROWS.
const ProcDef g_defs[UVCEXT_PU_ROWS] = {
    {0, 0, 0x02}, {1, 1, 0x03}, {2, 0, 0x06}, {3, 1, 0x07},
    {4, 1, 0x04}, {5, 1, 0x08}, {6, 1, 0x09}, {7, 1, 0x0A},
};

// One control request, its result mapped to the layer's codes.
int transfer(uvc_device_handle* devh, uint8_t request, uint16_t value, uint16_t index, void* data,
             uint16_t length) {
  // GET requests, which have bit 7 set, become 0xA1 (device-to-host class interface request), and
  // SET_CUR becomes 0x21 (host-to-device).
  uint8_t type = static_cast<uint8_t>((request & 0x80) | 0x21);
  int r = devh->dev->ctx->backend->controlTransfer(devh->usb_devh, type, request, value, index,
                                                   static_cast<unsigned char*>(data), length,
                                                   UVCEXT_CTRL_TIMEOUT_MS);
  // Only a transfer of exactly length bytes succeeds, and a short one falls through to the I/O
  // error below. A stall is reported as the request being unsupported.
  if (r == length) return UVC_SUCCESS;
  if (r == LIBUSB_ERROR_PIPE) return UVC_ERROR_NOT_SUPPORTED;
  // Timeouts and a vanished device are returned as the backend's own codes, without logging.
  if (r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_NO_DEVICE) return r;
  UVC_ERR("control transfer error: %d", r);
  return UVC_ERROR_IO;
}

// Addresses the vendor extension unit UVCEXT_XU_ID on the parsed control interface.
int xu(uvc_device_handle* devh, uint8_t request, uint8_t selector, void* data, uint16_t length) {
  return uvcext_extension_ctrl(devh, request, selector, UVCEXT_XU_ID, data, length);
}

// An 8-byte command on selector 1 and its 8-byte reply on selector 2, each failure with its message.
int command8(uvc_device_handle* devh, uint8_t code, uint8_t* reply, const char* writeFailed,
             const char* readFailed) {
  // The command code leads and the other seven bytes stay zero.
  uint8_t cmd[8] = {code};
  int ret = xu(devh, UVC_SET_CUR, SEL_CMD8, cmd, sizeof cmd);
  if (ret != UVC_SUCCESS) {
    // writeFailed and readFailed are format strings that take the single int error code.
    UVC_ERR(writeFailed, ret);
    return ret;
  }
  // reply must hold 8 bytes; it is requested only after the write succeeded.
  ret = xu(devh, UVC_GET_CUR, SEL_REPLY8, reply, 8);
  if (ret != UVC_SUCCESS) UVC_ERR(readFailed, ret);
  return ret;
}

const ProcDef* findRow(uint8_t selector) {
  for (const ProcDef& d : g_defs) {
    if (d.selector == selector) return &d;
  }
  // Unknown selectors are logged and give null, which loadRow turns into UVC_ERROR_NOT_SUPPORTED.
  UVC_ERR("cs %d not support", selector);
  return nullptr;
}

// Controls address the first processing unit / camera terminal of the parsed descriptors; a device
// without one cannot take them.
int puIndex(uvc_device_handle* devh, uint16_t* index) {
  const auto& pus = devh->info->ctrl_if.processing_units;
  // wIndex puts the unit ID in the high byte and the interface number in the low byte, e.g. unit 2
  // on interface 0 gives 0x0200.
  if (pus.empty()) return UVC_ERROR_NOT_SUPPORTED;
  *index = static_cast<uint16_t>((pus.front().bUnitID << 8) | devh->info->ctrl_if.bInterfaceNumber);
  return UVC_SUCCESS;
}

int ctIndex(uvc_device_handle* devh, uint16_t* index) {
  const auto& its = devh->info->ctrl_if.input_terminals;
  // Built like puIndex, from the first input terminal's ID.
  if (its.empty()) return UVC_ERROR_NOT_SUPPORTED;
  *index = static_cast<uint16_t>((its.front().bTerminalID << 8) | devh->info->ctrl_if.bInterfaceNumber);
  return UVC_SUCCESS;
}

int32_t decode16(const uint8_t* b, bool isSigned) {
  uint16_t u = readLe16(b);
  // Signed rows sign-extend, e.g. bytes 0xC0 0xFF give -64 when signed and 65472 when unsigned.
  return isSigned ? static_cast<int16_t>(u) : u;
}

int initRange(uvc_device_handle* devh, uint8_t selector, uvc_range16* range, bool isSigned) {
  // A non-zero max marks the row as loaded, so the three requests go out once per handle.
  if (range->max != 0) return UVC_SUCCESS;
  uint16_t index;
  int ret = puIndex(devh, &index);
  if (ret != UVC_SUCCESS) return ret;
  uint16_t value = static_cast<uint16_t>(selector << 8);
  uint8_t buf[2];
  if ((ret = transfer(devh, UVC_GET_MIN, value, index, buf, 2)) != UVC_SUCCESS) return ret;
  int32_t min = decode16(buf, isSigned);
  if ((ret = transfer(devh, UVC_GET_MAX, value, index, buf, 2)) != UVC_SUCCESS) return ret;
  int32_t max = decode16(buf, isSigned);
  int32_t res = 1;
  // GET_RES is optional: a failure keeps res at 1, and a zero or negative result is also forced to
  // 1, so callers can take a remainder by it.
  if (transfer(devh, UVC_GET_RES, value, index, buf, 2) == UVC_SUCCESS) res = decode16(buf, isSigned);
  // A max of 0 is rejected and not cached, so the next call asks the device again.
  if (max == 0) return UVC_ERROR_INVALID_PARAM;
  if (res <= 0) res = 1;
  range->min = min;
  range->max = max;
  range->res = res;
  return UVC_SUCCESS;
}

}  // namespace

// wValue carries the selector in its high byte, and wIndex carries the unit and interface as in
// puIndex.
int uvcext_query_ctrl(uvc_device_handle* devh, uint8_t request, uint8_t selector, uint8_t unit, uint8_t iface,
                      void* data, uint16_t length) {
  return transfer(devh, request, static_cast<uint16_t>(selector << 8),
                  static_cast<uint16_t>((unit << 8) | iface), data, length);
}

int uvcext_extension_ctrl(uvc_device_handle* devh, uint8_t request, uint8_t selector, uint8_t unit,
                          void* data, uint16_t length) {
  // Uses the interface number of the parsed control interface.
  return uvcext_query_ctrl(devh, request, selector, unit, devh->info->ctrl_if.bInterfaceNumber, data, length);
}

// name must hold 32 bytes, because the release string is copied whole after its last byte has been
// forced to 0.
int uvcext_read_version(uvc_device_handle* devh, uint64_t* version, char* name) {
  uint8_t reply[8] = {};
  int ret = command8(devh, 0x0B, reply, "read version(io write) failed: %d",
                     "read version(io read version value) failed: %d");
  if (ret != UVC_SUCCESS) return ret;
  char release[32] = {};
  ret = xu(devh, UVC_GET_CUR, SEL_NAME, release, sizeof release);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("read version(io read release name) failed: %d", ret);
    return ret;
  }
  release[31] = 0;
  uint64_t v = 0;
  // The eight reply bytes are packed most significant first, e.g. 01 02 followed by six zeros
  // gives 0x0102000000000000.
  for (uint8_t b : reply) v = (v << 8) | b;
  UVC_INFO("fw version: %llX(%02X %02X %02X %02X %02X %02X %02X %02X)", static_cast<unsigned long long>(v),
           reply[0], reply[1], reply[2], reply[3], reply[4], reply[5], reply[6], reply[7]);
  UVC_INFO("fw release name: %s", release);
  *version = v;
  // Both outputs are written only after all three requests have succeeded.
  memcpy(name, release, sizeof release);
  return UVC_SUCCESS;
}

// date must hold 8 bytes; reply byte 0 is an error flag, bytes 1 to 7 are the text, and a
// terminator is added here.
int uvcext_read_builddate(uvc_device_handle* devh, char* date) {
  uint8_t reply[8] = {};
  int ret = command8(devh, 0x0C, reply, "read build date(io write) failed: %d",
                     "read build date(io read) failed: %d");
  if (ret != UVC_SUCCESS) return ret;
  if (reply[0]) {
    UVC_ERR("build date info error flag set: %d", reply[0]);
    return UVC_ERROR_OTHER;
  }
  memcpy(date, reply + 1, 7);
  date[7] = 0;
  UVC_INFO("fw build date: %s", date);
  return UVC_SUCCESS;
}

int uvcext_led_xu(uvc_device_handle* devh, int on, int colour, int blink, uint32_t period_ms) {
  // Layout: byte 0 is the command, byte 2 the on flag, bytes 4-5 the colour little-endian, bytes
  // 6-9 0xFF, byte 10 the blink flag and bytes 11-14 the period little-endian; the remaining bytes
  // stay zero.
  uint8_t cmd[16] = {'5', 0, static_cast<uint8_t>(on ? 1 : 0), 0};
  cmd[4] = static_cast<uint8_t>(colour & 0xFF);
  cmd[5] = static_cast<uint8_t>((colour >> 8) & 0xFF);
  memset(cmd + 6, 0xFF, 4);
  cmd[10] = static_cast<uint8_t>(blink ? 1 : 0);
  putLe32(cmd + 11, period_ms);
  return xu(devh, UVC_SET_CUR, SEL_CMD16, cmd, sizeof cmd);
}

int uvcext_set_stream_bitrate_xu(uvc_device_handle* devh, uint32_t bitrate) {
  // The bitrate fills bytes 3-6 little-endian after the three fixed bytes; the write's result is
  // logged and returned unchanged.
  uint8_t cmd[8] = {0x08, 0xFF, 0x01};
  putLe32(cmd + 3, bitrate);
  int ret = xu(devh, UVC_SET_CUR, SEL_CMD8, cmd, sizeof cmd);
  UVC_INFO("set streaming(h264) bitrate to %d, result: %d", static_cast<int>(bitrate), ret);
  return ret;
}

int uvcext_set_stream_carry_timestamp(uvc_device_handle* devh, uint8_t flag) {
  uint8_t cmd[16] = {'6', flag};
  // The write's result is returned unchanged; the log line is written either way.
  int ret = xu(devh, UVC_SET_CUR, SEL_CMD16, cmd, sizeof cmd);
  UVC_INFO("set stream %s timestamp", flag ? "carry" : "no carry");
  return ret;
}

// Returns a negative layer code on failure and otherwise the unsigned 32-bit value from reply
// bytes 1-4, so a success can never be read as an error.
int64_t uvcext_get_camera_time(uvc_device_handle* devh) {
  uint8_t cmd[16] = {0x40};
  int ret = xu(devh, UVC_SET_CUR, SEL_CMD16, cmd, sizeof cmd);
  if (ret != UVC_SUCCESS) return ret;
  uint8_t reply[16] = {};
  ret = xu(devh, UVC_GET_CUR, SEL_REPLY16, reply, sizeof reply);
  if (ret != UVC_SUCCESS) return ret;
  // A non-zero status in byte 0 becomes UVC_ERROR_OTHER.
  if (reply[0]) {
    UVC_ERR("get timestamp, camera return error status: %d", reply[0]);
    return UVC_ERROR_OTHER;
  }
  return static_cast<int64_t>(readLe32(reply + 1));
}

// Loads into the caller's record rather than the handle cache, under the same rule that a non-zero
// max means already loaded.
int uvcext_init_proc_si16_def(uvc_device_handle* devh, uint8_t selector, uvc_range16* range) {
  return initRange(devh, selector, range, true);
}

int uvcext_init_proc_ui16_def(uvc_device_handle* devh, uint8_t selector, uvc_range16* range) {
  return initRange(devh, selector, range, false);
}

// The row of a selector with its range loaded and usable, and the unit's wIndex.
static int loadRow(uvc_device_handle* devh, uint8_t selector, bool* isSigned, uvc_range16** range,
                   uint16_t* index) {
  // Takes signedness and cache slot from the table and loads the range if needed. A range whose
  // max is not above min is rejected, since both scalings divide by max - min.
  const ProcDef* def = findRow(selector);
  if (!def) return UVC_ERROR_NOT_SUPPORTED;
  *isSigned = def->kind == 0;
  *range = &devh->pu_ranges[def->row];
  int ret = initRange(devh, selector, *range, *isSigned);
  if (ret != UVC_SUCCESS) return ret;
  if ((*range)->max <= (*range)->min) return UVC_ERROR_INVALID_PARAM;
  return puIndex(devh, index);
}

// Returns the value that request yields, scaled to 0..10000 of the cached range, or a negative
// error; e.g. range -64..64 and a reading of 0 give (0 + 64) * 10000 / 128 = 5000.
int uvcext_get_element(uvc_device_handle* devh, uint8_t request, uint8_t selector) {
  bool isSigned = false;
  uvc_range16* range = nullptr;
  uint16_t index = 0;
  int ret = loadRow(devh, selector, &isSigned, &range, &index);
  if (ret != UVC_SUCCESS) return ret;
  uint8_t buf[2];
  ret = transfer(devh, request, static_cast<uint16_t>(selector << 8), index, buf, 2);
  if (ret != UVC_SUCCESS) return ret;
  int64_t value = decode16(buf, isSigned);
  return static_cast<int>((value - range->min) * 10000 / (range->max - range->min));
}

int uvcext_set_element(uvc_device_handle* devh, int value, uint8_t selector) {
  bool isSigned = false;
  uvc_range16* range = nullptr;
  uint16_t index = 0;
  int ret = loadRow(devh, selector, &isSigned, &range, &index);
  if (ret != UVC_SUCCESS) return ret;
  // Input is clamped to 0..10000, mapped onto the range and rounded down to a multiple of res
  // above min. E.g. range -64..64, res 3, value 5000: d = 64, 64 % 3 = 1, so -64 + 63 = -1 is
  // sent.
  if (value < 0) value = 0;
  if (value > 10000) value = 10000;
  int64_t d =
      std::llround(static_cast<double>(static_cast<int64_t>(range->max) - range->min) * value / 10000.0);
  int64_t v = range->min + d - (d % range->res);
  // The low 16 bits go out little-endian, so a negative v is sent in two's complement.
  uint8_t buf[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
  return transfer(devh, UVC_SET_CUR, static_cast<uint16_t>(selector << 8), index, buf, 2);
}

// Each use defines uvcext_get_<name>(devh, request) and uvcext_set_<name>(devh, value) for one
// selector, which must appear in g_defs or the calls return UVC_ERROR_NOT_SUPPORTED.
#define UVCEXT_PU_PAIR(name, selector)                              \
  int uvcext_get_##name(uvc_device_handle* devh, uint8_t request) { \
    return uvcext_get_element(devh, request, selector);             \
  }                                                                 \
  int uvcext_set_##name(uvc_device_handle* devh, int value) {       \
    return uvcext_set_element(devh, value, selector);               \
  }
UVCEXT_PU_PAIR(brightness, 0x02)
UVCEXT_PU_PAIR(contrast, 0x03)
UVCEXT_PU_PAIR(hue, 0x06)
UVCEXT_PU_PAIR(saturation, 0x07)
UVCEXT_PU_PAIR(gain, 0x04)
UVCEXT_PU_PAIR(sharpness, 0x08)
UVCEXT_PU_PAIR(white_balance_temperature, 0x0A)
#undef UVCEXT_PU_PAIR

namespace {
// Sends a single-byte SET_CUR to the first processing unit, with no range check or caching.
int puByte(uvc_device_handle* devh, uint8_t selector, uint8_t value) {
  uint16_t index;
  int ret = puIndex(devh, &index);
  if (ret != UVC_SUCCESS) return ret;
  return transfer(devh, UVC_SET_CUR, static_cast<uint16_t>(selector << 8), index, &value, 1);
}
}  // namespace

int uvcext_set_contrast_auto(uvc_device_handle* devh, uint8_t value) { return puByte(devh, 0x13, value); }
int uvcext_set_hue_auto(uvc_device_handle* devh, uint8_t value) { return puByte(devh, 0x10, value); }
int uvcext_set_white_balance_temperature_auto(uvc_device_handle* devh, uint8_t value) {
  return puByte(devh, 0x0B, value);
}
int uvcext_set_power_line_frequency(uvc_device_handle* devh, uint8_t value) {
  // Only 0 to 3 pass; anything larger is logged and rejected before any transfer.
  if (value > 3) {
    UVC_ERR("power line frequency should be 0: Disabled, 1: 50Hz, 2: 60Hz, 3:Auto");
    return UVC_ERROR_INVALID_PARAM;
  }
  return puByte(devh, 0x05, value);
}

int uvcext_set_expose_mode(uvc_device_handle* devh, int automatic) {
  uint16_t index;
  int ret = ctIndex(devh, &index);
  if (ret != UVC_SUCCESS) return ret;
  // The bitmap is fetched once with GET_RES and cached in the handle; a zero reply is stored as
  // zero and so is fetched again next time.
  if (devh->ae_mode_bitmap == 0) {
    uint8_t bitmap = 0;
    ret = transfer(devh, UVC_GET_RES, 0x02 << 8, index, &bitmap, 1);
    if (ret != UVC_SUCCESS) return ret;
    devh->ae_mode_bitmap = bitmap;
  }
  uint8_t bitmap = devh->ae_mode_bitmap;
  uint8_t mode;
  // Automatic needs bit 0x02 or 0x08 and prefers 0x02; manual needs 0x01 or 0x04 and prefers 0x01.
  // E.g. bitmap 0x0C gives 8 for automatic and 4 for manual.
  if (automatic) {
    if (!(bitmap & 0x0A)) {
      UVC_ERR("camera not support auto set exposure time.");
      return UVC_ERROR_NOT_SUPPORTED;
    }
    mode = (bitmap & 0x02) ? 2 : 8;
  } else {
    if (!(bitmap & 0x05)) {
      UVC_ERR("camera not support manual exposure mode(bitmap: %u)", bitmap);
      return UVC_ERROR_NOT_SUPPORTED;
    }
    mode = (bitmap & 0x01) ? 1 : 4;
  }
  return transfer(devh, UVC_SET_CUR, 0x02 << 8, index, &mode, 1);
}

int uvcext_set_expose_time_absolute(uvc_device_handle* devh, int value) {
  uint16_t index;
  int ret = ctIndex(devh, &index);
  if (ret != UVC_SUCCESS) return ret;
  // Loaded on first use as 4-byte little-endian values; a failed or zero GET_RES leaves res at 1.
  if (devh->exposure_max == 0) {
    uint8_t buf[4];
    if ((ret = transfer(devh, UVC_GET_MIN, 0x04 << 8, index, buf, 4)) != UVC_SUCCESS) return ret;
    uint32_t min = readLe32(buf);
    if ((ret = transfer(devh, UVC_GET_MAX, 0x04 << 8, index, buf, 4)) != UVC_SUCCESS) return ret;
    uint32_t max = readLe32(buf);
    uint32_t res = 1;
    if (transfer(devh, UVC_GET_RES, 0x04 << 8, index, buf, 4) == UVC_SUCCESS && readLe32(buf) != 0)
      res = readLe32(buf);
    devh->exposure_min = min;
    devh->exposure_max = max;
    devh->exposure_res = res;
  }
  // A cached range with max not above min fails every call, because the cache is refetched only
  // while exposure_max is 0.
  if (devh->exposure_max <= devh->exposure_min) return UVC_ERROR_INVALID_PARAM;
  if (value < 0) value = 0;
  if (value > 10000) value = 10000;
  uint32_t span = devh->exposure_max - devh->exposure_min;
  // The same mapping as uvcext_set_element, done unsigned. E.g. min 1, max 10000, res 1, value
  // 5000: span 9999, llround(4999.5) = 5000, so 5001 is sent.
  uint64_t c = static_cast<uint64_t>(std::llround(static_cast<double>(span) * value / 10000.0));
  uint32_t v = static_cast<uint32_t>(devh->exposure_min + c - (c % devh->exposure_res));
  uint8_t buf[4];
  putLe32(buf, v);
  return transfer(devh, UVC_SET_CUR, 0x04 << 8, index, buf, 4);
}
