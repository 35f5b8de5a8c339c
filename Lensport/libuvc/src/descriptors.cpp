// USB Video Class descriptors into the device info tree. Every length comes from the device, so
// each descriptor is checked against the bytes that are really there before a field is read.

#include <cstring>

#include "byte_order.h"
#include "libuvc.h"

namespace {

using lensport::readLe16;
using lensport::readLe32;

// bmControls: bControlSize bytes little-endian, never more than the 64-bit field or the descriptor.
uint64_t controls(const uint8_t* block, size_t len, size_t sizeAt) {
  // Callers must ensure len > sizeAt, so the subtraction cannot wrap; every call site checks this
  // first. Example: bControlSize 3 followed by bytes 0A 00 02 gives 0x02000A, with the first byte
  // in the lowest bits.
  size_t size = block[sizeAt];
  size_t avail = len - (sizeAt + 1);
  if (size > avail) size = avail;
  if (size > 8) size = 8;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(block[sizeAt + 1 + i]) << (8 * i);
  return v;
}

// Walks descriptors while at least 3 bytes remain; a bLength that is 0 or runs past the end is
// damaged data.
template <typename F>
int walk(const unsigned char* buffer, int size, F&& parse) {
  // The first failing parse ends the walk and its code is returned, so no later block is read.
  // Example: size 20 with blocks of bLength 9 and 11 parses both blocks. A first bLength of 21
  // returns UVC_ERROR_INVALID_DEVICE.
  while (buffer && size >= 3) {
    int block = buffer[0];
    if (block < 3 || block > size) return UVC_ERROR_INVALID_DEVICE;
    int ret = parse(buffer, static_cast<size_t>(block));
    if (ret != UVC_SUCCESS) return ret;
    buffer += block;
    size -= block;
  }
  return UVC_SUCCESS;
}

// Returns null for an index outside the configuration or for an interface without alternate
// settings. Only alternate setting 0 is ever used, both when scanning streaming interfaces and
// when finding the control interface.
const libusb_interface_descriptor* firstAlt(const libusb_config_descriptor* config, int idx) {
  if (!config || idx < 0 || idx >= config->bNumInterfaces) return nullptr;
  const libusb_interface& iface = config->interface[idx];
  if (iface.num_altsetting < 1 || !iface.altsetting) return nullptr;
  return &iface.altsetting[0];
}

// Both layouts start their interval data at offset 26. A nonzero bFrameIntervalType counts 4-byte
// discrete intervals, and the list gets a trailing 0 entry; example: 3 intervals need 26 + 12 = 38
// bytes and leave four entries. Zero means a continuous range of minimum, maximum and step, which
// also needs 38 bytes.
int parseIntervals(uvc_frame_desc* frame, const uint8_t* block, size_t len) {
  if (frame->bFrameIntervalType) {
    if (26 + 4 * static_cast<size_t>(frame->bFrameIntervalType) > len) return UVC_ERROR_INVALID_DEVICE;
    for (int i = 0; i < frame->bFrameIntervalType; ++i)
      frame->intervals.push_back(readLe32(block + 26 + 4 * i));
    frame->intervals.push_back(0);
  } else {
    if (38 > len) return UVC_ERROR_INVALID_DEVICE;
    frame->dwMinFrameInterval = readLe32(block + 26);
    frame->dwMaxFrameInterval = readLe32(block + 30);
    frame->dwFrameIntervalStep = readLe32(block + 34);
  }
  return UVC_SUCCESS;
}

// A frame attaches to the most recently parsed format, so a frame before any format is damaged
// data. The 26-byte minimum covers every fixed field read for both layouts. A frame-based frame
// has bytes per line where the others have maximum buffer size, which moves the default interval
// and interval count by four bytes. The frame is attached only after its intervals parse, so a
// failure leaves the format unchanged.
int parseFrame(uvc_streaming_interface* sif, const uint8_t* block, size_t len) {
  if (sif->formats.empty() || len < 26) return UVC_ERROR_INVALID_DEVICE;
  uvc_format_desc* format = sif->formats.back().get();
  auto frame = std::make_unique<uvc_frame_desc>();
  frame->parent = format;
  frame->bDescriptorSubtype = block[2];
  frame->bFrameIndex = block[3];
  frame->bmCapabilities = block[4];
  frame->wWidth = readLe16(block + 5);
  frame->wHeight = readLe16(block + 7);
  frame->dwMinBitRate = readLe32(block + 9);
  frame->dwMaxBitRate = readLe32(block + 13);
  if (block[2] == UVC_VS_FRAME_FRAME_BASED) {
    frame->dwDefaultFrameInterval = readLe32(block + 17);
    frame->bFrameIntervalType = block[21];
    frame->dwBytesPerLine = readLe32(block + 22);
  } else {
    frame->dwMaxVideoFrameBufferSize = readLe32(block + 17);
    frame->dwDefaultFrameInterval = readLe32(block + 21);
    frame->bFrameIntervalType = block[25];
  }
  int ret = parseIntervals(frame.get(), block, len);
  if (ret != UVC_SUCCESS) return ret;
  format->frames.push_back(std::move(frame));
  return UVC_SUCCESS;
}

// Layout: n size patterns of 4 bytes from offset 5, then a compression count m and m one-byte
// values. The first length check covers the patterns and the count byte; the second adds the m
// values. Example: n = 2 and m = 1 need 4*2 + 1 + 6 = 15 bytes.
int parseStill(uvc_streaming_interface* sif, const uint8_t* block, size_t len) {
  if (sif->formats.empty() || len < 5) return UVC_ERROR_INVALID_DEVICE;
  uvc_format_desc* format = sif->formats.back().get();
  size_t n = block[4];
  if (len < 4 * n + 6) {
    UVC_ERR("still image interface descriptor too short");
    return UVC_ERROR_INVALID_DEVICE;
  }
  // Too many patterns, or a format already holding the maximum still entries, gives
  // UVC_ERROR_NOT_SUPPORTED rather than writing past the fixed arrays.
  if (n > UVC_MAX_SIZE_PATTERNS || format->still_count >= UVC_MAX_STILL_ENTRIES)
    return UVC_ERROR_NOT_SUPPORTED;
  uvc_still_image_entry& entry = format->still[format->still_count++];
  entry = uvc_still_image_entry{};
  entry.bEndpointAddress = block[3];
  entry.bNumImageSizePatterns = static_cast<uint8_t>(n);
  UVC_INFO("still image size pattern count: %d", static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    entry.wWidth[i] = readLe16(block + 5 + 4 * i);
    entry.wHeight[i] = readLe16(block + 7 + 4 * i);
    UVC_INFO("still image pattern %dx%d", entry.wWidth[i], entry.wHeight[i]);
  }
  size_t m = block[5 + 4 * n];
  if (len < 4 * n + m + 6) {
    UVC_ERR("still image interface descriptor too short");
    return UVC_ERROR_INVALID_DEVICE;
  }
  if (m > UVC_MAX_COMPRESSION_PATTERNS) return UVC_ERROR_NOT_SUPPORTED;
  entry.bNumCompressionPattern = static_cast<uint8_t>(m);
  for (size_t i = 0; i < m; ++i) entry.bCompression[i] = block[6 + 4 * n + i];
  return UVC_SUCCESS;
}

// The streaming interface owns the format, and the returned pointer stays valid as long as that
// interface lives. Later frame and still descriptors attach to it because it is the last format.
uvc_format_desc* newFormat(uvc_streaming_interface* sif, const uint8_t* block) {
  auto format = std::make_unique<uvc_format_desc>();
  format->parent = sif;
  format->bDescriptorSubtype = block[2];
  format->bFormatIndex = block[3];
  sif->formats.push_back(std::move(format));
  return sif->formats.back().get();
}

// guidFormat and bBitsPerPixel to bCopyProtect, where uncompressed and frame-based formats share them.
void guidAndTail(uvc_format_desc* f, const uint8_t* block) {
  // Callers must have checked for at least 27 bytes, since bCopyProtect is at offset 26.
  memcpy(f->guidFormat, block + 5, 16);
  f->bBitsPerPixel = block[21];
  f->bDefaultFrameIndex = block[22];
  f->bAspectRatioX = block[23];
  f->bAspectRatioY = block[24];
  f->bmInterlaceFlags = block[25];
  f->bCopyProtect = block[26];
}

// Dispatches on bDescriptorSubtype. A format must come before its frames and still descriptors,
// because those attach to whichever format was parsed last.
int parseVs(uvc_streaming_interface* sif, const uint8_t* block, size_t len) {
  switch (block[2]) {
    case UVC_VS_INPUT_HEADER:
      if (len < 9) return UVC_ERROR_INVALID_DEVICE;
      // The mask keeps the direction bit and the endpoint number and drops the reserved bits.
      sif->bEndpointAddress = block[6] & 0x8F;
      sif->bTerminalLink = block[8];
      return UVC_SUCCESS;
    case UVC_VS_STILL_IMAGE_FRAME:
      return parseStill(sif, block, len);
    case UVC_VS_FORMAT_UNCOMPRESSED: {
      if (len < 27) return UVC_ERROR_INVALID_DEVICE;
      uvc_format_desc* f = newFormat(sif, block);
      guidAndTail(f, block);
      return UVC_SUCCESS;
    }
    case UVC_VS_FORMAT_MJPEG: {
      if (len < 11) return UVC_ERROR_INVALID_DEVICE;
      uvc_format_desc* f = newFormat(sif, block);
      memcpy(f->guidFormat, "MJPG", 4);
      f->bDefaultFrameIndex = block[6];
      f->bAspectRatioX = block[7];
      f->bAspectRatioY = block[8];
      f->bmInterlaceFlags = block[9];
      f->bCopyProtect = block[10];
      return UVC_SUCCESS;
    }
    case UVC_VS_FORMAT_FRAME_BASED: {
      if (len < 28) return UVC_ERROR_INVALID_DEVICE;
      uvc_format_desc* f = newFormat(sif, block);
      f->bNumFrameDescriptors = block[4];
      guidAndTail(f, block);
      f->bVariableSize = block[27];
      return UVC_SUCCESS;
    }
    case UVC_VS_FRAME_UNCOMPRESSED:
    case UVC_VS_FRAME_MJPEG:
    case UVC_VS_FRAME_FRAME_BASED:
      return parseFrame(sif, block, len);
    default:
      // Unknown streaming subtypes are logged and skipped, so one unfamiliar block does not fail
      // the whole scan.
      fprintf(stderr, "unsupported descriptor subtype: %d\n", block[2]);
      return UVC_SUCCESS;
  }
}

// The streaming interface joins info before its descriptors are walked. On a parse error, the
// partly filled interface stays in info and is freed along with it.
int scanStreaming(uvc_device_info* info, int idx) {
  const libusb_interface_descriptor* alt = firstAlt(info->config, idx);
  if (!alt) return UVC_ERROR_INVALID_DEVICE;
  auto sif = std::make_unique<uvc_streaming_interface>();
  sif->parent = info;
  sif->bInterfaceNumber = alt->bInterfaceNumber;
  uvc_streaming_interface* raw = sif.get();
  info->stream_ifs.push_back(std::move(sif));
  return walk(alt->extra, alt->extra_length,
              [raw](const uint8_t* block, size_t len) { return parseVs(raw, block, len); });
}

int parseVc(uvc_device_info* info, const uint8_t* block, size_t len) {
  // Blocks that are not class-specific interface descriptors (type 0x24) are skipped.
  if (block[1] != 0x24) return UVC_SUCCESS;
  uvc_control_interface& ctrl = info->ctrl_if;
  switch (block[2]) {
    case 0x01: {  // VC_HEADER
      if (len < 12) return UVC_ERROR_INVALID_DEVICE;
      uint16_t bcd = readLe16(block + 3);
      // Only these three bcdUVC values are accepted; any other stops the scan with
      // UVC_ERROR_NOT_SUPPORTED.
      if (bcd != 0x0100 && bcd != 0x010A && bcd != 0x0110) return UVC_ERROR_NOT_SUPPORTED;
      ctrl.bcdUVC = bcd;
      // Each byte from offset 12 to the end of the header is used as an interface index into the
      // configuration and scanned as a streaming interface. Example: a 13-byte header names
      // exactly one, at block[12].
      for (size_t i = 12; i < len; ++i) {
        int ret = scanStreaming(info, block[i]);
        if (ret != UVC_SUCCESS) return ret;
      }
      return UVC_SUCCESS;
    }
    case 0x02: {  // VC_INPUT_TERMINAL
      if (len < 8) return UVC_ERROR_INVALID_DEVICE;
      // Only camera terminals (type 0x0201) are kept. Other input terminals are skipped once their
      // type is read, which is why 8 bytes are enough for them.
      if (readLe16(block + 4) != 0x0201) return UVC_SUCCESS;
      if (len < 15) return UVC_ERROR_INVALID_DEVICE;
      uvc_input_terminal t;
      t.bTerminalID = block[3];
      t.wTerminalType = 0x0201;
      t.wObjectiveFocalLengthMin = readLe16(block + 8);
      t.wObjectiveFocalLengthMax = readLe16(block + 10);
      t.wOcularFocalLength = readLe16(block + 12);
      t.bmControls = controls(block, len, 14);
      ctrl.input_terminals.push_back(t);
      return UVC_SUCCESS;
    }
    case 0x03:  // VC_OUTPUT_TERMINAL
    case 0x04:  // VC_SELECTOR_UNIT
      return UVC_SUCCESS;
    case 0x05: {  // VC_PROCESSING_UNIT
      if (len < 8) return UVC_ERROR_INVALID_DEVICE;
      uvc_processing_unit pu;
      pu.bUnitID = block[3];
      pu.bSourceID = block[4];
      // Eight bytes reach bControlSize at offset 7, and controls clips the bitmap to the bytes
      // actually present.
      pu.bmControls = controls(block, len, 7);
      ctrl.processing_units.push_back(pu);
      return UVC_SUCCESS;
    }
    case 0x06: {  // VC_EXTENSION_UNIT
      if (len < 22) return UVC_ERROR_INVALID_DEVICE;
      // bNrInPins at offset 21 is followed by that many source IDs, so bControlSize sits at 22 +
      // pins. Example: 2 pins put it at 24 and need at least 25 bytes.
      size_t sizeAt = 22 + static_cast<size_t>(block[21]);
      if (len < sizeAt + 1) return UVC_ERROR_INVALID_DEVICE;
      uvc_extension_unit xu;
      xu.bUnitID = block[3];
      memcpy(xu.guidExtensionCode, block + 4, 16);
      xu.bmControls = controls(block, len, sizeAt);
      ctrl.extension_units.push_back(xu);
      return UVC_SUCCESS;
    }
    default:
      // Any other control subtype marks the device invalid, unlike the streaming side, which skips
      // unknown subtypes.
      return UVC_ERROR_INVALID_DEVICE;
  }
}

}  // namespace

