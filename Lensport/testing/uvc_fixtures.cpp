/*
 * Builds UVC class-specific descriptor blocks as byte vectors, each starting with a placeholder
 * length byte that finish overwrites with the block's final size, with multi-byte fields appended
 * little-endian by le16 and le32. Callers concatenate blocks into an alternate setting's extra
 * bytes, and videoControl and videoStreaming wrap those bytes with an interface number, class and
 * subclass into fake::AltSetting records. cameraInterfaces assembles a complete two-interface
 * camera from these pieces for the fake bus.
 */
#include "uvc_fixtures.h"

namespace lensport {
namespace fixtures {

namespace {
// Low byte first: 0x0201 appends 0x01, then 0x02.
void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Same order for four bytes: 0x12345678 appends 0x78, 0x56, 0x34, 0x12.
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes finish(Bytes b) {
  // The size is stored in one byte, so a block must stay under 256 bytes for its length to be
  // exact.
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}
}  // namespace

const uint8_t kGuidH264[16] = {'H',  '2',  '6',  '4',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kGuidYUY2[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

Bytes vcHeader(uint16_t bcdUVC, const std::vector<uint8_t>& streamingInterfaces) {
  // For vcHeader(0x0110, {1}) the block is 3 + 2 + 2 + 4 + 1 + 1 = 13 bytes, so finish writes 13.
  Bytes b{0, 0x24, 0x01};
  le16(b, bcdUVC);
  le16(b, 0);         // wTotalLength (not read)
  le32(b, 48000000);  // dwClockFrequency
  b.push_back(static_cast<uint8_t>(streamingInterfaces.size()));
  for (uint8_t i : streamingInterfaces) b.push_back(i);
  return finish(b);
}

Bytes cameraTerminal(uint8_t id, uint8_t controlSize) {
  Bytes b{0, 0x24, 0x02, id};
  le16(b, 0x0201);
  b.push_back(0);  // bAssocTerminal
  b.push_back(0);  // iTerminal
  le16(b, 10);     // wObjectiveFocalLengthMin
  le16(b, 20);     // wObjectiveFocalLengthMax
  le16(b, 15);     // wOcularFocalLength
  b.push_back(controlSize);
  // Each control byte differs: the default size of 3 gives 0x11, 0x22, 0x33, making the block 18
  // bytes long.
  for (uint8_t i = 0; i < controlSize; ++i) b.push_back(static_cast<uint8_t>(0x11 * (i + 1)));
  return finish(b);
}

Bytes inputTerminal(uint8_t id, uint16_t type) {
  Bytes b{0, 0x24, 0x02, id};
  le16(b, type);
  b.push_back(0);
  b.push_back(0);
  return finish(b);
}

// A fixed block, so finish writes 9.
Bytes outputTerminal(uint8_t id) { return finish({0, 0x24, 0x03, id, 0x01, 0x01, 0, 2, 0}); }

Bytes processingUnit(uint8_t id, uint8_t source, uint8_t controlSize) {
  Bytes b{0, 0x24, 0x05, id, source};
  le16(b, 0);  // wMaxMultiplier
  b.push_back(controlSize);
  // The default size of 2 gives control bytes 0x0F and 0x10.
  for (uint8_t i = 0; i < controlSize; ++i) b.push_back(static_cast<uint8_t>(0x0F + i));
  b.push_back(0);  // iProcessing
  return finish(b);
}

Bytes extensionUnit(uint8_t id, uint8_t inPins, uint8_t controlSize) {
  Bytes b{0, 0x24, 0x06, id};
  // Sixteen bytes, 0xA0 through 0xAF, follow the unit id.
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  b.push_back(16);  // bNumControls
  b.push_back(inPins);
  // Each input pin names source 2, which in cameraInterfaces is the processing unit.
  for (uint8_t i = 0; i < inPins; ++i) b.push_back(2);
  b.push_back(controlSize);
  for (uint8_t i = 0; i < controlSize; ++i) b.push_back(0xFF);
  b.push_back(0);  // iExtension
  return finish(b);
}

Bytes vsInputHeader(uint8_t endpoint, uint8_t formats, uint8_t terminalLink) {
  // The format count sits at b[3], and one zero byte per format is appended at the end, matching
  // bControlSize 1.
  Bytes b{0, 0x24, 0x01, formats};
  le16(b, 0);
  b.push_back(endpoint);
  b.push_back(0);  // bmInfo
  b.push_back(terminalLink);
  b.push_back(0);  // bStillCaptureMethod
  b.push_back(0);  // bTriggerSupport
  b.push_back(0);  // bTriggerUsage
  b.push_back(1);  // bControlSize
  for (uint8_t i = 0; i < formats; ++i) b.push_back(0);
  return finish(b);
}

Bytes mjpegFormat(uint8_t index, uint8_t frames) {
  // frames counts the frame descriptors that follow this format.
  return finish({0, 0x24, 0x06, index, frames, 0x01, 1, 16, 9, 0, 0});
}

namespace {
Bytes frameHead(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h) {
  Bytes b{0, 0x24, subtype, index, 0};
  le16(b, w);
  le16(b, h);
  le32(b, 1000000);   // dwMinBitRate
  le32(b, 90000000);  // dwMaxBitRate
  return b;
}
}  // namespace

Bytes mjpegFrame(uint8_t index, uint16_t w, uint16_t h, const std::vector<uint32_t>& intervals,
                 uint32_t maxBuffer) {
  Bytes b = frameHead(0x07, index, w, h);
  // A maxBuffer of 0 defaults to w*h*2, widened to 32 bits before multiplying: 1280x720 gives
  // 1843200.
  le32(b, maxBuffer ? maxBuffer : static_cast<uint32_t>(w) * h * 2);
  // The default interval is the first listed one, or 0 when the list is empty; the count byte and
  // every interval follow it.
  le32(b, intervals.empty() ? 0 : intervals[0]);
  b.push_back(static_cast<uint8_t>(intervals.size()));
  for (uint32_t i : intervals) le32(b, i);
  return finish(b);
}

Bytes mjpegFrameContinuous(uint8_t index, uint16_t w, uint16_t h, uint32_t min, uint32_t max, uint32_t step) {
  Bytes b = frameHead(0x07, index, w, h);
  le32(b, static_cast<uint32_t>(w) * h * 2);
  le32(b, min);
  // A count of 0 marks the continuous form: min, max and step replace the list, and min doubles as
  // the default.
  b.push_back(0);
  le32(b, min);
  le32(b, max);
  le32(b, step);
  return finish(b);
}

Bytes uncompressedFormat(uint8_t index, const uint8_t guid[16]) {
  Bytes b{0, 0x24, 0x04, index, 1};
  b.insert(b.end(), guid, guid + 16);
  for (uint8_t v : {16, 1, 16, 9, 0, 0}) b.push_back(v);
  return finish(b);
}

Bytes frameBasedFormat(uint8_t index, const uint8_t guid[16], uint8_t frames) {
  Bytes b{0, 0x24, 0x10, index, frames};
  b.insert(b.end(), guid, guid + 16);
  for (uint8_t v : {16, 1, 2, 1, 0, 0, 1}) b.push_back(v);
  return finish(b);
}

Bytes frameBasedFrame(uint8_t index, uint16_t w, uint16_t h, const std::vector<uint32_t>& intervals) {
  Bytes b = frameHead(0x11, index, w, h);
  // Unlike mjpegFrame, there is no buffer-size field, and bytes-per-line (0) sits between the
  // count and the interval list.
  le32(b, intervals.empty() ? 0 : intervals[0]);
  b.push_back(static_cast<uint8_t>(intervals.size()));
  le32(b, 0);  // dwBytesPerLine
  for (uint32_t i : intervals) le32(b, i);
  return finish(b);
}

Bytes stillImageFrame(uint8_t endpoint, const std::vector<std::pair<uint16_t, uint16_t>>& sizes,
                      const std::vector<uint8_t>& compressions) {
  // The size count sits at b[4], followed by each width then height, then the compression count
  // and its values.
  Bytes b{0, 0x24, 0x03, endpoint, static_cast<uint8_t>(sizes.size())};
  for (const auto& s : sizes) {
    le16(b, s.first);
    le16(b, s.second);
  }
  b.push_back(static_cast<uint8_t>(compressions.size()));
  for (uint8_t c : compressions) b.push_back(c);
  return finish(b);
}

Bytes colorMatching() { return finish({0, 0x24, 0x0D, 1, 1, 4}); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Parts are joined in order, and each keeps the length byte finish gave it.
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

fake::AltSetting videoControl(uint8_t number, Bytes extra) {
  fake::AltSetting a;
  a.interfaceNumber = number;
  a.interfaceClass = 14;
  a.interfaceSubClass = 1;
  a.extra = std::move(extra);
  // Every control interface built here gets one interrupt endpoint, 0x87, with 16-byte packets.
  a.endpoints.push_back(endpoint(0x87, 16, LIBUSB_TRANSFER_TYPE_INTERRUPT));
  return a;
}

fake::AltSetting videoStreaming(uint8_t number, uint8_t alt, Bytes extra,
                                std::vector<libusb_endpoint_descriptor> endpoints) {
  fake::AltSetting a;
  a.interfaceNumber = number;
  a.alternateSetting = alt;
  a.interfaceClass = 14;
  a.interfaceSubClass = 2;
  a.extra = std::move(extra);
  // With the default empty list, a streaming alternate setting has no endpoints.
  a.endpoints = std::move(endpoints);
  return a;
}

libusb_endpoint_descriptor endpoint(uint8_t address, uint16_t maxPacketSize, uint8_t attributes) {
  // Value-initialized, so fields not set here, such as bInterval, are 0.
  libusb_endpoint_descriptor e{};
  e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
  e.bDescriptorType = LIBUSB_DT_ENDPOINT;
  e.bEndpointAddress = address;
  e.bmAttributes = attributes;
  e.wMaxPacketSize = maxPacketSize;
  return e;
}

std::vector<fake::Interface> cameraInterfaces(uint16_t bcdUVC) {
  Bytes vc = concat(
      {vcHeader(bcdUVC, {1}), cameraTerminal(1), processingUnit(2, 1), extensionUnit(6), outputTerminal(3)});
  // The header declares 2 formats on endpoint 0x81, linked to terminal 3: MJPEG format 1 lists 2
  // frames and frame-based format 2 lists 1.
  Bytes vs = concat({vsInputHeader(0x81, 2, 3), mjpegFormat(1, 2), mjpegFrame(1, 1280, 720, {333333, 666666}),
                     mjpegFrame(2, 2560, 1280, {333333}),
                     stillImageFrame(0, {{2560, 1280}, {1280, 720}}, {1}), frameBasedFormat(2, kGuidH264, 1),
                     frameBasedFrame(1, 2560, 1280, {333333, 666666}), colorMatching()});
  // Each interface has only alternate setting 0; streaming uses one bulk endpoint, 0x81, with
  // 512-byte packets.
  std::vector<fake::Interface> ifaces(2);
  ifaces[0].alts.push_back(videoControl(0, vc));
  ifaces[1].alts.push_back(videoStreaming(1, 0, vs, {endpoint(0x81, 512, LIBUSB_TRANSFER_TYPE_BULK)}));
  return ifaces;
}

}  // namespace fixtures
}  // namespace lensport
