// The operating system's hardware video layer as the media library uses it: pixel buffers (what a
// hardware-decoded frame carries in place of planes) and the decoder state FFmpeg keeps for it.
// On macOS these forward to CoreVideo and FFmpeg's VideoToolbox support. Elsewhere a small
// stand-in of our own does the same work over FFmpeg's software codecs, so that jobs asking for
// hardware decoding and encoding run here too: the "hardware" decoder hands its frames over as
// '420v' (NV12) pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#ifdef __APPLE__
#include <CoreVideo/CoreVideo.h>
#endif

namespace ksv {

#ifdef __APPLE__
using PixelBufferRef = CVPixelBufferRef;
#else
struct PixelBuffer;
using PixelBufferRef = PixelBuffer*;
#endif

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d));
}
constexpr uint32_t kPixelFormat420v = FourCC('4', '2', '0', 'v');  // 8-bit 4:2:0 bi-planar, video range
constexpr uint32_t kPixelFormat2vuy = FourCC('2', 'v', 'u', 'y');  // 8-bit 4:2:2 packed Cb Y0 Cr Y1
constexpr uint32_t kPixelFormatBGRA = FourCC('B', 'G', 'R', 'A');
constexpr uint32_t kPixelFormaty420 = FourCC('y', '4', '2', '0');  // 8-bit 4:2:0, three planes
constexpr uint32_t kPixelFormatv210 = FourCC('v', '2', '1', '0');  // 10-bit 4:2:2 packed

#ifndef __APPLE__
// Stand-in only: a zero-filled buffer of the format with the given bytes per row for each plane
// (one entry for packed formats); a row shorter than the picture's is widened. One reference.
PixelBufferRef PixelBufferCreate(uint32_t format, int width, int height,
                                 const std::vector<size_t>& bytesPerRow);
// Pixel buffers alive in the process; lets tests see that every reference was released.
int PixelBufferLiveCount();
#endif
void PixelBufferRetain(PixelBufferRef buf);
void PixelBufferRelease(PixelBufferRef buf);
uint32_t PixelBufferFormat(PixelBufferRef buf);
int PixelBufferWidth(PixelBufferRef buf);
int PixelBufferHeight(PixelBufferRef buf);
bool PixelBufferIsPlanar(PixelBufferRef buf);
int PixelBufferPlaneCount(PixelBufferRef buf);
uint8_t* PixelBufferPlaneAddress(PixelBufferRef buf, int plane);
size_t PixelBufferPlaneBytesPerRow(PixelBufferRef buf, int plane);
uint8_t* PixelBufferBaseAddress(PixelBufferRef buf);
size_t PixelBufferBytesPerRow(PixelBufferRef buf);
// 0 on success.
int PixelBufferLockReadOnly(PixelBufferRef buf);
void PixelBufferUnlockReadOnly(PixelBufferRef buf);

// FFmpeg's default hardware decoder state of a context: 0 or a negative FFmpeg code.
int VideoToolboxDefaultInit(AVCodecContext* ctx);
void VideoToolboxDefaultFree(AVCodecContext* ctx);
// True while the context holds hardware decoder state (negotiated and not yet released).
bool HasVideoToolboxState(const AVCodecContext* ctx);
#ifndef __APPLE__
// Stand-in: how many decoder states are alive, and a switch that makes the next inits fail.
int VideoToolboxLiveStates();
void VideoToolboxFailInit(bool fail);
#endif

// A decoded frame as the hardware path hands it over. On macOS FFmpeg already delivers it so and
// the frame is returned as it is; the stand-in copies a software frame of a context with
// hardware state into a '420v' pixel buffer carried by a hardware-format frame (properties kept).
// Empty when the copy cannot be made.
std::shared_ptr<AVFrame> HandOverDecodedFrame(AVCodecContext* ctx, const std::shared_ptr<AVFrame>& frame);

}  // namespace ksv
