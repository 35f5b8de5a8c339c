// Codec parameters and codec contexts, each held by a shared pointer that frees what was made;
// the hardware factories switch H.264 onto the operating system's codecs.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ksv {

// The name of the operating system's H.264 encoder. Where the platform has none, the stand-in
// hardware encoder is the software one, fed with the NV12 frames the hardware path produces.
extern const char* const kHardwareH264EncoderName;

std::shared_ptr<AVCodecParameters> NewAVCodecParameters();
std::shared_ptr<AVCodecContext> NewAVCodecContext(const AVCodec* codec);
std::shared_ptr<AVCodecContext> NewAVDecodeContextFromID(int codecId);
std::shared_ptr<AVCodecContext> NewAVDecodeContextFromName(const std::string& name);
std::shared_ptr<AVCodecContext> NewAVEncodeContextFromID(int codecId);
std::shared_ptr<AVCodecContext> NewAVEncodeContextFromName(const std::string& name);
// H.264 only; the context asks for the hardware pixel format and negotiates it with
// UseVideoToolboxPixelFormat. The flag is accepted and not used.
std::shared_ptr<AVCodecContext> NewAVHwaccelDecodeContextFromID(int codecId, bool flag);
std::shared_ptr<AVCodecContext> NewAVHwaccelEncodeContextFromID(int codecId);

// The format negotiation callback of hardware decoder contexts.
AVPixelFormat UseVideoToolboxPixelFormat(AVCodecContext* ctx, const AVPixelFormat* formats);

}  // namespace ksv
