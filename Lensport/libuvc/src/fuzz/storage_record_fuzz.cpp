// Storage records as read from a camera: decoded directly, and read through the storage protocol
// from a fake camera whose items hold the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_camera.h"
#include "fake_rig.h"
#include "libuvc_ext.h"
#include "storage_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lensport::storage;
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  uint16_t major = 0, minor = 0;
  decodeRecord10(bytes.data(), bytes.size(), kTagKeVa, &payload, &length);
  decodeRecord20(bytes.data(), bytes.size(), kTagPnOt, &payload, &length);
  decodeLayoutVersion(bytes.data(), bytes.size(), &major, &minor);

  static lensport::FakeRig rig([](lensport::fake::Device&) {});
  static lensport::fake::Camera camera(rig.device);
  // Claimed lengths in the megabytes only cost time over 32-byte requests; the decoders above have
  // already seen them, so the protocol path takes the ones it can move quickly.
  if (size >= 10 && (readLe32(bytes.data() + 4) > 65536 || readLe32(bytes.data() + 6) > 65536)) return 0;
  // The same bytes as every item: the head and the record are read from them.
  for (uint8_t item : {4, 5, 6, 10}) camera.setItem(item, bytes);
  char* buf = nullptr;
  if (uvcext_read_offset(rig.devh, 2, &buf, &length) == 0) free(buf);
  if (uvcext_read_uuid(rig.devh, 1, &buf, &length) == 0) free(buf);
  uvcext_read_data_layout_version(rig.devh, &major, &minor);
  return 0;
}
