/*
 * Runs an FFmpeg encoder as one stage of a filter chain. Init creates a hardware or software
 * encoder context for codec_id_, configures it from the chain's MediaContext, copies the opened
 * encoder's parameters into the output stream and only then initialises the next stage. Filter
 * turns each frame into one the encoder can take (a system-memory copy, or a copy into the
 * encoder's own CUDA pool), sends it, and drains every finished packet on, stamped with the input
 * stream's index. A flush notice sends end of stream and drains the rest before the notice goes
 * on. Test encodes a single frame to the end and then rebuilds the encoder through Reset, because
 * the drained encoder takes no further frames.
 */
#include "encode_filter.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "codec_util.h"
#include "ffmpeg_util.h"
#include "llog.h"

namespace ksv {

namespace {

// True for frames that live in GPU memory (CUDA or VideoToolbox) rather than in planes the CPU can
// read directly.
bool IsHardwareFrameFormat(int format) {
  return format == AV_PIX_FMT_CUDA || format == AV_PIX_FMT_VIDEOTOOLBOX;
}

// The encoders match their preset and tune names with the C library's strcasecmp, which folds by
// the user's LC_CTYPE: in a Turkish locale "I" does not fold to "i", so "MEDIUM" or "FILM" would be
// refused there and taken in C. Folded here, in ASCII only as C folds, every locale gets C's answer.
std::string AsciiLower(std::string word) {
  // Only the 26 bytes 'A' to 'Z' change; every other byte passes through untouched, including '+'
  // and UTF-8 sequences. For example, "ZEROLATENCY+GRAIN" becomes "zerolatency+grain".
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

}  // namespace

bool EncodeFilter::Init(MediaContext* ctx) {
  // There is no fallback: if the chosen kind of encoder cannot be set up, Init fails and the next
  // stage is never initialised.
  if (!(hardware_ ? SetupHardware(ctx) : SetupSoftware(ctx))) return false;
  // The copy comes after the open so that the output stream gets the real format and the extradata
  // produced under AV_CODEC_FLAG_GLOBAL_HEADER, which the MP4 writer needs.
  LLOG_CHECK(avcodec_parameters_from_context(ctx->output_stream.codecpar.get(), enc_ctx_.get()) == 0);
  return next_filter_->Init(ctx);
}

bool EncodeFilter::SetupHardware(MediaContext* ctx) {
  // Recorded so that a later Reset rebuilds the same kind of context and ConfigureEncContext takes
  // the hardware branch for the encoder name.
  hardware_ = true;
  enc_ctx_ = NewAVHwaccelEncodeContextFromID(codec_id_);
  if (!enc_ctx_) {
    LLOG(LOG_VERBOSE) << "find hwaccel encode ctx failed.";
    return false;
  }
  LLOG(LOG_VERBOSE) << "to use hwaccel encoder:" << enc_ctx_->codec->name;
  if (!ConfigureEncContext(ctx)) {
    LLOG(LOG_VERBOSE) << "config hwaccel encoder failed.";
    return false;
  }
  return true;
}

bool EncodeFilter::SetupSoftware(MediaContext* ctx) {
  hardware_ = false;
  enc_ctx_ = NewAVEncodeContextFromID(codec_id_);
  if (!enc_ctx_) {
    LLOG(LOG_VERBOSE) << "find soft encode ctx failed.";
    return false;
  }
  LLOG(LOG_VERBOSE) << "switch to use encoder:" << enc_ctx_->codec->name;
  if (!ConfigureEncContext(ctx)) {
    LLOG(LOG_VERBOSE) << "config soft encoder failed.";
    return false;
  }
  return true;
}

// Audio takes all of its parameters from the output stream and opens. Media types other than audio
// and video return true with no Encoder created. Video is set up field by field, then tuned per
// encoder kind, then opened.
bool EncodeFilter::ConfigureEncContext(MediaContext* ctx) {
  AVCodecContext* enc = enc_ctx_.get();
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (avcodec_parameters_to_context(enc, ctx->output_stream.codecpar.get()) < 0) return false;
    encoder_ = std::make_unique<Encoder>(enc_ctx_);
    LLOG(LOG_INFO) << "to use audio encoder.";
    return encoder_->Open() == 0;
  }
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return true;

