/*
 * Takes one still from a video file. Open creates a Demuxer for the path, and each ScreenshotAt
 * seeks back to the nearest earlier key frame. It then decodes the first video packet there with a
 * freshly built decoder and returns that frame with its pts in milliseconds. Open must come first;
 * before it, demuxer_ is empty and every query answers -1.
 */
#include "video_parser.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include "codec_util.h"
#include "decoder.h"
#include "llog.h"

namespace ksv {

bool VideoParser::Open() {
  demuxer_ = std::make_shared<Demuxer>(path_);
  // demuxer_ is kept even when opening fails.
  return demuxer_->Open(nullptr) == 0;
}

long long VideoParser::DurationMs() const {
  if (!demuxer_) return -1;
  const long long stream = demuxer_->video_duration();
  // A negative stream duration means unknown, so the container's duration is used instead.
  return stream >= 0 ? stream : demuxer_->duration();
}

int VideoParser::ScreenshotAt(long long ms, AVFramePtr* out) {
  AVStream* video_stream = demuxer_ ? demuxer_->video_stream() : nullptr;
  if (!video_stream) return -1;
  // Converts to the stream's time base; for example, 1500 ms in a 1/12800 base is 19200.
  const int64_t ts = av_rescale_q(ms, AVRational{1, 1000}, video_stream->time_base);
  // Seeking backward lands on the key frame at or before ts, which is why the result is never
  // later than the asked time.
  if (demuxer_->Seek(video_stream->index, ts, AVSEEK_FLAG_BACKWARD) < 0) return -2;

  std::shared_ptr<AVCodecContext> decode_ctx = NewAVDecodeContextFromID(video_stream->codecpar->codec_id);
  if (!decode_ctx) return -3;
  LLOG_CHECK(avcodec_parameters_to_context(decode_ctx.get(), video_stream->codecpar) == 0);
  // A new decoder on each call, so no frames or state carry over between calls.
  Decoder decoder(decode_ctx);
  if (decoder.Open() != 0) return -3;

  ZORMPacketPtr pkt;
  bool found = false;
  // Skips packets of other streams, such as audio, until the first video packet after the seek.
  while (demuxer_->NextPacket(&pkt) == 0) {
    if (pkt->packet->stream_index == video_stream->index) {
      found = true;
      break;
    }
  }
  if (!found) return -3;
  decoder.SendPacket(pkt);
  // EOF makes the decoder give up the one frame it holds instead of waiting for more input.
  decoder.SendEOF();
  AVFramePtr frame;
  if (decoder.ReceiveFrame(&frame) != 0) return -3;
  // Back to milliseconds; for example, 12800 in a 1/12800 base becomes 1000.
  frame->pts = av_rescale_q(frame->pts, video_stream->time_base, AVRational{1, 1000});
  *out = std::move(frame);
  return 0;
}

}  // namespace ksv
