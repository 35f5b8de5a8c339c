#pragma once

// A fake bus with one camera opened through the UVC layer, for tests of what runs on a handle.

#include <gtest/gtest.h>

#include <memory>

#include "fake_camera.h"
#include "libuvc.h"
#include "uvc_fixtures.h"

namespace lensport {

class OpenCamera {
 public:
  explicit OpenCamera(std::vector<fake::Interface> interfaces = fixtures::cameraInterfaces(), uint8_t bus = 1,
                      uint8_t address = 5)
      : backend(fake::makeBackend(fakeBus)) {
    device = fakeBus.add(bus, address, 0x2D5A, 0x1000, std::move(interfaces));
    camera = std::make_unique<fake::Camera>(device);
    EXPECT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
    uvc_device** list = nullptr;
    int count = 0;
    EXPECT_EQ(uvc_get_devices(ctx, &list, &count, 0, 0), 0);
    EXPECT_EQ(count, 1);
    dev = list[0];
    free(list);
    openResult = uvc_open(dev, &devh);
    device->clearLog();
  }
  ~OpenCamera() {
    if (openResult == 0) uvc_close(devh);
    uvc_unref_device(dev);
    uvc_exit(ctx);
  }

  fake::Bus fakeBus;
  std::unique_ptr<UsbBackend> backend;
  std::shared_ptr<fake::Device> device;
  std::unique_ptr<fake::Camera> camera;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
  int openResult = -1;
};

}  // namespace lensport
