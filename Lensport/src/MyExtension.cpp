/*
 * Native side of a host extension. Context initialisation records the host context and registers
 * GetXuData, Run and GetCameraList. Run starts, once per process, a thread that registers a
 * listener with CameraService and runs a ZRLooper. The listener turns each service callback into a
 * message copied from a template. The handler then runs on the loop thread: it opens attached
 * cameras, keeps them in cameraVector, and reports attach and detach to the host as status events.
 * GetXuData looks a camera up in cameraVector by name and reads its extension-unit records into a
 * host object.
 */
#include "MyExtension.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ZRLooper.h"
#include "check.h"
#include "lensport_settings.h"
#include "libuvc_ext.h"

// Holds the current host context or null. dispatch reads it from the loop thread while the context
// callbacks set and clear it.
std::atomic<FREContext> g_ctx{nullptr};
// Cameras that opened and were announced to the host. It is guarded by cameraVectorLock, written
// on the loop thread and read by GetXuData.
std::vector<std::shared_ptr<TorvinCamera>> cameraVector;
std::mutex cameraVectorLock;

namespace {

const char kCameraInfoClass[] = "com.kestrova.Lenswire.CameraInfo";
// The stored texts that "GetXuData" passes on (an offset text of a few hundred characters, a uuid,
// a serial number) are far below this. A record declaring more is passed on as empty instead of
// costing up to 655,360 control requests while the host's thread and the camera lock wait.
constexpr uint32_t kRecordReadLimit = 4096;
std::atomic<bool> gRunStarted{false};

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// A host String from text up to its first NUL; a failed creation leaves the slot null, never unset.
void safeCopy(const char* text, FREObject* argv, int index) {
  FREObject object = nullptr;
  const char* t = text ? text : "";
  if (FRENewObjectFromUTF8(static_cast<uint32_t>(strlen(t)), u8(t), &object) != FRE_OK) object = nullptr;
  argv[index] = object;
}

void safeRelease(char* buffer) { free(buffer); }

void dispatch(const std::string& code, const char* level, bool logResult) {
  FREContext ctx = g_ctx.load();
  if (!ctx) return;  // the host finalised its context: nobody is listening
  FREResult r = FREDispatchStatusEventAsync(ctx, u8(code.c_str()), u8(level));
  if (logResult) Log.i("info", "result:%d", static_cast<int>(r));
}

void ledFailureSignal(TorvinCamera& camera) {
  camera.ledOff(0);
  camera.ledOn(39, 0);
}

}  // namespace

namespace lensport {
// One settings object for the whole process. LensportApplySettings overwrites it with a copy, and
// CameraService copies it when its thread starts.
Settings& settings() {
  static Settings s;
  return s;
}
}  // namespace lensport

void LensportApplySettings(const lensport::Settings* s) {
  if (s) lensport::settings() = *s;
}

// ---- entry points ----

void UvcxuExtInitializer(void**, FREContextInitializer* ctxInitializerToSet,
                         FREContextFinalizer* ctxFinalizerToSet) {
  *ctxInitializerToSet = &UvcxuContextInitializer;
  *ctxFinalizerToSet = &UvcxuContextFinalizer;
}

void UvcxuExtFinalizer(void*) {}

void UvcxuContextInitializer(void*, const uint8_t*, FREContext ctx, uint32_t* numFunctionsToSet,
                             const FRENamedFunction** functionsToSet) {
  g_ctx.store(ctx);
  std::unique_ptr<FRENamedFunction[]> table(new FRENamedFunction[3]{
      {u8("GetXuData"), nullptr, &GetXuData},
      {u8("Run"), nullptr, &Run},
      {u8("GetCameraList"), nullptr, &GetCameraList},
  });
  *numFunctionsToSet = 3;
  *functionsToSet = table.get();
  // The host may use a context's table until the process ends: it is kept, not freed, here.
  static std::mutex tablesLock;
  static std::vector<std::unique_ptr<FRENamedFunction[]>> tables;
  std::lock_guard<std::mutex> lock(tablesLock);
  tables.push_back(std::move(table));
}

