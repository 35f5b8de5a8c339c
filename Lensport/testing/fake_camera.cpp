/*
 * Simulates a camera's vendor extension unit by answering control transfers on a fake::Device. The
 * constructor installs respond as the device's responder. respond checks the unit index, request
 * type and selector, then routes the 8-byte command and reply, the release name and the storage
 * traffic. Storage runs as exchanges: a 16-byte start block on selector 0x0E opens a read or write
 * of one item, chunks of up to 32 bytes move through 0x0B for reads or another storage selector
 * for writes, and an end block closes the exchange and commits a write. The static builders make
 * record bytes independently of the host, and the fault switches make chosen requests, items or
 * chunks stall.
 */
#include "fake_camera.h"

#include <cstring>

namespace lensport {
namespace fake {

namespace {
// Only requests whose index high byte is 6 reach the unit; every other request stalls.
constexpr uint16_t kXuIndexHigh = 6;
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Writes v least significant byte first.
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

Camera::Camera(std::shared_ptr<Device> dev) : mDev(std::move(dev)) {
  const char name[] = "fw-release-7";
  // sizeof includes the terminating NUL; the rest of the 32-byte array stays zero.
  memcpy(releaseName.data(), name, sizeof name);
  // The responder captures this, so the Camera must outlive any transfer on the device.
  mDev->responder = [this](const Control& c, unsigned char* data) { return respond(c, data); };
}

uint16_t Camera::crc(const uint8_t* data, size_t n) {
  // Table-driven form of the CCITT polynomial, independent of the host's bitwise one.
  static uint16_t table[256];
  static bool built = false;
  if (!built) {
    for (int i = 0; i < 256; ++i) {
      uint16_t r = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
      table[i] = r;
    }
    built = true;
  }
  // Starts from 0xFFFF, takes one table lookup per byte with the high byte first, and applies no
  // final inversion.
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) c = static_cast<uint16_t>((c << 8) ^ table[((c >> 8) ^ data[i]) & 0xFF]);
  return c;
}

std::vector<uint8_t> Camera::record10(const std::string& payload) {
  // The layout 1.0 record is an 8-byte head (tag, then 32-bit length) followed by the payload.
  std::vector<uint8_t> b(8 + payload.size());
  const char tag[4] = {'a', 'V', 'e', 'K'};  // "KeVa", least significant byte first
  memcpy(b.data(), tag, 4);
  put32(b, 4, static_cast<uint32_t>(payload.size()));
  memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

std::vector<uint8_t> Camera::record20(uint32_t tag, const std::string& payload) {
  // The layout 2.0 head is 16 bytes: tag at 0, payload CRC at 4–5 low byte first, length at 6–9,
  // and 10–15 zero. A payload of "x" gives a 17-byte record.
  std::vector<uint8_t> b(16 + payload.size());
  put32(b, 0, tag);
  uint16_t c = crc(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  b[4] = static_cast<uint8_t>(c);
  b[5] = static_cast<uint8_t>(c >> 8);
  put32(b, 6, static_cast<uint32_t>(payload.size()));
  memcpy(b.data() + 16, payload.data(), payload.size());
  return b;
}

std::vector<uint8_t> Camera::layoutRecord(uint16_t major, uint16_t minor) {
  std::vector<uint8_t> b(32);
  b[0] = 'T';
  b[1] = 'u';
  b[2] = 'y';
  b[3] = 'L';
  b[6] = 4;
  b[16] = static_cast<uint8_t>(minor);
  b[17] = static_cast<uint8_t>(minor >> 8);
  b[18] = static_cast<uint8_t>(major);
  b[19] = static_cast<uint8_t>(major >> 8);
  // The CRC covers only the four version bytes at 16–19, minor first, then major.
  uint16_t c = crc(b.data() + 16, 4);
  b[4] = static_cast<uint8_t>(c);
  b[5] = static_cast<uint8_t>(c >> 8);
  return b;
}

void Camera::setItem(uint8_t item, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mItems[item] = std::move(bytes);
}

std::vector<uint8_t> Camera::item(uint8_t item) {
  std::lock_guard<std::mutex> lock(mMutex);
  // operator[] inserts an empty vector for an unknown item, so reading an unset item returns empty
  // bytes and creates the entry.
  return mItems[item];
}

void Camera::storeLayout20(const std::string& offset, const std::string& uuid, const std::string& serial) {
  // Items 10, 4, 5 and 6 hold the layout version, offset, uuid and serial data records.
  setItem(10, layoutRecord(2, 0));
  setItem(4, record20(0x506E4F74, offset));
  setItem(5, record20(0x55756944, uuid));
  setItem(6, record20(0x7345724E, serial));
}

void Camera::storeLayout10(const std::string& uuid) {
  // No layout record is stored here; item 4 gets a fixed offset text.
  setItem(5, record10(uuid));
  setItem(4, record10("1_2_3"));
}

void Camera::failRequest(uint8_t request, uint8_t selector, int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFaults[{request, selector}] = result;
}
void Camera::failStorageItem(uint8_t item) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailItems.push_back(item);
}
void Camera::failReadChunk(int index) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailChunk = index;
}
void Camera::ignoreWrites() {
  std::lock_guard<std::mutex> lock(mMutex);
  mIgnoreWrites = true;
}
void Camera::answerNothing() {
  std::lock_guard<std::mutex> lock(mMutex);
  mSilent = true;
}

std::vector<Camera::Exchange> Camera::exchanges() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mExchanges;
}
std::vector<std::array<uint8_t, 16>> Camera::ledBlocks() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLed;
}

