#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A copy of a video or still frame, owned by whoever holds it.
class Frame {
 public:
  Frame(const void* data, int size, bool still)
      : mBytes(std::make_shared<std::vector<uint8_t>>(
            static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (size > 0 ? size : 0))),
        mStill(still) {}
  int size() const { return static_cast<int>(mBytes->size()); }
  const uint8_t* data() const { return mBytes->data(); }
  bool isStillImage() const { return mStill; }

 private:
  std::shared_ptr<std::vector<uint8_t>> mBytes;
  bool mStill;
};
