// The built extension driven as the application drives it: loaded with dlopen by the stand-in host,
// started with "Run", cameras coming and going on an in-memory bus. Every scenario runs in a child
// process of its own, since the extension keeps its threads and state for the life of a process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake_camera.h"
#include "lensport_settings.h"
#include "test_host.h"
#include "uvc_fixtures.h"

namespace {

using namespace lensport;
using host::Host;
using std::chrono::milliseconds;

// How long a wait for the extension may last: only a hang goes past it, even on a starved core.
constexpr std::chrono::seconds kHangBound{30};

fake::Bus* gBus = nullptr;
std::unique_ptr<UsbBackend> busBackend() { return fake::makeBackend(*gBus); }

// Runs a scenario in a forked child; its gtest failures are printed there and come back as its exit status.
void inChild(const std::function<void()>& scenario) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    scenario();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "scenario died with signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "scenario failed, see its output above";
}

// The bus, the loaded extension and its settings for one scenario.
struct Scenario {
  explicit Scenario(UsbBackendFactory factory = &busBackend) {
    gBus = &bus;
    std::string error;
    loaded = Host::get().load(LENSPORT_LIBRARY, &error);
    EXPECT_TRUE(loaded) << error;
    auto apply = reinterpret_cast<void (*)(const Settings*)>(Host::get().symbol("LensportApplySettings"));
    EXPECT_NE(apply, nullptr);
    Settings s;
    s.vendorId = 0x2D5A;
    s.productId = 0x1000;
    s.pollPeriodMs = 20;
    s.backendFactory = factory;
    if (apply) apply(&s);
  }

  // The extension polls the bus on its own thread, so a camera is set up whole before it is plugged.
  using Setup = std::function<void(fake::Device&, fake::Camera&)>;
  std::shared_ptr<fake::Device> plug(uint8_t bus_, uint8_t address, const Setup& setup = {}) {
    return bus.add(bus_, address, 0x2D5A, 0x1000, fixtures::cameraInterfaces(),
                   [&](const std::shared_ptr<fake::Device>& dev) {
                     cameras.push_back(std::make_unique<fake::Camera>(dev));
                     if (setup) setup(*dev, *cameras.back());
                   });
  }

  // Until the host has begun `more` listings of the bus after this call (bounded).
  bool waitForListings(int more) {
    const int target = bus.listings() + more;
    for (int i = 0; i < 60000 && bus.listings() < target; ++i) std::this_thread::sleep_for(milliseconds(1));
    return bus.listings() >= target;
  }

  // Until `done` holds (bounded). The extension's threads work at their own pace after the bus
  // listed a change, so a scenario waits for what they do, never for a number of listings.
  static bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  bool waitForEvents(size_t n) { return Host::get().waitForEvents(n, kHangBound); }
  void expectEvents(const std::vector<std::pair<std::string, std::string>>& expected) {
    ASSERT_TRUE(waitForEvents(expected.size()));
    std::this_thread::sleep_for(milliseconds(100));  // room for events that should not come
    auto events = Host::get().events();
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(events[i].code, expected[i].first);
      EXPECT_EQ(events[i].level, expected[i].second);
      EXPECT_EQ(events[i].ctx, Host::get().context());
    }
  }

  FREObject getXuData(const std::string& name) {
    return Host::get().call("GetXuData", {Host::get().string(name)});
  }

  // Until the loop thread has opened the camera: "GetXuData" finds it (bounded).
  FREObject waitForCamera(const std::string& name) {
    FREObject info = nullptr;
    waitUntil([&] { return (info = getXuData(name)) != nullptr; });
    return info;
  }

  static std::vector<std::string> infoArgs(FREObject info) {
    std::vector<std::string> out;
    const host::Object* o = Host::get().object(info);
    EXPECT_EQ(o->className, "com.kestrova.Lenswire.CameraInfo");
    for (const host::Object* a : o->args) out.push_back(a ? a->text : "<unset>");
    return out;
  }

  fake::Bus bus;
  std::vector<std::unique_ptr<fake::Camera>> cameras;
  bool loaded = false;
};

const char kOffset[] =
    "2_950.000_1440.000_1440.000_0.000_0.000_90.000_948.000_4320.000_1440.000_0.000_0.000_-90.000_5760.000_"
    "2880.000_260";

TEST(ExtensionEndToEnd, AttachReadDetach) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(Host::get().functionNames(), (std::vector<std::string>{"GetXuData", "Run", "GetCameraList"}));
    EXPECT_EQ(s.getXuData("1:5"), nullptr);  // before "Run"
    EXPECT_EQ(Host::get().call("Run", {}), nullptr);
    s.plug(1, 5,
           [](fake::Device&, fake::Camera& c) { c.storeLayout20(kOffset, "6b1f-uuid", "SN2019-0042"); });
    s.expectEvents({{"1:5", "attached"}});

    FREObject info = s.getXuData("1:5");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Scenario::infoArgs(info), (std::vector<std::string>{"fw-release-7", "6b1f-uuid", "SN2019-0042",
                                                                  kOffset, "1:5", "2017021"}));
    EXPECT_EQ(s.getXuData("1:6"), nullptr);
    EXPECT_EQ(Host::get().call("GetCameraList", {}), nullptr);

    s.bus.remove(s.bus.devices()[0]);
    s.expectEvents({{"1:5", "attached"}, {"1:5", "detached"}});
    EXPECT_EQ(s.getXuData("1:5"), nullptr);
  });
}

