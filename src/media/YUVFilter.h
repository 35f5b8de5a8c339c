// Converts frames between packed BGR and the YUV layouts of the decoder and the encoder, at one
// fixed size (no scaling). Every method runs on the thread that feeds the stage: the file source's
// thread after the decoder, the stitching stage's thread before the encoder. No state is kept
// between frames.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media_filter.h"

namespace ksv {

class YUVFilter : public MediaFilter<AVFramePtr, AVFramePtr> {
 public:
  // A width or height below 1 is taken from the stream's parameters in Init. Target: BGR24 (from
  // the decoder's I420, NV12 or hardware frames, read with the range each frame states), YUV420P or
  // NV12 (from BGR24, limited range). With
  // videoToolboxInput, hardware frames carrying a pixel buffer are expected, but each frame's own
  // format decides how it is read.
  YUVFilter(int width, int height, AVPixelFormat target, bool videoToolboxInput);

  bool Init(MediaContext* ctx) override;
  // Refuses a frame of another size than the stage's, a pixel format it cannot read, and every
  // frame for a target it does not make.
  bool Filter(MediaContext* ctx, const AVFramePtr& frame) override;
  void Close(MediaContext* ctx) override;

 private:
  AVFramePtr toBGR(const AVFrame* in) const;
  AVFramePtr toYUV(const AVFrame* in) const;

  int width_;
  int height_;
  AVPixelFormat target_;
  bool videoToolboxInput_;
};

}  // namespace ksv
