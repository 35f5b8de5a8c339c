/*
 * Builds and parses the camera's tagged storage records in three shapes. The first is a plain
 * record with an 8-byte head (tag, length). The second is a checked record with a 16-byte head
 * whose CRC covers the payload. The third is a fixed 32-byte layout-version record. Encoders
 * return a new vector ready to write. Decoders return UVC codes and hand back a pointer into the
 * caller's bytes, not a copy. Head decoders check only the tag and the length bound, so they can
 * run on a head before the payload is read; record decoders also check the length against the
 * buffer and, for the checked form, the CRC.
 */
#include "storage_records.h"

#include <cstring>

#include "libuvc.h"

// MSB-first CRC with polynomial 0x1021, starting at 0xFFFF with no final XOR: each byte is folded
// into the high byte and then shifted out one bit at a time. A zero length returns 0xFFFF
// unchanged.
uint16_t crc16(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[i]) << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

namespace lensport {
namespace storage {

std::vector<uint8_t> encodeRecord10(uint32_t tag, const uint8_t* payload, uint32_t length) {
  std::vector<uint8_t> out(kHeader10 + length);
  putLe32(out.data(), tag);
  putLe32(out.data() + 4, length);
  if (length) memcpy(out.data() + kHeader10, payload, length);
  return out;
}

// Example: a 3-byte payload gives 19 bytes, with the tag at 0-3, the payload CRC at 4-5, length 3
// at 6-9, zeros at 10-15 and the payload from 16.
std::vector<uint8_t> encodeRecord20(uint32_t tag, const uint8_t* payload, uint32_t length) {
  std::vector<uint8_t> out(kHeader20 + length);
  putLe32(out.data(), tag);
  putLe16(out.data() + 4, crc16(payload, length));
  putLe32(out.data() + 6, length);
  if (length) memcpy(out.data() + kHeader20, payload, length);
  return out;
}

// Only bytes 0-9 and 16-19 are written and the rest of the 32 stay zero. The CRC is stored last
// because it covers the version bytes 16-19 written just before it.
std::vector<uint8_t> encodeLayoutVersion(uint16_t major, uint16_t minor) {
  std::vector<uint8_t> out(kLayoutRecord);
  putLe32(out.data(), kTagLayout);
  putLe32(out.data() + 6, 4);
  putLe16(out.data() + 16, minor);
  putLe16(out.data() + 18, major);
  putLe16(out.data() + 4, crc16(out.data() + 16, 4));
  return out;
}

// A zero length passes here, unlike in decodeHead20, which needs at least one payload byte.
int decodeHead10(const uint8_t* head, size_t n, uint32_t tag, uint32_t* length, uint32_t* tagRead) {
  if (n < kHeader10) return UVC_ERROR_INVALID_DATA;
  *tagRead = readLe32(head);
  if (*tagRead != tag) return UVC_ERROR_INVALID_DATA;
  uint32_t len = readLe32(head + 4);
  if (len > kMaxPayload) return UVC_ERROR_INVALID_DATA;
  *length = len;
  return UVC_SUCCESS;
}

int decodeHead20(const uint8_t* head, size_t n, uint32_t tag, uint32_t* length, uint32_t* tagRead) {
  if (n < kHeader20) return UVC_ERROR_INVALID_DATA;
  *tagRead = readLe32(head);
  if (*tagRead != tag) return UVC_ERROR_INVALID_DATA;
  uint32_t len = readLe32(head + 6);
  if (len < 1 || len > kMaxPayload) return UVC_ERROR_INVALID_DATA;
  *length = len;
  return UVC_SUCCESS;
}

int decodeRecord10(const uint8_t* bytes, size_t n, uint32_t tag, const uint8_t** payload, uint32_t* length) {
  uint32_t len = 0, tagRead = 0;
  int ret = decodeHead10(bytes, n, tag, &len, &tagRead);
  if (ret != UVC_SUCCESS) return ret;
  // The subtraction cannot wrap, because decodeHead10 has already required n to be at least the
  // head size.
  if (n - kHeader10 < len) return UVC_ERROR_INVALID_DATA;
  *payload = bytes + kHeader10;
  *length = len;
  return UVC_SUCCESS;
}

int decodeRecord20(const uint8_t* bytes, size_t n, uint32_t tag, const uint8_t** payload, uint32_t* length) {
  uint32_t len = 0, tagRead = 0;
  int ret = decodeHead20(bytes, n, tag, &len, &tagRead);
  if (ret != UVC_SUCCESS) return ret;
  if (n - kHeader20 < len) return UVC_ERROR_INVALID_DATA;
  if (crc16(bytes + kHeader20, len) != readLe16(bytes + 4)) return UVC_ERROR_INVALID_DATA;
  *payload = bytes + kHeader20;
  *length = len;
  return UVC_SUCCESS;
}

int decodeLayoutVersion(const uint8_t* bytes, size_t n, uint16_t* major, uint16_t* minor) {
  // A buffer too short to reach the version bytes at 16-19 is reported as a lost layout, the same
  // as a wrong tag; only a CRC mismatch gives INVALID_DATA.
  if (n < 20) return UVC_ERROR_DATA_LAYOUT_LOST;
  if (readLe32(bytes) != kTagLayout) {
    UVC_INFO("data layout version tag error(%x %x %x %x)", bytes[0], bytes[1], bytes[2], bytes[3]);
    return UVC_ERROR_DATA_LAYOUT_LOST;
  }
  if (crc16(bytes + 16, 4) != readLe16(bytes + 4)) {
    UVC_ERR("version data not valid(%x %x %x %x)", bytes[16], bytes[17], bytes[18], bytes[19]);
    return UVC_ERROR_INVALID_DATA;
  }
  *major = readLe16(bytes + 18);
  *minor = readLe16(bytes + 16);
  return UVC_SUCCESS;
}

}  // namespace storage
}  // namespace lensport
