#pragma once

// The camera's side of the vendor extension unit: version, release name, build date, LED and the
// storage protocol with its items, answered as control requests on a fake device.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_usb.h"

namespace lensport {
namespace fake {

class Camera {
 public:
  explicit Camera(std::shared_ptr<Device> dev);

  // Record bytes as the camera stores them, built here independently of the host's codecs.
  static std::vector<uint8_t> record10(const std::string& payload);
  static std::vector<uint8_t> record20(uint32_t tag, const std::string& payload);
  static std::vector<uint8_t> layoutRecord(uint16_t major, uint16_t minor);
  static uint16_t crc(const uint8_t* data, size_t n);

  void setItem(uint8_t item, std::vector<uint8_t> bytes);
  std::vector<uint8_t> item(uint8_t item);
  // A camera with layout 2.0 records for offset, uuid and serial data.
  void storeLayout20(const std::string& offset, const std::string& uuid, const std::string& serial);
  void storeLayout10(const std::string& uuid);

  // Fault injection: a request (by request code and extension-unit selector) answers with result.
  void failRequest(uint8_t request, uint8_t selector, int result);
  void failStorageItem(uint8_t item);  // its start block stalls
  void failReadChunk(int index);       // the index-th read chunk of every exchange stalls
  void answerNothing();                // every request stalls
  void ignoreWrites();                 // writes are acknowledged, the old items stay

  std::array<uint8_t, 8> version{{1, 2, 3, 4, 5, 6, 7, 8}};
  std::array<char, 32> releaseName{};
  std::array<uint8_t, 8> buildDate{{0, '2', '0', '1', '7', '0', '2', '1'}};

  struct Exchange {
    std::array<uint8_t, 16> start;
    int chunks = 0;
    bool finished = false;
  };
  std::vector<Exchange> exchanges();
  std::vector<std::array<uint8_t, 16>> ledBlocks();

 private:
  int respond(const Control& c, unsigned char* data);
  int storage(const Control& c, unsigned char* data, uint8_t selector);

  std::shared_ptr<Device> mDev;
  std::mutex mMutex;
  std::map<uint8_t, std::vector<uint8_t>> mItems;
  std::map<std::pair<uint8_t, uint8_t>, int> mFaults;
  std::vector<uint8_t> mFailItems;
  int mFailChunk = -1;
  bool mSilent = false;
  bool mIgnoreWrites = false;
  std::vector<Exchange> mExchanges;
  std::vector<std::array<uint8_t, 16>> mLed;
  uint8_t mPendingCmd8 = 0;
  // The exchange in progress.
  bool mActive = false;
  bool mReading = false;
  uint8_t mItem = 0;
  uint32_t mPos = 0;
  std::vector<uint8_t> mWriteBuf;
};

}  // namespace fake
}  // namespace lensport
