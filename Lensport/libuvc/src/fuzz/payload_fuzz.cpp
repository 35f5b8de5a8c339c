// Video payloads from a camera, as the transfer callback hands them over: input is a run of
// [length][payload bytes] records fed to one open stream, with frames read back as they complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_rig.h"
#include "libuvc_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lensport::FakeRig rig([](lensport::fake::Device& d) {
    d.responder = [](const lensport::fake::Control& c, unsigned char*) { return static_cast<int>(c.length); };
  });
  if (size < 1) return 0;
  rig.devh->is_isight = data[0] & 1;
  uvc_stream_ctrl_t ctrl;
  ctrl.bInterfaceNumber = 1;
  ctrl.bFormatIndex = 1;
  ctrl.bFrameIndex = 1;
  ctrl.dwMaxVideoFrameSize = 4096;
  uvc_stream_handle* strmh = nullptr;
  if (uvc_stream_open_ctrl(rig.devh, &strmh, &ctrl, 0, -1, -1) != 0) return 0;
  strmh->pool.limit = 1 << 16;  // small budget so the full-pool paths are reached
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    std::vector<uint8_t> payload(data + at, data + at + n);  // exact size: reads past it are caught
    _uvc_process_payload(strmh, payload.data(), payload.size());
    at += n;
  }
  uvc_stream_close(strmh);
  return 0;
}