  const AVStream* in = ctx->input_stream;
  const AVCodecParameters* par = ctx->output_stream.codecpar.get();
  // Packets leaving this stage are stamped with this index in Drain.
  output_stream_index_ = in->index;
  enc->width = par->width;
  enc->height = par->height;
  enc->pix_fmt = static_cast<AVPixelFormat>(par->format);
  // The encoder counts in the input's own time base, with the frame rate given, so rate control
  // sees the frames' true durations.
  enc->time_base = in->time_base;
  // A rate of 0/x or x/0 is skipped, so the encoder keeps its default framerate; test clips at 25
  // fps give 25/1.
  if (in->avg_frame_rate.num > 0 && in->avg_frame_rate.den > 0) enc->framerate = in->avg_frame_rate;
  // A retimed stream budgets its bits for the frames that come out, not for the input's.
  if (ctx->output_frame_rate.num > 0 && ctx->output_frame_rate.den > 0) enc->framerate = ctx->output_frame_rate;
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Each -1 leaves the field at the value the fresh context already has.
  if (bit_rate_ != -1) enc->bit_rate = bit_rate_;
  if (max_b_frames_ != -1) enc->max_b_frames = max_b_frames_;
  if (thread_count_ != -1) enc->thread_count = thread_count_;
  if (gop_size_ != -1) enc->gop_size = gop_size_;

  // The checks below are independent, so the last match wins. A name that matches none keeps
  // encoder_kind_ as it already was, which is kUnknown on the first configuration.
  const std::string name = enc->codec->name;
  if (name == "libx264") encoder_kind_ = kLibx264;
  if (name == "libx265") encoder_kind_ = kLibx265;
  if (name == "h264_nvenc") encoder_kind_ = kH264Nvenc;
  if (name == "hevc_nvenc") encoder_kind_ = kHevcNvenc;
  if (name == "h264_videotoolbox") encoder_kind_ = kH264VideoToolbox;
  // Where the platform has no hardware encoder, the stand-in is the software one taking the
  // hardware path's frames; it is configured as the hardware encoder would be.
  if (hardware_ && name == kHardwareH264EncoderName) encoder_kind_ = kH264VideoToolbox;