void UvcxuContextFinalizer(FREContext ctx) {
  FREContext expected = ctx;
  // g_ctx is cleared only if it still holds this context, so finalising an older context leaves a
  // newer one's events flowing.
  g_ctx.compare_exchange_strong(expected, nullptr);
}

// ---- functions ----

FREObject GetXuData(FREContext, void*, uint32_t argc, FREObject argv[]) {
  // Missing arguments or a non-string name give null to the host rather than an error.
  if (argc < 1 || !argv) return nullptr;
  uint32_t length = 0;
  const uint8_t* value = nullptr;
  if (FREGetObjectAsUTF8(argv[0], &length, &value) != FRE_OK || !value) return nullptr;
  std::string name(reinterpret_cast<const char*>(value), length);
  // For example, "cam\0x" becomes "cam".
  name = name.c_str();  // compared as a NUL-terminated text

  std::shared_ptr<TorvinCamera> camera;
  {
    std::lock_guard<std::mutex> lock(cameraVectorLock);
    for (auto& c : cameraVector) {
      if (c->name() == name) {
        camera = c;
        break;
      }
    }
  }
  // Only cameras in cameraVector, meaning those opened and announced, can be queried.
  if (!camera) return nullptr;

  uint64_t version = 0;
  char releaseName[32] = {};
  char* offset = nullptr;
  uint32_t offsetLen = 0;
  uint16_t major = 0, minor = 0;
  char* uuid = nullptr;
  uint32_t uuidLen = 0;
  char* serial = nullptr;
  uint32_t serialLen = 0;
  char buildDate[8] = {};
  {
    std::lock_guard<std::mutex> lock(camera->lock());
    uvc_device_handle* devh = camera->getDeviceHandle();
    // Closed by a detach since it was found: it is gone for the application too.
    if (!devh) return nullptr;
    uvcext_read_version(devh, &version, releaseName);
    uvcext_read_offset_20(devh, &offset, &offsetLen, kRecordReadLimit);
    uvcext_read_data_layout_version(devh, &major, &minor);
    // The uuid read takes the layout major version read just before it, so these two reads must
    // stay in this order.
    uvcext_read_uuid(devh, major, &uuid, &uuidLen, kRecordReadLimit);
    uvcext_read_serialData_20(devh, &serial, &serialLen, kRecordReadLimit);
    uvcext_read_builddate(devh, buildDate);
  }

  // The order matches the CameraInfo constructor's arguments: release name, uuid, serial, offset,
  // camera name, build date.
  FREObject args[6];
  safeCopy(releaseName, args, 0);
  safeCopy(uuid, args, 1);
  safeCopy(serial, args, 2);
  safeCopy(offset, args, 3);
  safeCopy(name.c_str(), args, 4);
  safeCopy(buildDate, args, 5);
  safeRelease(offset);
  safeRelease(uuid);
  safeRelease(serial);

  FREObject info = nullptr;
  if (FRENewObject(u8(kCameraInfoClass), 6, args, &info, nullptr) != FRE_OK) return nullptr;
  return info;
}

FREObject Run(FREContext, void*, uint32_t, FREObject[]) {
  // One loop thread per process: the discovery service takes one listener only.
  if (!gRunStarted.exchange(true)) std::thread(runThread).detach();
  return nullptr;
}

FREObject GetCameraList(FREContext, void*, uint32_t, FREObject[]) { return nullptr; }

