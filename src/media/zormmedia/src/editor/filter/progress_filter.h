// Counts the items passing through and prints the progress lines the desktop application reads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>

#include "media_filter.h"

namespace ksv {

// "info;progress;<fraction>" with the stream's default formatting (0.333333, 0.99, 1).
void WriteProgressLine(double fraction);

template <typename T>
class ProgressFilter : public MediaFilter<T, T> {
 public:
  ProgressFilter(uint64_t count, uint64_t total) : count_(count), total_(total) {}

  bool Init(MediaContext* ctx) override { return this->next_filter_->Init(ctx); }

  bool Filter(MediaContext* ctx, const T& item) override {
    ++count_;
    WriteProgressLine(std::min(static_cast<double>(count_) / static_cast<double>(total_), 0.99));
    return this->next_filter_->Filter(ctx, item);
  }

  void Notify(MediaContext* ctx, const MediaNotify& notify) override {
    if (notify.type == kMediaNotifyFlush) {
      // With nothing expected the job is simply done; 0/0 must not print "nan".
      const double done =
          total_ == 0 ? 1.0
                      : std::min(std::ceil(static_cast<double>(count_) / static_cast<double>(total_)), 1.0);
      WriteProgressLine(done);
    }
    this->next_filter_->Notify(ctx, notify);
  }

  void Close(MediaContext* ctx) override { this->next_filter_->Close(ctx); }

  uint64_t count() const { return count_; }

 private:
  uint64_t count_;
  const uint64_t total_;
};

}  // namespace ksv
