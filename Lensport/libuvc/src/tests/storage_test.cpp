/*
 * Tests the camera's storage transfers and the records kept in them, using an OpenCamera whose
 * fake::Camera keeps numbered items and records each exchange. A transfer is a start block naming
 * the item, a DRAM address and a length rounded up to 32, then 32-byte chunks, then a finish
 * block. The tests check these blocks byte by byte in the device's control log. Records come in
 * layout 1.0 (tag, length, payload) and layout 2.0 (tag, CRC, length, padding, payload). The read,
 * write and checked-write calls are tried on good, damaged and ignored data, and so is reading or
 * inferring the layout version itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libuvc_ext.h"
#include "open_camera.h"
#include "storage_records.h"

namespace {

using namespace lensport;
using Bytes = std::vector<uint8_t>;

// Reads the DRAM address from bytes 2–5 of an exchange's start block, little-endian; for example,
// bytes 00 00 80 04 give 0x4800000.
uint32_t address(const fake::Camera::Exchange& ex) {
  return static_cast<uint32_t>(ex.start[2] | (ex.start[3] << 8) | (ex.start[4] << 16) | (ex.start[5] << 24));
}

// Copies len bytes out of a malloc'd buffer returned by the library, then frees the buffer.
std::string take(char* buf, uint32_t len) {
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Crc16Test, PublishedCheckValue) {
  const char* text = "123456789";
  // The library's CRC and the fake camera's agree on the nine-byte check string, so records built
  // by the fake pass the library's check. No input at all yields 0xFFFF, the starting value.
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x29B1);
  EXPECT_EQ(fake::Camera::crc(reinterpret_cast<const uint8_t*>(text), 9), 0x29B1);
  EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST(StorageTransferTest, ReadOfTwentyBytesUsesOneChunkOfThirtyTwo) {
  OpenCamera cam;
  Bytes item(40);
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i + 1);
  // Item 4 holds 40 bytes. Reading 20 moves one 32-byte chunk but copies only 20 bytes into buf,
  // so buf[20] keeps its 0xEE fill.
  cam.camera->setItem(4, item);
  uint8_t buf[24];
  memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(uvcext_read_data(cam.devh, 4, buf, 20), 0);
  EXPECT_EQ(Bytes(buf, buf + 20), Bytes(item.begin(), item.begin() + 20));
  EXPECT_EQ(buf[20], 0xEE);

  auto log = cam.device->controlLog();
  // Three control transfers: the start block (value 0x0E00), one chunk read (GET_CUR 0x81, value
  // 0x0B00, 32 bytes) and the finish block.
  ASSERT_EQ(log.size(), 3u);
  // The address is whichever one the camera saw, so the expected start block is rebuilt from it.
  uint32_t a = address(cam.camera->exchanges().back());
  // The start block is 16 bytes: opcode 0x31, the item, the address as 4 little-endian bytes, the
  // length rounded up to 32, then zeros.
  Bytes start{0x31,
              4,
              static_cast<uint8_t>(a),
              static_cast<uint8_t>(a >> 8),
              static_cast<uint8_t>(a >> 16),
              static_cast<uint8_t>(a >> 24),
              32,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0};
  EXPECT_EQ(log[0].data, start);
  EXPECT_EQ(log[0].value, 0x0E00);
  EXPECT_EQ(log[1].request, 0x81);
  EXPECT_EQ(log[1].value, 0x0B00);
  EXPECT_EQ(log[1].length, 32);
  // The finish block is opcode 0x32 followed by 15 zero bytes.
  EXPECT_EQ(log[2].data, (Bytes{0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StorageTransferTest, ReadOfZeroBytesSendsStartAndFinishOnly) {
  OpenCamera cam;
  uint8_t buf[1] = {0x55};
  // A zero-length read sends a start block with length 0 and a finish block but no chunk, and
  // leaves buf untouched.
  ASSERT_EQ(uvcext_read_data(cam.devh, 5, buf, 0), 0);
  auto log = cam.device->controlLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].data[0], 0x31);
  EXPECT_EQ(Bytes(log[0].data.begin() + 6, log[0].data.begin() + 10), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(log[1].data[0], 0x32);
  EXPECT_EQ(buf[0], 0x55);
}

TEST(StorageTransferTest, WriteChunksAreZeroPaddedToThirtyTwo) {
  OpenCamera cam;
  Bytes data(40, 0xAB);
  // 40 bytes to write: the start block uses opcode 0x30 and length 64, the next multiple of 32.
  ASSERT_EQ(uvcext_write_data(cam.devh, 8, data.data(), 40), 0);
  auto log = cam.device->controlLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].data[0], 0x30);
  EXPECT_EQ(log[0].data[1], 8);
  EXPECT_EQ(log[0].data[6], 64);
  // Each chunk is written with value 0x0300. The second chunk carries the last 8 bytes followed by
  // 24 zero bytes.
  EXPECT_EQ(log[1].value, 0x0300);
  EXPECT_EQ(log[1].data, Bytes(32, 0xAB));
  Bytes tail(32, 0);
  std::fill(tail.begin(), tail.begin() + 8, 0xAB);
  EXPECT_EQ(log[2].data, tail);
  EXPECT_EQ(log[3].data[0], 0x32);
}

TEST(StorageTransferTest, DramAddressAdvancesBySevenAndWraps) {
  OpenCamera cam;
  uint8_t buf[1];
  std::vector<uint32_t> seen;
  // Every transfer, even one of zero length, takes a new address, so 80 empty reads are enough to
  // walk the whole range.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(uvcext_read_data(cam.devh, 4, buf, 0), 0);
    seen.push_back(address(cam.camera->exchanges().back()));
  }
  bool wrapped = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each address is 0x4800000 plus a multiple of 7, and at most 0x48001FF. Since 0x1FF = 511 =
    // 73 × 7, the top itself is reached, and the address after it is 0x4800000.
    EXPECT_EQ((seen[i] - 0x4800000) % 7, 0u);
    EXPECT_LE(seen[i], 0x48001FFu);
    if (i == 0) continue;
    if (seen[i - 1] == 0x48001FF) {
      EXPECT_EQ(seen[i], 0x4800000u);
      wrapped = true;
    } else {
      EXPECT_EQ(seen[i], seen[i - 1] + 7);
    }
  }
  EXPECT_TRUE(wrapped);  // 74 distinct addresses, so 80 transfers pass the top once
}

TEST(StorageTransferTest, FailedChunkSendsNoFinishBlock) {
  OpenCamera cam;
  cam.camera->setItem(4, Bytes(64, 1));
  // The second chunk read fails with -12. The error is logged with the chunk size (32), and the
  // exchange is left unfinished.
  cam.camera->failReadChunk(1);
  uint8_t buf[64] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvcext_read_data(cam.devh, 4, buf, 64), -12);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("readData error: -12(size: 32)"), std::string::npos);
  auto ex = cam.camera->exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].chunks, 2);
  EXPECT_FALSE(ex[0].finished);
  // No finish block follows the failure, so the last control transfer is the failed chunk read.
  EXPECT_EQ(cam.device->controlLog().back().value, 0x0B00);
}

TEST(StorageRecordTest, Layout20BytesAreHandWorked) {
  const Bytes payload{'a', 'b'};
  uint16_t c = fake::Camera::crc(payload.data(), 2);
  // A layout 2.0 record: 4 tag bytes, the payload's CRC low byte first, a 4-byte length, 6 zero
  // bytes, then the payload, which makes a 16-byte header. A layout 1.0 record has 4 tag bytes, a
  // 4-byte length, then the payload.
  Bytes expected{
      0x74, 0x4F, 0x6E, 0x50, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), 2, 0, 0, 0, 0, 0, 0, 0,
      0,    0,    'a',  'b'};
  EXPECT_EQ(storage::encodeRecord20(storage::kTagPnOt, payload.data(), 2), expected);
  EXPECT_EQ(storage::encodeRecord10(storage::kTagKeVa, payload.data(), 2),
            (Bytes{'a', 'V', 'e', 'K', 2, 0, 0, 0, 'a', 'b'}));
  Bytes layout = storage::encodeLayoutVersion(2, 0);
  EXPECT_EQ(Bytes(layout.begin(), layout.begin() + 4), (Bytes{0x54, 0x75, 0x79, 0x4C}));
  // The library's encoding of the layout version record must match the fake's byte for byte.
  EXPECT_EQ(layout, fake::Camera::layoutRecord(2, 0));
}

TEST(StorageRecordTest, RecordsRoundTripThroughTheCamera) {
  struct Case {
    uint16_t major;
    std::string text;
  };
  const Case cases[] = {{2,
                         "2_950.000_1440.000_1440.000_0.000_0.000_90.000_948.000_4320.000_1440.000_"
                         "0.000_0.000_-90.000_5760.000_2880.000_260"},
                        {2, std::string(100, 'u')},
                        {1, "uuid-1.0"},
                        {1, std::string(300, 's')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    OpenCamera cam;
    ASSERT_EQ(uvcext_write_offset(cam.devh, c.major, c.text.c_str(), 0), 0);  // 0: the text's own length
    // A major version of 2 writes a 2.0 record with the offset tag; a major version of 1 writes a
    // 1.0 record.
    Bytes expected =
        c.major == 2 ? fake::Camera::record20(storage::kTagPnOt, c.text) : fake::Camera::record10(c.text);
    // The camera stores whole chunks: the record is zero-padded up to a multiple of 32, for
    // example 16 + 100 = 116 bytes become 128.
    expected.resize((expected.size() + 31) / 32 * 32, 0);
    EXPECT_EQ(cam.camera->item(4), expected);
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(uvcext_read_offset(cam.devh, c.major, &buf, &len), 0);
    // The returned buffer has a NUL right after its len bytes of text.
    EXPECT_EQ(buf[len], 0);
    EXPECT_EQ(take(buf, len), c.text);
  }
}

TEST(StorageRecordTest, SecondReadMovesTheWholeRecordInChunks) {
  OpenCamera cam;
  cam.camera->setItem(5, fake::Camera::record20(storage::kTagUuiD, std::string(100, 'x')));
  char* buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(uvcext_read_uuid_20(cam.devh, &buf, &len), 0);
  free(buf);
  auto ex = cam.camera->exchanges();
  ASSERT_EQ(ex.size(), 2u);
  // The first exchange reads one chunk to get the header and its length. The second reads the
  // whole record: 16 + 100 = 116 bytes, rounded up to 128, so 4 chunks with 128 as the low length
  // byte of the start block.
  EXPECT_EQ(ex[0].chunks, 1);
  EXPECT_EQ(ex[1].chunks, 4);  // 116 bytes -> 128
  EXPECT_EQ(ex[1].start[6], 128);
}

struct BadRecord {
  const char* name;
  Bytes bytes;
  uint16_t major;
  int result;
};

Bytes corrupted() {
  Bytes b = fake::Camera::record20(storage::kTagPnOt, "calibration");
  // Byte 20 lies in the payload, after the 16-byte header, so flipping a bit there makes the
  // stored CRC wrong.
  b[20] ^= 1;
  return b;
}
Bytes withLength20(uint32_t len) {
  Bytes b = fake::Camera::record20(storage::kTagPnOt, "x");
  // Overwrites the length field of a 2.0 record, bytes 6–9.
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<uint8_t>(len >> (8 * i));
  return b;
}
Bytes withLength10(uint32_t len) {
  Bytes b = fake::Camera::record10("x");
  // Overwrites the length field of a 1.0 record, bytes 4–7.
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  return b;
}

TEST(StorageRecordTest, DamagedRecordsAreInvalidData) {
  const BadRecord cases[] = {
      {"changed payload", corrupted(), 2, -20},
      {"length 0", withLength20(0), 2, -20},
      {"length above the limit", withLength20(0x1400001), 2, -20},
      {"layout 1.0 length above the limit", withLength10(0x1400001), 1, -20},
      {"foreign tag", fake::Camera::record20(storage::kTagUuiD, "x"), 2, -20},
      {"1.0 record read as 2.0", fake::Camera::record10("x"), 2, -20},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCamera cam;
    cam.camera->setItem(4, c.bytes);
    // Sentinel values: a failed read must leave both outputs unchanged. The pointer is only
    // compared, never read through.
    char* buf = reinterpret_cast<char*>(0x1);
    uint32_t len = 12345;
    EXPECT_EQ(uvcext_read_offset(cam.devh, c.major, &buf, &len), c.result);
    EXPECT_EQ(buf, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(len, 12345u);
  }
}

TEST(StorageRecordTest, Layout10LengthZeroIsAnEmptyText) {
  OpenCamera cam;
  cam.camera->setItem(5, fake::Camera::record10(""));
  char* buf = nullptr;
  uint32_t len = 9;
  // A 1.0 record of length 0 is a success. It returns len 0 and a non-null empty string, which the
  // caller frees.
  ASSERT_EQ(uvcext_read_uuid(cam.devh, 1, &buf, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(buf, "");
  free(buf);
}

TEST(StorageRecordTest, UnknownMajorVersionSendsNothing) {
  OpenCamera cam;
  char* buf = nullptr;
  uint32_t len = 0;
  // Major versions 3 and 0 are not layouts. Both calls return -12 before sending any control
  // transfer.
  EXPECT_EQ(uvcext_read_uuid(cam.devh, 3, &buf, &len), -12);
  EXPECT_EQ(uvcext_write_app_data(cam.devh, 0, "x", 1), -12);
  EXPECT_TRUE(cam.device->controlLog().empty());
}

TEST(StorageRecordTest, EmptyLayout20WriteFailsItsReadBack) {
  OpenCamera cam;
  // The 16-byte header, padded to 32, is stored, but the read-back finds length 0 and rejects it,
  // so the checked write returns -20.
  EXPECT_EQ(uvcext_write_item_safe_20(cam.devh, 8, storage::kTagApDt, "", 0), -20);
  EXPECT_EQ(cam.camera->item(8).size(), 32u);  // the record itself was written
}

TEST(StorageRecordTest, Layout10SafeWriteNoticesDifferentBytes) {
  OpenCamera cam;
  // A camera that keeps its old record whatever is written.
  cam.camera->setItem(6, fake::Camera::record10("old!"));
  // The camera keeps "old!" whatever is written. The checked write reads that back, finds
  // different bytes, logs and returns -1.
  cam.camera->ignoreWrites();
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvcext_write_serialData_10(cam.devh, "new!", 4), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("data corrupt(write len: 4)"), std::string::npos);
}

struct LayoutCase {
  const char* name;
  std::function<void(fake::Camera&)> setup;
  int result;
  uint16_t major;
  uint16_t minor;
};

// A readable version record at item 10 gives its major and minor directly. If it fails, a layout
// 1.0 record at item 5, or else at item 4, means 1.0. If only 2.0 records exist or nothing can be
// read, the call returns -21 and leaves both outputs at 77.
TEST(LayoutVersionTest, ReadOrGuessTheLayout) {
  const LayoutCase cases[] = {
      {"version record 2.0", [](fake::Camera& c) { c.setItem(10, fake::Camera::layoutRecord(2, 0)); }, 0, 2,
       0},
      {"version record 2.3", [](fake::Camera& c) { c.setItem(10, fake::Camera::layoutRecord(2, 3)); }, 0, 2,
       3},
      {"bad CRC, uuid in 1.0",
       [](fake::Camera& c) {
         Bytes r = fake::Camera::layoutRecord(2, 0);
         // Flipping byte 4 of the version record makes it fail its check, so the layout comes from
         // the uuid item instead.
         r[4] ^= 0xFF;
         c.setItem(10, r);
         c.setItem(5, fake::Camera::record10("u"));
       },
       0, 1, 0},
      {"version and uuid unreadable, offset in 1.0",
       [](fake::Camera& c) {
         c.failStorageItem(10);
         c.failStorageItem(5);
         c.setItem(4, fake::Camera::record10("o"));
       },
       0, 1, 0},
      {"no version record, 2.0 records only",
       [](fake::Camera& c) { c.setItem(5, fake::Camera::record20(storage::kTagUuiD, "u")); }, -21, 77, 77},
      {"nothing readable",
       [](fake::Camera& c) {
         c.failStorageItem(10);
         c.failStorageItem(5);
         c.failStorageItem(4);
       },
       -21, 77, 77},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCamera cam;
    c.setup(*cam.camera);
    // 77 is a sentinel showing that a failed read writes neither output.
    uint16_t major = 77, minor = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvcext_read_data_layout_version(cam.devh, &major, &minor), c.result);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

TEST(LayoutVersionTest, WriteIsReadBackAndChecked) {
  OpenCamera cam;
  ASSERT_EQ(uvcext_write_data_layout_version(cam.devh, 2, 1), 0);
  Bytes stored = cam.camera->item(10);
  // The stored item must be exactly the fake's 2.1 version record.
  EXPECT_EQ(stored, fake::Camera::layoutRecord(2, 1));
  cam.camera->ignoreWrites();
  testing::internal::CaptureStderr();
  // With writes ignored, the read-back still finds 2.1 instead of 3.0, so the call returns -99 and
  // logs the stored version.
  EXPECT_EQ(uvcext_write_data_layout_version(cam.devh, 3, 0), -99);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("data not match: 2.1"), std::string::npos);
}

}  // namespace
