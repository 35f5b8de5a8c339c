/*
 * Wraps one decoder context. Open opens it with its own codec, SendPacket and ReceiveFrame run
 * FFmpeg's send and receive cycle, and SendEOF starts draining. Each decoded frame passes through
 * HandOverDecodedFrame before the caller gets it. VideoToolbox-layer state found on the context is
 * freed on destruction and on FlushBuffer.
 */
#include "decoder.h"

#include "ffmpeg_util.h"
#include "llog.h"
#include "videotoolbox_layer.h"

namespace ksv {

Decoder::Decoder(std::shared_ptr<AVCodecContext> ctx) : dec_ctx_(std::move(ctx)) {
  LLOG_CHECK(dec_ctx_ != nullptr);
}

Decoder::~Decoder() {
  if (HasVideoToolboxState(dec_ctx_.get())) VideoToolboxDefaultFree(dec_ctx_.get());
}

int Decoder::Open() {
  const int r = avcodec_open2(dec_ctx_.get(), dec_ctx_->codec, nullptr);
  if (r < 0) LLOG(LOG_ERROR) << "avcodec open failed:" << FFmpegErrorToString(r);
  return r;
}

// EAGAIN means frames must be received before more input fits; it is part of the normal cycle, so
// it is logged only as verbose. The code is returned in every case.
int Decoder::SendPacket(const std::shared_ptr<AVPacket>& in_pkt) {
  LLOG_CHECK(in_pkt != nullptr);
  const int r = avcodec_send_packet(dec_ctx_.get(), in_pkt.get());
  if (r == 0) return 0;
  if (r == AVERROR(EAGAIN)) {
    LLOG(LOG_VERBOSE) << "send_packet:" << FFmpegErrorToString(r);
  } else {
    LLOG(LOG_ERROR) << "send_packet:" << FFmpegErrorToString(r);
  }
  return r;
}

void Decoder::SendEOF() {
  LLOG(LOG_VERBOSE) << "Send EOF packet";
  avcodec_send_packet(dec_ctx_.get(), nullptr);
}

int Decoder::ReceiveFrame(AVFramePtr* out) {
  AVFramePtr frame = NewAVFrame();
  const int r = avcodec_receive_frame(dec_ctx_.get(), frame.get());
  if (r == 0) {
    // A null hand-over is reported as out of memory and leaves out as it was.
    AVFramePtr handed = HandOverDecodedFrame(dec_ctx_.get(), frame);
    if (!handed) {
      LLOG(LOG_ERROR) << "receive frame err: hardware frame copy failed";
      return AVERROR(ENOMEM);
    }
    *out = std::move(handed);
  } else if (r == AVERROR(EAGAIN)) {
    LLOG(LOG_VERBOSE) << "receive frame err egain, need to send new input";
  } else if (r == AVERROR_EOF) {
    LLOG(LOG_VERBOSE) << "receive ReceiveFrameframe err eof";
  } else {
    LLOG(LOG_ERROR) << "receive frame err:" << FFmpegErrorToString(r);
  }
  return r;
}

void Decoder::FlushBuffer() {
  if (HasVideoToolboxState(dec_ctx_.get())) VideoToolboxDefaultFree(dec_ctx_.get());
  avcodec_flush_buffers(dec_ctx_.get());
}

}  // namespace ksv