TEST(ExtensionEndToEnd, Layout10GivesUuidButNoOffsetOrSerial) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    s.plug(2, 17, [](fake::Device&, fake::Camera& c) { c.storeLayout10("uuid-of-1.0"); });
    s.expectEvents({{"2:17", "attached"}});
    EXPECT_EQ(Scenario::infoArgs(s.getXuData("2:17")),
              (std::vector<std::string>{"fw-release-7", "uuid-of-1.0", "", "", "2:17", "2017021"}));
  });
}

TEST(ExtensionEndToEnd, CameraThatAnswersNothingStillGivesAnObject) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    s.plug(1, 5, [](fake::Device&, fake::Camera& c) { c.answerNothing(); });
    s.expectEvents({{"1:5", "attached"}});
    EXPECT_EQ(Scenario::infoArgs(s.getXuData("1:5")), (std::vector<std::string>{"", "", "", "", "1:5", ""}));
  });
}

TEST(ExtensionEndToEnd, ReEnumerationGivesDetachThenAttach) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    auto dev = s.plug(1, 5);
    s.expectEvents({{"1:5", "attached"}});
    // Unplugged and back at a new address within one poll.
    {
      std::vector<std::shared_ptr<fake::Device>> before = s.bus.devices();
      s.plug(1, 6);
      s.bus.remove(dev);
    }
    s.expectEvents({{"1:5", "attached"}, {"1:5", "detached"}, {"1:6", "attached"}});
    EXPECT_EQ(dev->openHandles, 0);  // the old camera was closed
    EXPECT_NE(s.getXuData("1:6"), nullptr);
  });
}

TEST(ExtensionEndToEnd, CameraThatCannotBeOpenedSendsNoEvents) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    auto bad = s.plug(1, 5, [](fake::Device& d, fake::Camera&) { d.openResult = LIBUSB_ERROR_ACCESS; });
    s.plug(1, 7);
    s.expectEvents({{"1:7", "attached"}});
    EXPECT_EQ(s.getXuData("1:5"), nullptr);
    s.bus.remove(bad);
    // No listing shows 1:8 with the bad camera still there, and the loop thread handles messages
    // in order: once 1:8 is attached, the bad camera's detach has been dealt with.
    s.plug(1, 8);
    s.expectEvents({{"1:7", "attached"}, {"1:8", "attached"}});
  });
}

TEST(ExtensionEndToEnd, ListingErrorEndsDiscoveryWithoutHarm) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    s.plug(1, 5);
    s.expectEvents({{"1:5", "attached"}});
    s.bus.setListError(LIBUSB_ERROR_IO);
    ASSERT_TRUE(s.waitForListings(1));  // a listing that failed
    s.bus.setListError(0);
    s.plug(1, 8);  // never polled again
    std::this_thread::sleep_for(milliseconds(200));
    s.expectEvents({{"1:5", "attached"}});
    EXPECT_NE(s.getXuData("1:5"), nullptr);  // cameras already open stay usable
  });
}

TEST(ExtensionEndToEnd, BusThatCannotBeOpenedEndsDiscovery) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    s.bus.setInitError(LIBUSB_ERROR_NO_MEM);
    Host::get().call("Run", {});
    s.plug(1, 5);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(Host::get().events().empty());
    EXPECT_EQ(s.getXuData("1:5"), nullptr);
  });
}

TEST(ExtensionEndToEnd, SecondRunAndFinalisedContext) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    Host::get().call("Run", {});  // no second loop, no second listener
    s.plug(1, 5);
    s.expectEvents({{"1:5", "attached"}});
    Host::get().finalizeContext();
    auto late = s.plug(1, 9);
    EXPECT_NE(s.waitForCamera("1:9"), nullptr);  // opened all the same
    // Unplugged again: its close comes after the loop thread sent, or dropped, both its events.
    s.bus.remove(late);
    ASSERT_TRUE(Scenario::waitUntil([&] { return late->openHandles == 0; }));
    s.expectEvents({{"1:5", "attached"}});  // nothing after the context ended
  });
}

TEST(ExtensionEndToEnd, HostCallsThatFailGiveNullNotGarbage) {
  inChild([] {
    Scenario& s = *new Scenario;  // the extension's threads use the bus until the process ends
    Host::get().call("Run", {});
    s.plug(1, 5);
    s.expectEvents({{"1:5", "attached"}});
    EXPECT_EQ(Host::get().call("GetXuData", {}), nullptr);  // no argument
    Host::get().failGetUTF8 = true;
    EXPECT_EQ(s.getXuData("1:5"), nullptr);
    Host::get().failGetUTF8 = false;
    Host::get().failNewObject = true;
    EXPECT_EQ(s.getXuData("1:5"), nullptr);
    Host::get().failNewObject = false;
    Host::get().failNewString = true;
    FREObject info = Host::get().call("GetXuData", {Host::get().string("1:5")});
    Host::get().failNewString = false;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Scenario::infoArgs(info), (std::vector<std::string>(6, "<unset>")));
  });
}

}  // namespace
