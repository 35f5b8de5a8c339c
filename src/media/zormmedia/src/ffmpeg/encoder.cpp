/*
 * Drives an FFmpeg encoder through its send/receive API: Open opens the preconfigured context with
 * its codec, SendFrame passes frames in, SendEOF asks for a flush and ReceivePacket takes packets
 * out. EAGAIN from either side is logged and returned, so the caller must alternate sending and
 * receiving.
 */
#include "encoder.h"

#include "ffmpeg_util.h"
#include "llog.h"

namespace ksv {

int Encoder::Open() {
  const int r = avcodec_open2(enc_ctx_.get(), enc_ctx_->codec, nullptr);
  if (r < 0) {
    LLOG(LOG_ERROR) << "avcodec open encoder:" << avcodec_get_name(enc_ctx_->codec_id)
                    << " failed:" << FFmpegErrorToString(r);
  }
  return r;
}

int Encoder::SendFrame(const AVFramePtr& in_frame) {
  LLOG_CHECK(in_frame != nullptr);
  // The clone shares the picture data, so clearing pict_type leaves the caller's frame untouched.
  AVFramePtr clone = CloneAVFrame(in_frame);
  // The encoder picks frame types itself.
  clone->pict_type = AV_PICTURE_TYPE_NONE;
  const int r = avcodec_send_frame(enc_ctx_.get(), clone.get());
  if (r == AVERROR(EAGAIN)) {
    LLOG(LOG_WARNING) << "send frame err EAGAIN, you should receive pkt first";
  } else if (r < 0) {
    LLOG(LOG_WARNING) << "send frame err:" << FFmpegErrorToString(r);
  }
  return r;
}

int Encoder::SendEOF() { return avcodec_send_frame(enc_ctx_.get(), nullptr); }

int Encoder::ReceivePacket(ZORMPacketPtr* out) {
  // Each call gets a fresh packet, which is tagged with the encoder's media type only on success.
  ZORMPacketPtr pkt = NewPacket();
  const int r = avcodec_receive_packet(enc_ctx_.get(), pkt->packet);
  if (r >= 0) {
    pkt->media_type = enc_ctx_->codec_type;
    *out = std::move(pkt);
    return r;
  }
  out->reset();
  if (r == AVERROR(EAGAIN)) {
    LLOG(LOG_WARNING) << "receive pkt err EAGAIN, output is not availble now";
  } else {
    LLOG(LOG_WARNING) << "receive pkt warning:" << FFmpegErrorToString(r);
  }
  return r;
}

}  // namespace ksv
