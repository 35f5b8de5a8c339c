#include "YUVFilter.h"

#include <libyuv.h>

#include <QDebug>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "frame_util.h"
#include "llog.h"

namespace ksv {

YUVFilter::YUVFilter(int width, int height, AVPixelFormat target, bool videoToolboxInput)
    : width_(width), height_(height), target_(target), videoToolboxInput_(videoToolboxInput) {}

bool YUVFilter::Init(MediaContext* ctx) {
  AVCodecParameters* par = ctx->output_stream.codecpar.get();
  if (width_ < 1) width_ = par->width;
  if (height_ < 1) height_ = par->height;
  par->width = width_;
  par->height = height_;
  par->format = target_;
  return next_filter_->Init(ctx);
}

namespace {

// The I420 planes of a software frame, or of the NV12 copy a hardware frame's pixel buffer gives.
struct Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0, strideU = 0, strideV = 0;
  bool semiPlanar = false;
  // Samples over 0-255 rather than 16-235 (luma) and 16-240 (chroma), as some cameras write them.
  bool fullRange = false;
};

bool planesOf(const AVFrame* f, Planes* p) {
  // The deprecated J format says full range by itself; any other says it in the colour range.
  const bool full = f->format == AV_PIX_FMT_YUVJ420P || f->color_range == AVCOL_RANGE_JPEG;
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      *p = {f->data[0], f->data[1], f->data[2], f->linesize[0], f->linesize[1], f->linesize[2], false, full};
      return true;
    case AV_PIX_FMT_NV12:
      *p = {f->data[0], f->data[1], nullptr, f->linesize[0], f->linesize[1], 0, true, full};
      return true;
    default:
      return false;
  }
}

}  // namespace

AVFramePtr YUVFilter::toBGR(const AVFrame* in) const {
  AVFramePtr hold;
  const AVFrame* src = in;
  // A decoder asked for hardware frames may still deliver software ones: only a frame that says it
  // carries a pixel buffer is read as one.
  if (in->format == AV_PIX_FMT_VIDEOTOOLBOX) {
    PixelBufferRef buffer = FramePixelBuffer(in);
    if (!buffer) return AVFramePtr();
    hold = CopyCVPixelBufferToFrame(buffer);
    if (!hold || hold->width != width_ || hold->height != height_) return AVFramePtr();
    src = hold.get();
  } else if (videoToolboxInput_) {
    LLOG(LOG_VERBOSE) << "software frame from a decoder asked for hardware frames";
  }
  Planes p;
  if (!planesOf(src, &p)) {
    // Critical: this is why the run fails, and the reason its caller reads on standard error.
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(src->format));
    qCritical().noquote() << "cannot convert the video's pixel format" << (name ? name : "unknown")
                          << "to BGR: only 4:2:0 video (planar or NV12) is read";
    return AVFramePtr();
  }
  AVFramePtr out = NewAVFrame(width_, height_, AV_PIX_FMT_BGR24, 32);
  if (!out) return out;
  const libyuv::YuvConstants* matrix = p.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  const int r = p.semiPlanar
                    ? libyuv::NV12ToRGB24Matrix(p.y, p.strideY, p.u, p.strideU, out->data[0],
                                                out->linesize[0], matrix, width_, height_)
                    : libyuv::I420ToRGB24Matrix(p.y, p.strideY, p.u, p.strideU, p.v, p.strideV, out->data[0],
                                                out->linesize[0], matrix, width_, height_);
  return r == 0 ? out : AVFramePtr();
}

AVFramePtr YUVFilter::toYUV(const AVFrame* in) const {
  if (in->format != AV_PIX_FMT_BGR24) {
    LLOG(LOG_ERROR) << "cannot convert pixel format " << in->format << " to YUV";
    return AVFramePtr();
  }
  AVFramePtr i420 = NewAVFrame(width_, height_, AV_PIX_FMT_YUV420P, 32);
  if (!i420) return i420;
  if (libyuv::RGB24ToI420(in->data[0], in->linesize[0], i420->data[0], i420->linesize[0], i420->data[1],
                          i420->linesize[1], i420->data[2], i420->linesize[2], width_, height_) != 0) {
    return AVFramePtr();
  }
  if (target_ == AV_PIX_FMT_YUV420P) return i420;
  // This libyuv has no direct BGR to NV12 step.
  AVFramePtr nv12 = NewAVFrame(width_, height_, AV_PIX_FMT_NV12, 32);
  if (!nv12) return nv12;
  if (libyuv::I420ToNV12(i420->data[0], i420->linesize[0], i420->data[1], i420->linesize[1], i420->data[2],
                         i420->linesize[2], nv12->data[0], nv12->linesize[0], nv12->data[1],
                         nv12->linesize[1], width_, height_) != 0) {
    return AVFramePtr();
  }
  return nv12;
}

bool YUVFilter::Filter(MediaContext* ctx, const AVFramePtr& frame) {
  if (!frame) return false;
  // The stage does not scale: reading a smaller frame at the stage's size would run past it.
  if (frame->width != width_ || frame->height != height_) {
    LLOG(LOG_ERROR) << "frame of " << frame->width << " x " << frame->height << " in a conversion set up for "
                    << width_ << " x " << height_;
    return false;
  }
  AVFramePtr out;
  switch (target_) {
    case AV_PIX_FMT_BGR24:
      out = toBGR(frame.get());
      break;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_NV12:
      out = toYUV(frame.get());
      break;
    default:
      return false;
  }
  if (!out || av_frame_copy_props(out.get(), frame.get()) < 0) return false;
  return next_filter_->Filter(ctx, out);
}

void YUVFilter::Close(MediaContext* ctx) { next_filter_->Close(ctx); }

}  // namespace ksv