// Picks the first interface whose setting 0 is video control (class 14, subclass 1), or vendor
// class 255 subclass 1 when uvc_is_vendor_class_camera accepts the ids. That interface's index is
// stored as bInterfaceNumber, and its first endpoint, if any, is kept. Walking its extra bytes
// fills the control interface and, through the header, every streaming interface. A null config
// gives UVC_ERROR_INVALID_DEVICE.
int uvc_scan_control(uvc_device_info* info, uint16_t idVendor, uint16_t idProduct) {
  const libusb_config_descriptor* config = info->config;
  bool vendorSpecificOk = uvc_is_vendor_class_camera(idVendor, idProduct);
  int found = -1;
  for (int i = 0; config && i < config->bNumInterfaces; ++i) {
    const libusb_interface_descriptor* alt = firstAlt(config, i);
    if (!alt) continue;
    if ((alt->bInterfaceClass == 14 && alt->bInterfaceSubClass == 1) ||
        (vendorSpecificOk && alt->bInterfaceClass == 255 && alt->bInterfaceSubClass == 1)) {
      found = i;
      break;
    }
  }
  if (found < 0) return UVC_ERROR_INVALID_DEVICE;
  const libusb_interface_descriptor* alt = firstAlt(config, found);
  info->ctrl_if.bInterfaceNumber = static_cast<uint8_t>(found);
  if (alt->bNumEndpoints > 0 && alt->endpoint)
    info->ctrl_if.bEndpointAddress = alt->endpoint[0].bEndpointAddress;
  return walk(alt->extra, alt->extra_length,
              [info](const uint8_t* block, size_t len) { return parseVc(info, block, len); });
}
