// Context, device list and camera filter, opening and closing cameras.

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "libuvc.h"
#include "libuvc_ext.h"
#include "libuvc_stream.h"

using lensport::UsbBackend;
using lensport::UsbDevice;

namespace {

// Read only by uvc_init, and only when the caller passes no backend. Swapping it with
// uvc_set_backend_factory leaves contexts made earlier with the backend they already built.
lensport::UsbBackendFactory gBackendFactory = &lensport::makeLibusbBackend;

// Logged by uvc_open each time a camera is opened.
const char kBuildText[] = "uvcgit: GITDIR-NOTFOUND build: 2017-02-17T17:12:44";

// Runs only for a context that owns its backend. The stop flag is checked between calls, so a stop
// takes effect once the current handleEventsTimeout call returns.
void handlerThread(uvc_context* ctx) {
  while (!ctx->kill_handler_thread) ctx->backend->handleEventsTimeout(1000);
}

// ref starts at 1 for the list that creates the wrapper. uvc_unref_device drops the USB reference
// together with the wrapper count, so the two move in step.
uvc_device* newDevice(uvc_context* ctx, UsbDevice* usb_dev) {
  auto* dev = new uvc_device;
  dev->ctx = ctx;
  dev->ref = 1;
  dev->usb_dev = usb_dev;  // takes over the caller's reference
  return dev;
}

// A device counts as a camera when uvc_is_vendor_class_camera accepts its ids or any alternate
// setting of any interface is video streaming (class 14, subclass 2). A failed device descriptor
// read gives false. Once obtained, the config descriptor is freed on both paths.
bool isUvcDevice(UsbBackend* backend, UsbDevice* usb_dev) {
  libusb_config_descriptor* config = nullptr;
  if (backend->getConfigDescriptor(usb_dev, 0, &config) != 0) return false;
  libusb_device_descriptor desc{};
  bool ok = false;
  if (backend->getDeviceDescriptor(usb_dev, &desc) == 0) {
    ok = uvc_is_vendor_class_camera(desc.idVendor, desc.idProduct);
    for (int i = 0; !ok && i < config->bNumInterfaces; ++i) {
      const libusb_interface& iface = config->interface[i];
      for (int a = 0; !ok && a < iface.num_altsetting; ++a) {
        ok = iface.altsetting[a].bInterfaceClass == 14 && iface.altsetting[a].bInterfaceSubClass == 2;
      }
    }
  }
  backend->freeConfigDescriptor(config);
  return ok;
}

// The camera answers its vendor requests on extension unit 6; a device whose video-control
// interface declares no such unit is someone else's and is neither listed nor opened. Only the
// descriptors that libusb keeps from enumeration are read: the device is not opened.
bool showsCameraUnit(UsbBackend* backend, UsbDevice* usb_dev, const libusb_device_descriptor& desc) {
  libusb_config_descriptor* config = nullptr;
  if (backend->getConfigDescriptor(usb_dev, 0, &config) != 0) return false;
  bool vendorClass = uvc_is_vendor_class_camera(desc.idVendor, desc.idProduct);
  const libusb_interface_descriptor* vc = nullptr;
  for (int i = 0; !vc && i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    if (iface.num_altsetting < 1 || !iface.altsetting) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    if ((alt.bInterfaceClass == 14 || (vendorClass && alt.bInterfaceClass == 255)) &&
        alt.bInterfaceSubClass == 1) {
      vc = &alt;
    }
  }
  bool shown = false;
  // With no control interface or no extra bytes, left stays 0, the loop never runs and the device
  // is not shown.
  const uint8_t* p = vc ? vc->extra : nullptr;
  size_t left = vc && vc->extra_length > 0 ? static_cast<size_t>(vc->extra_length) : 0;
  while (p && !shown && left >= 3) {
    size_t len = p[0];
    // A damaged length ends the walk with whatever was found so far.
    if (len < 3 || len > left) break;
    // A whole VC_EXTENSION_UNIT: 24 bytes with no input pins and no control bytes.
    if (p[1] == 0x24 && p[2] == 0x06 && len >= 24 && p[3] == UVCEXT_XU_ID) {
      size_t pins = p[21];
      // pins is bNrInPins. The first test makes bControlSize at 22 + pins readable; the second
      // checks that the control bytes fit. Example: 1 pin and bControlSize 2 need a block of at
      // least 27 bytes.
      shown = 22 + pins < len && 24 + pins + p[22 + pins] <= len;
    }
    p += len;
    left -= len;
  }
  backend->freeConfigDescriptor(config);
  return shown;
}

// At most 63 bytes are requested so the terminating zero always fits, and a larger reported length
// is clamped. A negative result gives null. Otherwise the copy comes from strdup and is released
// with free in uvc_free_device_descriptor.
char* readString(UsbBackend* backend, lensport::UsbHandle* h, uint8_t index) {
  unsigned char buf[64] = {};
  int n = backend->getStringDescriptorAscii(h, index, buf, sizeof buf - 1);
  if (n < 0) return nullptr;
  if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
  buf[n] = 0;
  return strdup(reinterpret_cast<char*>(buf));
}

}  // namespace

