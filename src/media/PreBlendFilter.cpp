#include "PreBlendFilter.h"

#include "llog.h"

namespace ksv {

PreBlendFilter::PreBlendFilter(const CaptureModel& job, float)
    : slowMotion_(job.input.subType == CaptureModel::fps120) {}

bool PreBlendFilter::Init(MediaContext* ctx) {
  // The retiming of 120 fps input is not part of this stage yet: such a job must not run as if
  // it were at normal speed.
  if (slowMotion_) {
    LLOG(LOG_ERROR) << "120 fps slow motion is not available";
    return false;
  }
  return next_filter_->Init(ctx);
}

bool PreBlendFilter::Filter(MediaContext* ctx, const AVFramePtr& frame) {
  return next_filter_->Filter(ctx, frame);
}

void PreBlendFilter::Close(MediaContext* ctx) { next_filter_->Close(ctx); }

}  // namespace ksv
