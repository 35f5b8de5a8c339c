/*
 * On Apple platforms each call forwards to CoreVideo or FFmpeg's VideoToolbox support. Elsewhere,
 * pixel buffers are reference-counted heap structs whose planes sit at offsets in one zero-filled
 * byte array. Decoder state is a heap struct hung on the codec context's hwaccel_context, holding
 * a cached swscale context. HandOverDecodedFrame uses that state to convert software frames to
 * NV12 in a new '420v' buffer wrapped in an AVFrame. Atomic counters of live buffers and states
 * let tests check that everything was released, and a flag makes init fail. The order is init,
 * then hand-overs, then free.
 */
#include "videotoolbox_layer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#ifdef __APPLE__
#include <libavcodec/videotoolbox.h>
#endif
}

#include "frame_util.h"
#include "llog.h"

namespace ksv {

#ifdef __APPLE__

void PixelBufferRetain(PixelBufferRef buf) { CVPixelBufferRetain(buf); }
void PixelBufferRelease(PixelBufferRef buf) { CVPixelBufferRelease(buf); }
uint32_t PixelBufferFormat(PixelBufferRef buf) { return CVPixelBufferGetPixelFormatType(buf); }
int PixelBufferWidth(PixelBufferRef buf) { return static_cast<int>(CVPixelBufferGetWidth(buf)); }
int PixelBufferHeight(PixelBufferRef buf) { return static_cast<int>(CVPixelBufferGetHeight(buf)); }
bool PixelBufferIsPlanar(PixelBufferRef buf) { return CVPixelBufferIsPlanar(buf); }
int PixelBufferPlaneCount(PixelBufferRef buf) { return static_cast<int>(CVPixelBufferGetPlaneCount(buf)); }
uint8_t* PixelBufferPlaneAddress(PixelBufferRef buf, int plane) {
  return static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, plane));
}
size_t PixelBufferPlaneBytesPerRow(PixelBufferRef buf, int plane) {
  return CVPixelBufferGetBytesPerRowOfPlane(buf, plane);
}
uint8_t* PixelBufferBaseAddress(PixelBufferRef buf) {
  return static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buf));
}
size_t PixelBufferBytesPerRow(PixelBufferRef buf) { return CVPixelBufferGetBytesPerRow(buf); }
int PixelBufferLockReadOnly(PixelBufferRef buf) {
  return CVPixelBufferLockBaseAddress(buf, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess ? 0 : -1;
}
void PixelBufferUnlockReadOnly(PixelBufferRef buf) {
  CVPixelBufferUnlockBaseAddress(buf, kCVPixelBufferLock_ReadOnly);
}

int VideoToolboxDefaultInit(AVCodecContext* ctx) { return av_videotoolbox_default_init(ctx); }
void VideoToolboxDefaultFree(AVCodecContext* ctx) { av_videotoolbox_default_free(ctx); }
// On Apple platforms, the state is recognised by the negotiated hardware pixel format.
bool HasVideoToolboxState(const AVCodecContext* ctx) { return ctx->pix_fmt == AV_PIX_FMT_VIDEOTOOLBOX; }

// FFmpeg already delivers hardware frames there, so the frame passes through unchanged.
std::shared_ptr<AVFrame> HandOverDecodedFrame(AVCodecContext*, const std::shared_ptr<AVFrame>& frame) {
  return frame;
}

#else

// refs starts at 1, the creator's reference. planes of 0 marks a packed format: one region at
// offset 0 with bytesPerRow[0].
struct PixelBuffer {
  std::atomic<int> refs{1};
  uint32_t format = 0;
  int width = 0;
  int height = 0;
  int planes = 0;
  size_t bytesPerRow[4] = {0, 0, 0, 0};
  size_t offset[4] = {0, 0, 0, 0};
  std::vector<uint8_t> data;
};

namespace {

std::atomic<int> g_liveBuffers{0};
std::atomic<int> g_liveStates{0};
std::atomic<bool> g_failInit{false};

// Bytes one row of each plane needs, and each plane's row count.
bool PlaneShape(uint32_t format, int w, int h, int* planes, size_t minRow[4], int rows[4]) {
  // Chroma size is rounded up, so w=161 gives cw=81.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (format) {
    case kPixelFormat420v:
      *planes = 2;
      minRow[0] = w, rows[0] = h;
      // Interleaved Cb and Cr: two bytes per chroma sample, so w=160 needs 160 bytes over 60 rows
      // when h=120.
      minRow[1] = 2 * cw, rows[1] = ch;
      return true;
    case kPixelFormaty420:
      *planes = 3;
      minRow[0] = w, rows[0] = h;
      minRow[1] = minRow[2] = cw, rows[1] = rows[2] = ch;
      return true;
    case kPixelFormat2vuy:
      *planes = 0;
      // Two bytes per pixel, with the width rounded up to even: w=161 needs 2*162=324 bytes.
      minRow[0] = 2 * static_cast<size_t>(2 * cw), rows[0] = h;
      return true;
    case kPixelFormatBGRA:
      *planes = 0;
      minRow[0] = 4 * static_cast<size_t>(w), rows[0] = h;
      return true;
    case kPixelFormatv210:
      *planes = 0;
      // Each started group of 48 pixels takes 128 bytes: w=160 gives (207/48)=4 groups, so 512
      // bytes.
      minRow[0] = static_cast<size_t>((w + 47) / 48) * 128, rows[0] = h;
      return true;
    default:
      return false;
  }
}

// What the stand-in keeps per decoder context while hardware decoding is on.
struct StandInState {
  // Kept across calls so the converter is only rebuilt when the frame's size or format changes;
  // freed with the state.
  SwsContext* sws = nullptr;
};

}  // namespace

