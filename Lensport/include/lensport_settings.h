#pragma once

// Settings of the extension, read when "Run" starts the loop thread. The defaults are the product's;
// a host or a test may change them once, before "Run".

#include <cstdint>

#include "usb_backend.h"

namespace lensport {

struct Settings {
  // 0 matches every vendor, so the product id alone picks the camera.
  uint16_t vendorId = 0;
  uint16_t productId = 0x1000;
  uint32_t pollPeriodMs = 1000;
  // The USB backend the discovery service's context makes for itself; null means libusb.
  UsbBackendFactory backendFactory = nullptr;
};

Settings& settings();

}  // namespace lensport

// Exported for hosts that configure the extension by symbol (tests drive it this way).
extern "C" __attribute__((visibility("default"))) void LensportApplySettings(
    const lensport::Settings* settings);
