// The layout-version record, layout detection, and item access dispatched by layout.

#include <chrono>
#include <cstring>
#include <thread>

#include "libuvc_ext.h"
#include "storage_records.h"

using namespace lensport::storage;

// Reads the fixed-size record of kItemLayout and returns decodeLayoutVersion's result for it, or
// the read's error code.
int read_data_layout_version_from_index(uvc_device_handle* devh, uint16_t* major, uint16_t* minor) {
  uint8_t record[kLayoutRecord];
  int ret = uvcext_read_data(devh, kItemLayout, record, sizeof record);
  if (ret != UVC_SUCCESS) return ret;
  return decodeLayoutVersion(record, sizeof record, major, minor);
}

int uvcext_read_data_layout_version(uvc_device_handle* devh, uint16_t* major, uint16_t* minor) {
  UVC_INFO("try read data layout version index");
  if (read_data_layout_version_from_index(devh, major, minor) == UVC_SUCCESS) return UVC_SUCCESS;
  UVC_INFO("read data layout version index failed, try guess version from uuid index and offset index");
  // Without a layout record, an item whose first four bytes, read little-endian, equal kTagKeVa
  // marks layout 1.0. The uuid item is tried before the offset item, and a failed read just moves
  // on to the next one.
  for (uint8_t item : {kItemUuid, kItemOffset}) {
    uint8_t head[32];
    if (uvcext_read_data(devh, item, head, sizeof head) == UVC_SUCCESS && readLe32(head) == kTagKeVa) {
      *major = 1;
      *minor = 0;
      return UVC_SUCCESS;
    }
  }
  // Neither the layout item nor either item head identified a layout.
  return UVC_ERROR_DATA_LAYOUT_LOST;
}

int uvcext_write_data_layout_version(uvc_device_handle* devh, uint16_t major, uint16_t minor) {
  std::vector<uint8_t> record = encodeLayoutVersion(major, minor);
  int ret = uvcext_write_data(devh, kItemLayout, record.data(), static_cast<uint32_t>(record.size()));
  if (ret != UVC_SUCCESS) {
    UVC_ERR("write data layout version failed");
    return ret;
  }
  // Waits 100 ms before reading back through the layout item alone, so the fallback guess cannot
  // turn a failed write into a success.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint16_t readMajor = 0, readMinor = 0;
  ret = read_data_layout_version_from_index(devh, &readMajor, &readMinor);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("write data layout version, check, reading failed: %d", ret);
    return ret;
  }
  // Both halves must match; a mismatch gives UVC_ERROR_OTHER rather than a read error code.
  if (readMajor != major || readMinor != minor) {
    UVC_ERR("write data layout version , check, data not match: %hu.%hu", readMajor, readMinor);
    return UVC_ERROR_OTHER;
  }
  return UVC_SUCCESS;
}

namespace {
// A zero len with non-null data is taken as NUL-terminated text, so "abc" with len 0 becomes 3. A
// nonzero len, or null data, is kept as given.
uint32_t textLength(const char* data, uint32_t len) {
  return len == 0 && data ? static_cast<uint32_t>(strlen(data)) : len;
}
}  // namespace

// Defines uvcext_read_<name>: major 2 goes to the _20 function, 1 to _10, and anything else gives
// UVC_ERROR_NOT_SUPPORTED.
#define UVCEXT_DISPATCH_READ(name)                                                           \
  int uvcext_read_##name(uvc_device_handle* devh, uint16_t major, char** buf, uint32_t* len, \
                         uint32_t max_len) {                                                 \
    if (major == 2) return uvcext_read_##name##_20(devh, buf, len, max_len);                 \
    if (major == 1) return uvcext_read_##name##_10(devh, buf, len, max_len);                 \
    return UVC_ERROR_NOT_SUPPORTED;                                                          \
  }
// The same dispatch for writes, once textLength has resolved the length.
#define UVCEXT_DISPATCH_WRITE(name)                                                                  \
  int uvcext_write_##name(uvc_device_handle* devh, uint16_t major, const char* data, uint32_t len) { \
    len = textLength(data, len);                                                                     \
    if (major == 2) return uvcext_write_##name##_20(devh, data, len);                                \
    if (major == 1) return uvcext_write_##name##_10(devh, data, len);                                \
    return UVC_ERROR_NOT_SUPPORTED;                                                                  \
  }
UVCEXT_DISPATCH_READ(offset)
UVCEXT_DISPATCH_READ(uuid)
UVCEXT_DISPATCH_READ(serialData)
UVCEXT_DISPATCH_READ(app_data)
UVCEXT_DISPATCH_WRITE(offset)
UVCEXT_DISPATCH_WRITE(uuid)
UVCEXT_DISPATCH_WRITE(serialData)
UVCEXT_DISPATCH_WRITE(app_data)

int uvcext_ex_write(uvc_device_handle* devh, uint16_t major, uint8_t item, uint32_t tag, const char* data,
                    uint32_t len) {
  // Resolves a zero length the same way before choosing the family by major.
  len = textLength(data, len);
  if (major == 2) return uvcext_ex_write_20(devh, item, tag, data, len);
  if (major == 1) return uvcext_ex_write_10(devh, item, tag, data, len);
  return UVC_ERROR_NOT_SUPPORTED;
}
