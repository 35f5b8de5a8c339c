/*
 * Converts frames with libswscale: a frame backed by a hardware pixel buffer is first copied into
 * system memory, then a cached context for the source's size and format is reused or rebuilt, and
 * the result goes into a new frame carrying the input's properties. Init builds a context only
 * when none exists; ScaleFrame rechecks it on every frame.
 */
#include "scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "ffmpeg_util.h"
#include "llog.h"

namespace ksv {

Scaler::Scaler(int dstWidth, int dstHeight, AVPixelFormat dstFormat, int flags)
    : dst_width_(dstWidth), dst_height_(dstHeight), flags_(flags), dst_format_(dstFormat) {}

Scaler::~Scaler() { sws_freeContext(sws_); }

AVFramePtr Scaler::InSystemMemory(const AVFramePtr& frame) {
  const PixelBufferRef buf = FramePixelBuffer(frame.get());
  if (!buf) return frame;
  AVFramePtr copy = CopyCVPixelBufferToFrame(buf);
  if (copy) av_frame_copy_props(copy.get(), frame.get());
  return copy;
}

bool Scaler::Prepare(const AVFrame* frame) {
  // Returns the same context while size, format and flags are unchanged, and otherwise frees it
  // and makes a new one; on failure sws_ becomes null, so the next call starts afresh.
  sws_ = sws_getCachedContext(sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                              dst_width_, dst_height_, dst_format_, flags_, nullptr, nullptr, nullptr);
  return sws_ != nullptr;
}

bool Scaler::Init(const AVFramePtr& frame) {
  if (sws_) return true;
  const AVFramePtr src = InSystemMemory(frame);
  if (!src) return false;
  return Prepare(src.get());
}

int Scaler::ScaleFrame(const AVFramePtr& in, AVFramePtr* out) {
  out->reset();
  const AVFramePtr src = InSystemMemory(in);
  if (!src) return AVERROR(EINVAL);
  // A cached context is kept while the input stays the same and remade when it changes.
  if (!Prepare(src.get())) {
    LLOG(LOG_ERROR) << "scale err:" << FFmpegErrorToString(AVERROR(EINVAL));
    return AVERROR(EINVAL);
  }
  AVFramePtr dst = NewAVFrame(dst_width_, dst_height_, dst_format_, 32);
  if (!dst) {
    LLOG(LOG_ERROR) << "scale err:" << FFmpegErrorToString(AVERROR(ENOMEM));
    return AVERROR(ENOMEM);
  }
  // One slice covering the whole source; the return value is the output height, for example 96 for
  // a 96-row destination.
  const int r = sws_scale(sws_, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  if (r < 0) {
    LLOG(LOG_ERROR) << "scale err:" << FFmpegErrorToString(r);
    return r;
  }
  av_frame_copy_props(dst.get(), in.get());
  *out = std::move(dst);
  return r;
}

}  // namespace ksv
