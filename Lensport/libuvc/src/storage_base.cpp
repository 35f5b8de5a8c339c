// Block transfers of a storage item over the vendor extension unit: a start block naming the item,
// a DRAM address and the size, 32-byte chunks, and a finish block.

#include <cstring>
#include <mutex>
#include <vector>

#include "libuvc_ext.h"
#include "storage_records.h"

namespace {

enum { SEL_CMD16 = 0x0E, SEL_WRITE_CHUNK = 3, SEL_READ_CHUNK = 0x0B };
// Each chunk request moves at most this many bytes, and transfer sizes are rounded up to a
// multiple of it.
constexpr uint32_t kChunk = 32;
// get_dram_address keeps its addresses between kDramBase and kDramTop, moving by kDramStep per
// call. The largest it reaches is 0x48001FF, after which the next step would give 0x4800206 and it
// wraps.
constexpr uint32_t kDramBase = 0x4800000;
constexpr uint32_t kDramTop = 0x4800200;
constexpr uint32_t kDramStep = 7;
// Larger than any record a layout allows, with its head.
constexpr uint32_t kMaxTransfer = lensport::storage::kMaxPayload + 64;

// Guards gDramAddress for callers on different threads.
std::mutex gDramMutex;
// Holds the address handed out last; the first call moves it to kDramBase + 7.
uint32_t gDramAddress = kDramBase;

// Rounds up to a multiple of kChunk: 0 stays 0, 1 becomes 32 and 40 becomes 64.
uint32_t roundUp(uint32_t length) { return (length + kChunk - 1) / kChunk * kChunk; }

int sendBlock(uvc_device_handle* devh, uint8_t* block) {
  return uvcext_extension_ctrl(devh, UVC_SET_CUR, SEL_CMD16, UVCEXT_XU_ID, block, 16);
}

int sendStart(uvc_device_handle* devh, char op, uint8_t item, uint32_t size) {
  // Byte 0 is the op ('1' from reads, '0' from writes) and byte 1 is the item. Bytes 2 to 5 hold
  // the address and bytes 6 to 9 the size, both least significant byte first, and the rest stays
  // zero; a size of 64 puts 0x40, 0, 0, 0 in bytes 6 to 9.
  uint8_t block[16] = {static_cast<uint8_t>(op), item};
  uint32_t address = get_dram_address();
  for (int i = 0; i < 4; ++i) {
    block[2 + i] = static_cast<uint8_t>(address >> (8 * i));
    block[6 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  return sendBlock(devh, block);
}

int sendFinish(uvc_device_handle* devh) {
  // The finish block is '2' followed by fifteen zero bytes.
  uint8_t block[16] = {'2'};
  return sendBlock(devh, block);
}

}  // namespace

uint32_t get_dram_address() {
  std::lock_guard<std::mutex> lock(gDramMutex);
  gDramAddress = gDramAddress + kDramStep > kDramTop ? kDramBase : gDramAddress + kDramStep;
  return gDramAddress;
}

int uvcext_read_data(uvc_device_handle* devh, uint8_t item, void* buffer, uint32_t length) {
  if (length > kMaxTransfer) return UVC_ERROR_INVALID_PARAM;
  uint32_t size = roundUp(length);
  std::vector<uint8_t> scratch;
  uint8_t* dst = static_cast<uint8_t*>(buffer);
  // An unaligned length is read into zeroed scratch of the rounded size, so the padding never
  // lands in the caller's buffer; an aligned read goes straight into it.
  if (size != length) {
    scratch.assign(size, 0);
    dst = scratch.data();
  }
  int ret = sendStart(devh, '1', item, size);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("readData start result: %d", ret);
    return ret;
  }
  // A zero length sends the start and finish blocks with no chunk reads between them.
  for (uint32_t got = 0; length > 0 && got < size;) {
    uint16_t chunk = static_cast<uint16_t>(size - got < kChunk ? size - got : kChunk);
    ret = uvcext_extension_ctrl(devh, UVC_GET_CUR, SEL_READ_CHUNK, UVCEXT_XU_ID, dst + got, chunk);
    if (ret != UVC_SUCCESS) {
      UVC_ERR("readData error: %d(size: %d)", ret, chunk);
      return ret;
    }
    got += chunk;
  }
  ret = sendFinish(devh);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("readData finish io error: %d", ret);
    return ret;
  }
  // The caller gets the scratch bytes only after the finish block succeeds. On an earlier failure
  // an unaligned read leaves the buffer untouched, while an aligned one keeps the chunks already
  // read.
  if (!scratch.empty() && length) memcpy(buffer, scratch.data(), length);
  return UVC_SUCCESS;
}

int uvcext_write_data(uvc_device_handle* devh, uint8_t item, const void* data, uint32_t length) {
  if (length > kMaxTransfer) return UVC_ERROR_INVALID_PARAM;
  uint32_t size = roundUp(length);
  std::vector<uint8_t> scratch;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // An unaligned write is copied into zero-padded scratch, so 40 bytes go out as 64, with the last
  // 24 zero.
  if (size != length) {
    scratch.assign(size, 0);
    if (length) memcpy(scratch.data(), data, length);
    src = scratch.data();
  }
  int ret = sendStart(devh, '0', item, size);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("setData start result: %d", ret);
    return ret;
  }
  for (uint32_t sent = 0; sent < size;) {
    uint16_t chunk = static_cast<uint16_t>(size - sent < kChunk ? size - sent : kChunk);
    ret = uvcext_extension_ctrl(devh, UVC_SET_CUR, SEL_WRITE_CHUNK, UVCEXT_XU_ID,
                                const_cast<uint8_t*>(src + sent), chunk);
    if (ret != UVC_SUCCESS) {
      UVC_ERR("setData %d bytes result: %d", chunk, ret);
      return ret;
    }
    sent += chunk;
  }
  ret = sendFinish(devh);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("setData end result: %d", ret);
    return ret;
  }
  return UVC_SUCCESS;
}
