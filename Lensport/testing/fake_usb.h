#pragma once

// An in-memory USB bus behind the layer's backend interface: devices with descriptors held in
// memory, a scripted responder per device for control requests, and a transfer pump for streams.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "usb_backend.h"

namespace lensport {
namespace fake {

struct AltSetting {
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  std::vector<uint8_t> extra;
  std::vector<libusb_endpoint_descriptor> endpoints;
};

struct Interface {
  std::vector<AltSetting> alts;
};

// One control request as the device saw it; data holds the bytes sent (OUT) or answered (IN).
struct Control {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;
  int result = 0;
};

// Answers one control request: bytes moved (filling data for IN requests) or a libusb error.
using Responder = std::function<int(const Control& setup, unsigned char* data)>;

struct Device {
  uint8_t bus = 1;
  uint8_t address = 1;
  libusb_device_descriptor descriptor{};
  std::vector<Interface> interfaces;  // configuration 0
  std::map<uint8_t, std::string> strings;
  int openResult = 0;
  int configResult = 0;
  std::map<int, int> detachResults;  // per interface, overriding the kernel-driver model below
  // Kernel drivers: interfaces absent have none; true when the driver is bound.
  std::map<int, bool> kernelDrivers;
  int claimResult = 0;
  Responder responder;
  bool recordControls = true;  // off where millions of requests would only fill memory

  // What the host did.
  std::atomic<int> refs{0};
  std::atomic<int> openHandles{0};
  std::atomic<int> opens{0};  // every open, however short
  std::mutex logMutex;
  std::vector<Control> controls;
  std::set<int> claimed;
  std::vector<std::pair<int, int>> altSettingsSelected;
  std::vector<libusb_transfer*> submitted;
  int submitResult = 0;
  int submitFailAfter = -1;  // refuse the submissions after this many accepted

  std::vector<Control> controlLog();
  std::set<int> boundDrivers();
  void clearLog();
};

class Bus {
 public:
  // prepare finishes the device (its faults, its responder) before the bus lists it: a host that
  // polls the bus on a thread of its own never sees a device half set up.
  std::shared_ptr<Device> add(uint8_t bus, uint8_t address, uint16_t vid, uint16_t pid,
                              std::vector<Interface> interfaces = {},
                              const std::function<void(const std::shared_ptr<Device>&)>& prepare = {});
  void remove(const std::shared_ptr<Device>& dev);
  void setListError(int err);
  void setInitError(int err);  // sessions opened later fail
  // How many times a host has begun to list the bus, failed listings included. A listing counted
  // after a change to the bus saw it; the one after that began once the host had dealt with it.
  int listings();

  // Completes each submitted transfer of a device's streaming endpoint with one payload (bulk) or
  // with payloads spread over its packets (isochronous); status is the transfer's completion state.
  void queuePayload(const std::shared_ptr<Device>& dev, std::vector<uint8_t> payload,
                    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED);
  size_t queuedPayloads();

  // Transfer allocations after this many succeed come back null (-1: never).
  void failTransferAllocsAfter(int n);
  // A device's submissions after this many are refused (-1: never); safe while its stream runs.
  void refuseSubmissionsAfter(const std::shared_ptr<Device>& dev, int n);

  std::vector<std::shared_ptr<Device>> devices();

 private:
  friend class Backend;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::vector<std::shared_ptr<Device>> mDevices;
  std::vector<std::shared_ptr<Device>> mGone;  // kept alive while the host may still hold them
  int mListError = 0;
  int mListings = 0;
  int mInitError = 0;
  struct Pending {
    Device* dev;
    std::vector<uint8_t> payload;
    libusb_transfer_status status;
  };
  std::deque<Pending> mPayloads;
  std::deque<libusb_transfer*> mInFlight;
  int mWakeups = 0;
  int mAllocFailAfter = -1;
};

// A backend over one bus. Its sessions never own the bus.
std::unique_ptr<UsbBackend> makeBackend(Bus& bus);

}  // namespace fake
}  // namespace lensport
