#pragma once

// Hand-built USB Video Class descriptors, byte by byte as a camera would report them, and a
// complete fake camera built from them.

#include <cstdint>
#include <memory>
#include <vector>

#include "fake_usb.h"

namespace lensport {
namespace fixtures {

using Bytes = std::vector<uint8_t>;

Bytes vcHeader(uint16_t bcdUVC, const std::vector<uint8_t>& streamingInterfaces);
Bytes cameraTerminal(uint8_t id, uint8_t controlSize = 3);
Bytes inputTerminal(uint8_t id, uint16_t type);
Bytes outputTerminal(uint8_t id);
Bytes processingUnit(uint8_t id, uint8_t source, uint8_t controlSize = 2);
Bytes extensionUnit(uint8_t id, uint8_t inPins = 1, uint8_t controlSize = 2);
Bytes vsInputHeader(uint8_t endpoint, uint8_t formats, uint8_t terminalLink);
Bytes mjpegFormat(uint8_t index, uint8_t frames);
Bytes mjpegFrame(uint8_t index, uint16_t w, uint16_t h, const std::vector<uint32_t>& intervals,
                 uint32_t maxBuffer = 0);
Bytes mjpegFrameContinuous(uint8_t index, uint16_t w, uint16_t h, uint32_t min, uint32_t max, uint32_t step);
Bytes uncompressedFormat(uint8_t index, const uint8_t guid[16]);
Bytes frameBasedFormat(uint8_t index, const uint8_t guid[16], uint8_t frames);
Bytes frameBasedFrame(uint8_t index, uint16_t w, uint16_t h, const std::vector<uint32_t>& intervals);
Bytes stillImageFrame(uint8_t endpoint, const std::vector<std::pair<uint16_t, uint16_t>>& sizes,
                      const std::vector<uint8_t>& compressions);
Bytes colorMatching();
Bytes concat(std::initializer_list<Bytes> parts);

extern const uint8_t kGuidH264[16];
extern const uint8_t kGuidYUY2[16];

fake::AltSetting videoControl(uint8_t number, Bytes extra);
fake::AltSetting videoStreaming(uint8_t number, uint8_t alt, Bytes extra,
                                std::vector<libusb_endpoint_descriptor> endpoints = {});
libusb_endpoint_descriptor endpoint(uint8_t address, uint16_t maxPacketSize, uint8_t attributes);

// Control interface 0 (camera terminal 1, processing unit 2, extension unit 6) and streaming
// interface 1: MJPEG 1280x720 and 2560x1280, frame-based H.264 2560x1280, a still descriptor.
std::vector<fake::Interface> cameraInterfaces(uint16_t bcdUVC = 0x0110);

}  // namespace fixtures
}  // namespace lensport
