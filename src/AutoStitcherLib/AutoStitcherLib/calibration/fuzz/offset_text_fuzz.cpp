// The matcher's reading of an offset text, fed arbitrary bytes: it either refuses the text or
// gives lens lists of the count it reports, with finite values and a bounded frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MatcherImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<float> cx, cy, r, roll, pitch, yaw;
  int count = 0, type = 0, width = 0, height = 0;
  if (ksv::MatcherImpl::parseOffset(text, cx, cy, r, roll, pitch, yaw, count, type, width, height) == 0) {
    if (count != 0 || !cx.empty()) std::abort();
    return 0;
  }
  if (count < 1 || count > 6 || static_cast<int>(cx.size()) != count || static_cast<int>(yaw.size()) != count)
    std::abort();
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) std::abort();
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(cx[i]) || !std::isfinite(r[i]) || !std::isfinite(roll[i])) std::abort();
  return 0;
}
