#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Frame.h"

struct uvc_context;
struct uvc_device;
struct uvc_device_handle;
struct uvc_stream_ctrl_t;
struct uvc_stream_handle;

typedef int StreamFormat;
typedef uint16_t LedColor;
typedef int LedMode;

// One camera on the USB bus: opened and closed by the loop thread, read by the host thread.
class TorvinCamera {
 public:
  TorvinCamera(const std::string& name, uvc_device* device, uvc_context* context);
  ~TorvinCamera();
  TorvinCamera(const TorvinCamera&) = delete;
  TorvinCamera& operator=(const TorvinCamera&) = delete;

  int open(StreamFormat format, int width, int height, int fps, int bitrate);
  void close();
  std::string name() const { return mName; }
  uvc_device_handle* getDeviceHandle() const { return mDeviceHandle; }
  bool isClosed() const { return mClosed; }

  int ledOn(LedColor color, LedMode mode);
  int ledOff(LedColor color);
  int readFrame(std::shared_ptr<Frame>* frame);
  int captureImage(std::shared_ptr<Frame>* frame);
  std::string readCameraUUID();

  // Keeps the host thread's reads and the loop thread's close and LED commands apart: they share
  // the device handle and the camera's one command block.
  std::mutex& lock() { return mLock; }

  // Hands the camera a started stream with still images enabled and its committed control, which
  // captureImage and readFrame use; the camera closes it.
  void setStream(uvc_stream_handle* stream, const uvc_stream_ctrl_t& ctrl);

 private:
  int closeLocked();

  std::string mTag;
  std::string mName;
  std::string mUuid;
  uvc_device* mDevice;
  uvc_device_handle* mDeviceHandle = nullptr;
  uvc_stream_ctrl_t* mStreamCtrl = nullptr;
  uvc_stream_handle* mStream = nullptr;
  int mLedColor = 0;
  bool mClosed = false;
  const char* mTagPtr;
  std::mutex mLock;
};

bool checkStillImage(const std::shared_ptr<Frame>& frame);
