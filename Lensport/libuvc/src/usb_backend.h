#pragma once

// Every USB call of the UVC layer goes through this interface. The libusb backend is the one the
// product uses; tests put an in-memory bus behind the same calls. Descriptor and transfer records
// are libusb's own plain structs, so the layer reads them the same way whatever the backend.

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace lensport {

// Opaque to the layer; each backend gives them its own meaning.
struct UsbDevice;
struct UsbHandle;

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  // One session of the bus (a libusb context).
  virtual int init() = 0;
  virtual void exit() = 0;
  virtual void setDebug(int level) = 0;

  // Devices on the bus, each with one reference for the caller.
  virtual int getDeviceList(std::vector<UsbDevice*>* out) = 0;
  virtual void refDevice(UsbDevice* dev) = 0;
  virtual void unrefDevice(UsbDevice* dev) = 0;
  virtual uint8_t busNumber(UsbDevice* dev) = 0;
  virtual uint8_t deviceAddress(UsbDevice* dev) = 0;
  virtual int getDeviceDescriptor(UsbDevice* dev, libusb_device_descriptor* out) = 0;
  // The config descriptor is owned by the caller and released with freeConfigDescriptor.
  virtual int getConfigDescriptor(UsbDevice* dev, uint8_t index, libusb_config_descriptor** out) = 0;
  virtual int getActiveConfigDescriptor(UsbDevice* dev, libusb_config_descriptor** out) = 0;
  virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;

  virtual int open(UsbDevice* dev, UsbHandle** out) = 0;
  virtual void close(UsbHandle* handle) = 0;
  virtual UsbDevice* deviceOf(UsbHandle* handle) = 0;
  virtual int getStringDescriptorAscii(UsbHandle* handle, uint8_t index, unsigned char* data, int length) = 0;
  virtual int detachKernelDriver(UsbHandle* handle, int iface) = 0;
  virtual int attachKernelDriver(UsbHandle* handle, int iface) = 0;
  virtual int claimInterface(UsbHandle* handle, int iface) = 0;
  virtual int releaseInterface(UsbHandle* handle, int iface) = 0;
  virtual int setInterfaceAltSetting(UsbHandle* handle, int iface, int alt) = 0;
  virtual int clearHalt(UsbHandle* handle, unsigned char endpoint) = 0;

  // Synchronous control request: bytes moved, or a negative libusb code.
  virtual int controlTransfer(UsbHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                              uint16_t index, unsigned char* data, uint16_t length, unsigned timeoutMs) = 0;

  // Asynchronous transfers, completed from handleEventsTimeout on the event thread. The transfer's
  // dev_handle field carries the UsbHandle.
  virtual libusb_transfer* allocTransfer(int isoPackets) = 0;
  virtual void freeTransfer(libusb_transfer* transfer) = 0;
  virtual int submitTransfer(libusb_transfer* transfer) = 0;
  virtual int handleEventsTimeout(int timeoutMs) = 0;
};

// Makes the backend that a context creates for itself when its caller gives none.
using UsbBackendFactory = std::unique_ptr<UsbBackend> (*)();
std::unique_ptr<UsbBackend> makeLibusbBackend();

}  // namespace lensport
