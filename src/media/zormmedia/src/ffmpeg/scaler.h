// Converts frames to one fixed size and pixel format.
#pragma once

#include "frame_util.h"

struct SwsContext;

namespace ksv {

class Scaler {
 public:
  Scaler(int dstWidth, int dstHeight, AVPixelFormat dstFormat, int flags);
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Prepares the conversion from the frame's size and format; false when it cannot be made.
  bool Init(const AVFramePtr& frame);
  // The output height, or a negative code with out emptied. Follows changes of the input's size
  // or format from frame to frame.
  int ScaleFrame(const AVFramePtr& in, AVFramePtr* out);

 private:
  // A hardware frame as a system-memory copy with its properties; the frame itself otherwise.
  static AVFramePtr InSystemMemory(const AVFramePtr& frame);
  bool Prepare(const AVFrame* frame);

  int dst_width_;
  int dst_height_;
  int flags_;
  AVPixelFormat dst_format_;
  SwsContext* sws_ = nullptr;
};

}  // namespace ksv