void runThread() {
  CameraService* service = CameraService::instance();
  auto looper = std::make_shared<ZRLooper>();
  auto handler = std::make_shared<KestroCameraHandler>(looper);
  auto tmpl = handler->obtainMessage(kMsgCameraEvent);
  auto listener = std::make_shared<KestroCameraListener>(tmpl);
  // addListener throws if the service already has a listener; this thread then ends without
  // running a loop.
  try {
    service->addListener(listener);
  } catch (const std::runtime_error& e) {
    Log.e("CameraService", "%s", e.what());
    return;
  }
  // Blocks this thread, dispatching messages, until the looper quits.
  looper->run();
  // The service holds the listener only weakly, so releasing it here lets walk erase it from the
  // service's list.
  listener.reset();
  tmpl.reset();
  handler.reset();
  looper.reset();
}

// ---- listener and handler ----

void KestroCameraListener::onCameraAttached(std::shared_ptr<TorvinCamera> camera) {
  // Each event gets its own copy of the template, already bound to the handler, so messages in
  // flight never share a field map.
  auto msg = mTemplate->dup();
  msg->set<int>("event", kEventAttached);
  msg->set<std::shared_ptr<TorvinCamera>>("camera", camera);
  msg->post();
}

void KestroCameraListener::onCameraDettached(std::shared_ptr<TorvinCamera> camera) {
  auto msg = mTemplate->dup();
  msg->set<int>("event", kEventDetached);
  msg->set<std::shared_ptr<TorvinCamera>>("camera", camera);
  msg->post();
}

void KestroCameraListener::onServiceError(int code) {
  auto msg = mTemplate->dup();
  msg->set<int>("event", kEventServiceError);
  msg->set<int>("err", code);
  msg->post();
}

// Runs on the loop thread. A still-capture message must carry a camera field; a closed camera is
// skipped, and a failed capture logs its code and calls ledFailureSignal.
void KestroCameraHandler::handleMessage(const std::shared_ptr<ZRMessage>& msg) {
  if (msg->what() == kMsgCameraEvent) {
    handleCameraMsg(msg);
  } else if (msg->what() == kMsgStillCapture) {
    std::shared_ptr<TorvinCamera> camera;
    CHECK(msg->find<std::shared_ptr<TorvinCamera>>("camera", &camera), "camera field not set");
    if (camera->isClosed()) return;
    std::shared_ptr<Frame> frame;
    int res = camera->captureImage(&frame);
    if (res != 0) {
      Log.e("demo", "failed capture image: %d", res);
      ledFailureSignal(*camera);
    }
  }
}

void KestroCameraHandler::handleCameraMsg(const std::shared_ptr<ZRMessage>& msg) {
  int event = 0;
  CHECK(msg->find<int>("event", &event), "event field not set");
  if (event == kEventAttached) {
    std::shared_ptr<TorvinCamera> camera;
    CHECK(msg->find<std::shared_ptr<TorvinCamera>>("camera", &camera), "camera field not set");
    // If open fails, the camera is neither listed nor announced, so GetXuData cannot find it and
    // its later detach sends no event.
    int res = camera->open(0, 2560, 1280, 30, 0x800000);
    if (res != 0) {
      Log.e("demo", "failed open camera %s: %d", camera->name().c_str(), res);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(cameraVectorLock);
      cameraVector.push_back(camera);
    }
    dispatch(camera->name(), "attached", true);
  } else if (event == kEventDetached) {
    std::shared_ptr<TorvinCamera> camera;
    CHECK(msg->find<std::shared_ptr<TorvinCamera>>("camera", &camera), "camera field not set");
    bool listed = false;
    {
      std::lock_guard<std::mutex> lock(cameraVectorLock);
      for (auto it = cameraVector.begin(); it != cameraVector.end(); ++it) {
        if (*it == camera) {
          cameraVector.erase(it);
          listed = true;
          break;
        }
      }
    }
    // Only cameras announced as attached are announced as detached, but every detached camera is
    // closed.
    if (listed) dispatch(camera->name(), "detached", false);
    camera->close();
    Log.i("demo", "camera closed");
  } else if (event == kEventServiceError) {
    int err = 0;
    msg->find<int>("err", &err);
    // Discovery has stopped for good; the application keeps the cameras it has until they close.
    Log.e("demo", "camera service error: %d", err);
  }
}