// A null factory puts the libusb factory back.
void uvc_set_backend_factory(lensport::UsbBackendFactory factory) {
  gBackendFactory = factory ? factory : &lensport::makeLibusbBackend;
}

// The first argument is ignored. Without a backend, the context builds and initializes its own and
// marks it owned; only then may it run the handler thread and exit the backend in uvc_exit. A
// passed backend stays the caller's. If init fails, the context is deleted, *pctx is untouched and
// the backend's code is returned.
int uvc_init(void*, uvc_context** pctx, UsbBackend* backend) {
  auto* ctx = new uvc_context;
  if (!backend) {
    ctx->owned_backend = gBackendFactory();
    int ret = ctx->owned_backend->init();
    if (ret != 0) {
      delete ctx;
      return ret;
    }
    ctx->backend = ctx->owned_backend.get();
    ctx->own_usb_ctx = 1;
  } else {
    ctx->backend = backend;
  }
  *pctx = ctx;
  return UVC_SUCCESS;
}

void uvc_exit(uvc_context* ctx) {
  while (ctx->open_devices) uvc_close(ctx->open_devices);
  if (ctx->own_usb_ctx) ctx->owned_backend->exit();
  delete ctx;
}

void uvc_set_debuglog(uvc_context* ctx, const char*, int level) { ctx->backend->setDebug(level); }

void uvc_start_handler_thread(uvc_context* ctx) {
  if (ctx->own_usb_ctx) ctx->handler_thread = std::thread(handlerThread, ctx);
}

// Returns a null-terminated calloc array holding one new wrapper per camera, each taking over the
// reference that getDeviceList handed out. Devices that are not cameras give that reference
// straight back. Free the result with uvc_free_device_list(list, 1).
int uvc_get_device_list(uvc_context* ctx, uvc_device*** list) {
  std::vector<UsbDevice*> usb;
  if (ctx->backend->getDeviceList(&usb) != 0) return UVC_ERROR_IO;
  std::vector<uvc_device*> found;
  for (UsbDevice* d : usb) {
    if (isUvcDevice(ctx->backend, d)) {
      found.push_back(newDevice(ctx, d));
    } else {
      ctx->backend->unrefDevice(d);
    }
  }
  auto** out = static_cast<uvc_device**>(calloc(found.size() + 1, sizeof(uvc_device*)));
  if (!out) {
    // On allocation failure, the wrappers already made are dropped again so no reference is left
    // behind.
    for (uvc_device* d : found) uvc_unref_device(d);
    return UVC_ERROR_NO_MEM;
  }
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
  *list = out;
  return UVC_SUCCESS;
}

void uvc_free_device_list(uvc_device** list, uint8_t unref_devices) {
  if (!list) return;
  // With unref_devices 0, only the array is freed and the devices keep their references.
  if (unref_devices) {
    for (uvc_device** d = list; *d; ++d) uvc_unref_device(*d);
  }
  free(list);
}

