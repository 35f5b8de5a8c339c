/*
 * Opens fake cameras built from hand-assembled descriptor bytes and checks what uvc_open parses
 * into the device info tree, which malformed inputs it refuses and with which code, and what
 * uvc_print_diag writes. Opened drives the whole sequence on a fresh fake bus: it creates the
 * backend and context, wraps the fake device in a hand-built uvc_device, opens it with standard
 * error captured, and undoes it all in its destructor. withControl, withStreaming and
 * formatAndFrame assemble a two-interface camera from fixture pieces. The table-driven bad cases
 * also check that a refused open leaves no claimed interface, open handle, extra reference or
 * open-device entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fake_usb.h"
#include "libuvc.h"
#include "uvc_fixtures.h"

namespace {

using namespace lensport;
using namespace lensport::fixtures;

// Opens a device built from the given interfaces on a fresh bus.
struct Opened {
  // bus is declared before backend, so it is already constructed when makeBackend receives it; the
  // device sits at bus 1, address 5.
  explicit Opened(std::vector<fake::Interface> ifaces, uint16_t vid = 0x2D5A, uint16_t pid = 0x1000)
      : backend(fake::makeBackend(bus)) {
    device = bus.add(1, 5, vid, pid, std::move(ifaces));
    uvc_init(nullptr, &ctx, backend.get());
    device->refs++;  // the list below takes the bus's reference
    // The hand-built device starts with one reference, balanced by uvc_unref_device in the
    // destructor.
    dev = new uvc_device;
    dev->ctx = ctx;
    dev->ref = 1;
    dev->usb_dev = reinterpret_cast<UsbDevice*>(device.get());
    // uvc_open's diagnostics are captured so tests can search them.
    testing::internal::CaptureStderr();
    result = uvc_open(dev, &devh);
    err = testing::internal::GetCapturedStderr();
  }
  ~Opened() {
    // Close only after a successful open; the device and context are released either way.
    if (result == 0) uvc_close(devh);
    uvc_unref_device(dev);
    uvc_exit(ctx);
  }
  fake::Bus bus;
  std::unique_ptr<UsbBackend> backend;
  std::shared_ptr<fake::Device> device;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
  int result = 1;
  std::string err;
};

// Interface 0 carries the control descriptors and interface 1 one streaming alternate setting with
// the given class-specific bytes.
std::vector<fake::Interface> withControl(Bytes vc, Bytes vs) {
  std::vector<fake::Interface> ifaces(2);
  ifaces[0].alts.push_back(videoControl(0, std::move(vc)));
  ifaces[1].alts.push_back(videoStreaming(1, 0, std::move(vs)));
  return ifaces;
}

std::vector<fake::Interface> withStreaming(Bytes vs) {
  // Valid control side: a bcdUVC 0x0110 header listing interface 1, plus camera terminal 1.
  return withControl(concat({vcHeader(0x0110, {1}), cameraTerminal(1)}), std::move(vs));
}

// Smallest valid streaming side: an input header, one MJPEG format and one 640x480 frame.
Bytes formatAndFrame() {
  return concat({vsInputHeader(0x81, 1, 3), mjpegFormat(1, 1), mjpegFrame(1, 640, 480, {333333})});
}

TEST(DescriptorTest, ValidCameraGivesTheWholeTree) {
  Opened o(cameraInterfaces());
  ASSERT_EQ(o.result, 0) << o.err;
  // The fixture includes a descriptor of subtype 13, which is reported on standard error but does
  // not stop the open.
  EXPECT_NE(o.err.find("unsupported descriptor subtype: 13\n"), std::string::npos) << o.err;
  const uvc_device_info* info = o.devh->info;
  EXPECT_EQ(info->ctrl_if.bcdUVC, 0x0110);
  EXPECT_EQ(info->ctrl_if.bInterfaceNumber, 0);
  EXPECT_EQ(info->ctrl_if.bEndpointAddress, 0x87);
  ASSERT_EQ(info->ctrl_if.input_terminals.size(), 1u);
  EXPECT_EQ(info->ctrl_if.input_terminals[0].bTerminalID, 1);
  EXPECT_EQ(info->ctrl_if.input_terminals[0].wObjectiveFocalLengthMin, 10);
  EXPECT_EQ(info->ctrl_if.input_terminals[0].wObjectiveFocalLengthMax, 20);
  EXPECT_EQ(info->ctrl_if.input_terminals[0].wOcularFocalLength, 15);
  EXPECT_EQ(info->ctrl_if.input_terminals[0].bmControls, 0x332211u);
  ASSERT_EQ(info->ctrl_if.processing_units.size(), 1u);
  EXPECT_EQ(info->ctrl_if.processing_units[0].bUnitID, 2);
  EXPECT_EQ(info->ctrl_if.processing_units[0].bSourceID, 1);
  EXPECT_EQ(info->ctrl_if.processing_units[0].bmControls, 0x100Fu);
  ASSERT_EQ(info->ctrl_if.extension_units.size(), 1u);
  EXPECT_EQ(info->ctrl_if.extension_units[0].bUnitID, 6);
  EXPECT_EQ(info->ctrl_if.extension_units[0].guidExtensionCode[0], 0xA0);
  EXPECT_EQ(info->ctrl_if.extension_units[0].guidExtensionCode[15], 0xAF);
  EXPECT_EQ(info->ctrl_if.extension_units[0].bmControls, 0xFFFFu);

  ASSERT_EQ(info->stream_ifs.size(), 1u);
  const uvc_streaming_interface& s = *info->stream_ifs[0];
  EXPECT_EQ(s.bInterfaceNumber, 1);
  EXPECT_EQ(s.bEndpointAddress, 0x81);
  EXPECT_EQ(s.bTerminalLink, 3);
  ASSERT_EQ(s.formats.size(), 2u);

  const uvc_format_desc& mjpeg = *s.formats[0];
  EXPECT_EQ(mjpeg.bDescriptorSubtype, UVC_VS_FORMAT_MJPEG);
  EXPECT_EQ(mjpeg.bFormatIndex, 1);
  EXPECT_EQ(memcmp(mjpeg.guidFormat, "MJPG", 4), 0);
  EXPECT_EQ(mjpeg.bDefaultFrameIndex, 1);
  EXPECT_EQ(mjpeg.bAspectRatioX, 16);
  EXPECT_EQ(mjpeg.bAspectRatioY, 9);
  ASSERT_EQ(mjpeg.frames.size(), 2u);
  EXPECT_EQ(mjpeg.frames[0]->wWidth, 1280);
  EXPECT_EQ(mjpeg.frames[0]->wHeight, 720);
  EXPECT_EQ(mjpeg.frames[0]->dwMaxVideoFrameBufferSize, 1280u * 720 * 2);
  EXPECT_EQ(mjpeg.frames[0]->dwDefaultFrameInterval, 333333u);
  // Discrete intervals are stored with a trailing 0.
  EXPECT_EQ(mjpeg.frames[0]->intervals, (std::vector<uint32_t>{333333, 666666, 0}));
  EXPECT_EQ(mjpeg.frames[1]->bFrameIndex, 2);
  ASSERT_EQ(mjpeg.still_count, 1);
  EXPECT_EQ(mjpeg.still[0].bNumImageSizePatterns, 2);
  EXPECT_EQ(mjpeg.still[0].wWidth[1], 1280);
  EXPECT_EQ(mjpeg.still[0].wHeight[1], 720);
  EXPECT_EQ(mjpeg.still[0].bNumCompressionPattern, 1);
  EXPECT_EQ(mjpeg.still[0].bCompression[0], 1);

  const uvc_format_desc& h264 = *s.formats[1];
  EXPECT_EQ(h264.bDescriptorSubtype, UVC_VS_FORMAT_FRAME_BASED);
  EXPECT_EQ(memcmp(h264.guidFormat, kGuidH264, 16), 0);
  EXPECT_EQ(h264.bNumFrameDescriptors, 1);
  EXPECT_EQ(h264.bVariableSize, 1);
  ASSERT_EQ(h264.frames.size(), 1u);
  EXPECT_EQ(h264.frames[0]->wWidth, 2560);
  // Frame-based frame descriptors carry no buffer-size field, so it stays 0.
  EXPECT_EQ(h264.frames[0]->dwMaxVideoFrameBufferSize, 0u);
  EXPECT_EQ(h264.frames[0]->intervals, (std::vector<uint32_t>{333333, 666666, 0}));
  // Opening claims only the control interface.
  EXPECT_EQ(o.device->claimed, (std::set<int>{0}));
}

TEST(DescriptorTest, ContinuousIntervalsAndUncompressedFormat) {
  Opened o(withStreaming(concat({vsInputHeader(0x82, 1, 3), uncompressedFormat(1, kGuidYUY2),
                                 mjpegFrameContinuous(1, 640, 480, 333333, 1000000, 333333)})));
  ASSERT_EQ(o.result, 0) << o.err;
  const uvc_format_desc& f = *o.devh->info->stream_ifs[0]->formats[0];
  EXPECT_EQ(memcmp(f.guidFormat, kGuidYUY2, 16), 0);
  EXPECT_EQ(f.bBitsPerPixel, 16);
  // Interval type 0 selects the continuous form: minimum, maximum and step instead of a list.
  EXPECT_EQ(f.frames[0]->bFrameIntervalType, 0);
  EXPECT_EQ(f.frames[0]->dwMinFrameInterval, 333333u);
  EXPECT_EQ(f.frames[0]->dwMaxFrameInterval, 1000000u);
  EXPECT_EQ(f.frames[0]->dwFrameIntervalStep, 333333u);
}

struct BadCase {
  const char* name;
  std::function<std::vector<fake::Interface>()> interfaces;
  int result;
  const char* message;  // expected on standard error, or null
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Shortens a descriptor and rewrites bLength to the new size, so the parser sees a self-consistent
// descriptor that is too short for its type.
Bytes truncated(Bytes b, size_t n) {
  b.resize(n);
  b[0] = static_cast<uint8_t>(n);
  return b;
}

// Every case builds a device that uvc_open must refuse. -12 covers the unsupported version and
// more still patterns or still descriptors than fit; -50 covers malformed or missing structure.
const BadCase kBadCases[] = {
    {"unsupported UVC version", [] { return withControl(vcHeader(0x0150, {1}), formatAndFrame()); }, -12,
     nullptr},
    {"bLength 0 in the control interface",
     [] {
       return withControl(concat({vcHeader(0x0110, {1}), Bytes{0, 0x24, 0x02}}), formatAndFrame());
     },
     -50, nullptr},
    {"bLength beyond the bytes left",
     [] {
       return withControl(concat({vcHeader(0x0110, {1}), Bytes{40, 0x24, 0x05, 2}}), formatAndFrame());
     },
     -50, nullptr},
    {"header naming a missing interface", [] { return withControl(vcHeader(0x0110, {7}), formatAndFrame()); },
     -50, nullptr},
    {"unknown control subtype",
     [] {
       return withControl(concat({vcHeader(0x0110, {1}), Bytes{3, 0x24, 0x07}}), formatAndFrame());
     },
     -50, nullptr},
    {"short camera terminal",
     [] {
       return withControl(concat({vcHeader(0x0110, {1}), truncated(cameraTerminal(1), 12)}),
                          formatAndFrame());
     },
     -50, nullptr},
    {"extension unit whose pins run past its end",
     [] {
       return withControl(concat({vcHeader(0x0110, {1}), truncated(extensionUnit(6, 9), 24)}),
                          formatAndFrame());
     },
     -50, nullptr},
    {"frame before any format",
     [] {
       return withStreaming(concat({vsInputHeader(0x81, 1, 3), mjpegFrame(1, 640, 480, {333333})}));
     },
     -50, nullptr},
    {"still image before any format",
     [] {
       return withStreaming(concat({vsInputHeader(0x81, 1, 3), stillImageFrame(0, {{640, 480}}, {1})}));
     },
     -50, nullptr},
    {"truncated frame",
     [] {
       return withStreaming(concat(
           {vsInputHeader(0x81, 1, 3), mjpegFormat(1, 1), truncated(mjpegFrame(1, 640, 480, {333333}), 20)}));
     },
     -50, nullptr},
    {"frame with fewer intervals than it counts",
     [] {
       Bytes frame = mjpegFrame(1, 640, 480, {333333, 666666});
       // Byte 25 is bFrameIntervalType; raising it to 10 claims more intervals than the two
       // present.
       frame[25] = 10;
       return withStreaming(concat({vsInputHeader(0x81, 1, 3), mjpegFormat(1, 1), frame}));
     },
     -50, nullptr},
    {"short input header", [] { return withStreaming(truncated(vsInputHeader(0x81, 1, 3), 7)); }, -50,
     nullptr},
    {"33 compression patterns",
     [] {
       return withStreaming(
           concat({formatAndFrame(), stillImageFrame(0, {{640, 480}, {320, 240}}, Bytes(33, 1))}));
     },
     -12, nullptr},
    {"17 size patterns",
     [] {
       std::vector<std::pair<uint16_t, uint16_t>> sizes(17, {64, 48});
       return withStreaming(concat({formatAndFrame(), stillImageFrame(0, sizes, {1})}));
     },
     -12, nullptr},
    {"17 still descriptors on one format",
     [] {
       Bytes vs = formatAndFrame();
       for (int i = 0; i < 17; ++i) vs = concat({vs, stillImageFrame(0, {{640, 480}}, {1})});
       return withStreaming(vs);
     },
     -12, nullptr},
    {"still descriptor shorter than its size patterns",
     [] {
       // bLength 9 with two size patterns declared leaves room for only one 4-byte pattern.
       return withStreaming(concat({formatAndFrame(), Bytes{9, 0x24, 0x03, 0, 2, 0x80, 0x02, 0xE0, 0x01}}));
     },
     -50, "still image interface descriptor too short"},
    {"still descriptor shorter than its compression patterns",
     [] {
       Bytes still = stillImageFrame(0, {{640, 480}}, {1, 2, 3});
       // Dropping the last two bytes cuts into the three compression bytes the descriptor still
       // declares.
       return withStreaming(concat({formatAndFrame(), truncated(still, still.size() - 2)}));
     },
     -50, "still image interface descriptor too short"},
    {"no video control interface",
     [] {
       std::vector<fake::Interface> ifaces(1);
       ifaces[0].alts.push_back(videoStreaming(0, 0, formatAndFrame()));
       return ifaces;
     },
     -50, nullptr},
};

class BadDescriptorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptorTest, OpenFailsWithTheLayersErrorAndLeavesNothingBehind) {
  const BadCase& c = GetParam();
  Opened o(c.interfaces());
  EXPECT_EQ(o.result, c.result);
  if (c.message) {
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // A refused open must release every interface, handle and reference it took before the error.
  EXPECT_TRUE(o.device->claimed.empty());
  EXPECT_EQ(o.device->openHandles, 0);
  EXPECT_EQ(o.device->refs, 1);  // only the test's own
  EXPECT_EQ(o.ctx->open_devices, nullptr);
}

// gtest test names allow only letters, digits and underscores, so every other character of a case
// name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Table, BadDescriptorTest, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(DescriptorTest, OversizedControlSizeIsCappedToTheDescriptor) {
  Opened o(withControl(concat({vcHeader(0x0110, {1}),
                               [] {
                                 Bytes pu = processingUnit(2, 1, 2);
                                 pu[7] = 200;  // claims 200 bytes of controls
                                 return pu;
                               }()}),
                       formatAndFrame()));
  ASSERT_EQ(o.result, 0) << o.err;
  // The two control bytes and the string index that follows are all that is there.
  EXPECT_EQ(o.devh->info->ctrl_if.processing_units[0].bmControls, 0x00100Fu);
}

TEST(DescriptorTest, VendorSpecificControlInterfaceOfTheKnownBridge) {
  std::vector<fake::Interface> ifaces(1);
  // A control interface of class 255 instead of video, with a header listing no streaming
  // interfaces.
  fake::AltSetting vc = videoControl(0, vcHeader(0x0100, {}));
  vc.interfaceClass = 255;
  ifaces[0].alts.push_back(vc);
  {
    // This vendor and product pair is accepted with the vendor-specific class; the inner scope
    // closes it before the second device is opened.
    Opened o(ifaces, 0x199E, 0x8101);
    EXPECT_EQ(o.result, 0) << o.err;
  }
  Opened other(ifaces, 0x199E, 0x8102);
  // The same descriptors under another product ID are refused with -50.
  EXPECT_EQ(other.result, -50);
}

TEST(DescriptorTest, DiagnosticReportPrintsTheTreeAndZeroForAZeroInterval) {
  Opened o(withStreaming(
      concat({vsInputHeader(0x81, 1, 3), mjpegFormat(1, 1), mjpegFrame(1, 640, 480, {0, 333333})})));
  ASSERT_EQ(o.result, 0) << o.err;
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects the report in a heap buffer; text and size are valid only after
  // fclose, and the buffer is released with free.
  FILE* f = open_memstream(&text, &size);
  uvc_print_diag(o.devh, f);
  fclose(f);
  std::string report(text, size);
  free(text);
  EXPECT_NE(
      report.find(
          "DEVICE CONFIGURATION (2d5a:1000/[none]) ---\nStatus: idle\nVideoControl:\n\tbcdUVC: 0x0110\n"),
      std::string::npos)
      << report;
  EXPECT_NE(
      report.find(
          "\tMJPEGFormat(1)\n\t\t  bits per pixel: 0\n\t\t  GUID: 4d4a5047000000000000000000000000 (MJPG)\n"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("\t\t\t  size: 640x480\n"), std::string::npos) << report;
  // A zero interval prints as 1/0 rather than being converted to a rate, while 333333 shows as
  // 1/30.
  EXPECT_NE(
      report.find("\t\t\t  default interval: 1/0\n\t\t\t  interval[0]: 1/0\n\t\t\t  interval[1]: 1/30\n"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("END DEVICE CONFIGURATION\n"), std::string::npos);
}

}  // namespace
