/*
 * Creates, clones and frees FFmpeg frames through shared pointers whose deleter is av_frame_free,
 * so a frame's buffers go when its last holder does. The sized and audio constructors allocate
 * buffers and return empty on failure. Hardware pixel buffers reach frames in two ways:
 * CopyCVPixelBufferToFrame locks the buffer and copies its planes into new memory, while
 * RefCVPixelBufferToFrame wraps the buffer handle itself, which FramePixelBuffer reads back.
 */
#include "frame_util.h"

#include <algorithm>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

#include "llog.h"

namespace ksv {

namespace {
// Deleter of every AVFramePtr made here; av_frame_free drops the frame's buffer references along
// with the frame.
void FreeFrame(AVFrame* frame) { av_frame_free(&frame); }
}  // namespace

AVFramePtr NewAVFrame() {
  AVFrame* frame = av_frame_alloc();
  LLOG_CHECK(frame != nullptr) << "alloc frame nullptr";
  return AVFramePtr(frame, &FreeFrame);
}

AVFramePtr NewAVFrame(int width, int height, AVPixelFormat format, int align) {
  AVFramePtr frame = NewAVFrame();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  const int r = av_frame_get_buffer(frame.get(), align);
  if (r < 0) {
    LLOG(LOG_ERROR) << "alloc frame buffer failed:" << width << "x" << height << " format:" << format;
    return nullptr;
  }
  return frame;
}

// The clone takes new references to the same buffers, so writing to its pixels writes the
// original's.
AVFramePtr CloneAVFrame(const AVFramePtr& frame) {
  AVFrame* dst_frame = av_frame_clone(frame.get());
  LLOG_CHECK(dst_frame != nullptr);
  return AVFramePtr(dst_frame, &FreeFrame);
}

AVFramePtr NewAudioFrame(const AVChannelLayout& layout, int sampleRate, int samples, AVSampleFormat format) {
  AVFramePtr frame = NewAVFrame();
  if (av_channel_layout_copy(&frame->ch_layout, &layout) < 0) return nullptr;
  frame->sample_rate = sampleRate;
  frame->nb_samples = samples;
  frame->format = format;
  // Align 1 leaves no padding after each channel's samples.
  if (av_frame_get_buffer(frame.get(), 1) < 0) return nullptr;
  return frame;
}

AVFramePtr NewCUDAFrame(AVBufferRef* hwFramesCtx) {
  AVFramePtr frame = NewAVFrame();
  av_hwframe_get_buffer(hwFramesCtx, frame.get(), 0);
  return frame;
}

AVFramePtr CopyCVPixelBufferToFrame(PixelBufferRef buf) {
  AVFramePtr frame = NewAVFrame();
  const uint32_t code = PixelBufferFormat(buf);
  AVPixelFormat format;
  // Only these four pixel-buffer codes map to an FFmpeg format; any other returns empty before
  // anything is locked.
  switch (code) {
    case kPixelFormat2vuy:
      format = AV_PIX_FMT_UYVY422;
      break;
    case kPixelFormat420v:
      format = AV_PIX_FMT_NV12;
      break;
    case kPixelFormatBGRA:
      format = AV_PIX_FMT_BGRA;
      break;
    case kPixelFormaty420:
      format = AV_PIX_FMT_YUV420P;
      break;
    default:
      LLOG(LOG_ERROR) << "Unsupported pixel format:" << code;
      return nullptr;
  }
  frame->format = format;
  frame->width = PixelBufferWidth(buf);
  frame->height = PixelBufferHeight(buf);
  // Buffers are allocated before the lock, so every early return here leaves the pixel buffer
  // unlocked.
  if (av_frame_get_buffer(frame.get(), 32) < 0) return nullptr;
  if (PixelBufferLockReadOnly(buf) != 0) {
    LLOG(LOG_ERROR) << "Error locking the pixel buffer.";
    return nullptr;
  }
  const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  int srcStride[4] = {0, 0, 0, 0};
  if (PixelBufferIsPlanar(buf)) {
    // Capped at four because the source arrays have four slots.
    const int planes = std::min(PixelBufferPlaneCount(buf), 4);
    for (int p = 0; p < planes; ++p) {
      src[p] = PixelBufferPlaneAddress(buf, p);
      srcStride[p] = static_cast<int>(PixelBufferPlaneBytesPerRow(buf, p));
    }
  } else {
    // Packed formats have a single plane at the base address.
    src[0] = PixelBufferBaseAddress(buf);
    srcStride[0] = static_cast<int>(PixelBufferBytesPerRow(buf));
  }
  // Source rows may be longer than the picture's; only the picture's bytes of each are copied.
  av_image_copy(frame->data, frame->linesize, src, srcStride, format, frame->width, frame->height);
  // Unlocked once the copy is done; the frame then owns its own memory and does not depend on the
  // pixel buffer.
  PixelBufferUnlockReadOnly(buf);
  return frame;
}

// Runs when the last reference to the wrapping buffer goes, releasing the pixel-buffer reference
// the frame took over.
void videotoolbox_buffer_release(void* /*opaque*/, uint8_t* data) {
  PixelBufferRelease(reinterpret_cast<PixelBufferRef>(data));
}

AVFramePtr RefCVPixelBufferToFrame(PixelBufferRef buf) {
  AVFramePtr frame = NewAVFrame();
  frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
  frame->width = PixelBufferWidth(buf);
  frame->height = PixelBufferHeight(buf);
  // The buffer's data pointer is the pixel-buffer handle itself and is read-only, so dropping the
  // frame's last reference ends in videotoolbox_buffer_release.
  frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(buf), sizeof(buf), &videotoolbox_buffer_release,
                                   nullptr, AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) return nullptr;
  // FFmpeg's VideoToolbox frames carry the pixel buffer in data[3]; FramePixelBuffer reads it from
  // there.
  frame->data[3] = reinterpret_cast<uint8_t*>(buf);
  return frame;
}

PixelBufferRef FramePixelBuffer(const AVFrame* frame) {
  if (!frame || frame->format != AV_PIX_FMT_VIDEOTOOLBOX) return nullptr;
  return reinterpret_cast<PixelBufferRef>(frame->data[3]);
}

}  // namespace ksv
