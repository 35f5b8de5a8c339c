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
                      uint8_t address = 5) {
    device = fakeBus.add(bus, address, 0x2D5A, 0x1000, std::move(interfaces));
    camera = std::make_unique<fake::Camera>(device);
    // The context makes its own backend, as the product's does, and so runs its own event thread.
    currentBus() = &fakeBus;
    uvc_set_backend_factory([] { return fake::makeBackend(*currentBus()); });
    EXPECT_EQ(uvc_init(nullptr, &ctx, nullptr), 0);
    uvc_set_backend_factory(nullptr);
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

  static fake::Bus*& currentBus() {
    static fake::Bus* bus = nullptr;
    return bus;
  }

  fake::Bus fakeBus;
  std::shared_ptr<fake::Device> device;
  std::unique_ptr<fake::Camera> camera;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
  int openResult = -1;
};

}  // namespace lensport