  // When GPU frames arrive, this decides whether the software encoder has to be opened for NV12
  // copies instead.
  const bool hardwareInput = IsHardwareFrameFormat(par->format);
  switch (encoder_kind_) {
    case kLibx264:
    case kLibx265: {
      const char* params = encoder_kind_ == kLibx264 ? "x264-params" : "x265-params";
      if (!preset_.empty()) av_opt_set(enc->priv_data, "preset", AsciiLower(preset_).c_str(), 0);
      if (!tune_.empty()) av_opt_set(enc->priv_data, "tune", AsciiLower(tune_).c_str(), 0);
      // force-cfr is set only when a bit rate is given. With -1, x264-params stays empty, as the
      // EncoderSettings test checks.
      if (bit_rate_ != -1) av_opt_set(enc->priv_data, params, "force-cfr=1", 0);
      if (hardwareInput) {
        if (encoder_kind_ == kLibx265) {
          LLOG(LOG_ERROR) << "libx265 don't support cuda frame, pleaase scale first";
          return false;
        }
        // libx264 cannot take GPU frames, so it opens for NV12 and PreprocessInputFrame downloads
        // each GPU frame before sending it.
        enc->pix_fmt = AV_PIX_FMT_NV12;
      }
      break;
    }
    case kH264Nvenc:
    case kHevcNvenc:
      // A frame pool is only needed when NVENC is fed CUDA frames; any other input format is
      // opened as given.
      if (par->format == AV_PIX_FMT_CUDA && !ConfigureHardwareFrames(ctx)) return false;
      break;
    case kH264VideoToolbox:
      // The stand-in's software encoder has no such option; setting it there changes nothing.
      av_opt_set_int(enc->priv_data, "realtime", realtime_ ? 1 : 0, 0);
      // The encoder is opened for NV12. On Apple the context is switched back to VIDEOTOOLBOX
      // after a successful open.
      if (par->format == AV_PIX_FMT_VIDEOTOOLBOX) enc->pix_fmt = AV_PIX_FMT_NV12;
      break;
    default:
      break;
  }
  // Replaces any earlier Encoder. The Encoder shares ownership of enc_ctx_ with this filter.
  encoder_ = std::make_unique<Encoder>(enc_ctx_);
  const bool opened = encoder_->Open() == 0;
#ifdef __APPLE__
  // The open was done in NV12; from here on the context reports the GPU format of the frames that
  // will actually arrive. On other platforms it stays NV12.
  if (opened && encoder_kind_ == kH264VideoToolbox && par->format == AV_PIX_FMT_VIDEOTOOLBOX) {
    enc->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
  }
#endif
  return opened;
}

// Gives NVENC a CUDA pool of NV12 frames at the encoder's size. The pool sits on the decoder's
// CUDA device when the decoder shared its frame context, otherwise on a newly created device. It
// ends up referenced both by the encoder context and by ctx->encoder_hw_frames_ref.
bool EncodeFilter::ConfigureHardwareFrames(MediaContext* ctx) {
  LLOG(LOG_INFO) << "config nvidia enc hwacceltrue ctx";
  AVBufferRef* device_ref = nullptr;
  if (ctx->decoder_hw_frames_ref) {
    auto* frames = reinterpret_cast<AVHWFramesContext*>(ctx->decoder_hw_frames_ref->data);
    // This takes a reference of its own to the device, so the decoder's pool and this one can be
    // released independently.
    device_ref = av_buffer_ref(frames->device_ref);
  } else if (av_hwdevice_ctx_create(&device_ref, AV_HWDEVICE_TYPE_CUDA, "cuvid", nullptr, 0) < 0) {
    return false;
  }
  LLOG_CHECK(device_ref != nullptr);
  AVBufferRef* hwframe_ctx_ref = av_hwframe_ctx_alloc(device_ref);
  // av_hwframe_ctx_alloc holds its own device reference, so the local reference is dropped here.
  av_buffer_unref(&device_ref);
  LLOG_CHECK(hwframe_ctx_ref != nullptr);
  auto* frames = reinterpret_cast<AVHWFramesContext*>(hwframe_ctx_ref->data);
  frames->format = AV_PIX_FMT_CUDA;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = enc_ctx_->width;
  frames->height = enc_ctx_->height;
  const int r = av_hwframe_ctx_init(hwframe_ctx_ref);
  if (r < 0) {
    LLOG(LOG_ERROR) << "av_hwframe_ctx_init ret:" << r << ", err:" << FFmpegErrorToString(r);
    // On failure the new pool is freed, and the encoder context and ctx are left as they were.
    av_buffer_unref(&hwframe_ctx_ref);
    return false;
  }
  // The encoder gets its own reference; the allocation's reference is then handed to ctx,
  // replacing any earlier pool there.
  enc_ctx_->hw_frames_ctx = av_buffer_ref(hwframe_ctx_ref);
  enc_ctx_->pix_fmt = AV_PIX_FMT_CUDA;
  enc_ctx_->sw_pix_fmt = AV_PIX_FMT_NV12;
  av_buffer_unref(&ctx->encoder_hw_frames_ref);
  ctx->encoder_hw_frames_ref = hwframe_ctx_ref;
  return true;
}

// Returns the frame unchanged unless a GPU frame has to move. libx264 gets a system-memory copy,
// and h264_nvenc gets a copy inside its own pool when the frame comes from another pool. Each copy
// carries over the original's timestamps and other properties. A null result means the
// VideoToolbox copy produced nothing.
AVFramePtr EncodeFilter::PreprocessInputFrame(const AVFramePtr& frame) {
  // The software encoder (also as the hardware stand-in) takes frames in system memory only.
  const bool softwareTakesIt = std::string(enc_ctx_->codec->name) == "libx264";
  if (softwareTakesIt && frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
    AVFramePtr copy = CopyCVPixelBufferToFrame(FramePixelBuffer(frame.get()));
    if (copy) av_frame_copy_props(copy.get(), frame.get());
    return copy;
  }
  if (softwareTakesIt && frame->format == AV_PIX_FMT_CUDA) {
    AVFramePtr nv12_frame = NewAVFrame();
    LLOG_CHECK(av_hwframe_transfer_data(nv12_frame.get(), frame.get(), 0) == 0);
    av_frame_copy_props(nv12_frame.get(), frame.get());
    return nv12_frame;
  }
  // A frame that is already in the encoder's pool (same frames context data) passes through
  // without a copy.
  if (encoder_kind_ == kH264Nvenc && frame->format == AV_PIX_FMT_CUDA && enc_ctx_->hw_frames_ctx &&
      (!frame->hw_frames_ctx || frame->hw_frames_ctx->data != enc_ctx_->hw_frames_ctx->data)) {
    AVFramePtr cuda = NewCUDAFrame(enc_ctx_->hw_frames_ctx);
    av_frame_copy_props(cuda.get(), frame.get());
    av_hwframe_transfer_data(cuda.get(), frame.get(), 0);
    return cuda;
  }
  return frame;
}

int EncodeFilter::Drain(MediaContext* ctx) {
  for (;;) {
    ZORMPacketPtr pkt;
    const int r = encoder_->ReceivePacket(&pkt);
    // Both codes end the loop normally: EAGAIN means more input is wanted, and EOF means a flushed
    // encoder has nothing left.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    pkt->packet->stream_index = output_stream_index_;
    if (!next_filter_->Filter(ctx, pkt)) return 1;
  }
}

// Example: if SendFrame gives EAGAIN, Drain hands on the waiting packets and returns 0, the frame
// is sent again and succeeds, and the final Drain returns 0, so the call returns true. Encoding
// errors set kMediaErrorEncode; a refusal further down returns false without setting a code.
bool EncodeFilter::Filter(MediaContext* ctx, const AVFramePtr& frame) {
  const AVFramePtr input = PreprocessInputFrame(frame);
  if (!input) {
    ctx->error_code = kMediaErrorEncode;
    return false;
  }
  int r = encoder_->SendFrame(input);
  if (r == AVERROR(EAGAIN)) {
    const int drained = Drain(ctx);
    // A refusal further down is not an encode error, so the error code is left to whichever stage
    // refused.
    if (drained == 1) return false;
    // A negative Drain result takes the place of the send result and is reported as an encode
    // error just below.
    r = drained == 0 ? encoder_->SendFrame(input) : drained;
  }
  if (r < 0) {
    ctx->error_code = kMediaErrorEncode;
    return false;
  }
  const int drained = Drain(ctx);
  if (drained < 0) {
    ctx->error_code = kMediaErrorEncode;
    return false;
  }
  // Only 0 means every packet this frame produced was accepted downstream.
  return drained == 0;
}

void EncodeFilter::Notify(MediaContext* ctx, const MediaNotify& notify) {
  if (notify.type == kMediaNotifyFlush) {
    LLOG(LOG_VERBOSE) << "EncodeFilter flush buffer";
    // After end of stream, Drain gets all delayed packets out, for example those held back for
    // B-frames, until the encoder returns EOF.
    encoder_->SendEOF();
    const int drained = Drain(ctx);
    if (drained < 0) ctx->error_code = kMediaErrorEncode;
    // Both a downstream refusal (1) and an encoding error mark the chain failed; only the error
    // also sets the code.
    if (drained != 0) ctx->failed = true;
  }
  // The notice goes on in every case, so the stages behind still see the flush.
  next_filter_->Notify(ctx, notify);
}

void EncodeFilter::Close(MediaContext* ctx) {
  LLOG(LOG_VERBOSE) << "EncodeFilter close";
  next_filter_->Close(ctx);
}

// A null frame passes without any encoding. Sending EOF right after the frame makes the encoder
// release the first packet at once. The encoder is rebuilt only after success; on failure it is
// left as it is.
bool EncodeFilter::Test(MediaContext* ctx, const AVFramePtr& frame, ZORMPacketPtr* pkt) {
  if (!frame) return true;
  const AVFramePtr input = PreprocessInputFrame(frame);
  if (!input || encoder_->SendFrame(input) != 0) return false;
  encoder_->SendEOF();
  if (encoder_->ReceivePacket(pkt) != 0) return false;
  LLOG(LOG_VERBOSE) << "encoder test passed, need reopen encoder.";
  Reset(ctx);
  return true;
}

// Builds a fresh context of the same kind and configures it again. It neither rewrites the output
// stream's parameters nor initialises the next stage again.
bool EncodeFilter::Reset(MediaContext* ctx) {
  PerformanceTrackingObj timer("Encoder Reset time");
  encoder_.reset();
  enc_ctx_ = hardware_ ? NewAVHwaccelEncodeContextFromID(codec_id_) : NewAVEncodeContextFromID(codec_id_);
  if (!enc_ctx_ || !ConfigureEncContext(ctx)) {
    LLOG(LOG_ERROR) << "reopen encoder: configure ctx error";
    return false;
  }
  return true;
}

}  // namespace ksv
