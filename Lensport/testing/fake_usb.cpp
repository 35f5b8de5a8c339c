/*
 * Implements a UsbBackend over in-memory fake devices. Bus holds the device list and the test
 * switches (init and listing errors, allocation and submission limits, queued payloads); Backend
 * answers the UVC layer by reading and changing those Bus and Device fields. UsbDevice pointers
 * are Device pointers cast directly, and handles are small heap objects that point at their
 * Device. Control transfers go to each device's responder and may be logged. Submitted transfers
 * wait in mInFlight until handleEventsTimeout pairs one with a payload queued for the same device
 * and completes it through its callback. Bus::mMutex guards bus-wide state and Device::logMutex
 * the per-device logs and interface state.
 */
#include "fake_usb.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace lensport {
namespace fake {

std::vector<Control> Device::controlLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  return controls;
}

std::set<int> Device::boundDrivers() {
  std::lock_guard<std::mutex> lock(logMutex);
  std::set<int> out;
  for (const auto& d : kernelDrivers) {
    // Only interfaces whose kernel driver is currently attached are returned.
    if (d.second) out.insert(d.first);
  }
  return out;
}

void Device::clearLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  controls.clear();
}

std::shared_ptr<Device> Bus::add(uint8_t bus, uint8_t address, uint16_t vid, uint16_t pid,
                                 std::vector<Interface> interfaces,
                                 const std::function<void(const std::shared_ptr<Device>&)>& prepare) {
  auto dev = std::make_shared<Device>();
  dev->bus = bus;
  dev->address = address;
  dev->descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
  dev->descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
  dev->descriptor.idVendor = vid;
  dev->descriptor.idProduct = pid;
  dev->descriptor.bNumConfigurations = 1;
  dev->interfaces = std::move(interfaces);
  // prepare runs before the device is published, so no listing ever sees it half set up.
  if (prepare) prepare(dev);
  std::lock_guard<std::mutex> lock(mMutex);
  mDevices.push_back(dev);
  return dev;
}

void Bus::remove(const std::shared_ptr<Device>& dev) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mDevices.begin(); it != mDevices.end(); ++it) {
    if (*it == dev) {
      // Removed devices are kept in mGone, so Device pointers already handed out stay valid after
      // removal.
      mGone.push_back(*it);
      mDevices.erase(it);
      return;
    }
  }
}

void Bus::setListError(int err) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListError = err;
}

int Bus::listings() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mListings;
}

void Bus::setInitError(int err) {
  std::lock_guard<std::mutex> lock(mMutex);
  mInitError = err;
}

void Bus::queuePayload(const std::shared_ptr<Device>& dev, std::vector<uint8_t> payload,
                       libusb_transfer_status status) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPayloads.push_back(Pending{dev.get(), std::move(payload), status});
  // Wakes any handleEventsTimeout call that is waiting for work.
  mWake.notify_all();
}

size_t Bus::queuedPayloads() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPayloads.size();
}

void Bus::failTransferAllocsAfter(int n) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAllocFailAfter = n;
}

void Bus::refuseSubmissionsAfter(const std::shared_ptr<Device>& dev, int n) {
  std::lock_guard<std::mutex> lock(mMutex);
  dev->submitFailAfter = n;
}

std::vector<std::shared_ptr<Device>> Bus::devices() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDevices;
}

namespace {

struct Handle {
  Device* dev;
};

// A UsbDevice* is a Device* cast directly; it stays valid while its shared_ptr is held in mDevices
// or mGone.
Device* D(UsbDevice* d) { return reinterpret_cast<Device*>(d); }
Handle* H(UsbHandle* h) { return reinterpret_cast<Handle*>(h); }

// Owns the arrays that the returned libusb_config_descriptor points into.
struct ConfigStorage {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> ifaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<uint8_t>> extras;
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
};

}  // namespace

class Backend : public UsbBackend {
 public:
  explicit Backend(Bus& bus) : mBus(bus) {}

  int init() override {
    std::lock_guard<std::mutex> lock(mBus.mMutex);
    return mBus.mInitError;
  }
  void exit() override {}
  void setDebug(int) override {}

