#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class TorvinCamera;
struct uvc_context;
struct uvc_device;

class CameraListener {
 public:
  virtual void onCameraAttached(std::shared_ptr<TorvinCamera> camera) = 0;
  virtual void onCameraDettached(std::shared_ptr<TorvinCamera> camera) = 0;
  virtual void onServiceError(int code) = 0;
  virtual ~CameraListener() = default;
};

// Watches the USB bus for the camera on a thread of its own and tells its one listener about every
// camera that appears or goes away.
class CameraService {
 public:
  static CameraService* instance();

  void addListener(const std::shared_ptr<CameraListener>& listener);

 private:
  CameraService() = default;
  void run();
  void entry();
  void checkDevices(uvc_device** devices, int count);
  void notifyCameraAttached(const std::shared_ptr<TorvinCamera>& camera);
  void notifyCameraDettached(const std::shared_ptr<TorvinCamera>& camera);
  void notifyServiceError(int code);

  std::unordered_map<std::string, std::shared_ptr<TorvinCamera>> mCameras;
  std::thread mThread;
  uvc_context* mContext = nullptr;
  std::mutex mMutex;
  std::list<std::weak_ptr<CameraListener>> mListeners;
  std::list<std::weak_ptr<CameraListener>> mPendingListeners;

  static CameraService* smServiceInstance;
};
