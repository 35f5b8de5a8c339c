/*
 * Turns one stream's packets into frames and hands each frame to next_filter_, dropping frames
 * presented at or after ctx->cut_end_pts. Init opens a hardware or software decoder, writes the
 * decoder's parameters into the context's output codecpar and only then inits the next filter, so
 * Init must come before Filter or Notify. Filter feeds one packet and drains every frame it
 * yields. A flush notice sends end of stream, drains the rest and passes the notice on. Errors
 * reach the caller through ctx->error_code and ctx->failed.
 */
#include "decode_filter.h"

#include "codec_util.h"
#include "llog.h"

namespace ksv {

DecodeFilter::DecodeFilter(bool hardware, bool hardware_flag, int thread_count)
    : hardware_(hardware), hardware_flag_(hardware_flag), thread_count_(thread_count) {}

// next_filter_ must be set beforehand. Downstream filters then see the decoded format, not the
// packet codec.
bool DecodeFilter::Init(MediaContext* ctx) {
  LLOG_CHECK(next_filter_ != nullptr);
  if (!(hardware_ ? SetupHardware(ctx) : SetupSoftware(ctx))) return false;
  LLOG_CHECK(avcodec_parameters_from_context(ctx->output_stream.codecpar.get(), dec_ctx_.get()) >= 0);
  return next_filter_->Init(ctx);
}

// The hwaccel context's pix_fmt is saved across parameters_to_context, which would overwrite it
// with the stream's. The frames-context ref is kept in ctx only when hardware_flag_ is false, and
// any earlier ref is released first.
bool DecodeFilter::SetupHardware(MediaContext* ctx) {
  const AVStream* stream = ctx->input_stream;
  LLOG_CHECK(stream != nullptr);
  dec_ctx_ = NewAVHwaccelDecodeContextFromID(stream->codecpar->codec_id, hardware_flag_);
  if (!dec_ctx_) {
    LLOG(LOG_VERBOSE) << "find hwaccel ctx failed.";
    return false;
  }
  LLOG(LOG_VERBOSE) << "to use hwaccel decoder:" << dec_ctx_->codec->name;
  const AVPixelFormat preset = dec_ctx_->pix_fmt;
  LLOG_CHECK(avcodec_parameters_to_context(dec_ctx_.get(), stream->codecpar) == 0);
  dec_ctx_->pix_fmt = preset;
  decoder_ = std::make_unique<Decoder>(dec_ctx_);
  const bool opened = decoder_->Open() == 0;
  if (opened && !hardware_flag_ && dec_ctx_->hw_frames_ctx) {
    LLOG(LOG_VERBOSE) << "set decode hw_frame_ctx.";
    av_buffer_unref(&ctx->decoder_hw_frames_ref);
    ctx->decoder_hw_frames_ref = av_buffer_ref(dec_ctx_->hw_frames_ctx);
  }
  if (!opened) LLOG(LOG_WARNING) << "open hwaccel decoder failed.";
  return opened;
}

// A negative thread_count_ keeps the codec's default thread count.
bool DecodeFilter::SetupSoftware(MediaContext* ctx) {
  const AVStream* stream = ctx->input_stream;
  LLOG_CHECK(stream != nullptr);
  dec_ctx_ = NewAVDecodeContextFromID(stream->codecpar->codec_id);
  if (!dec_ctx_) return false;
  LLOG(LOG_VERBOSE) << "change to decoder:" << dec_ctx_->codec->name;
  if (thread_count_ >= 0) dec_ctx_->thread_count = thread_count_;
  LLOG_CHECK(avcodec_parameters_to_context(dec_ctx_.get(), stream->codecpar) == 0);
  decoder_ = std::make_unique<Decoder>(dec_ctx_);
  const bool opened = decoder_->Open() == 0;
  if (!opened) LLOG(LOG_INFO) << "open soft decoder failed.";
  return opened;
}

// Returns 0 once the decoder wants input or has ended, 1 when the next filter refuses a frame, and
// a negative decoder error otherwise. With cut_end_pts 3000, a frame stamped 2999 goes on, one
// stamped 3000 is skipped, and one without pts always goes on.
int DecodeFilter::Drain(MediaContext* ctx) {
  for (;;) {
    AVFramePtr frame;
    const int r = decoder_->ReceiveFrame(&frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r != 0) return r;
    if (frame->pts != AV_NOPTS_VALUE && frame->pts >= ctx->cut_end_pts) continue;
    if (!next_filter_->Filter(ctx, frame)) return 1;
  }
}

// True only when the packet is taken and every frame it yielded was accepted. A second EAGAIN
// after draining counts as a decode error.
bool DecodeFilter::Filter(MediaContext* ctx, const ZORMPacketPtr& pkt) {
  int r = decoder_->SendPacket(pkt);
  if (r == AVERROR(EAGAIN)) {
    // The decoder is full: what it holds goes on first, then the packet is offered again.
    const int drained = Drain(ctx);
    if (drained == 1) return false;
    if (drained == 0)
      r = decoder_->SendPacket(pkt);
    else
      r = drained;
  }
  if (r < 0) {
    ctx->error_code = kMediaErrorDecode;
    return false;
  }
  const int drained = Drain(ctx);
  if (drained < 0) {
    ctx->error_code = kMediaErrorDecode;
    return false;
  }
  return drained == 0;
}

// Notify returns nothing, so a failed final drain is marked in ctx->failed for the source to read
// at its end. The notice is forwarded even then, so later stages flush as well.
void DecodeFilter::Notify(MediaContext* ctx, const MediaNotify& notify) {
  if (notify.type == kMediaNotifyFlush) {
    LLOG(LOG_VERBOSE) << "DecodeFilter flush buffer";
    decoder_->SendEOF();
    const int drained = Drain(ctx);
    // A failure here is no longer a refused item; the source learns of it through the context.
    if (drained < 0) ctx->error_code = kMediaErrorDecode;
    if (drained != 0) ctx->failed = true;
  }
  next_filter_->Notify(ctx, notify);
}

void DecodeFilter::Close(MediaContext* ctx) {
  av_buffer_unref(&ctx->decoder_hw_frames_ref);
  LLOG(LOG_VERBOSE) << "DecodeFilter close";
  next_filter_->Close(ctx);
}

// Decodes one packet to end of stream and demands one frame. A null packet passes.
bool DecodeFilter::Test(const ZORMPacketPtr& pkt, AVFramePtr* frame) {
  if (!pkt) return true;
  if (decoder_->SendPacket(pkt) != 0) {
    LLOG(LOG_ERROR) << "test decoder:" << dec_ctx_->codec->name << " failed.";
    return false;
  }
  decoder_->SendEOF();
  if (decoder_->ReceiveFrame(frame) != 0) {
    LLOG(LOG_WARNING) << "test decoder:" << dec_ctx_->codec->name << " failed.";
    return false;
  }
  return true;
}

}  // namespace ksv
