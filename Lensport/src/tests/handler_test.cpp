/*
 * Tests KestroCameraHandler by calling handleMessage directly on the test thread rather than
 * through the looper. Cameras are built on a fake USB bus, and a test host records status events
 * and exposes the extension's functions. Each test first attaches the extension, creates the
 * handler and notes how many host events already exist, so it checks only its own events. The
 * global cameraVector outlives every test, so TearDown closes and empties it. The cases cover the
 * attach and detach flow, cameras that fail to open, ignored messages, LED feedback after a failed
 * capture, bounded GetXuData reads, fatal missing fields and the extension's entry points.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "MyExtension.h"
#include "ZRLooper.h"
#include "fake_camera.h"
#include "libuvc.h"
#include "test_host.h"
#include "uvc_fixtures.h"

namespace {

using namespace lensport;
using host::Host;

// The loop thread's handler, driven message by message on the test thread.
class HandlerTest : public ::testing::Test {
 protected:
  // The backend must exist before uvc_init, which is given it.
  void SetUp() override {
    backend = fake::makeBackend(bus);
    ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
    Host::get().attach(&UvcxuExtInitializer);
    looper = std::make_shared<ZRLooper>();
    handler = std::make_shared<KestroCameraHandler>(looper);
    // Events already recorded, whether from earlier tests or from attach, are skipped by
    // newEvents.
    baseEvents = Host::get().events().size();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(cameraVectorLock);
      // cameraVector is global and shared with the extension, so a camera left in it would carry
      // over into the next test.
      for (auto& c : cameraVector) c->close();
      cameraVector.clear();
    }
    cameras.clear();
    uvc_exit(ctx);
  }

  std::shared_ptr<TorvinCamera> camera(uint8_t address, int openResult = 0) {
    // The prepare callback runs inside Bus::add before the device is published, so openResult is
    // set and fake::Camera has installed its responder before any open; fakes[i] belongs to the
    // i-th camera made.
    bus.add(1, address, 0x2D5A, 0x1000, fixtures::cameraInterfaces(),
            [&](const std::shared_ptr<fake::Device>& dev) {
              dev->openResult = openResult;
              fakes.push_back(std::make_unique<fake::Camera>(dev));
            });
    uvc_device* d = nullptr;
    uvc_device** list = nullptr;
    int n = 0;
    EXPECT_EQ(uvc_get_devices(ctx, &list, &n, 0, 0), 0);
    // Picks the device at this address; d stays null if none is found.
    for (int i = 0; i < n; ++i) {
      if (uvc_get_device_address(list[i]) == address) d = list[i];
    }
    auto cam = std::make_shared<TorvinCamera>("1:" + std::to_string(address), d, ctx);
    // The listing's references are dropped only after the TorvinCamera constructor has taken its
    // own.
    for (int i = 0; i < n; ++i) uvc_unref_device(list[i]);
    free(list);
    // cameras keeps each camera alive until TearDown.
    cameras.push_back(cam);
    return cam;
  }

  std::shared_ptr<ZRMessage> event(int ev, const std::shared_ptr<TorvinCamera>& cam) {
    auto msg = handler->obtainMessage(kMsgCameraEvent);
    msg->set<int>("event", ev);
    // A null cam leaves the field unset, which the death test relies on.
    if (cam) msg->set<std::shared_ptr<TorvinCamera>>("camera", cam);
    return msg;
  }

  std::vector<std::pair<std::string, std::string>> newEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = Host::get().events();
    // Each new event is reduced to its code and level, such as {"1:5", "attached"}.
    for (size_t i = baseEvents; i < all.size(); ++i) out.emplace_back(all[i].code, all[i].level);
    return out;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(cameraVectorLock);
    for (auto& c : cameraVector) names.push_back(c->name());
    return names;
  }

  fake::Bus bus;
  std::unique_ptr<UsbBackend> backend;
  uvc_context* ctx = nullptr;
  std::vector<std::unique_ptr<fake::Camera>> fakes;
  std::vector<std::shared_ptr<TorvinCamera>> cameras;
  std::shared_ptr<ZRLooper> looper;
  std::shared_ptr<KestroCameraHandler> handler;
  size_t baseEvents = 0;
};

TEST_F(HandlerTest, AttachOpensListsAndAnnouncesDetachRemovesAndCloses) {
  auto a = camera(5), b = camera(6);
  handler->handleMessage(event(kEventAttached, a));
  handler->handleMessage(event(kEventAttached, b));
  // Cameras are listed in the order they were attached.
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:5", "1:6"}));
  handler->handleMessage(event(kEventDetached, a));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:6"}));
  EXPECT_TRUE(a->isClosed());
  EXPECT_FALSE(b->isClosed());
  EXPECT_EQ(newEvents(), (std::vector<std::pair<std::string, std::string>>{
                             {"1:5", "attached"}, {"1:6", "attached"}, {"1:5", "detached"}}));
}

TEST_F(HandlerTest, CameraThatFailsToOpenIsNeverListedOrAnnounced) {
  // The fake's LIBUSB_ERROR_ACCESS makes TorvinCamera::open return -3, and the handler logs that
  // code.
  auto bad = camera(5, LIBUSB_ERROR_ACCESS);
  testing::internal::CaptureStderr();
  handler->handleMessage(event(kEventAttached, bad));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" E demo:  failed open camera 1:5: -3"), std::string::npos) << err;
  EXPECT_TRUE(listed().empty());
  testing::internal::CaptureStderr();
  // Detaching a camera that was never listed still closes it and logs.
  handler->handleMessage(event(kEventDetached, bad));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" I demo:  camera closed"), std::string::npos) << err;
  EXPECT_TRUE(bad->isClosed());
  EXPECT_TRUE(newEvents().empty());
}

TEST_F(HandlerTest, OtherEventsAndCodesChangeNothingAndServiceErrorIsLogged) {
  auto a = camera(5);
  // Event 7 is none of the three known events and message code 9 is not handled; neither opens the
  // camera, so its handle stays null.
  handler->handleMessage(event(7, a));
  auto other = handler->obtainMessage(9);
  other->set<int>("event", kEventAttached);
  other->set<std::shared_ptr<TorvinCamera>>("camera", a);
  handler->handleMessage(other);
  auto serviceError = handler->obtainMessage(kMsgCameraEvent);
  serviceError->set<int>("event", kEventServiceError);
  serviceError->set<int>("err", -7);
  testing::internal::CaptureStderr();
  handler->handleMessage(serviceError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("camera service error: -7"), std::string::npos);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(newEvents().empty());
  EXPECT_EQ(a->getDeviceHandle(), nullptr);
}

TEST_F(HandlerTest, FailedStillCaptureShowsOnTheLed) {
  auto a = camera(5);
  handler->handleMessage(event(kEventAttached, a));
  // ledOn(5, 0) records the first LED block; the failed capture then adds an off block and an on
  // block, three in all.
  ASSERT_EQ(a->ledOn(5, 0), 0);
  auto capture = handler->obtainMessage(kMsgStillCapture);
  capture->set<std::shared_ptr<TorvinCamera>>("camera", a);
  testing::internal::CaptureStderr();
  handler->handleMessage(capture);  // no stream: the capture fails
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" E demo:  failed capture image: -5"),
            std::string::npos);
  auto led = fakes[0]->ledBlocks();
  ASSERT_EQ(led.size(), 3u);
  EXPECT_EQ(led[1][2], 0);  // off, the colour on before
  EXPECT_EQ(led[1][4], 5);
  EXPECT_EQ(led[2][2], 1);  // on, colour 39, steady
  EXPECT_EQ(led[2][4], 39);
  EXPECT_EQ(led[2][10], 0);

  a->close();
  // Once the camera is closed the handler sends no LED request, so the count stays at 3.
  handler->handleMessage(capture);  // closed: nothing
  EXPECT_EQ(fakes[0]->ledBlocks().size(), 3u);
}

// A record head claiming the largest payload the layouts allow, with nothing behind it.
std::vector<uint8_t> maximalHead(std::vector<uint8_t> record, size_t lengthAt) {
  // The length is written least significant byte first, so the four bytes become 00 00 40 01;
  // record20 keeps its length at offset 6 and record10 at 4, matching the callers.
  for (int i = 0; i < 4; ++i) record[lengthAt + i] = static_cast<uint8_t>(0x1400000u >> (8 * i));
  return record;
}

TEST_F(HandlerTest, GetXuDataReadsNoMoreThanTheTextsItPassesOn) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> store;
    std::vector<std::string> texts;  // uuid, serial data, offset
  };
  // With storeLayout20(offset, uuid, serial), the third case expects the 4096-character offset to
  // be passed on and the 4097-character uuid to come back empty.
  const std::string atLimit(4096, 'o'), overLimit(4097, 'u');
  const Case cases[] = {
      {"maximal 2.0 records",
       [](fake::Camera& c) {
         c.setItem(10, fake::Camera::layoutRecord(2, 0));
         c.setItem(4, maximalHead(fake::Camera::record20(0x506E4F74, "x"), 6));
         c.setItem(5, maximalHead(fake::Camera::record20(0x55756944, "x"), 6));
         c.setItem(6, maximalHead(fake::Camera::record20(0x7345724E, "x"), 6));
       },
       {"", "", ""}},
      {"maximal 1.0 uuid",
       [](fake::Camera& c) {
         c.setItem(10, fake::Camera::layoutRecord(1, 0));
         c.setItem(5, maximalHead(fake::Camera::record10("x"), 4));
       },
       {"", "", ""}},
      {"texts at and above the limit",
       [&](fake::Camera& c) { c.storeLayout20(atLimit, overLimit, "SN-1"); },
       {"", "SN-1", atLimit}},
      {"every chunk fails",
       [](fake::Camera& c) {
         c.storeLayout20("2_1_2_3", "uuid", "SN-1");
         // Stalling chunk 0 of every exchange means no record can be read, so all three texts are
         // empty.
         c.failReadChunk(0);
       },
       {"", "", ""}},
  };
  uint8_t address = 5;
  // Each case gets a fresh camera at the next address, so fakes.back() and bus.devices().back()
  // belong to that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cam = camera(address);
    std::string name = "1:" + std::to_string(address++);
    handler->handleMessage(event(kEventAttached, cam));
    c.store(*fakes.back());
    auto device = bus.devices().back();
    auto requests = std::make_shared<std::atomic<long>>(0);
    fake::Responder inner = device->responder;
    // Turning recording off keeps the control log from growing during large reads; the wrapping
    // responder only counts requests.
    device->recordControls = false;
    device->responder = [inner, requests](const fake::Control& ctl, unsigned char* data) {
      ++*requests;
      return inner(ctl, data);
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Both output streams are captured only to keep the run quiet.
    FREObject info = Host::get().call("GetXuData", {Host::get().string(name)});
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(info, nullptr);
    const host::Object* o = Host::get().object(info);
    ASSERT_EQ(o->args.size(), 6u);
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    // Long texts are compared by their size and first character, to keep a failure readable.
    auto brief = [](const std::string& t) {
      return t.size() <= 64 ? t : std::to_string(t.size()) + " x " + t.substr(0, 1);
    };
    // An argument that was never set shows as "<unset>", so the mismatch reads plainly.
    for (int i : {1, 2, 3}) texts.push_back(brief(o->args[i] ? o->args[i]->text : "<unset>"));
    for (const std::string& t : c.texts) expected.push_back(brief(t));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(o->args[4]->text, name);
    // Two 4 KiB records and their heads are some 300 requests; one maximal record is 655,360.
    EXPECT_LT(requests->load(), 1000);
  }
}

TEST_F(HandlerTest, MessagesWithoutTheirFieldsEndTheProcess) {
  auto noEvent = handler->obtainMessage(kMsgCameraEvent);
  // The quotes and parentheses are escaped because EXPECT_DEATH matches its message as a regular
  // expression.
  EXPECT_DEATH(handler->handleMessage(noEvent),
               "CHECK\\(msg->find<int>\\(\"event\", &event\\)\\) failed: event field not set");
  EXPECT_DEATH(handler->handleMessage(event(kEventAttached, nullptr)), "failed: camera field not set");
}

TEST(ExtensionEntryTest, FunctionTableAndContextLifecycle) {
  Host::get().attach(&UvcxuExtInitializer);
  // The host must see exactly these three functions, in this order.
  EXPECT_EQ(Host::get().functionNames(), (std::vector<std::string>{"GetXuData", "Run", "GetCameraList"}));
  EXPECT_EQ(g_ctx.load(), Host::get().context());
  EXPECT_EQ(Host::get().call("GetCameraList", {}), nullptr);
  EXPECT_EQ(Host::get().call("GetXuData", {Host::get().string("1:5")}), nullptr);
  // After finalisation g_ctx is null, so status events have no context to go to.
  Host::get().finalizeContext();
  EXPECT_EQ(g_ctx.load(), nullptr);
}

}  // namespace
