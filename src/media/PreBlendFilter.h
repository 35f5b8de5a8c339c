// The slot of the slow-motion stage in the export chain. Only jobs that are not 120 fps are run,
// and for them the stage hands every frame and notification on unchanged. It runs on the worker of
// the queue in front (Filter) and on the file source's thread (Init on the main thread, Notify,
// Close).
#pragma once

#include "capturemodel.h"
#include "media_filter.h"

namespace ksv {

class PreBlendFilter : public MediaFilter<AVFramePtr, AVFramePtr> {
 public:
  PreBlendFilter(const CaptureModel& job, float cutStart);

  bool Init(MediaContext* ctx) override;
  bool Filter(MediaContext* ctx, const AVFramePtr& frame) override;
  void Close(MediaContext* ctx) override;

 private:
  bool slowMotion_;
};

}  // namespace ksv
