// FFmpeg frames held by shared pointers, and the bridge from hardware pixel buffers to frames in
// system memory.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "videotoolbox_layer.h"

namespace ksv {

using AVFramePtr = std::shared_ptr<AVFrame>;

// An empty frame (no buffers).
AVFramePtr NewAVFrame();
// A frame with buffers; empty when the buffers cannot be allocated, so that nobody writes
// through a missing plane.
AVFramePtr NewAVFrame(int width, int height, AVPixelFormat format, int align);
// Shares the data, copies every property.
AVFramePtr CloneAVFrame(const AVFramePtr& frame);
// Buffers aligned to 1; empty when they cannot be allocated.
AVFramePtr NewAudioFrame(const AVChannelLayout& layout, int sampleRate, int samples, AVSampleFormat format);
// An empty frame into which a buffer of the hardware frames context is taken.
AVFramePtr NewCUDAFrame(AVBufferRef* hwFramesCtx);

// A system-memory copy of the pixel buffer ('2vuy', '420v', 'BGRA' or 'y420'); only width,
// height and format are set. Empty (with an ERROR line for an unknown format or a failed lock)
// when it cannot be made.
AVFramePtr CopyCVPixelBufferToFrame(PixelBufferRef buf);
// Wraps the pixel buffer without copying; takes over one reference the caller holds.
AVFramePtr RefCVPixelBufferToFrame(PixelBufferRef buf);
void videotoolbox_buffer_release(void* opaque, uint8_t* data);

// The pixel buffer a hardware-format frame carries; null for any other frame.
PixelBufferRef FramePixelBuffer(const AVFrame* frame);

}  // namespace ksv
