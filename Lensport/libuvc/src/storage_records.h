#pragma once

// Byte layouts of the camera's storage records, apart from how they travel. Decoders take the
// bytes as read from the camera and check every field they rely on.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_order.h"

uint16_t crc16(const uint8_t* data, uint32_t length);

namespace lensport {
namespace storage {

// Four-character tags, first character most significant; stored little-endian.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d));
}
constexpr uint32_t kTagKeVa = fourcc('K', 'e', 'V', 'a');
constexpr uint32_t kTagPnOt = fourcc('P', 'n', 'O', 't');
constexpr uint32_t kTagUuiD = fourcc('U', 'u', 'i', 'D');
constexpr uint32_t kTagSErN = fourcc('s', 'E', 'r', 'N');
constexpr uint32_t kTagApDt = fourcc('A', 'p', 'D', 't');
// The layout-version record's tag is stored as the bytes 'T' 'u' 'y' 'L'.
constexpr uint32_t kTagLayout = 0x4C797554;

enum : uint8_t { kItemOffset = 4, kItemUuid = 5, kItemSerial = 6, kItemAppData = 8, kItemLayout = 10 };

constexpr uint32_t kMaxPayload = 0x1400000;
constexpr uint32_t kHeader10 = 8;
constexpr uint32_t kHeader20 = 16;
constexpr uint32_t kLayoutRecord = 32;

using lensport::readLe16;
using lensport::readLe32;

std::vector<uint8_t> encodeRecord10(uint32_t tag, const uint8_t* payload, uint32_t length);
std::vector<uint8_t> encodeRecord20(uint32_t tag, const uint8_t* payload, uint32_t length);
std::vector<uint8_t> encodeLayoutVersion(uint16_t major, uint16_t minor);

// Record heads (at least 32 bytes as read): the payload length on success, -20 on a foreign tag or
// a length outside the layout's range. The tag read is returned for the caller's message.
int decodeHead10(const uint8_t* head, size_t n, uint32_t tag, uint32_t* length, uint32_t* tagRead);
int decodeHead20(const uint8_t* head, size_t n, uint32_t tag, uint32_t* length, uint32_t* tagRead);

// Whole records: the payload's place in the bytes after the checks (2.0 verifies the CRC).
int decodeRecord10(const uint8_t* bytes, size_t n, uint32_t tag, const uint8_t** payload, uint32_t* length);
int decodeRecord20(const uint8_t* bytes, size_t n, uint32_t tag, const uint8_t** payload, uint32_t* length);

// The layout-version record: -21 for a foreign tag, -20 for a CRC mismatch.
int decodeLayoutVersion(const uint8_t* bytes, size_t n, uint16_t* major, uint16_t* minor);

}  // namespace storage
}  // namespace lensport
