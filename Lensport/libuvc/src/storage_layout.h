/*
 * Describes a record layout as a header size, three codec functions and a verification flag, and
 * declares the read and write steps that take one. The macro at the end defines each layout's
 * named entry points. Every named read goes through readItem with the item's fixed number and tag,
 * and every named write goes through writeItemSafe.
 */
#pragma once

// What differs between record layouts 1.0 and 2.0; the read and write steps are shared.

#include <cstdint>
#include <vector>

#include "libuvc_ext.h"

namespace lensport {
namespace storage {

// readItem, writeItemUnsafe and writeItemSafe reach the record format only through these fields.
struct Layout {
  // Bytes before the payload in a record; readItem sizes its full read as this plus the payload
  // length declared in the head.
  uint32_t header;
  // Takes bytes, their count and the expected tag, stores the declared payload length, and reports
  // the tag found through the last pointer, which checkHead reads to log a mismatch when decoding
  // fails.
  int (*decodeHead)(const uint8_t*, size_t, uint32_t, uint32_t*, uint32_t*);
  // Takes a whole record and the expected tag and yields a payload pointer and length; readItem
  // copies from that pointer while the record is still alive.
  int (*decodeRecord)(const uint8_t*, size_t, uint32_t, const uint8_t**, uint32_t*);
  // Builds the full record, head included, from tag, payload and length; its size is the length
  // handed to uvcext_write_data.
  std::vector<uint8_t> (*encode)(uint32_t, const uint8_t*, uint32_t);
  // kLayout10 sets this and kLayout20 does not.
  bool verifyBytes;  // a safe write compares the bytes read back, not only the length
};

// The _10 and _20 families pass these by reference to every shared step.
extern const Layout kLayout10;
extern const Layout kLayout20;

// On success *buf is a calloc'ed copy of *len payload bytes plus a zero byte; a head declaring
// more than maxLen bytes is refused with only the head read.
int readItem(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag, char** buf,
             uint32_t* len, uint32_t maxLen = UVCEXT_MAX_PAYLOAD);
// Encodes and writes the record once, with no read-back.
int writeItemUnsafe(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag,
                    const char* data, uint32_t len);
// Writes, waits, reads back and compares as far as the layout's verifyBytes says; only the
// read-back result decides success.
int writeItemSafe(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,
                  uint32_t len);

}  // namespace storage
}  // namespace lensport

// The per-layout family of item operations, over one layout.
#define UVCEXT_DEFINE_LAYOUT_FAMILY(sfx, layout, tOffset, tUuid, tSerial, tApp)                             \
  int uvcext_read_item##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, char** buf, uint32_t* len, \
                            uint32_t max_len) {                                                             \
    return lensport::storage::readItem(layout, devh, item, tag, buf, len, max_len);                         \
  }                                                                                                         \
  int uvcext_write_item_unsafe##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,  \
                                    uint32_t len) {                                                         \
    return lensport::storage::writeItemUnsafe(layout, devh, item, tag, data, len);                          \
  }                                                                                                         \
  int uvcext_write_item_safe##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,    \
                                  uint32_t len) {                                                           \
    return lensport::storage::writeItemSafe(layout, devh, item, tag, data, len);                            \
  }                                                                                                         \
  int uvcext_ex_write##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,           \
                           uint32_t len) {                                                                  \
    return uvcext_write_item_safe##sfx(devh, item, tag, data, len);                                         \
  }                                                                                                         \
  int uvcext_read_offset##sfx(uvc_device_handle* devh, char** buf, uint32_t* len, uint32_t max_len) {       \
    return uvcext_read_item##sfx(devh, kItemOffset, tOffset, buf, len, max_len);                            \
  }                                                                                                         \
  int uvcext_read_uuid##sfx(uvc_device_handle* devh, char** buf, uint32_t* len, uint32_t max_len) {         \
    return uvcext_read_item##sfx(devh, kItemUuid, tUuid, buf, len, max_len);                                \
  }                                                                                                         \
  int uvcext_read_serialData##sfx(uvc_device_handle* devh, char** buf, uint32_t* len, uint32_t max_len) {   \
    return uvcext_read_item##sfx(devh, kItemSerial, tSerial, buf, len, max_len);                            \
  }                                                                                                         \
  int uvcext_read_app_data##sfx(uvc_device_handle* devh, char** buf, uint32_t* len, uint32_t max_len) {     \
    return uvcext_read_item##sfx(devh, kItemAppData, tApp, buf, len, max_len);                              \
  }                                                                                                         \
  int uvcext_write_offset##sfx(uvc_device_handle* devh, const char* data, uint32_t len) {                   \
    return uvcext_write_item_safe##sfx(devh, kItemOffset, tOffset, data, len);                              \
  }                                                                                                         \
  int uvcext_write_uuid##sfx(uvc_device_handle* devh, const char* data, uint32_t len) {                     \
    return uvcext_write_item_safe##sfx(devh, kItemUuid, tUuid, data, len);                                  \
  }                                                                                                         \
  int uvcext_write_serialData##sfx(uvc_device_handle* devh, const char* data, uint32_t len) {               \
    return uvcext_write_item_safe##sfx(devh, kItemSerial, tSerial, data, len);                              \
  }                                                                                                         \
  int uvcext_write_app_data##sfx(uvc_device_handle* devh, const char* data, uint32_t len) {                 \
    return uvcext_write_item_safe##sfx(devh, kItemAppData, tApp, data, len);                                \
  }
