/*
 * Implements the read and write steps shared by both record layouts, and the two layout
 * descriptors. A read fetches a 32-byte head to learn the payload length, then reads the whole
 * record again from the item's start and decodes it. A safe write encodes and writes the record,
 * waits, then reads it back through the same read path to compare. The layouts differ only in
 * header size, codec functions and how much of the read-back is compared.
 */
#include "storage_layout.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "storage_records.h"

namespace lensport {
namespace storage {

// Layout 1.0 has verifyBytes set; layout 2.0 has it cleared.
const Layout kLayout10{kHeader10, &decodeHead10, &decodeRecord10, &encodeRecord10, true};
const Layout kLayout20{kHeader20, &decodeHead20, &decodeRecord20, &encodeRecord20, false};

namespace {
// Returns decodeHead's result, logging the tag found when decoding fails and that tag differs from
// the one expected.
int checkHead(const Layout& layout, const uint8_t* bytes, size_t n, uint32_t tag, uint32_t* length) {
  uint32_t tagRead = 0;
  int ret = layout.decodeHead(bytes, n, tag, length, &tagRead);
  if (ret != UVC_SUCCESS && tagRead != tag) UVC_INFO("unexpected data, tag: %u, expect: %u", tagRead, tag);
  return ret;
}
}  // namespace

static_assert(UVCEXT_MAX_PAYLOAD == kMaxPayload, "one bound for the layer and its records");

int readItem(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag, char** buf,
             uint32_t* len, uint32_t maxLen) {
  uint8_t head[32];
  int ret = uvcext_read_data(devh, item, head, sizeof head);
  if (ret != UVC_SUCCESS) return ret;
  uint32_t length = 0;
  if ((ret = checkHead(layout, head, sizeof head, tag, &length)) != UVC_SUCCESS) return ret;
  // Every 32 bytes is a control request: a record larger than its reader can use is not fetched.
  if (length > maxLen) {
    UVC_ERR("record of item %d declares %u bytes, more than the %u read", item, length, maxLen);
    return UVC_ERROR_INVALID_DATA;
  }
  // length is bounded by the head check, so the record fits an allocation of a known size.
  std::vector<uint8_t> record(layout.header + length);
  // The whole record, header plus declared length, is read from the item's start, and its head is
  // checked again before decodeRecord yields the payload and its length.
  ret = uvcext_read_data(devh, item, record.data(), static_cast<uint32_t>(record.size()));
  if (ret != UVC_SUCCESS) return ret;
  if ((ret = checkHead(layout, record.data(), record.size(), tag, &length)) != UVC_SUCCESS) return ret;
  const uint8_t* payload = nullptr;
  if ((ret = layout.decodeRecord(record.data(), record.size(), tag, &payload, &length)) != UVC_SUCCESS)
    return ret;
  // The extra zero byte lets a text payload serve as a C string, and a zero-length payload still
  // gets a one-byte buffer; the caller releases it with free().
  char* out = static_cast<char*>(calloc(length + 1, 1));
  if (!out) return UVC_ERROR_NO_MEM;
  if (length) memcpy(out, payload, length);
  *buf = out;
  *len = length;
  return UVC_SUCCESS;
}

int writeItemUnsafe(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag,
                    const char* data, uint32_t len) {
  // Refuses payloads over kMaxPayload before encoding; the record is then written once with no
  // read-back.
  if (len > kMaxPayload) return UVC_ERROR_INVALID_PARAM;
  std::vector<uint8_t> record = layout.encode(tag, reinterpret_cast<const uint8_t*>(data), len);
  return uvcext_write_data(devh, item, record.data(), static_cast<uint32_t>(record.size()));
}

int writeItemSafe(const Layout& layout, uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,
                  uint32_t len) {
  int ret = writeItemUnsafe(layout, devh, item, tag, data, len);
  if (ret != UVC_SUCCESS) return ret;
  // Waits 20 ms, then reads the item back with the default length bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char* back = nullptr;
  uint32_t backLen = 0;
  ret = readItem(layout, devh, item, tag, &back, &backLen);
  // Without byte comparison, only the read's result and the length are checked; backLen stays 0
  // when the read fails, so that case reports the read's error.
  if (!layout.verifyBytes) {
    free(back);
    if (ret != UVC_SUCCESS || backLen != len) {
      UVC_ERR("write io, reading check failed: %d(read len: %d)", ret, static_cast<int>(backLen));
      return ret != UVC_SUCCESS ? ret : UVC_ERROR_IO;
    }
    return UVC_SUCCESS;
  }
  if (ret != UVC_SUCCESS) {
    UVC_ERR("write io, reading check failed: %d(write len: %d)", ret, static_cast<int>(len));
    return ret;
  }
  int result = UVC_SUCCESS;
  if (backLen != len) {
    UVC_ERR("write io, reading check failed, expect len: %d, got len: %d", static_cast<int>(len),
            static_cast<int>(backLen));
    result = UVC_ERROR_IO;
  } else if (len && memcmp(back, data, len) != 0) {
    UVC_ERR("write io, reading check failed: data corrupt(write len: %d)", static_cast<int>(len));
    result = UVC_ERROR_IO;
  }
  free(back);
  return result;
}

}  // namespace storage
}  // namespace lensport
