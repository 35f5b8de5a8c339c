/*
 * Implements the USB interface on libusb by treating each opaque device or handle pointer as
 * libusb's own pointer, so nearly every method forwards to one libusb call. The backend owns one
 * libusb context: init creates it, exit or the destructor ends it, and the session-wide calls
 * (device list, log level, event handling) run against it. makeLibusbBackend hands out a backend
 * whose context is not yet created, so init must come first.
 */
#include "usb_backend.h"

namespace lensport {
namespace {

// No conversion is made: a UsbDevice or UsbHandle from this backend is the libusb pointer
// reinterpreted, and these helpers only cast it back.
libusb_device* dev(UsbDevice* d) { return reinterpret_cast<libusb_device*>(d); }
libusb_device_handle* devh(UsbHandle* h) { return reinterpret_cast<libusb_device_handle*>(h); }

class LibusbBackend : public UsbBackend {
 public:
  // Ending the context here means a backend dropped without an explicit exit still releases its
  // libusb session.
  ~LibusbBackend() override { exit(); }

  int init() override { return libusb_init(&mCtx); }
  void exit() override {
    if (mCtx) libusb_exit(mCtx);
    // Clearing the pointer makes a second exit, such as the destructor's after an explicit one, do
    // nothing.
    mCtx = nullptr;
  }
  void setDebug(int level) override { libusb_set_option(mCtx, LIBUSB_OPTION_LOG_LEVEL, level); }

  int getDeviceList(std::vector<UsbDevice*>* out) override {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(mCtx, &list);
    // On failure the negative libusb code is returned and the caller's vector is left as it was.
    if (n < 0) return static_cast<int>(n);
    out->clear();
    for (ssize_t i = 0; i < n; ++i) out->push_back(reinterpret_cast<UsbDevice*>(list[i]));
    // Passing 0 keeps each device's reference, so the caller must drop every listed device with
    // unrefDevice.
    libusb_free_device_list(list, 0);  // the references move to the caller
    return 0;
  }
  void refDevice(UsbDevice* d) override { libusb_ref_device(dev(d)); }
  void unrefDevice(UsbDevice* d) override { libusb_unref_device(dev(d)); }
  uint8_t busNumber(UsbDevice* d) override { return libusb_get_bus_number(dev(d)); }
  uint8_t deviceAddress(UsbDevice* d) override { return libusb_get_device_address(dev(d)); }
  int getDeviceDescriptor(UsbDevice* d, libusb_device_descriptor* out) override {
    return libusb_get_device_descriptor(dev(d), out);
  }
  int getConfigDescriptor(UsbDevice* d, uint8_t index, libusb_config_descriptor** out) override {
    return libusb_get_config_descriptor(dev(d), index, out);
  }
  int getActiveConfigDescriptor(UsbDevice* d, libusb_config_descriptor** out) override {
    return libusb_get_active_config_descriptor(dev(d), out);
  }
  void freeConfigDescriptor(libusb_config_descriptor* config) override {
    libusb_free_config_descriptor(config);
  }

  int open(UsbDevice* d, UsbHandle** out) override {
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev(d), &h);
    // The output is written only on success, so a failed open leaves the caller's handle
    // untouched.
    if (r == 0) *out = reinterpret_cast<UsbHandle*>(h);
    return r;
  }
  void close(UsbHandle* h) override { libusb_close(devh(h)); }
  UsbDevice* deviceOf(UsbHandle* h) override {
    return reinterpret_cast<UsbDevice*>(libusb_get_device(devh(h)));
  }
  int getStringDescriptorAscii(UsbHandle* h, uint8_t index, unsigned char* data, int length) override {
    return libusb_get_string_descriptor_ascii(devh(h), index, data, length);
  }
  int detachKernelDriver(UsbHandle* h, int iface) override {
    return libusb_detach_kernel_driver(devh(h), iface);
  }
  int attachKernelDriver(UsbHandle* h, int iface) override {
    return libusb_attach_kernel_driver(devh(h), iface);
  }
  int claimInterface(UsbHandle* h, int iface) override { return libusb_claim_interface(devh(h), iface); }
  int releaseInterface(UsbHandle* h, int iface) override { return libusb_release_interface(devh(h), iface); }
  int setInterfaceAltSetting(UsbHandle* h, int iface, int alt) override {
    return libusb_set_interface_alt_setting(devh(h), iface, alt);
  }
  int clearHalt(UsbHandle* h, unsigned char endpoint) override {
    return libusb_clear_halt(devh(h), endpoint);
  }

  int controlTransfer(UsbHandle* h, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      unsigned char* data, uint16_t length, unsigned timeoutMs) override {
    return libusb_control_transfer(devh(h), requestType, request, value, index, data, length, timeoutMs);
  }

  libusb_transfer* allocTransfer(int isoPackets) override { return libusb_alloc_transfer(isoPackets); }
  void freeTransfer(libusb_transfer* t) override {
    // The layer owns the buffer and frees it itself.
    t->buffer = nullptr;
    // Clearing both the buffer and the free flag keeps libusb from releasing the buffer the layer
    // still holds.
    t->flags &= ~LIBUSB_TRANSFER_FREE_BUFFER;
    libusb_free_transfer(t);
  }
  int submitTransfer(libusb_transfer* t) override { return libusb_submit_transfer(t); }
  int handleEventsTimeout(int timeoutMs) override {
    // Milliseconds split into seconds and microseconds, e.g. 2500 becomes {2, 500000}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return libusb_handle_events_timeout(mCtx, &tv);
  }

 private:
  // Null before a successful init and after exit.
  libusb_context* mCtx = nullptr;
};

}  // namespace

std::unique_ptr<UsbBackend> makeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace lensport
