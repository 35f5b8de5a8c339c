/*
 * Discovers cameras by polling. The first instance() call creates the process-wide service and
 * starts a detached thread. Every pollPeriodMs, that thread lists devices matching the configured
 * vendor and product ids, compares them by their "bus:address" name with the cameras it knows, and
 * tells listeners of each detach and attach. Listeners given to addListener wait in a pending list
 * until the end of a poll, then get the known cameras replayed. A failed init or listing reports
 * error -7 and ends the thread.
 */
#include "CameraService.h"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "TorvinCamera.h"
#include "lensport_settings.h"
#include "libuvc.h"
#include "stlog.h"

namespace {
const char kTag[] = "CameraService";
std::once_flag gOnce;
}  // namespace

CameraService* CameraService::smServiceInstance = nullptr;

CameraService* CameraService::instance() {
  std::call_once(gOnce, [] {
    smServiceInstance = new CameraService();
    smServiceInstance->run();
  });
  return smServiceInstance;
}

void CameraService::run() {
  mThread = std::thread([this] {
    Log.i(kTag, "CameraService thread start");
    entry();
    Log.i(kTag, "CameraService thread end");
  });
  // The service lives for the whole process, and so does its thread.
  mThread.detach();
}

void CameraService::addListener(const std::shared_ptr<CameraListener>& listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mListeners.empty() || !mPendingListeners.empty()) {
    throw std::runtime_error("only one listener support currently");
  }
  mPendingListeners.push_back(listener);
}

void CameraService::entry() {
  // The settings are copied once, so later changes do not reach a running service.
  const lensport::Settings config = lensport::settings();
  uvc_set_backend_factory(config.backendFactory);
  int res = uvc_init(nullptr, &mContext, nullptr);
  if (res != UVC_SUCCESS) {
    // Without a context there is no bus to watch: report it as a failed listing would be.
    Log.e(kTag, "failed get uvc device list: %s", uvc_strerror(res));
    notifyServiceError(-7);
    return;
  }
  uvc_set_debuglog(mContext, "uvc", 0);
  while (true) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.pollPeriodMs);
    uvc_device** devices = nullptr;
    int numDevs = 0;
    res = uvc_get_devices(mContext, &devices, &numDevs, config.vendorId, config.productId);
    // No matching device counts as an empty listing, so every known camera is reported detached.
    if (res == UVC_ERROR_NO_DEVICE) {
      assert(numDevs == 0);
      devices = nullptr;
    } else if (res != UVC_SUCCESS) {
      break;
    }
    checkDevices(devices, numDevs);
    for (int i = 0; i < numDevs; ++i) uvc_unref_device(devices[i]);
    free(devices);

    // Pending listeners join mListeners only after checkDevices. A camera found in this poll
    // therefore reaches a new listener once, through the replay below, rather than twice. Expired
    // ones are moved too, and walk erases them later.
    std::vector<std::shared_ptr<CameraListener>> added;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (auto& wp : mPendingListeners) {
        if (auto sp = wp.lock()) added.push_back(sp);
        mListeners.push_back(wp);
      }
      mPendingListeners.clear();
    }
    for (auto& listener : added) {
      for (auto& entry : mCameras) listener->onCameraAttached(entry.second);
    }
    // Sleeping to a deadline set before listing keeps the period fixed: a poll taking 30 ms of a
    // 100 ms period sleeps 70 ms.
    std::this_thread::sleep_until(deadline);
  }
  Log.e(kTag, "failed get uvc device list: %s", uvc_strerror(res));
  notifyServiceError(-7);
}

void CameraService::checkDevices(uvc_device** devices, int count) {
  std::unordered_map<std::string, uvc_device*> listed;
  for (int i = 0; i < count; ++i) {
    // For example, bus 1 and address 4 give "1:4". The assert expects no two listed devices to
    // share a name.
    std::string name = std::to_string(static_cast<unsigned>(uvc_get_bus_number(devices[i]))) + ":" +
                       std::to_string(static_cast<unsigned>(uvc_get_device_address(devices[i])));
    auto result = listed.emplace(name, devices[i]);
    assert(result.second);
    (void)result;
  }
  std::vector<std::shared_ptr<TorvinCamera>> fresh;
  for (auto& entry : listed) {
    if (mCameras.find(entry.first) == mCameras.end()) {
      fresh.push_back(std::make_shared<TorvinCamera>(entry.first, entry.second, mContext));
    }
  }
  std::vector<std::shared_ptr<TorvinCamera>> gone;
  for (auto& entry : mCameras) {
    if (listed.find(entry.first) == listed.end()) gone.push_back(entry.second);
  }
  // Within one poll, detaches are applied and reported before attaches.
  for (auto& camera : gone) {
    mCameras.erase(camera->name());
    notifyCameraDettached(camera);
  }
  for (auto& camera : fresh) {
    mCameras.emplace(camera->name(), camera);
    notifyCameraAttached(camera);
  }
}

namespace {
// Calls each live listener and erases expired ones. The erase happens under the same mutex that
// addListener's emptiness check reads under.
template <typename F>
void walk(std::mutex& mutex, std::list<std::weak_ptr<CameraListener>>& listeners, F&& call) {
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (auto sp = it->lock()) {
      call(*sp);
      ++it;
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      it = listeners.erase(it);
    }
  }
}
}  // namespace

void CameraService::notifyCameraAttached(const std::shared_ptr<TorvinCamera>& camera) {
  walk(mMutex, mListeners, [&](CameraListener& l) { l.onCameraAttached(camera); });
}

void CameraService::notifyCameraDettached(const std::shared_ptr<TorvinCamera>& camera) {
  walk(mMutex, mListeners, [&](CameraListener& l) { l.onCameraDettached(camera); });
}

void CameraService::notifyServiceError(int code) {
  walk(mMutex, mListeners, [&](CameraListener& l) { l.onServiceError(code); });
}