// vid and pid of 0 match anything, and a match must also show the camera's extension unit. Each
// kept device gets an extra reference before the list drops its own, so the caller holds one per
// device and must unref each and free the array. Example: three cameras, one matching; it goes
// from ref 1 to 2 and back to 1, while the other two reach 0 and are deleted.
int uvc_get_devices(uvc_context* ctx, uvc_device*** devs, int* count, int vid, int pid) {
  uvc_device** list = nullptr;
  int ret = uvc_get_device_list(ctx, &list);
  if (ret != UVC_SUCCESS) return ret;
  size_t total = 0;
  while (list[total]) ++total;
  auto** result = static_cast<uvc_device**>(calloc(total + 1, sizeof(uvc_device*)));
  int n = 0;
  for (size_t i = 0; result && i < total; ++i) {
    libusb_device_descriptor desc{};
    if (ctx->backend->getDeviceDescriptor(list[i]->usb_dev, &desc) != 0) continue;
    bool match = (vid == 0 || desc.idVendor == vid) && (pid == 0 || desc.idProduct == pid);
    if (!match || !showsCameraUnit(ctx->backend, list[i]->usb_dev, desc)) continue;
    UVC_INFO("device bus number: %d, device address: %d", uvc_get_bus_number(list[i]),
             uvc_get_device_address(list[i]));
    uvc_ref_device(list[i]);
    result[n++] = list[i];
  }
  uvc_free_device_list(list, 1);
  // A failed calloc skips the loop, so the list is still freed before UVC_ERROR_NO_MEM.
  if (!result) return UVC_ERROR_NO_MEM;
  // With no match, *devs is left unset and *count becomes 0.
  if (n == 0) {
    free(result);
    *count = 0;
    return UVC_ERROR_NO_DEVICE;
  }
  *devs = result;
  *count = n;
  return UVC_SUCCESS;
}

// The first device passing all three filters wins; 0 and null are wildcards. Strings are read only
// from a device that opens, so a device that cannot be opened never matches a serial filter. The
// reference on the winner is taken before the list's references are dropped.
int uvc_find_device(uvc_context* ctx, uvc_device** dev, int vid, int pid, const char* sn) {
  uvc_device** list = nullptr;
  int ret = uvc_get_device_list(ctx, &list);
  if (ret != UVC_SUCCESS) return ret;
  uvc_device* found = nullptr;
  for (uvc_device** d = list; *d && !found; ++d) {
    uvc_device_descriptor* desc = nullptr;
    if (uvc_get_device_descriptor(*d, &desc) != UVC_SUCCESS) continue;
    if ((!vid || desc->idVendor == vid) && (!pid || desc->idProduct == pid) &&
        (!sn || (desc->serialNumber && strcmp(desc->serialNumber, sn) == 0))) {
      found = *d;
    }
    uvc_free_device_descriptor(desc);
  }
  if (found) uvc_ref_device(found);
  uvc_free_device_list(list, 1);
  if (!found) return UVC_ERROR_NO_DEVICE;
  *dev = found;
  return UVC_SUCCESS;
}

// A device that cannot be opened still succeeds, with only the ids set and the three strings null
// as calloc left them. A failed device descriptor read returns the backend's code unchanged.
int uvc_get_device_descriptor(uvc_device* dev, uvc_device_descriptor** desc) {
  UsbBackend* backend = dev->ctx->backend;
  libusb_device_descriptor usb_desc{};
  int ret = backend->getDeviceDescriptor(dev->usb_dev, &usb_desc);
  if (ret != 0) return ret;
  auto* d = static_cast<uvc_device_descriptor*>(calloc(1, sizeof(uvc_device_descriptor)));
  if (!d) return UVC_ERROR_NO_MEM;
  d->idVendor = usb_desc.idVendor;
  d->idProduct = usb_desc.idProduct;
  lensport::UsbHandle* h = nullptr;
  if (backend->open(dev->usb_dev, &h) == 0) {
    if (usb_desc.iSerialNumber) d->serialNumber = readString(backend, h, usb_desc.iSerialNumber);
    if (usb_desc.iManufacturer) d->manufacturer = readString(backend, h, usb_desc.iManufacturer);
    if (usb_desc.iProduct) d->product = readString(backend, h, usb_desc.iProduct);
    backend->close(h);
  }
  *desc = d;
  return UVC_SUCCESS;
}

void uvc_free_device_descriptor(uvc_device_descriptor* desc) {
  if (!desc) return;
  free(desc->serialNumber);
  free(desc->manufacturer);
  free(desc->product);
  free(desc);
}

// Each call raises both the wrapper count and the backend's device count, so every uvc_ref_device
// needs exactly one uvc_unref_device.
void uvc_ref_device(uvc_device* dev) {
  dev->ref.fetch_add(1);
  dev->ctx->backend->refDevice(dev->usb_dev);
}