  int getDeviceList(std::vector<UsbDevice*>* out) override {
    std::lock_guard<std::mutex> lock(mBus.mMutex);
    // The listing is counted even when it then fails.
    ++mBus.mListings;
    if (mBus.mListError) return mBus.mListError;
    out->clear();
    for (auto& d : mBus.mDevices) {
      // Each listed device gains a reference, which the caller drops through unrefDevice.
      d->refs++;
      out->push_back(reinterpret_cast<UsbDevice*>(d.get()));
    }
    return 0;
  }
  void refDevice(UsbDevice* d) override { D(d)->refs++; }
  void unrefDevice(UsbDevice* d) override { D(d)->refs--; }
  uint8_t busNumber(UsbDevice* d) override { return D(d)->bus; }
  uint8_t deviceAddress(UsbDevice* d) override { return D(d)->address; }
  int getDeviceDescriptor(UsbDevice* d, libusb_device_descriptor* out) override {
    *out = D(d)->descriptor;
    return 0;
  }
  int getConfigDescriptor(UsbDevice* d, uint8_t index, libusb_config_descriptor** out) override {
    Device* dev = D(d);
    // Only configuration 0 exists.
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (dev->configResult) return dev->configResult;
    auto storage = std::make_unique<ConfigStorage>();
    size_t n = dev->interfaces.size();
    storage->ifaces.resize(n);
    storage->alts.resize(n);
    // All extras and endpoints are copied before any pointer into them is taken, so vector growth
    // cannot move data that is already referenced.
    for (size_t i = 0; i < n; ++i) {
      for (const AltSetting& a : dev->interfaces[i].alts) {
        storage->extras.push_back(a.extra);
        storage->endpoints.push_back(a.endpoints);
      }
    }
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      for (const AltSetting& a : dev->interfaces[i].alts) {
        libusb_interface_descriptor id{};
        id.bLength = LIBUSB_DT_INTERFACE_SIZE;
        id.bDescriptorType = LIBUSB_DT_INTERFACE;
        id.bInterfaceNumber = a.interfaceNumber;
        id.bAlternateSetting = a.alternateSetting;
        id.bNumEndpoints = static_cast<uint8_t>(a.endpoints.size());
        id.bInterfaceClass = a.interfaceClass;
        id.bInterfaceSubClass = a.interfaceSubClass;
        // Empty lists give null pointers rather than data() of an empty vector.
        id.endpoint = storage->endpoints[k].empty() ? nullptr : storage->endpoints[k].data();
        id.extra = storage->extras[k].empty() ? nullptr : storage->extras[k].data();
        id.extra_length = static_cast<int>(storage->extras[k].size());
        storage->alts[i].push_back(id);
        ++k;
      }
      storage->ifaces[i].altsetting = storage->alts[i].empty() ? nullptr : storage->alts[i].data();
      storage->ifaces[i].num_altsetting = static_cast<int>(storage->alts[i].size());
    }
    storage->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    storage->config.bDescriptorType = LIBUSB_DT_CONFIG;
    storage->config.bNumInterfaces = static_cast<uint8_t>(n);
    storage->config.interface = storage->ifaces.empty() ? nullptr : storage->ifaces.data();
    *out = &storage->config;
    std::lock_guard<std::mutex> lock(mConfigMutex);
    // The storage stays keyed by the config's address until freeConfigDescriptor erases it; a
    // config that is never freed lives as long as the backend.
    mConfigs[&storage->config] = std::move(storage);
    return 0;
  }
  int getActiveConfigDescriptor(UsbDevice* d, libusb_config_descriptor** out) override {
    return getConfigDescriptor(d, 0, out);
  }
  void freeConfigDescriptor(libusb_config_descriptor* config) override {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mConfigs.erase(config);
  }

  int open(UsbDevice* d, UsbHandle** out) override {
    Device* dev = D(d);
    // A non-zero openResult fails the open without counting it.
    if (dev->openResult) return dev->openResult;
    dev->openHandles++;
    dev->opens++;
    *out = reinterpret_cast<UsbHandle*>(new Handle{dev});
    return 0;
  }
  void close(UsbHandle* h) override {
    H(h)->dev->openHandles--;
    delete H(h);
    std::lock_guard<std::mutex> lock(mBus.mMutex);
    // Closing bumps mWakeups, so a waiting handleEventsTimeout returns even when no payload is
    // ready.
    mBus.mWakeups++;
    mBus.mWake.notify_all();
  }
  UsbDevice* deviceOf(UsbHandle* h) override { return reinterpret_cast<UsbDevice*>(H(h)->dev); }
  int getStringDescriptorAscii(UsbHandle* h, uint8_t index, unsigned char* data, int length) override {
    auto it = H(h)->dev->strings.find(index);
    if (it == H(h)->dev->strings.end()) return LIBUSB_ERROR_PIPE;
    // Copies the shorter of the string and the buffer and adds no terminator; a 10-character
    // string read into length 4 gives 4 bytes.
    int n = static_cast<int>(it->second.size()) < length ? static_cast<int>(it->second.size()) : length;
    memcpy(data, it->second.data(), static_cast<size_t>(n));
    return n;
  }
  int detachKernelDriver(UsbHandle* h, int iface) override {
    Device* dev = H(h)->dev;
    auto it = dev->detachResults.find(iface);
    // A preset detach result takes priority over the actual driver state.
    if (it != dev->detachResults.end()) return it->second;
    std::lock_guard<std::mutex> lock(dev->logMutex);
    auto d = dev->kernelDrivers.find(iface);
    if (d == dev->kernelDrivers.end() || !d->second) return LIBUSB_ERROR_NOT_FOUND;
    d->second = false;
    return 0;
  }
  int attachKernelDriver(UsbHandle* h, int iface) override {
    Device* dev = H(h)->dev;
    std::lock_guard<std::mutex> lock(dev->logMutex);
    auto d = dev->kernelDrivers.find(iface);
    if (d == dev->kernelDrivers.end()) return LIBUSB_ERROR_NOT_FOUND;
    // Re-attaching is refused while a driver is already bound or the interface is claimed.
    if (d->second) return LIBUSB_ERROR_BUSY;
    if (dev->claimed.count(iface)) return LIBUSB_ERROR_BUSY;
    d->second = true;
    return 0;
  }
  int claimInterface(UsbHandle* h, int iface) override {
    if (H(h)->dev->claimResult) return H(h)->dev->claimResult;
    std::lock_guard<std::mutex> lock(H(h)->dev->logMutex);
    H(h)->dev->claimed.insert(iface);
    return 0;
  }
  int releaseInterface(UsbHandle* h, int iface) override {
    std::lock_guard<std::mutex> lock(H(h)->dev->logMutex);
    // Releasing an interface that is not claimed returns NOT_FOUND.
    return H(h)->dev->claimed.erase(iface) ? 0 : LIBUSB_ERROR_NOT_FOUND;
  }
  int setInterfaceAltSetting(UsbHandle* h, int iface, int alt) override {
    std::lock_guard<std::mutex> lock(H(h)->dev->logMutex);
    H(h)->dev->altSettingsSelected.emplace_back(iface, alt);
    return 0;
  }
  int clearHalt(UsbHandle*, unsigned char) override { return 0; }

  int controlTransfer(UsbHandle* h, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      unsigned char* data, uint16_t length, unsigned) override {
    Device* dev = H(h)->dev;
    Control c;
    c.requestType = requestType;
    c.request = request;
    c.value = value;
    c.index = index;
    c.length = length;
    bool in = requestType & 0x80;
    // OUT data is captured before the responder runs; IN data is captured afterwards, cut to the
    // smaller of r and length.
    if (!in) c.data.assign(data, data + length);
    int r = dev->responder ? dev->responder(c, data) : LIBUSB_ERROR_PIPE;
    if (in && r > 0) c.data.assign(data, data + (r < length ? r : length));
    c.result = r;
    // With recording off the result is still returned but nothing is logged.
    if (!dev->recordControls) return r;
    std::lock_guard<std::mutex> lock(dev->logMutex);
    dev->controls.push_back(std::move(c));
    return r;
  }

  libusb_transfer* allocTransfer(int isoPackets) override {
    {
      std::lock_guard<std::mutex> lock(mBus.mMutex);
      // mAllocFailAfter counts down: a negative value never fails, 0 fails every time, and 2 lets
      // two allocations succeed and then returns null.
      if (mBus.mAllocFailAfter == 0) return nullptr;
      if (mBus.mAllocFailAfter > 0) mBus.mAllocFailAfter--;
    }
    size_t bytes =
        sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(isoPackets);
    // calloc zeroes the transfer and its trailing iso packet descriptors.
    return static_cast<libusb_transfer*>(calloc(1, bytes));
  }
  void freeTransfer(libusb_transfer* t) override { free(t); }
  int submitTransfer(libusb_transfer* t) override {
    Device* dev = H(reinterpret_cast<UsbHandle*>(t->dev_handle))->dev;
    std::lock_guard<std::mutex> lock(mBus.mMutex);
    if (dev->submitResult) return dev->submitResult;
    // submitResult is checked first; after it, submitFailAfter counts down per device like the
    // allocation limit.
    if (dev->submitFailAfter == 0) return LIBUSB_ERROR_IO;
    if (dev->submitFailAfter > 0) dev->submitFailAfter--;
    dev->submitted.push_back(t);
    // Transfers stay in submission order, and findReady picks the earliest one whose device has a
    // payload queued.
    mBus.mInFlight.push_back(t);
    mBus.mWake.notify_all();
    return 0;
  }

  // Completes at most one transfer per queued payload; waits for work up to the timeout.
  int handleEventsTimeout(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mBus.mMutex);
    // mWakeups is snapshotted, so a close during the wait ends it.
    int wakeups = mBus.mWakeups;
    auto ready = [&] { return findReady() >= 0 || mBus.mWakeups != wakeups; };
    mBus.mWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    int idx = findReady();
    // On a timeout, or a wakeup caused only by a close, this returns 0 without calling any
    // callback.
    if (idx < 0) return 0;
    libusb_transfer* t = mBus.mInFlight[static_cast<size_t>(idx)];
    mBus.mInFlight.erase(mBus.mInFlight.begin() + idx);
    Device* dev = H(reinterpret_cast<UsbHandle*>(t->dev_handle))->dev;
    // The placeholder is always replaced here, because findReady has just matched a queued payload
    // for this device; the first one queued is used.
    Bus::Pending p{dev, {}, LIBUSB_TRANSFER_COMPLETED};
    for (auto it = mBus.mPayloads.begin(); it != mBus.mPayloads.end(); ++it) {
      if (it->dev == dev) {
        p = std::move(*it);
        mBus.mPayloads.erase(it);
        break;
      }
    }
    // The lock is released before the callback, so the callback can submit or queue again without
    // blocking on mMutex.
    lock.unlock();
    fill(t, p);
    t->callback(t);
    return 0;
  }

 private:
  int findReady() {
    for (size_t i = 0; i < mBus.mInFlight.size(); ++i) {
      Device* dev = H(reinterpret_cast<UsbHandle*>(mBus.mInFlight[i]->dev_handle))->dev;
      for (const auto& p : mBus.mPayloads) {
        if (p.dev == dev) return static_cast<int>(i);
      }
    }
    return -1;
  }

  static void fill(libusb_transfer* t, const Bus::Pending& p) {
    t->status = p.status;
    if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
      size_t off = 0;
      for (int i = 0; i < t->num_iso_packets; ++i) {
        libusb_iso_packet_descriptor& pk = t->iso_packet_desc[i];
        // With a 3000-byte payload and a first packet of 1024 bytes, 1024 bytes are copied, the
        // rest of the payload is dropped, and actual_length is 1024.
        size_t n = p.payload.size() - off;
        if (n > pk.length) n = pk.length;
        // One payload per transfer: it goes into the first packet, the rest stay empty.
        if (i > 0) n = 0;
        if (n)
          memcpy(t->buffer + static_cast<size_t>(i) * t->iso_packet_desc[0].length, p.payload.data() + off,
                 n);
        pk.actual_length = static_cast<unsigned>(n);
        pk.status = LIBUSB_TRANSFER_COMPLETED;
        off += n;
      }
      t->actual_length = static_cast<int>(off);
    } else {
      // Non-isochronous payloads are cut to the transfer's buffer length.
      size_t n = p.payload.size() < static_cast<size_t>(t->length) ? p.payload.size()
                                                                   : static_cast<size_t>(t->length);
      if (n) memcpy(t->buffer, p.payload.data(), n);  // an empty payload may have no storage
      t->actual_length = static_cast<int>(n);
    }
  }

  Bus& mBus;
  std::mutex mConfigMutex;
  std::map<libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> mConfigs;
};

std::unique_ptr<UsbBackend> makeBackend(Bus& bus) { return std::make_unique<Backend>(bus); }

}  // namespace fake
}  // namespace lensport
