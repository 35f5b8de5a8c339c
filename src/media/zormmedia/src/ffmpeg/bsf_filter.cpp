#include "bsf_filter.h"

#include "ffmpeg_util.h"
#include "filter_util.h"
#include "llog.h"

namespace ksv {

int BSFFilter::Open(const std::string& name, const AVStream* stream) {
  ctx_ = NewAVBSFContext(name, stream);
  if (!ctx_) return -1;
  const int ret = av_bsf_init(ctx_.get());
  if (ret < 0) LLOG(LOG_ERROR) << "bsf_init failed:" << ret << FFmpegErrorToString(ret);
  LLOG(LOG_ERROR) << "bsf_init ret:" << ret;
  return ret;
}

int BSFFilter::SendPacket(const ZORMPacketPtr& pkt) { return av_bsf_send_packet(ctx_.get(), pkt->packet); }

int BSFFilter::ReceivePacket(const ZORMPacketPtr& pkt) {
  return av_bsf_receive_packet(ctx_.get(), pkt->packet);
}

int BSFFilter::Flush() {
  // Initialising a context twice leaks the filter's private state in this FFmpeg; its own reset
  // drops buffered packets and keeps the set-up.
  av_bsf_flush(ctx_.get());
  return 0;
}

}  // namespace ksv
