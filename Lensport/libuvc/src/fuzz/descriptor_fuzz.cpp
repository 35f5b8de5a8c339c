// Video Class descriptors from a device: input is [flags][VC length lo][VC length hi][VC bytes][VS bytes].
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "libuvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three header bytes are needed; shorter inputs are skipped.
  if (size < 3) return 0;
  uint8_t flags = data[0];
  // The length is little-endian, e.g. bytes 0x10 0x00 give 16. A length larger than the remaining
  // data is cut to what is left, which leaves the VS block empty.
  size_t vcLen = static_cast<size_t>(data[1] | (data[2] << 8));
  data += 3;
  size -= 3;
  if (vcLen > size) vcLen = size;
  // Copies, so a read past either block is caught rather than landing in the other.
  std::vector<uint8_t> vc(data, data + vcLen);
  std::vector<uint8_t> vs(data + vcLen, data + size);

  libusb_interface_descriptor alts[3] = {};
  alts[0].bInterfaceNumber = 0;
  // Bit 0 of flags switches interface 0 to class 255 and the IDs to the pair that
  // uvc_is_vendor_class_camera accepts, so that scan path is reached too.
  alts[0].bInterfaceClass = (flags & 1) ? 255 : 14;
  alts[0].bInterfaceSubClass = 1;
  alts[0].extra = vc.empty() ? nullptr : vc.data();
  alts[0].extra_length = static_cast<int>(vc.size());
  alts[1].bInterfaceNumber = 1;
  alts[1].bInterfaceClass = 14;
  alts[1].bInterfaceSubClass = 2;
  alts[1].extra = vs.empty() ? nullptr : vs.data();
  alts[1].extra_length = static_cast<int>(vs.size());
  alts[2] = alts[1];
  alts[2].bInterfaceNumber = 2;
  libusb_interface ifaces[3] = {{&alts[0], 1}, {&alts[1], 1}, {&alts[2], 1}};
  libusb_config_descriptor config{};
  // Flags bits 1 and up pick one to three interfaces, so zero, one or two VS interfaces follow the
  // VC one; interface 2 carries the same bytes as interface 1.
  config.bNumInterfaces = static_cast<uint8_t>(1 + (flags >> 1) % 3);
  config.interface = ifaces;

  uvc_device_info info;
  info.config = &config;
  uint16_t vid = (flags & 1) ? 0x199E : 0x2D5A;
  uint16_t pid = (flags & 1) ? 0x8101 : 0x1000;
  if (uvc_scan_control(&info, vid, pid) == UVC_SUCCESS) {
    size_t sum = 0;
    for (const auto& sif : info.stream_ifs) {
      for (const auto& f : sif->formats) {
        for (int s = 0; s < f->still_count; ++s) {
          for (int p = 0; p < f->still[s].bNumImageSizePatterns; ++p) sum += f->still[s].wWidth[p];
        }
        for (const auto& fr : f->frames) sum += fr->intervals.size() + fr->wWidth;
      }
    }
    // The comparison makes the result depend on every parsed value read above.
    if (sum == 0xFFFFFFFF) fputs("", stderr);
  }
  info.config = nullptr;  // not ours to free
  return 0;
}
