#pragma once

// One fake camera opened through the UVC layer with no test framework around it (fuzz targets).

#include <memory>

#include "fake_usb.h"
#include "libuvc.h"
#include "uvc_fixtures.h"

namespace lensport {

struct FakeRig {
  explicit FakeRig(const std::function<void(fake::Device&)>& prepare) : backend(fake::makeBackend(bus)) {
    device = bus.add(1, 5, 0x2D5A, 0x1000, fixtures::cameraInterfaces());
    device->recordControls = false;
    prepare(*device);
    uvc_init(nullptr, &ctx, backend.get());
    uvc_find_device(ctx, &dev, 0, 0, nullptr);
    uvc_open(dev, &devh);
  }
  fake::Bus bus;
  std::unique_ptr<UsbBackend> backend;
  std::shared_ptr<fake::Device> device;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
};

}  // namespace lensport