int Camera::respond(const Control& c, unsigned char* data) {
  std::lock_guard<std::mutex> lock(mMutex);
  // answerNothing stalls every request before any other check.
  if (mSilent) return LIBUSB_ERROR_PIPE;
  // The selector is the high byte of wValue.
  uint8_t selector = static_cast<uint8_t>(c.value >> 8);
  if ((c.index >> 8) != kXuIndexHigh) return LIBUSB_ERROR_PIPE;
  auto fault = mFaults.find({c.request, selector});
  // Injected faults take effect before the request type is checked, so they apply even to
  // malformed requests.
  if (fault != mFaults.end()) return fault->second;
  bool in = c.requestType & 0x80;
  // Only class-interface requests pass: 0xA1 for IN and 0x21 for OUT.
  if (c.requestType != (in ? 0xA1 : 0x21)) return LIBUSB_ERROR_PIPE;
  switch (selector) {
    case 1:  // 8-byte command
      if (c.request != 0x01 || c.length != 8) return LIBUSB_ERROR_PIPE;
      // The command's first byte picks the next selector-2 reply: 0x0B returns version, 0x0C
      // returns buildDate, and anything else stalls.
      mPendingCmd8 = c.data[0];
      return 8;
    case 2:  // 8-byte reply
      if (c.request != 0x81 || c.length != 8) return LIBUSB_ERROR_PIPE;
      if (mPendingCmd8 == 0x0B) {
        memcpy(data, version.data(), 8);
      } else if (mPendingCmd8 == 0x0C) {
        memcpy(data, buildDate.data(), 8);
      } else {
        return LIBUSB_ERROR_PIPE;
      }
      return 8;
    case 0x0B:
      // Selector 0x0B serves the release name unless a read exchange is open, in which case it
      // carries storage chunks.
      if (mActive && mReading) return storage(c, data, selector);
      if (c.request != 0x81 || c.length != 32) return LIBUSB_ERROR_PIPE;
      memcpy(data, releaseName.data(), 32);
      return 32;
    case 3:
    case 0x0E:
      return storage(c, data, selector);
    default:
      return LIBUSB_ERROR_PIPE;
  }
}

int Camera::storage(const Control& c, unsigned char* data, uint8_t selector) {
  if (selector == 0x0E) {
    if (c.request != 0x01 || c.length != 16) return LIBUSB_ERROR_PIPE;
    std::array<uint8_t, 16> block;
    memcpy(block.data(), c.data.data(), 16);
    switch (block[0]) {
      case '0':
      case '1': {
        // A failing item stalls its start block, so no Exchange is recorded for it.
        for (uint8_t f : mFailItems) {
          if (f == block[1]) return LIBUSB_ERROR_PIPE;
        }
        // Each start block appends an Exchange; later chunks and the end block update the last
        // one.
        mExchanges.push_back(Exchange{block, 0, false});
        mActive = true;
        mReading = block[0] == '1';
        mItem = block[1];
        mPos = 0;
        mWriteBuf.clear();
        return 16;
      }
      case '2':
        if (!mActive) return LIBUSB_ERROR_PIPE;
        // A write is committed only at the end block, and not at all under ignoreWrites; reads
        // leave the items untouched.
        if (!mReading && !mIgnoreWrites) mItems[mItem] = mWriteBuf;
        mExchanges.back().finished = true;
        mActive = false;
        return 16;
      case '5':
        mLed.push_back(block);
        return 16;
      default:
        // Any other block type is acknowledged and ignored.
        return 16;
    }
  }
  if (!mActive) return LIBUSB_ERROR_PIPE;
  Exchange& ex = mExchanges.back();
  if (selector == 0x0B) {
    if (c.request != 0x81 || c.length > 32) return LIBUSB_ERROR_PIPE;
    // The chunk is counted before the fault check, so failReadChunk(0) stalls the first chunk of
    // every exchange while the later chunks proceed.
    if (ex.chunks++ == mFailChunk) return LIBUSB_ERROR_PIPE;
    const std::vector<uint8_t>& bytes = mItems[mItem];
    // Reads past the end are zero-padded: a 4-byte item read with a 32-byte chunk gives its 4
    // bytes and 28 zeros, and mPos still advances by 32.
    for (uint16_t i = 0; i < c.length; ++i) data[i] = mPos + i < bytes.size() ? bytes[mPos + i] : 0;
    mPos += c.length;
    return c.length;
  }
  // Write chunks come through selector 3 and are accepted only in a writing exchange.
  if (c.request != 0x01 || c.length > 32 || mReading) return LIBUSB_ERROR_PIPE;
  ex.chunks++;
  mWriteBuf.insert(mWriteBuf.end(), c.data.begin(), c.data.end());
  return c.length;
}

}  // namespace fake
}  // namespace lensport