PixelBufferRef PixelBufferCreate(uint32_t format, int width, int height,
                                 const std::vector<size_t>& bytesPerRow) {
  // Sizes of zero or less, and unknown formats below, return null without counting a buffer.
  if (width <= 0 || height <= 0) return nullptr;
  int planes = 0;
  size_t minRow[4] = {0, 0, 0, 0};
  int rows[4] = {0, 0, 0, 0};
  if (!PlaneShape(format, width, height, &planes, minRow, rows)) return nullptr;
  auto* buf = new PixelBuffer;
  buf->format = format;
  buf->width = width;
  buf->height = height;
  buf->planes = planes;
  size_t total = 0;
  // Packed formats still lay out their single region, from entry 0.
  for (int p = 0; p < std::max(planes, 1); ++p) {
    const size_t asked = p < static_cast<int>(bytesPerRow.size()) ? bytesPerRow[p] : 0;
    // A row shorter than the picture needs is widened: asking 100 for a 160-wide '420v' plane
    // gives 160.
    buf->bytesPerRow[p] = std::max(asked, minRow[p]);
    buf->offset[p] = total;
    // For '420v' 160x120 with 192-byte rows, plane 0 takes 23040 bytes and plane 1 starts at 23040
    // and takes 11520, so the total is 34560.
    total += buf->bytesPerRow[p] * static_cast<size_t>(rows[p]);
  }
  buf->data.assign(total, 0);
  ++g_liveBuffers;
  return buf;
}

int PixelBufferLiveCount() { return g_liveBuffers.load(); }

