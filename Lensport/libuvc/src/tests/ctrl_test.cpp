/*
 * Exercises the extension-unit, processing-unit and camera-terminal calls of the control layer
 * against a fake camera opened by OpenCamera. Each test reads back either the device's control
 * log, which records every setup packet and its payload, or what a scripted responder saw, so both
 * the bytes sent and the values returned are checked. ProcessingUnit replaces the device's
 * responder with a table of per-selector ranges, injected faults and a record of SET_CUR values.
 * That lets scaling, rounding, clamping and range caching be traced with concrete numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "libuvc_ext.h"
#include "open_camera.h"

namespace {

using namespace lensport;
using Bytes = std::vector<uint8_t>;

// Checks the five setup-packet fields of one logged control transfer; payload bytes are compared
// separately where a test cares about them.
void expectControl(const fake::Control& c, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t length) {
  EXPECT_EQ(c.requestType, type);
  EXPECT_EQ(c.request, request);
  EXPECT_EQ(c.value, value);
  EXPECT_EQ(c.index, index);
  EXPECT_EQ(c.length, length);
}

TEST(ExtensionUnitTest, ReadVersionSendsTheRequestAndReadsBigEndianVersionAndName) {
  OpenCamera cam;
  ASSERT_EQ(cam.openResult, 0);
  uint64_t version = 0;
  char name[32];
  // Filling the buffer with 'z' proves the call writes its own terminator instead of relying on
  // the caller's bytes.
  memset(name, 'z', sizeof name);
  ASSERT_EQ(uvcext_read_version(cam.devh, &version, name), 0);
  // The fake camera's version bytes are decoded most significant byte first, giving this 64-bit
  // value.
  EXPECT_EQ(version, 0x0102030405060708ull);
  EXPECT_STREQ(name, "fw-release-7");
  auto log = cam.device->controlLog();
  ASSERT_EQ(log.size(), 3u);
  // The read takes three transfers: a class SET_CUR (0x21, 0x01) of selector 1 to unit 6 on
  // interface 0 carrying command 0x0B, then a GET_CUR (0xA1, 0x81) of selector 2 for eight version
  // bytes, then a GET_CUR of selector 0x0B for the 32-byte name.
  expectControl(log[0], 0x21, 0x01, 0x0100, 0x0600, 8);
  EXPECT_EQ(log[0].data, (Bytes{0x0B, 0, 0, 0, 0, 0, 0, 0}));
  expectControl(log[1], 0xA1, 0x81, 0x0200, 0x0600, 8);
  expectControl(log[2], 0xA1, 0x81, 0x0B00, 0x0600, 32);
}

TEST(ExtensionUnitTest, ReleaseNameOfThirtyTwoBytesKeepsThirtyOne) {
  OpenCamera cam;
  // A name filling all 32 bytes has no terminator, so the read keeps 31 characters and ends the
  // string itself.
  memset(cam.camera->releaseName.data(), 'R', 32);
  uint64_t version = 0;
  char name[32];
  ASSERT_EQ(uvcext_read_version(cam.devh, &version, name), 0);
  EXPECT_EQ(std::string(name), std::string(31, 'R'));
}

// One injected failure: the request and selector the fake camera answers with reply, and the code
// and standard-error text the read must produce.
struct FailCase {
  const char* name;
  uint8_t request;
  uint8_t selector;
  int reply;   // what the camera answers
  int result;  // what the read returns
  const char* message;
};

TEST(ExtensionUnitTest, FailedStepsMapToTheLayersCodesAndLeaveOutputsAlone) {
  // A stall on the command write returns -12, a timeout on the name returns -7 and a lost device
  // returns -4, each with a message naming the failing step. A reply of 5 or 0 bytes to the 8-byte
  // version read counts as a short transfer and returns -1.
  const FailCase cases[] = {
      {"stalled request", 0x01, 1, LIBUSB_ERROR_PIPE, -12, "read version(io write) failed: -12"},
      {"short reply", 0x81, 2, 5, -1, "control transfer error: 5"},
      {"timeout on name", 0x81, 0x0B, LIBUSB_ERROR_TIMEOUT, -7,
       "read version(io read release name) failed: -7"},
      {"device gone", 0x81, 2, LIBUSB_ERROR_NO_DEVICE, -4, "read version(io read version value) failed: -4"},
      {"zero bytes", 0x81, 2, 0, -1, "control transfer error: 0"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCamera cam;
    cam.camera->failRequest(c.request, c.selector, c.reply);
    // Sentinels that must survive every case, including a failure on the last transfer, so outputs
    // are written only once all three transfers succeed.
    uint64_t version = 77;
    char name[32] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvcext_read_version(cam.devh, &version, name), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(version, 77u);
    EXPECT_STREQ(name, "untouched");
  }
}

TEST(ExtensionUnitTest, BuildDate) {
  OpenCamera cam;
  char date[8];
  memset(date, 'x', sizeof date);
  ASSERT_EQ(uvcext_read_builddate(cam.devh, date), 0);
  // The eighth byte comes back as zero, so the buffer holds a terminated seven-character string.
  EXPECT_EQ(std::string(date, 8), std::string("2017021\0", 8));
  auto log = cam.device->controlLog();
  // Two transfers: the command write carrying 0x0C, then the read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].data, (Bytes{0x0C, 0, 0, 0, 0, 0, 0, 0}));

  // Changing the first byte of the fake camera's stored date makes the read reject it with -99 and
  // leave the caller's buffer unchanged.
  cam.camera->buildDate[0] = 1;
  char untouched[8] = "keepme";
  EXPECT_EQ(uvcext_read_builddate(cam.devh, untouched), -99);
  EXPECT_STREQ(untouched, "keepme");
}

TEST(ExtensionUnitTest, CommandBlocksCarryTheirBytes) {
  OpenCamera cam;
  // Each LED block is 16 bytes. The first argument lands in byte 2, the second as little-endian 16
  // bits in bytes 4 and 5, and the last as little-endian 32 bits in bytes 11 to 14. Byte 10 is 1
  // for both 1 and 7.
  ASSERT_EQ(uvcext_led_xu(cam.devh, 1, 0x27, 1, 1000), 0);
  ASSERT_EQ(uvcext_led_xu(cam.devh, 0, 0x1234, 7, 0), 0);
  auto led = cam.camera->ledBlocks();
  ASSERT_EQ(led.size(), 2u);
  EXPECT_EQ(Bytes(led[0].begin(), led[0].end()),
            (Bytes{0x35, 0, 1, 0, 0x27, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0xE8, 0x03, 0, 0, 0}));
  EXPECT_EQ(Bytes(led[1].begin(), led[1].end()),
            (Bytes{0x35, 0, 0, 0, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0}));
  auto log = cam.device->controlLog();
  // LED blocks go out as a 16-byte SET_CUR of selector 0x0E on unit 6.
  expectControl(log[0], 0x21, 0x01, 0x0E00, 0x0600, 16);

  cam.device->clearLog();
  // The bitrate goes out as one 8-byte transfer with 0x800000 little-endian in bytes 3 to 6. The
  // timestamp setting reuses the 16-byte selector 0x0E with 0x36 first and the value in byte 1.
  ASSERT_EQ(uvcext_set_stream_bitrate_xu(cam.devh, 0x800000), 0);
  ASSERT_EQ(uvcext_set_stream_carry_timestamp(cam.devh, 3), 0);
  log = cam.device->controlLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].data, (Bytes{0x08, 0xFF, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00}));
  expectControl(log[1], 0x21, 0x01, 0x0E00, 0x0600, 16);
  EXPECT_EQ(log[1].data, (Bytes{0x36, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Answers the standard processing-unit requests from a table of ranges; records what was set.
struct ProcessingUnit {
  std::map<uint8_t, std::array<int, 4>> rows;  // selector -> min, max, res, cur
  // Replies that override the table for one (request, selector) pair, such as a stall on a single
  // GET_RES.
  std::map<std::pair<uint8_t, uint8_t>, int> faults;
  // Every SET_CUR as (selector, decoded value), in arrival order.
  std::vector<std::pair<uint8_t, int>> sets;
  // Counts only GET_MIN and GET_MAX answers, so a test can tell whether a range was read again or
  // served from a cache.
  int rangeReads = 0;
  bool isSigned = false;

  // The lambda captures this, so the ProcessingUnit must outlive every transfer the device routes
  // through it.
  fake::Responder responder() {
    return [this](const fake::Control& c, unsigned char* data) -> int {
      uint8_t sel = static_cast<uint8_t>(c.value >> 8);
      // Only wIndex 0x0100 and 0x0200 are answered, meaning entity 1 or 2 on interface 0. Anything
      // else stalls, as does a selector with no row.
      if (c.index != 0x0200 && c.index != 0x0100) return LIBUSB_ERROR_PIPE;
      auto f = faults.find({c.request, sel});
      if (f != faults.end()) return f->second;
      auto it = rows.find(sel);
      if (it == rows.end()) return LIBUSB_ERROR_PIPE;
      int v = 0;
      switch (c.request) {
        case 0x82:
          v = it->second[0];
          ++rangeReads;
          break;
        case 0x83:
          v = it->second[1];
          ++rangeReads;
          break;
        case 0x84:
          v = it->second[2];
          break;
        case 0x81:
          v = it->second[3];
          break;
        case 0x01: {
          // SET_CUR payloads are decoded by length: two bytes are sign-extended from 16 bits, four
          // bytes are rebuilt as a 32-bit value, and any other length takes the first byte
          // unsigned.
          int got = c.length == 2 ? static_cast<int16_t>(c.data[0] | (c.data[1] << 8)) : c.data[0];
          if (c.length == 4)
            got = static_cast<int>(c.data[0] | (c.data[1] << 8) | (c.data[2] << 16) | (c.data[3] << 24));
          sets.emplace_back(sel, got);
          return c.length;
        }
      }
      // GET replies write the chosen value little-endian over the requested length; a request not
      // listed in the switch leaves v at 0.
      for (int i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(v >> (8 * i));
      return c.length;
    };
  }
};

TEST(ProcessingUnitTest, SetScalesRoundsAndClamps) {
  OpenCamera cam;
  ProcessingUnit pu;
  // Contrast spans 0 to 255 in steps of 1 with current value 128, while callers use a 0 to 10000
  // scale.
  pu.rows[0x03] = {0, 255, 1, 128};
  cam.device->responder = pu.responder();
  // 5000 maps to 127.5 on the device scale and rounds up to 128. -5 and 20000 clamp to the ends,
  // and 1 maps to 0.0255, which rounds to 0.
  const std::pair<int, int> cases[] = {{5000, 128}, {-5, 0}, {20000, 255}, {10000, 255}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    pu.sets.clear();
    ASSERT_EQ(uvcext_set_contrast(cam.devh, c.first), 0);
    ASSERT_EQ(pu.sets.size(), 1u);
    EXPECT_EQ(pu.sets[0], std::make_pair(uint8_t{0x03}, c.second));
  }
  EXPECT_EQ(pu.rangeReads, 2);  // loaded once, then cached
  // Reading back scales 128 by 10000/255; the expected value works out to 5019 in integer
  // arithmetic.
  EXPECT_EQ(uvcext_get_contrast(cam.devh, UVC_GET_CUR), 128 * 10000 / 255);
}

TEST(ProcessingUnitTest, ResolutionAndSignedRanges) {
  OpenCamera cam;
  ProcessingUnit pu;
  pu.rows[0x02] = {-64, 64, 4, -32};
  pu.rows[0x07] = {0, 100, 0, 50};
  pu.faults[{0x84, 0x07}] = LIBUSB_ERROR_PIPE;  // saturation's GET_RES stalls: res 1
  cam.device->responder = pu.responder();
  ASSERT_EQ(uvcext_set_brightness(cam.devh, 7500), 0);  // d = 96, minus 96 % 4 = 96 -> 32
  ASSERT_EQ(uvcext_set_saturation(cam.devh, 3333), 0);  // d = 33.33 -> 33
  ASSERT_EQ(pu.sets.size(), 2u);
  EXPECT_EQ(pu.sets[0].second, 32);
  EXPECT_EQ(pu.sets[1].second, 33);
  // Current value -32 lies 32 above the minimum of a 128-wide range, a quarter of it, hence 2500.
  EXPECT_EQ(uvcext_get_brightness(cam.devh, UVC_GET_CUR), 2500);
}

TEST(ProcessingUnitTest, UnusableRangesAndMissingUnitsAreRefused) {
  OpenCamera cam;
  ProcessingUnit pu;
  pu.rows[0x04] = {0, 0, 1, 0};     // gain: max 0
  pu.rows[0x08] = {50, 10, 1, 20};  // sharpness: max below min
  cam.device->responder = pu.responder();
  EXPECT_EQ(uvcext_set_gain(cam.devh, 10), -2);
  EXPECT_EQ(uvcext_get_gain(cam.devh, UVC_GET_CUR), -2);
  EXPECT_EQ(pu.rangeReads, 4);  // never cached, read again each time
  EXPECT_EQ(uvcext_set_sharpness(cam.devh, 10), -2);
  EXPECT_EQ(uvcext_get_sharpness(cam.devh, UVC_GET_CUR), -2);
  EXPECT_TRUE(pu.sets.empty());
  testing::internal::CaptureStderr();
  // Selector 0x55 has no entry and is refused with -12; the message prints the selector in
  // decimal.
  EXPECT_EQ(uvcext_set_element(cam.devh, 10, 0x55), -12);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cs 85 not support"), std::string::npos);
  cam.device->clearLog();
  // Power-line frequency 4 is refused with -2 before any transfer is made.
  EXPECT_EQ(uvcext_set_power_line_frequency(cam.devh, 4), -2);
  EXPECT_TRUE(cam.device->controlLog().empty());

  std::vector<fake::Interface> bare = fixtures::cameraInterfaces();
  // Only the vendor unit that makes it the camera.
  bare[0].alts[0].extra = fixtures::concat({fixtures::vcHeader(0x0110, {1}), fixtures::extensionUnit(6)});
  OpenCamera noUnits(bare);
  ASSERT_EQ(noUnits.openResult, 0);
  // With no processing unit or camera terminal described, both calls fail with -12 and send
  // nothing.
  EXPECT_EQ(uvcext_set_contrast(noUnits.devh, 10), -12);
  EXPECT_EQ(uvcext_set_expose_mode(noUnits.devh, 1), -12);
  EXPECT_TRUE(noUnits.device->controlLog().empty());
}

TEST(CameraTerminalTest, ExposureModeFollowsTheBitmap) {
  struct Case {
    uint8_t bitmap;
    int automatic;
    int result;
    int sent;
  };
  // Each case gives the GET_RES bit mask, the requested mode, the expected result and the mode
  // value sent, or -1 for none. Automatic sends 2 when that bit is set and 8 otherwise, and manual
  // sends 1 when set and 4 otherwise. A mask holding neither choice is refused with -12.
  const Case cases[] = {{0x0F, 1, 0, 2}, {0x08, 1, 0, 8},    {0x0F, 0, 0, 1},
                        {0x04, 0, 0, 4}, {0x05, 1, -12, -1}, {0x0A, 0, -12, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.bitmap) << " " << c.automatic);
    OpenCamera cam;
    ProcessingUnit ct;
    // The bitmap is served as the GET_RES answer of selector 2 on entity 1, reusing the table
    // responder for the camera terminal.
    ct.rows[0x02] = {0, 0, c.bitmap, 0};
    cam.device->responder = ct.responder();
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvcext_set_expose_mode(cam.devh, c.automatic), c.result);
    testing::internal::GetCapturedStderr();
    if (c.sent >= 0) {
      ASSERT_EQ(ct.sets.size(), 1u);
      EXPECT_EQ(ct.sets[0].second, c.sent);
    } else {
      EXPECT_TRUE(ct.sets.empty());
    }
  }
}

TEST(CameraTerminalTest, ExposureTimeScalesInItsRange) {
  OpenCamera cam;
  ProcessingUnit ct;
  ct.rows[0x04] = {100, 0x7FFFFFFF, 0, 0};  // GET_RES of 0 means 1
  cam.device->responder = ct.responder();
  // The value is sent as four bytes and decoded by the responder's 32-bit branch.
  ASSERT_EQ(uvcext_set_expose_time_absolute(cam.devh, 5000), 0);
  ASSERT_EQ(uvcext_set_expose_time_absolute(cam.devh, 10000), 0);
  ASSERT_EQ(ct.sets.size(), 2u);
  EXPECT_EQ(ct.sets[0].second, 100 + 1073741774);  // (0x7FFFFFFF - 100) / 2 rounded half away
  EXPECT_EQ(ct.sets[1].second, 0x7FFFFFFF);
}

}  // namespace
