/*
 * Wraps one UVC camera: it holds a device reference from construction, opens a handle on it,
 * drives the LED and UUID reads of the vendor extension unit, and takes still images from a stream
 * handed in through setStream. mLock guards the handle, device and stream control for open, close,
 * setStream, the LED calls and the UUID read. closeLocked is the teardown shared by close and the
 * destructor. The expected order is construct, open, setStream, captureImage. captureImage resumes
 * the paused stream, requests a still, reads frames until a valid still arrives or 25 seconds
 * pass, then pauses the stream again.
 */
#include "TorvinCamera.h"

#include <chrono>
#include <cstdlib>

#include "libuvc_ext.h"
#include "libuvc_stream.h"
#include "stlog.h"

namespace {
// Per-read timeout in microseconds for uvc_stream_get_frame: 10,000,000 µs is 10 seconds.
constexpr int32_t kReadTimeoutUs = 10000000;
// Budget for captureImage's wait loop; a stream that yields only preview frames keeps the loop
// going until this passes.
constexpr auto kStillWait = std::chrono::seconds(25);
}  // namespace

TorvinCamera::TorvinCamera(const std::string& name, uvc_device* device, uvc_context* context)
    : mTag("TorvinCamera:" + name), mName(name), mDevice(device) {
  // mTagPtr points into mTag's buffer, so it stays valid only while mTag is left unchanged.
  mTagPtr = mTag.c_str();
  Log.i("Kestrova", "camera name: %s", mName.c_str());
  // The reference taken here is given back by closeLocked or by a failed open; the caller keeps
  // its own reference.
  uvc_ref_device(mDevice);
}

TorvinCamera::~TorvinCamera() {
  // A camera dropped while open would otherwise keep its interface claimed and its device referenced.
  std::lock_guard<std::mutex> lock(mLock);
  // Both are checked because a failed open has already dropped the device but may not have cleared
  // everything else.
  if (mDeviceHandle || mDevice) closeLocked();
}

int TorvinCamera::open(StreamFormat, int, int, int, int) {
  std::lock_guard<std::mutex> lock(mLock);
  Log.i(mTagPtr, "UVC Device found");
  // After a failed open mDevice is null, so every later open returns -3 without calling the
  // library.
  if (!mDevice) return -3;
  int res = uvc_open(mDevice, &mDeviceHandle);
  if (res < 0) {
    Log.e(mTagPtr, "uvc_open error: %s", uvc_strerror(res));
    if (mDeviceHandle) {
      Log.i(mTagPtr, "close device handle");
      uvc_close(mDeviceHandle);
      mDeviceHandle = nullptr;
    }
    // Dropping the device reference on failure means this camera can never be opened again.
    if (mDevice) {
      Log.i(mTagPtr, "unref device");
      uvc_unref_device(mDevice);
      mDevice = nullptr;
    }
    return -3;
  }
  // mClosed is cleared only on success.
  mClosed = false;
  Log.i(mTagPtr, "UVC Device opened");
  return 0;
}

void TorvinCamera::close() {
  std::lock_guard<std::mutex> lock(mLock);
  closeLocked();
}

int TorvinCamera::closeLocked() {
  if (mDeviceHandle) {
    Log.i(mTagPtr, "stop streaming");
    // mStream is cleared after stopping, so readFrame and captureImage then see no stream.
    uvc_stop_streaming(mDeviceHandle);
    mStream = nullptr;
    Log.i(mTagPtr, "close device handle");
    uvc_close(mDeviceHandle);
    mDeviceHandle = nullptr;
  }
  if (mDevice) {
    Log.i(mTagPtr, "unref device");
    uvc_unref_device(mDevice);
    mDevice = nullptr;
  }
  mClosed = true;
  // Deleting null does nothing, so a second close only sets mClosed again.
  delete mStreamCtrl;
  mStreamCtrl = nullptr;
  return 0;
}

void TorvinCamera::setStream(uvc_stream_handle* stream, const uvc_stream_ctrl_t& ctrl) {
  std::lock_guard<std::mutex> lock(mLock);
  mStream = stream;
  // The control block is allocated once, overwritten by later calls and freed by closeLocked.
  if (!mStreamCtrl) mStreamCtrl = new uvc_stream_ctrl_t;
  *mStreamCtrl = ctrl;
}

int TorvinCamera::ledOn(LedColor color, LedMode mode) {
  std::lock_guard<std::mutex> lock(mLock);
  if (!mDeviceHandle) return -6;
  // Only a successful request records the colour, which ledOff uses when it is given 0.
  if (uvcext_led_xu(mDeviceHandle, 1, color, mode == 1, 1000) != 0) return -6;
  mLedColor = color;
  return 0;
}