void PixelBufferRetain(PixelBufferRef buf) {
  if (buf) ++buf->refs;
}
void PixelBufferRelease(PixelBufferRef buf) {
  // The last release deletes the buffer and lowers the live count; null is ignored.
  if (buf && --buf->refs == 0) {
    delete buf;
    --g_liveBuffers;
  }
}
uint32_t PixelBufferFormat(PixelBufferRef buf) { return buf->format; }
int PixelBufferWidth(PixelBufferRef buf) { return buf->width; }
int PixelBufferHeight(PixelBufferRef buf) { return buf->height; }
bool PixelBufferIsPlanar(PixelBufferRef buf) { return buf->planes > 0; }
int PixelBufferPlaneCount(PixelBufferRef buf) { return buf->planes; }
uint8_t* PixelBufferPlaneAddress(PixelBufferRef buf, int plane) {
  // Packed buffers have no planes, so any plane index gives null here.
  return plane < buf->planes ? buf->data.data() + buf->offset[plane] : nullptr;
}
size_t PixelBufferPlaneBytesPerRow(PixelBufferRef buf, int plane) {
  return plane < buf->planes ? buf->bytesPerRow[plane] : 0;
}
uint8_t* PixelBufferBaseAddress(PixelBufferRef buf) { return buf->data.data(); }
size_t PixelBufferBytesPerRow(PixelBufferRef buf) { return buf->bytesPerRow[0]; }
// The memory is ordinary process memory with nothing to lock; only null fails.
int PixelBufferLockReadOnly(PixelBufferRef buf) { return buf ? 0 : -1; }
void PixelBufferUnlockReadOnly(PixelBufferRef) {}

int VideoToolboxDefaultInit(AVCodecContext* ctx) {
  // The forced failure leaves the context untouched.
  if (g_failInit) return AVERROR(ENOSYS);
  VideoToolboxDefaultFree(ctx);  // renegotiation starts afresh, as the platform's does
  ctx->hwaccel_context = new StandInState;
  ++g_liveStates;
  return 0;
}

void VideoToolboxDefaultFree(AVCodecContext* ctx) {
  // A context without state makes this a no-op, and clearing the pointer makes a second call
  // harmless.
  if (!HasVideoToolboxState(ctx)) return;
  auto* state = static_cast<StandInState*>(ctx->hwaccel_context);
  sws_freeContext(state->sws);
  delete state;
  ctx->hwaccel_context = nullptr;
  --g_liveStates;
}

// Here the state is a non-null hwaccel_context rather than a pixel format.
bool HasVideoToolboxState(const AVCodecContext* ctx) { return ctx && ctx->hwaccel_context != nullptr; }

int VideoToolboxLiveStates() { return g_liveStates.load(); }
void VideoToolboxFailInit(bool fail) { g_failInit = fail; }

std::shared_ptr<AVFrame> HandOverDecodedFrame(AVCodecContext* ctx, const std::shared_ptr<AVFrame>& frame) {
  // Frames already in the hardware format are returned as they are, so a handed-over frame is
  // never converted twice.
  if (!HasVideoToolboxState(ctx) || frame->format == AV_PIX_FMT_VIDEOTOOLBOX) return frame;
  auto* state = static_cast<StandInState*>(ctx->hwaccel_context);
  const int w = frame->width, h = frame->height;
  // Rows padded to 64 bytes, as hardware buffers tend to be.
  const size_t stride = (static_cast<size_t>(w) + 63) / 64 * 64;
  // For w=160, the stride is 192 for both planes, above the 160 bytes that PlaneShape requires.
  PixelBufferRef buf = PixelBufferCreate(kPixelFormat420v, w, h, {stride, stride});
  if (!buf) return nullptr;
  // Returns the same context while the source size and format stay the same. Source and target
  // sizes match, so point sampling only changes the pixel layout.
  state->sws = sws_getCachedContext(state->sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                    AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  if (!state->sws) {
    // Drops the creator's reference so the live count returns to where it was.
    PixelBufferRelease(buf);
    return nullptr;
  }
  uint8_t* dst[4] = {PixelBufferPlaneAddress(buf, 0), PixelBufferPlaneAddress(buf, 1), nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
  sws_scale(state->sws, frame->data, frame->linesize, 0, h, dst, dstStride);
  std::shared_ptr<AVFrame> out = RefCVPixelBufferToFrame(buf);
  if (!out) {
    PixelBufferRelease(buf);
    return nullptr;
  }
  // Copies pts and the other frame properties, so the hardware frame keeps the source's timing.
  av_frame_copy_props(out.get(), frame.get());
  return out;
}

#endif

}  // namespace ksv
