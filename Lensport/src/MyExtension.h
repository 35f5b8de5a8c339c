#pragma once

// The extension's host-facing module: entry points, the three functions, the loop thread, and the
// listener and handler that join the discovery service to the loop thread and to the host.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "CameraService.h"
#include "TorvinCamera.h"
#include "ZRHandler.h"
#include "ZRMessage.h"
#include "host_extension.h"

#define LENSPORT_EXPORT __attribute__((visibility("default")))

extern "C" {
LENSPORT_EXPORT void UvcxuExtInitializer(void** extDataToSet, FREContextInitializer* ctxInitializerToSet,
                                         FREContextFinalizer* ctxFinalizerToSet);
LENSPORT_EXPORT void UvcxuExtFinalizer(void* extData);
}

void UvcxuContextInitializer(void* extData, const uint8_t* ctxType, FREContext ctx,
                             uint32_t* numFunctionsToSet, const FRENamedFunction** functionsToSet);
void UvcxuContextFinalizer(FREContext ctx);
FREObject GetXuData(FREContext ctx, void* functionData, uint32_t argc, FREObject argv[]);
FREObject Run(FREContext ctx, void* functionData, uint32_t argc, FREObject argv[]);
FREObject GetCameraList(FREContext ctx, void* functionData, uint32_t argc, FREObject argv[]);
void runThread();

enum { kMsgCameraEvent = 1, kMsgStillCapture = 2 };
enum { kEventAttached = 1, kEventDetached = 2, kEventServiceError = 3 };

// The host context every status event goes to; null once the context is finalised.
extern std::atomic<FREContext> g_ctx;
// Open cameras in the order they were opened, and the lock that the loop thread and the host
// thread share for it.
extern std::vector<std::shared_ptr<TorvinCamera>> cameraVector;
extern std::mutex cameraVectorLock;

class KestroCameraListener : public CameraListener {
 public:
  explicit KestroCameraListener(std::shared_ptr<ZRMessage> tmpl) : mTemplate(std::move(tmpl)) {}
  void onCameraAttached(std::shared_ptr<TorvinCamera> camera) override;
  void onCameraDettached(std::shared_ptr<TorvinCamera> camera) override;
  void onServiceError(int code) override;

 private:
  std::shared_ptr<ZRMessage> mTemplate;
};

class KestroCameraHandler : public ZRHandler {
 public:
  using ZRHandler::ZRHandler;
  void handleMessage(const std::shared_ptr<ZRMessage>& msg) override;

 private:
  void handleCameraMsg(const std::shared_ptr<ZRMessage>& msg);
};
