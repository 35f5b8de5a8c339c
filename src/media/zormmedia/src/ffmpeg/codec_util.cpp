/*
 * Makes FFmpeg codec parameters and codec contexts, each wrapped in a shared pointer whose deleter
 * frees it. Lookups by ID or name return null with a warning when FFmpeg has no such codec, while
 * NewAVCodecParameters and NewAVCodecContext check their allocation instead. Decoder contexts get
 * a deleter that also releases a CUDA opaque reference and, off Apple, the VideoToolbox-layer
 * decoder state; encoder contexts use the plain deleter. The hardware factories accept only H.264:
 * decoding hooks get_format to UseVideoToolboxPixelFormat, and encoding looks up
 * kHardwareH264EncoderName, chosen per platform.
 */
#include "codec_util.h"

#include "ffmpeg_util.h"
#include "llog.h"
#include "videotoolbox_layer.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace ksv {

#ifdef __APPLE__
const char* const kHardwareH264EncoderName = "h264_videotoolbox";
#else
const char* const kHardwareH264EncoderName = "libx264";
#endif

namespace {

// Takes the pointer by value, so avcodec_free_context nulls only this local copy.
void FreeContext(AVCodecContext* ctx) { avcodec_free_context(&ctx); }

// A CUDA decoder may keep an AVBufferRef in opaque, a field FFmpeg leaves to its user; it is
// unreferenced and cleared before the context is freed.
void FreeDecodeContext(AVCodecContext* ctx) {
  if (ctx->pix_fmt == AV_PIX_FMT_CUDA && ctx->opaque) {
    AVBufferRef* ref = static_cast<AVBufferRef*>(ctx->opaque);
    av_buffer_unref(&ref);
    ctx->opaque = nullptr;
    LLOG(LOG_VERBOSE) << "unref cuvid decode opaque.";
  }
#ifndef __APPLE__
  // The stand-in's decoder state is ours to free, whoever forgot it.
  VideoToolboxDefaultFree(ctx);
#endif
  avcodec_free_context(&ctx);
}

// Returns null instead of failing a check when allocation fails, so every lookup factory reports
// failure the same way.
std::shared_ptr<AVCodecContext> Allocate(const AVCodec* codec, void (*deleter)(AVCodecContext*)) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  return std::shared_ptr<AVCodecContext>(ctx, deleter);
}

}  // namespace

std::shared_ptr<AVCodecParameters> NewAVCodecParameters() {
  AVCodecParameters* par = avcodec_parameters_alloc();
  LLOG_CHECK(par != nullptr);
  return std::shared_ptr<AVCodecParameters>(par, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
}

std::shared_ptr<AVCodecContext> NewAVCodecContext(const AVCodec* codec) {
  LLOG_CHECK(codec != nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  LLOG_CHECK(ctx != nullptr) << "alloc context3 retrun nullptr";
  return std::shared_ptr<AVCodecContext>(ctx, &FreeContext);
}

std::shared_ptr<AVCodecContext> NewAVDecodeContextFromID(int codecId) {
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
  if (!codec) {
    LLOG(LOG_WARNING) << "unable to find decoder ID:" << codecId;
    return nullptr;
  }
  return Allocate(codec, &FreeDecodeContext);
}

std::shared_ptr<AVCodecContext> NewAVDecodeContextFromName(const std::string& name) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
  if (!codec) {
    LLOG(LOG_WARNING) << "unable to find decoder:" << name;
    return nullptr;
  }
  return Allocate(codec, &FreeDecodeContext);
}

std::shared_ptr<AVCodecContext> NewAVEncodeContextFromID(int codecId) {
  const AVCodec* codec = avcodec_find_encoder(static_cast<AVCodecID>(codecId));
  if (!codec) {
    LLOG(LOG_WARNING) << "unable to find encoder, ID:" << codecId;
    return nullptr;
  }
  return Allocate(codec, &FreeContext);
}

std::shared_ptr<AVCodecContext> NewAVEncodeContextFromName(const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) {
    LLOG(LOG_WARNING) << "unable to find encoder name:" << name;
    return nullptr;
  }
  return Allocate(codec, &FreeContext);
}

// Any codec but H.264 yields null. pix_fmt starts as the VideoToolbox format, and once FFmpeg
// knows the stream it calls get_format, where UseVideoToolboxPixelFormat settles the real output
// format.
std::shared_ptr<AVCodecContext> NewAVHwaccelDecodeContextFromID(int codecId, bool /*flag*/) {
  if (codecId != AV_CODEC_ID_H264) return nullptr;
  std::shared_ptr<AVCodecContext> ctx = NewAVDecodeContextFromID(AV_CODEC_ID_H264);
  if (!ctx) return nullptr;
  ctx->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
  ctx->get_format = &UseVideoToolboxPixelFormat;
  return ctx;
}

std::shared_ptr<AVCodecContext> NewAVHwaccelEncodeContextFromID(int codecId) {
  if (codecId != AV_CODEC_ID_H264) return nullptr;
  return NewAVEncodeContextFromName(kHardwareH264EncoderName);
}

// If init fails it returns YUV420P so decoding goes on in software. On Apple it returns the
// hardware format. Elsewhere it returns the first offered format without the HWACCEL flag: from
// {VIDEOTOOLBOX, YUV420P, NONE} that is YUV420P. If nothing qualifies or formats is null, it also
// falls back to YUV420P.
AVPixelFormat UseVideoToolboxPixelFormat(AVCodecContext* ctx, const AVPixelFormat* formats) {
  const int r = VideoToolboxDefaultInit(ctx);
  if (r < 0) {
    LLOG(LOG_ERROR) << "videotoolbox init err:" << FFmpegErrorToString(r);
    LLOG(LOG_VERBOSE) << "use h264 decode.";
    return AV_PIX_FMT_YUV420P;
  }
  LLOG(LOG_VERBOSE) << "use videotoolbox decode.";
#ifdef __APPLE__
  return AV_PIX_FMT_VIDEOTOOLBOX;
#else
  // FFmpeg here decodes in software only; the stand-in turns each decoded picture into a pixel
  // buffer on its way out of the decoder wrapper.
  for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f) {
    if (!(av_pix_fmt_desc_get(*f)->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
  }
  return AV_PIX_FMT_YUV420P;
#endif
}

}  // namespace ksv
