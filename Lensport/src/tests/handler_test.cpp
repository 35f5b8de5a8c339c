#include <gtest/gtest.h>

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
  void SetUp() override {
    backend = fake::makeBackend(bus);
    ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
    Host::get().attach(&UvcxuExtInitializer);
    looper = std::make_shared<ZRLooper>();
    handler = std::make_shared<KestroCameraHandler>(looper);
    baseEvents = Host::get().events().size();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(cameraVectorLock);
      for (auto& c : cameraVector) c->close();
      cameraVector.clear();
    }
    cameras.clear();
    uvc_exit(ctx);
  }

  std::shared_ptr<TorvinCamera> camera(uint8_t address, int openResult = 0) {
    auto dev = bus.add(1, address, 0x2D5A, 0x1000, fixtures::cameraInterfaces());
    dev->openResult = openResult;
    fakes.push_back(std::make_unique<fake::Camera>(dev));
    uvc_device* d = nullptr;
    uvc_device** list = nullptr;
    int n = 0;
    EXPECT_EQ(uvc_get_devices(ctx, &list, &n, 0, 0), 0);
    for (int i = 0; i < n; ++i) {
      if (uvc_get_device_address(list[i]) == address) d = list[i];
    }
    auto cam = std::make_shared<TorvinCamera>("1:" + std::to_string(address), d, ctx);
    for (int i = 0; i < n; ++i) uvc_unref_device(list[i]);
    free(list);
    cameras.push_back(cam);
    return cam;
  }

  std::shared_ptr<ZRMessage> event(int ev, const std::shared_ptr<TorvinCamera>& cam) {
    auto msg = handler->obtainMessage(kMsgCameraEvent);
    msg->set<int>("event", ev);
    if (cam) msg->set<std::shared_ptr<TorvinCamera>>("camera", cam);
    return msg;
  }

  std::vector<std::pair<std::string, std::string>> newEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = Host::get().events();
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
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:5", "1:6"}));
  handler->handleMessage(event(kEventDetached, a));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:6"}));
  EXPECT_TRUE(a->isClosed());
  EXPECT_FALSE(b->isClosed());
  EXPECT_EQ(newEvents(), (std::vector<std::pair<std::string, std::string>>{
                             {"1:5", "attached"}, {"1:6", "attached"}, {"1:5", "detached"}}));
}

TEST_F(HandlerTest, CameraThatFailsToOpenIsNeverListedOrAnnounced) {
  auto bad = camera(5, LIBUSB_ERROR_ACCESS);
  testing::internal::CaptureStderr();
  handler->handleMessage(event(kEventAttached, bad));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" E demo:  failed open camera 1:5: -3"), std::string::npos) << err;
  EXPECT_TRUE(listed().empty());
  testing::internal::CaptureStderr();
  handler->handleMessage(event(kEventDetached, bad));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" I demo:  camera closed"), std::string::npos) << err;
  EXPECT_TRUE(bad->isClosed());
  EXPECT_TRUE(newEvents().empty());
}

TEST_F(HandlerTest, OtherEventsAndCodesChangeNothingAndServiceErrorIsLogged) {
  auto a = camera(5);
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
  handler->handleMessage(capture);  // closed: nothing
  EXPECT_EQ(fakes[0]->ledBlocks().size(), 3u);
}

TEST_F(HandlerTest, MessagesWithoutTheirFieldsEndTheProcess) {
  auto noEvent = handler->obtainMessage(kMsgCameraEvent);
  EXPECT_DEATH(handler->handleMessage(noEvent),
               "CHECK\\(msg->find<int>\\(\"event\", &event\\)\\) failed: event field not set");
  EXPECT_DEATH(handler->handleMessage(event(kEventAttached, nullptr)), "failed: camera field not set");
}

TEST(ExtensionEntryTest, FunctionTableAndContextLifecycle) {
  Host::get().attach(&UvcxuExtInitializer);
  EXPECT_EQ(Host::get().functionNames(), (std::vector<std::string>{"GetXuData", "Run", "GetCameraList"}));
  EXPECT_EQ(g_ctx.load(), Host::get().context());
  EXPECT_EQ(Host::get().call("GetCameraList", {}), nullptr);
  EXPECT_EQ(Host::get().call("GetXuData", {Host::get().string("1:5")}), nullptr);
  Host::get().finalizeContext();
  EXPECT_EQ(g_ctx.load(), nullptr);
}

}  // namespace