int TorvinCamera::ledOff(LedColor color) {
  std::lock_guard<std::mutex> lock(mLock);
  // After ledOn(5, 0), a call to ledOff(0) sends the off request with colour 5 and then clears it.
  if (color != 0) mLedColor = color;
  if (mLedColor == 0) {
    Log.w(mTagPtr, "no led color on");
    return 0;
  }
  if (!mDeviceHandle) return -6;
  if (uvcext_led_xu(mDeviceHandle, 0, mLedColor, 0, 0) != 0) return -6;
  mLedColor = 0;
  return 0;
}

int TorvinCamera::readFrame(std::shared_ptr<Frame>* frame) {
  if (!mStream) return -2;
  uvc_frame* got = nullptr;
  if (uvc_stream_get_frame(mStream, &got, kReadTimeoutUs) != 0) return -2;
  // A successful read that yields no frame gives -1; a read error or a missing stream gives -2.
  if (!got) return -1;
  *frame = std::make_shared<Frame>(got->data, static_cast<int>(got->data_bytes), got->still != 0);
  return 0;
}

int TorvinCamera::captureImage(std::shared_ptr<Frame>* frame) {
  Log.i(mTagPtr, "resume streaming");
  // With no setStream there is nothing to resume, so the call logs the invalid-parameter text and
  // returns -5.
  if (!mStream || !mStreamCtrl) {
    Log.e(mTagPtr, "failed resume streaming: %s", uvc_strerror(UVC_ERROR_INVALID_PARAM));
    return -5;
  }
  int res = uvc_resume_streaming(mStream);
  if (res != 0) {
    Log.e(mTagPtr, "failed resume streaming: %s", uvc_strerror(res));
    return -5;
  }
  Log.i(mTagPtr, "streaming resumed");
  Log.i(mTagPtr, "request capture still image");
  res = uvc_stream_still_image_ctrl_capture(mStream, mStreamCtrl);
  if (res != 0) {
    Log.e(mTagPtr, "capture image request failed: %s", uvc_strerror(res));
    // The stream is paused again so it is left in the state captureImage expects on entry.
    uvc_pause_streaming(mStream);
    return -4;
  }
  Log.i(mTagPtr, "wait image");
  auto deadline = std::chrono::steady_clock::now() + kStillWait;
  int result;
  while (true) {
    // The deadline is checked before each read, so the last read can overrun it by up to one 10 s
    // read timeout, about 35 s in the worst case.
    if (deadline < std::chrono::steady_clock::now()) {
      Log.e(mTagPtr, "timeout waiting image");
      result = -1;
      break;
    }
    std::shared_ptr<Frame> got;
    res = readFrame(&got);
    // Any read failure ends the wait and returns its code, -2 or -1.
    if (res != 0) {
      Log.e(mTagPtr, "failed read frame: %d", res);
      result = res;
      break;
    }
    // Preview frames are skipped without counting against anything but the deadline.
    if (!got->isStillImage()) continue;
    if (checkStillImage(got)) {
      Log.i(mTagPtr, "got image, size: %d", got->size());
      *frame = got;
      result = 0;
      break;
    }
    // Bytes a short image does not have show as 0.
    uint8_t head[4] = {};
    // For example, a 2-byte frame logs its two bytes followed by 0 0.
    for (int i = 0; i < 4 && i < got->size(); ++i) head[i] = got->data()[i];
    Log.i(mTagPtr, "drop invalid image, size: %d(start bytes: 0x%x 0x%x 0x%x 0x%x", got->size(), head[0],
          head[1], head[2], head[3]);
  }
  Log.i(mTagPtr, "finish waiting image");
  // Every path that resumed the stream reaches this pause, including timeouts and read errors.
  uvc_pause_streaming(mStream);
  return result;
}

std::string TorvinCamera::readCameraUUID() {
  std::lock_guard<std::mutex> lock(mLock);
  // Without a handle the cached UUID is returned; it is empty if it was never read.
  if (!mDeviceHandle) return mUuid;
  uint16_t major = 0, minor = 0;
  // The return value is ignored, so if this read fails major stays 0 and is passed on as is.
  uvcext_read_data_layout_version(mDeviceHandle, &major, &minor);
  char* buf = nullptr;
  uint32_t len = 0;
  if (uvcext_read_uuid(mDeviceHandle, major, &buf, &len) == 0 && buf) {
    // Only a successful read replaces the cached UUID; a failure keeps the earlier value.
    mUuid.assign(buf, len);
    free(buf);
  }
  return mUuid;
}

// True only for frames of at least 4 bytes whose first three bytes are FF D8 FF, the JPEG start
// marker followed by a marker byte.
bool checkStillImage(const std::shared_ptr<Frame>& frame) {
  return frame && frame->size() > 3 && frame->data()[0] == 0xFF && frame->data()[1] == 0xD8 &&
         frame->data()[2] == 0xFF;
}
