// Output format contexts and streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ksv {

std::shared_ptr<AVFormatContext> NewOutputAVFormatContext(const std::string& formatName,
                                                          const std::string& fileName);
// The context owns the stream; the pointer's deleter does nothing.
std::shared_ptr<AVStream> AddAVStream(const std::shared_ptr<AVFormatContext>& ctx);
// A stream record attached to no context.
std::shared_ptr<AVStream> NewAVStream();
std::shared_ptr<AVStream> NewVideoStream(int width, int height, AVRational frameRate, AVRational timeBase,
                                         AVCodecID codecId, AVPixelFormat format);
std::shared_ptr<AVStream> NewH264Stream(int width, int height, AVRational frameRate, AVRational timeBase,
                                        AVCodecID codecId, AVPixelFormat format, const uint8_t* extradata,
                                        int extradataSize);
std::shared_ptr<AVStream> NewAACStream(AVSampleFormat sampleFormat, const AVChannelLayout& layout,
                                       int channels, int sampleRate, const uint8_t* extradata,
                                       int extradataSize, AVRational timeBase);

}  // namespace ksv
