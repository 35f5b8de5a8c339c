/*
 * Tests device discovery, opening and teardown against a fake USB bus, plus a few standalone
 * helpers of the library. Each test builds a fake::Bus and adds devices with a bus position,
 * vendor and product ids and interface descriptors. A backend over that bus goes to uvc_init,
 * either passed in directly or built by the backend factory. The fake devices count references,
 * open handles, claimed interfaces and bound kernel drivers, so the tests can check that every
 * list, find and open is matched by its release. One test instead runs the real libusb backend and
 * counts the process's file descriptors and threads before and after.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "fake_usb.h"
#include "lensport_settings.h"
#include "libuvc.h"
#include "libuvc_stream.h"
#include "uvc_fixtures.h"

namespace {

using namespace lensport;
using namespace lensport::fixtures;

// Builds a device whose only alternate setting has class 8, so it has no video interface at all;
// device d in the filter test uses it and must never be listed.
std::vector<fake::Interface> notVideo() {
  std::vector<fake::Interface> ifaces(1);
  fake::AltSetting a;
  a.interfaceClass = 8;  // mass storage
  ifaces[0].alts.push_back(a);
  return ifaces;
}

// One uvc_get_devices call: the vendor and product filter, the expected return code, and the
// expected devices as "bus:address" in list order.
struct ListCase {
  int vid;
  int pid;
  int result;
  std::vector<std::string> names;
};

TEST(DeviceFilterTest, MatchesByVendorAndProduct) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  auto a = bus.add(1, 2, 0x1234, 0x1000, cameraInterfaces());
  auto b = bus.add(1, 3, 0x1234, 0x2000, cameraInterfaces());
  auto c = bus.add(2, 4, 0x5678, 0x1000, cameraInterfaces());
  auto d = bus.add(2, 9, 0x1234, 0x1000, notVideo());
  std::vector<fake::Interface> bridgeIfaces(1);
  // The bridge has only a control interface carrying a header and extension unit 6, and its class
  // is set to 255; it is still listed whenever its ids match.
  bridgeIfaces[0].alts.push_back(videoControl(0, concat({vcHeader(0x0100, {}), extensionUnit(6)})));
  bridgeIfaces[0].alts[0].interfaceClass = 255;
  auto e = bus.add(3, 1, 0x199E, 0x8101, bridgeIfaces);
  // Other makers' webcams with the camera's product id: a vendor unit of another id, none at all,
  // and the camera's unit id in a descriptor cut short.
  auto foreign = [](Bytes vc) {
    auto ifaces = cameraInterfaces();
    ifaces[0].alts[0].extra = vc;
    return ifaces;
  };
  // A copy of extension unit 6 cut to 20 bytes, with its length byte rewritten to 20 so the
  // shortened descriptor still reads as complete.
  Bytes cut = extensionUnit(6);
  cut.resize(20);
  cut[0] = 20;
  auto f = bus.add(4, 1, 0x046D, 0x1000, foreign(concat({vcHeader(0x0100, {1}), extensionUnit(3)})));
  auto g = bus.add(4, 2, 0x046D, 0x1000, foreign(concat({vcHeader(0x0100, {1}), processingUnit(2, 1)})));
  auto h = bus.add(4, 3, 0x046D, 0x1000, foreign(concat({vcHeader(0x0100, {1}), cut})));
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);

  // A zero vid or pid matches anything. For example, {0, 0x1000} keeps a (1:2) and c (2:4), but
  // drops d, which has no video interface, and f, g and h, whose control descriptors differ. No
  // match gives -4 (No such device) with count 0.
  const ListCase cases[] = {
      {0, 0, 0, {"1:2", "1:3", "2:4", "3:1"}},
      {0x1234, 0, 0, {"1:2", "1:3"}},
      {0x1234, 0x1000, 0, {"1:2"}},
      {0, 0x1000, 0, {"1:2", "2:4"}},
      {0x199E, 0x8101, 0, {"3:1"}},
      {0x9999, 0, -4, {}},
      {0x1234, 0x3000, -4, {}},
  };
  for (const ListCase& lc : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << lc.vid << ":" << lc.pid);
    uvc_device** devs = nullptr;
    int count = -1;
    // count is written even when the call fails, so the check after this one also covers the -4
    // cases, where it must be 0.
    ASSERT_EQ(uvc_get_devices(ctx, &devs, &count, lc.vid, lc.pid), lc.result);
    EXPECT_EQ(count, static_cast<int>(lc.names.size()));
    std::vector<std::string> names;
    // Only a successful call hands out devices. Each one holds a reference that is dropped here,
    // and the array itself is released with free.
    for (int i = 0; lc.result == 0 && i < count; ++i) {
      names.push_back(std::to_string(uvc_get_bus_number(devs[i])) + ":" +
                      std::to_string(uvc_get_device_address(devs[i])));
      uvc_unref_device(devs[i]);
    }
    if (lc.result == 0) free(devs);
    EXPECT_EQ(names, lc.names);
    // Listing must leave every device, listed or not, with no references and never opened.
    for (const auto& dev : {a, b, c, d, e, f, g, h}) {
      EXPECT_EQ(dev->refs, 0);
      EXPECT_EQ(dev->opens, 0);  // listing reads what the bus already knows and opens nothing
    }
  }
  uvc_exit(ctx);
}

TEST(DeviceTest, OnlyTheInterfacesClaimedLoseTheirDriverAndAllGetItBack) {
  struct Case {
    const char* name;
    bool probe;  // a stream probe claims the streaming interface too
    int claimResult;
    std::set<int> boundWhileOpen;
  };
  const Case cases[] = {
      {"control interface only", false, 0, {1, 2}},
      {"streaming interface probed", true, 0, {2}},
      {"open refused by the claim", false, LIBUSB_ERROR_BUSY, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Bus bus;
    auto backend = fake::makeBackend(bus);
    auto ifaces = cameraInterfaces();
    fake::AltSetting audio;
    audio.interfaceNumber = 2;
    audio.interfaceClass = 1;
    // Interface 2 is an audio interface. Nothing in the library claims it, so its kernel driver
    // must stay bound in every case.
    ifaces.push_back(fake::Interface{{audio}});
    auto device = bus.add(1, 2, 0x2D5A, 0x1000, ifaces);
    // All three interfaces start with a kernel driver attached; boundDrivers reports which ones
    // still are.
    device->kernelDrivers = {{0, true}, {1, true}, {2, true}};
    // When a claim is refused with LIBUSB_ERROR_BUSY, uvc_open returns that same code and detaches
    // nothing.
    device->claimResult = c.claimResult;
    uvc_context* ctx = nullptr;
    ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
    uvc_device* dev = nullptr;
    ASSERT_EQ(uvc_find_device(ctx, &dev, 0, 0, nullptr), 0);
    uvc_device_handle* devh = nullptr;
    // The refused case logs to stderr; capturing keeps that out of the test output.
    testing::internal::CaptureStderr();
    int opened = uvc_open(dev, &devh);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, c.claimResult);
    if (opened == 0) {
      if (c.probe) {
        uvc_stream_ctrl_t ctrl;
        // The probe claims interface 1, which detaches its driver as well, so only the audio
        // driver stays bound.
        ctrl.bInterfaceNumber = 1;
        EXPECT_EQ(uvc_probe_stream_ctrl(devh, &ctrl), 0);
      }
      EXPECT_EQ(device->boundDrivers(), c.boundWhileOpen);
      uvc_close(devh);
    } else {
      EXPECT_EQ(device->boundDrivers(), c.boundWhileOpen);
    }
    // After close, or after the failed open, all three drivers are back and no interface is left
    // claimed.
    EXPECT_EQ(device->boundDrivers(), (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(device->claimed.empty());
    uvc_unref_device(dev);
    uvc_exit(ctx);
  }
}

TEST(DeviceFilterTest, EmptyBusAndListingFailure) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
  uvc_device** devs = nullptr;
  int count = -1;
  // An empty bus is not an error of the listing itself: -4 with count 0.
  EXPECT_EQ(uvc_get_devices(ctx, &devs, &count, 0, 0), -4);
  EXPECT_EQ(count, 0);
  bus.setListError(LIBUSB_ERROR_IO);
  // A libusb I/O failure while listing comes back as -1.
  EXPECT_EQ(uvc_get_devices(ctx, &devs, &count, 0, 0), -1);
  uvc_exit(ctx);
}

TEST(DeviceTest, DescriptorRecordReadsTheStrings) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  auto d = bus.add(1, 2, 0x1234, 0x1000, cameraInterfaces());
  // The serial has a string at index 3. The product's index 2 has no entry in strings, so reading
  // it fails, and the manufacturer index is left unset.
  d->descriptor.iSerialNumber = 3;
  d->descriptor.iProduct = 2;
  d->strings[3] = "SN-0042";
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
  uvc_device* dev = nullptr;
  // Matching on a serial means reading the string from the device. openHandles being 0 at the end
  // shows that any handle opened for this is closed again.
  ASSERT_EQ(uvc_find_device(ctx, &dev, 0x1234, 0x1000, "SN-0042"), 0);
  uvc_device_descriptor* desc = nullptr;
  ASSERT_EQ(uvc_get_device_descriptor(dev, &desc), 0);
  EXPECT_EQ(desc->idVendor, 0x1234);
  EXPECT_STREQ(desc->serialNumber, "SN-0042");
  EXPECT_EQ(desc->product, nullptr);  // its string read fails
  EXPECT_EQ(desc->manufacturer, nullptr);
  uvc_free_device_descriptor(desc);
  // A different serial gives -4, even though vendor and product match.
  EXPECT_EQ(uvc_find_device(ctx, &dev, 0x1234, 0x1000, "other"), -4);
  uvc_unref_device(dev);
  EXPECT_EQ(d->openHandles, 0);
  uvc_exit(ctx);
}

// The factory takes no arguments, so the bus it wraps is reached through this pointer, which must
// be set before uvc_init calls the factory.
fake::Bus* gBus = nullptr;
std::unique_ptr<UsbBackend> busBackend() { return fake::makeBackend(*gBus); }

TEST(DeviceTest, OneEventThreadWhileAnyHandleOfAnOwningContextIsOpen) {
  fake::Bus bus;
  gBus = &bus;
  // With a null backend, uvc_init builds one through the factory and owns the USB context
  // (own_usb_ctx 1). The factory is cleared right after so no later test inherits it.
  uvc_set_backend_factory(&busBackend);
  bus.add(1, 2, 0x1234, 0x1000, cameraInterfaces());
  bus.add(1, 3, 0x1234, 0x1000, cameraInterfaces());
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, nullptr), 0);
  uvc_set_backend_factory(nullptr);
  EXPECT_EQ(ctx->own_usb_ctx, 1);
  uvc_device** devs = nullptr;
  int count = 0;
  ASSERT_EQ(uvc_get_devices(ctx, &devs, &count, 0, 0), 0);
  ASSERT_EQ(count, 2);
  uvc_device_handle *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
  ASSERT_EQ(uvc_open(devs[0], &h1), 0);
  // The event-handling thread starts with the first open, and the second open reuses it: the
  // thread id is unchanged.
  auto firstThread = ctx->handler_thread.get_id();
  EXPECT_TRUE(ctx->handler_thread.joinable());
  ASSERT_EQ(uvc_open(devs[1], &h2), 0);
  EXPECT_EQ(ctx->handler_thread.get_id(), firstThread);
  EXPECT_EQ(uvc_num_devices(ctx), 2);
  uvc_close(h1);
  // The thread keeps running while any handle is open. Closing the last one joins it, and opening
  // again starts a new one.
  EXPECT_TRUE(ctx->handler_thread.joinable());
  uvc_close(h2);
  EXPECT_FALSE(ctx->handler_thread.joinable());
  ASSERT_EQ(uvc_open(devs[0], &h3), 0);
  EXPECT_TRUE(ctx->handler_thread.joinable());
  // uvc_already_open reports 1 only for the device that currently has an open handle.
  EXPECT_EQ(uvc_already_open(ctx, uvc_get_usb_device(devs[0])), 1);
  EXPECT_EQ(uvc_already_open(ctx, uvc_get_usb_device(devs[1])), 0);
  uvc_close(h3);
  for (int i = 0; i < count; ++i) uvc_unref_device(devs[i]);
  free(devs);
  uvc_exit(ctx);
}

TEST(DeviceTest, RefusedDetachOfTheControlInterfaceFailsTheOpen) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  auto d = bus.add(1, 2, 0x1234, 0x1000, cameraInterfaces());
  // Detaching interface 0's kernel driver is refused with access denied, so uvc_open returns -3
  // and logs which interface it would not claim and why.
  d->detachResults[0] = LIBUSB_ERROR_ACCESS;
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
  uvc_device* dev = nullptr;
  ASSERT_EQ(uvc_find_device(ctx, &dev, 0, 0, nullptr), 0);
  uvc_device_handle* h = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvc_open(dev, &h), -3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not claiming interface 0: unable to detach kernel driver (Access denied)"),
            std::string::npos)
      << err;
  // The failed open leaves nothing claimed, no open handle, and only the reference taken by
  // uvc_find_device.
  EXPECT_TRUE(d->claimed.empty());
  EXPECT_EQ(d->openHandles, 0);
  EXPECT_EQ(d->refs, 1);
  // A device that cannot be opened at all gives -4.
  d->openResult = LIBUSB_ERROR_NO_DEVICE;
  EXPECT_EQ(uvc_open(dev, &h), -4);
  uvc_unref_device(dev);
  EXPECT_EQ(d->refs, 0);
  uvc_exit(ctx);
}

TEST(DeviceTest, ConcurrentReferencesStayBalanced) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  auto d = bus.add(1, 2, 0x1234, 0x1000, cameraInterfaces());
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
  uvc_device* dev = nullptr;
  ASSERT_EQ(uvc_find_device(ctx, &dev, 0, 0, nullptr), 0);
  std::vector<std::thread> threads;
  // Four threads each run 10000 ref/unref pairs on one device. If any change to the count were
  // lost, it would not end at 1, the reference held since uvc_find_device.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([dev] {
      for (int i = 0; i < 10000; ++i) {
        uvc_ref_device(dev);
        uvc_unref_device(dev);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dev->ref, 1);
  uvc_unref_device(dev);
  EXPECT_EQ(d->refs, 0);
  uvc_exit(ctx);
}

TEST(ErrorTextTest, CodesAndTexts) {
  // Codes without a text of their own, such as -13 and -99, map to "Unknown error".
  const std::pair<int, const char*> cases[] = {
      {0, "Success"},          {-1, "I/O error"},        {-3, "Access denied"},
      {-12, "Not supported"},  {-20, "Invalid data"},    {-21, "Version Info of camera data layout lost"},
      {-50, "Invalid device"}, {-52, "Callback exists"}, {-99, "Unknown error"},
      {-13, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(uvc_strerror(c.first), c.second) << c.first;
  testing::internal::CaptureStderr();
  uvc_perror(-7, "open");
  // With an empty prefix, uvc_perror prints only the text and the code, without ": ".
  uvc_perror(-4, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: Timeout (-7)\nNo such device (-4)\n");
}

TEST(LogOutputTest, InformationIsDiscardedAndErrorsCarryTheirPlace) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Messages aimed at stdout are dropped. stderr messages get a prefix with the file's base name,
  // the line and the function.
  log_output(stdout, "/a/b/device.cpp", 12, "uvc_open", "hidden %d", 1);
  log_output(stderr, "/a/b/device.cpp", 34, "uvc_open", "shown %d", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[device.cpp:34/uvc_open] shown 2\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Counts the entries of a directory, including "." and ".."; only equal counts are compared, so
// those two make no difference. A folder that cannot be opened counts as 0.
size_t entriesIn(const char* folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

#if defined(__SANITIZE_THREAD__)
// Set to 1 under ThreadSanitizer, detected through GCC's __SANITIZE_THREAD__ or Clang's
// __has_feature. The nested #if keeps compilers without __has_feature from evaluating the call.
#define LENSPORT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LENSPORT_TEST_TSAN 1
#endif
#endif
#ifndef LENSPORT_TEST_TSAN
#define LENSPORT_TEST_TSAN 0
#endif

// The product's own libusb backend on this machine's real bus, which holds no camera: the
// discovery service's first poll, then the context closed again with nothing left behind.
TEST(LibusbBackendTest, TheRealBusWithoutACameraListsNone) {
  if (LENSPORT_TEST_TSAN) GTEST_SKIP() << "ThreadSanitizer adds threads of its own to the ones counted here";
  const lensport::Settings defaults;
  // The baseline is taken once, before all rounds, so a descriptor or thread leaked in any round
  // shows up in that round's comparison.
  const size_t fds = entriesIn("/proc/self/fd"), threads = entriesIn("/proc/self/task");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    uvc_set_backend_factory(nullptr);
    uvc_context* ctx = nullptr;
    ASSERT_EQ(uvc_init(nullptr, &ctx, nullptr), 0);
    EXPECT_EQ(ctx->own_usb_ctx, 1);
    uvc_set_debuglog(ctx, "uvc", 0);
    uvc_device** devs = nullptr;
    int count = -1;
    // Filters on the default vendor and product ids from Settings; no match gives -4, count 0 and
    // a null array.
    EXPECT_EQ(uvc_get_devices(ctx, &devs, &count, defaults.vendorId, defaults.productId), -4);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(devs, nullptr);
    uvc_exit(ctx);
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  }
}

TEST(StreamCtrlReportTest, PrintsEveryFieldInOrder) {
  uvc_stream_ctrl_t c;
  c.bmHint = 1;
  c.bFormatIndex = 2;
  c.bFrameIndex = 3;
  c.dwFrameInterval = 333333;
  c.dwMaxVideoFrameSize = 1000000;
  c.dwMaxPayloadTransferSize = 3072;
  c.bInterfaceNumber = 1;
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects the printout in a malloc'd buffer. fclose flushes it and sets size,
  // and the buffer is then freed with free.
  FILE* f = open_memstream(&text, &size);
  uvc_print_stream_ctrl(&c, f);
  fclose(f);
  // bmHint prints as four hex digits and every other field in decimal, one per line in a fixed
  // order. Fields the test never set print 0.
  EXPECT_EQ(std::string(text, size),
            "bmHint: 0001\nbFormatIndex: 2\nbFrameIndex: 3\ndwFrameInterval: 333333\nwKeyFrameRate: 0\n"
            "wPFrameRate: 0\nwCompQuality: 0\nwCompWindowSize: 0\nwDelay: 0\ndwMaxVideoFrameSize: 1000000\n"
            "dwMaxPayloadTransferSize: 3072\nbInterfaceNumber: 1\n");
  free(text);
}

}  // namespace
