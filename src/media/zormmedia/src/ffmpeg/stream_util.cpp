/*
 * Makes output format contexts and streams under two ownership rules. A stream added to a context
 * belongs to it, so its pointer's deleter does nothing and the stream dies with the context. A
 * free-standing stream is a zeroed record with its own codec parameters, and its deleter frees it
 * along with its metadata. The video, H.264 and AAC builders fill parameters on free-standing
 * streams and copy extradata into padded buffers, returning null when that copy or the channel
 * layout fails.
 */
#include "stream_util.h"

#include <cstring>

#include "llog.h"

namespace ksv {

namespace {

bool CopyExtradata(AVCodecParameters* par, const uint8_t* data, int size) {
  // Having no extradata is not an error: the parameters simply keep none.
  if (!data || size <= 0) return true;
  par->extradata =
      static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, data, static_cast<size_t>(size));
  par->extradata_size = size;
  return true;
}

}  // namespace

std::shared_ptr<AVFormatContext> NewOutputAVFormatContext(const std::string& formatName,
                                                          const std::string& fileName) {
  AVFormatContext* ctx = nullptr;
  // The file name becomes the context's url, which Muxer takes as its path.
  const int ret = avformat_alloc_output_context2(&ctx, nullptr, formatName.c_str(), fileName.c_str());
  LLOG_CHECK(ret >= 0);
  // Freeing the context also frees every stream added with AddAVStream, so those pointers must not
  // outlive it.
  return std::shared_ptr<AVFormatContext>(ctx, &avformat_free_context);
}

std::shared_ptr<AVStream> AddAVStream(const std::shared_ptr<AVFormatContext>& ctx) {
  AVStream* st = avformat_new_stream(ctx.get(), nullptr);
  LLOG_CHECK(st != nullptr);
  return std::shared_ptr<AVStream>(st, [](AVStream*) {});
}

std::shared_ptr<AVStream> NewAVStream() {
  auto* st = static_cast<AVStream*>(av_mallocz(sizeof(AVStream)));
  LLOG_CHECK(st != nullptr);
  st->codecpar = avcodec_parameters_alloc();
  LLOG_CHECK(st->codecpar != nullptr);
  return std::shared_ptr<AVStream>(st, [](AVStream* s) {
    avcodec_parameters_free(&s->codecpar);
    av_dict_free(&s->metadata);
    av_free(s);
  });
}

std::shared_ptr<AVStream> NewVideoStream(int width, int height, AVRational frameRate, AVRational timeBase,
                                         AVCodecID codecId, AVPixelFormat format) {
  std::shared_ptr<AVStream> st = NewAVStream();
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codecId;
  // Tag 0 leaves the choice of codec tag to the muxer.
  par->codec_tag = 0;
  par->width = width;
  par->height = height;
  par->format = format;
  st->avg_frame_rate = frameRate;
  st->time_base = timeBase;
  return st;
}

std::shared_ptr<AVStream> NewH264Stream(int width, int height, AVRational frameRate, AVRational timeBase,
                                        AVCodecID codecId, AVPixelFormat format, const uint8_t* extradata,
                                        int extradataSize) {
  std::shared_ptr<AVStream> st = NewVideoStream(width, height, frameRate, timeBase, codecId, format);
  if (!st || !CopyExtradata(st->codecpar, extradata, extradataSize)) return nullptr;
  return st;
}

std::shared_ptr<AVStream> NewAACStream(AVSampleFormat sampleFormat, const AVChannelLayout& layout,
                                       int channels, int sampleRate, const uint8_t* extradata,
                                       int extradataSize, AVRational timeBase) {
  std::shared_ptr<AVStream> st = NewAVStream();
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->format = sampleFormat;
  if (av_channel_layout_copy(&par->ch_layout, &layout) < 0) return nullptr;
  // A layout whose channel count disagrees with channels is replaced by the default layout for
  // that count: a stereo layout with channels 1 becomes the default mono layout.
  if (par->ch_layout.nb_channels != channels) {
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels);
  }
  par->sample_rate = sampleRate;
  // 1024 samples per AAC frame.
  par->frame_size = 1024;
  if (!CopyExtradata(par, extradata, extradataSize)) return nullptr;
  st->time_base = timeBase;
  return st;
}

}  // namespace ksv