void uvc_unref_device(uvc_device* dev) {
  dev->ctx->backend->unrefDevice(dev->usb_dev);
  // Only the call that takes the count from 1 to 0 deletes the wrapper.
  if (dev->ref.fetch_sub(1) == 1) delete dev;
}

uint8_t uvc_get_bus_number(uvc_device* dev) { return dev->ctx->backend->busNumber(dev->usb_dev); }
uint8_t uvc_get_device_address(uvc_device* dev) { return dev->ctx->backend->deviceAddress(dev->usb_dev); }
UsbDevice* uvc_get_usb_device(uvc_device* dev) { return dev->usb_dev; }

// Matches by backend device pointer against every handle on the open list.
int uvc_already_open(uvc_context* ctx, UsbDevice* usb_dev) {
  for (uvc_device_handle* h = ctx->open_devices; h; h = h->next) {
    if (h->dev->usb_dev == usb_dev) return 1;
  }
  return 0;
}

int uvc_num_devices(uvc_context* ctx) {
  int n = 0;
  for (uvc_device_handle* h = ctx->open_devices; h; h = h->next) ++n;
  return n;
}

// info owns the config descriptor, which is freed with it, either here when scanning fails or
// later in uvc_free_device_info. The device descriptor's result is not checked, so after a failed
// read zero ids reach the scan's vendor-class test.
int uvc_get_device_info(uvc_device* dev, uvc_device_info** pinfo) {
  UsbBackend* backend = dev->ctx->backend;
  auto* info = new (std::nothrow) uvc_device_info;
  if (!info) return UVC_ERROR_NO_MEM;
  info->backend = backend;
  if (backend->getConfigDescriptor(dev->usb_dev, 0, &info->config) != 0) {
    info->config = nullptr;
    delete info;
    return UVC_ERROR_IO;
  }
  libusb_device_descriptor desc{};
  backend->getDeviceDescriptor(dev->usb_dev, &desc);
  int ret = uvc_scan_control(info, desc.idVendor, desc.idProduct);
  if (ret != UVC_SUCCESS) {
    uvc_free_device_info(info);
    return ret;
  }
  *pinfo = info;
  return UVC_SUCCESS;
}

void uvc_free_device_info(uvc_device_info* info) {
  if (!info) return;
  // The backend is kept in info so the config can be freed without the device.
  if (info->config && info->backend) info->backend->freeConfigDescriptor(info->config);
  delete info;
}

namespace {
// Gives an interface back to the kernel driver that this handle took it from.
int reattach(uvc_device_handle* devh, int idx) {
  // The index leaves detached_ifs before the attempt, so releaseAll does not retry a failed
  // reattach. Not found and not supported both count as success.
  devh->detached_ifs.erase(idx);
  int ret = devh->dev->ctx->backend->attachKernelDriver(devh->usb_devh, idx);
  if (ret == 0 || ret == LIBUSB_ERROR_NOT_FOUND || ret == LIBUSB_ERROR_NOT_SUPPORTED) return UVC_SUCCESS;
  UVC_ERR("error reattaching kernel driver to interface %d: %s", idx, uvc_strerror(ret));
  return ret;
}
}  // namespace

// Only the interfaces the layer claims lose their kernel driver, and each one it detached gets
// its driver back: the camera's other interfaces (audio, storage) stay with the system.
int uvc_claim_if(uvc_device_handle* devh, int idx) {
  UsbBackend* backend = devh->dev->ctx->backend;
  int ret = backend->detachKernelDriver(devh->usb_devh, idx);
  // Only a successful detach is recorded, so later reattaching touches only drivers this handle
  // removed.
  if (ret == 0) devh->detached_ifs.insert(idx);
  // No active driver, or no detach support on the platform, is not an error. Any other detach
  // failure returns before the claim.
  if (ret != 0 && ret != LIBUSB_ERROR_NOT_FOUND && ret != LIBUSB_ERROR_NOT_SUPPORTED) {
    UVC_ERR("not claiming interface %d: unable to detach kernel driver (%s)", idx, uvc_strerror(ret));
    return ret;
  }
  ret = backend->claimInterface(devh->usb_devh, idx);
  if (ret == 0) {
    devh->claimed_ifs.insert(idx);
  } else if (devh->detached_ifs.count(idx)) {
    reattach(devh, idx);
  }
  return ret;
}

// An interface with more than one alternate setting is returned to setting 0 before release, and
// the result of that call is ignored. A failed release returns at once and leaves both sets
// unchanged.
int uvc_release_if(uvc_device_handle* devh, int idx) {
  UsbBackend* backend = devh->dev->ctx->backend;
  const libusb_config_descriptor* config = devh->info ? devh->info->config : nullptr;
  if (config && idx >= 0 && idx < config->bNumInterfaces && config->interface[idx].num_altsetting > 1) {
    backend->setInterfaceAltSetting(devh->usb_devh, idx, 0);
  }
  int ret = backend->releaseInterface(devh->usb_devh, idx);
  if (ret != 0) return ret;
  devh->claimed_ifs.erase(idx);
  return devh->detached_ifs.count(idx) ? reattach(devh, idx) : UVC_SUCCESS;
}

namespace {
// Every interface this handle still holds goes back, and every driver it detached is reattached.
void releaseAll(uvc_device_handle* devh) {
  // The loops run over copies because uvc_release_if and reattach erase from the sets. The second
  // pass reattaches every driver still recorded, including one whose release failed.
  std::set<int> claimed = devh->claimed_ifs;
  for (int idx : claimed) uvc_release_if(devh, idx);
  std::set<int> detached = devh->detached_ifs;
  for (int idx : detached) reattach(devh, idx);
}
}  // namespace

// Takes a device reference for the handle, reads and scans the descriptors, and claims the control
// interface only; streaming interfaces are not claimed here. Any failure undoes these steps in
// reverse and returns the error.
int uvc_open(uvc_device* dev, uvc_device_handle** pdevh) {
  UVC_INFO("kestrova camera base driver: 1.0, version: %s", kBuildText);
  uvc_context* ctx = dev->ctx;
  UsbBackend* backend = ctx->backend;
  lensport::UsbHandle* usb_devh = nullptr;
  int ret = backend->open(dev->usb_dev, &usb_devh);
  if (ret != 0) return ret;

  uvc_ref_device(dev);
  auto* devh = new uvc_device_handle;
  devh->dev = dev;
  devh->usb_devh = usb_devh;

  ret = uvc_get_device_info(dev, &devh->info);
  if (ret == UVC_SUCCESS) ret = uvc_claim_if(devh, devh->info->ctrl_if.bInterfaceNumber);
  if (ret != UVC_SUCCESS) {
    releaseAll(devh);
    backend->close(usb_devh);
    uvc_unref_device(dev);
    uvc_free_devh(devh);
    return ret;
  }
  libusb_device_descriptor desc{};
  backend->getDeviceDescriptor(dev->usb_dev, &desc);
  // A single vendor and product pair sets is_isight.
  devh->is_isight = desc.idVendor == 0x05AC && desc.idProduct == 0x8501;

  // The handler thread starts only for the context's first open handle, so a context runs at most
  // one.
  if (ctx->own_usb_ctx && !ctx->open_devices) uvc_start_handler_thread(ctx);
  // Append to the open list.
  if (!ctx->open_devices) {
    ctx->open_devices = devh;
  } else {
    uvc_device_handle* tail = ctx->open_devices;
    while (tail->next) tail = tail->next;
    tail->next = devh;
    devh->prev = tail;
  }
  *pdevh = devh;
  return UVC_SUCCESS;
}

// Does not close the USB handle or drop the device reference. uvc_close and uvc_open's error path
// do both before calling this.
void uvc_free_devh(uvc_device_handle* devh) {
  uvc_free_device_info(devh->info);
  if (devh->status_xfer) devh->dev->ctx->backend->freeTransfer(devh->status_xfer);
  delete devh;
}

// Streaming stops before any interface is released. For the only open handle on an owned backend,
// the kill flag is set and the handler thread joined after the handle closes. The flag is cleared
// at the end so a later uvc_open can start a new thread. The handle leaves the doubly linked open
// list before it is freed.
void uvc_close(uvc_device_handle* devh) {
  uvc_context* ctx = devh->dev->ctx;
  if (devh->streams) uvc_stop_streaming(devh);
  uvc_release_if(devh, devh->info->ctrl_if.bInterfaceNumber);
  // A streaming interface claimed by a probe without a stream is still held.
  releaseAll(devh);
  if (ctx->own_usb_ctx && ctx->open_devices == devh && !devh->next) {
    ctx->kill_handler_thread = 1;
    ctx->backend->close(devh->usb_devh);
    if (ctx->handler_thread.joinable()) ctx->handler_thread.join();
  } else {
    ctx->backend->close(devh->usb_devh);
  }
  if (devh->prev) devh->prev->next = devh->next;
  if (devh->next) devh->next->prev = devh->prev;
  if (ctx->open_devices == devh) ctx->open_devices = devh->next;
  uvc_unref_device(devh->dev);
  uvc_free_devh(devh);
  ctx->kill_handler_thread = 0;
}

uvc_device* uvc_get_device(uvc_device_handle* devh) {
  // The returned device carries a new reference, which the caller must drop with uvc_unref_device.
  uvc_ref_device(devh->dev);
  return devh->dev;
}
lensport::UsbHandle* uvc_get_libusb_handle(uvc_device_handle* devh) { return devh->usb_devh; }
const std::vector<uvc_input_terminal>* uvc_get_input_terminals(uvc_device_handle* devh) {
  return &devh->info->ctrl_if.input_terminals;
}
// Output terminals are not kept, so this always returns null.
const void* uvc_get_output_terminals(uvc_device_handle*) { return nullptr; }
const std::vector<uvc_processing_unit>* uvc_get_processing_units(uvc_device_handle* devh) {
  return &devh->info->ctrl_if.processing_units;
}
const std::vector<uvc_extension_unit>* uvc_get_extension_units(uvc_device_handle* devh) {
  return &devh->info->ctrl_if.extension_units;
}
const std::vector<std::unique_ptr<uvc_format_desc>>* uvc_get_format_descs(uvc_device_handle* devh) {
  // Only the first streaming interface's formats are returned, or null when the device has no
  // streaming interface.
  if (devh->info->stream_ifs.empty()) return nullptr;
  return &devh->info->stream_ifs.front()->formats;
}

void uvc_set_status_callback(uvc_device_handle* devh, void (*cb)(int, int, int, int, void*, size_t, void*),
                             void* user_ptr) {
  // Invoked from uvc_process_status_xfer with user_ptr as its last argument.
  devh->status_cb = cb;
  devh->status_user_ptr = user_ptr;
}

// The low nibble of the first byte is the status type, and packets under 4 bytes are dropped. Type
// 1 needs a known input terminal (class 17) or processing unit (class 18) as originator and byte 2
// equal to 0; bytes 3 and 4 give selector and attribute, the rest is payload. Example: 01 03 00 02
// 00 10 with terminal 3 reports class 17, selector 2, attribute 0 and one payload byte. Type 2 is
// dropped.
void uvc_process_status_xfer(uvc_device_handle* devh, libusb_transfer* transfer) {
  if (transfer->actual_length < 4) return;
  const uint8_t* data = transfer->buffer;
  int status_class = -1, selector = 0, attribute = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  switch (data[0] & 0x0F) {
    case 1: {
      if (transfer->actual_length < 5 || data[1] == 0 || data[2] != 0) return;
      uint8_t originator = data[1];
      bool found = false;
      for (const auto& t : devh->info->ctrl_if.input_terminals) {
        if (t.bTerminalID == originator) {
          status_class = 17;
          found = true;
          break;
        }
      }
      for (size_t i = 0; !found && i < devh->info->ctrl_if.processing_units.size(); ++i) {
        if (devh->info->ctrl_if.processing_units[i].bUnitID == originator) {
          status_class = 18;
          found = true;
        }
      }
      if (!found) return;
      selector = data[3];
      attribute = data[4];
      payload = data + 5;
      payload_len = static_cast<size_t>(transfer->actual_length - 5);
      break;
    }
    case 2:
      return;
    default:
      // Any other status type is reported with its nibble as the class, attribute 255 and no
      // payload.
      status_class = data[0] & 0x0F;
      selector = 0;
      attribute = 255;
      break;
  }
  if (devh->status_cb) {
    // The second argument is always 0.
    devh->status_cb(status_class, 0, selector, attribute, const_cast<uint8_t*>(payload), payload_len,
                    devh->status_user_ptr);
  }
}
