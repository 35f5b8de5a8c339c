// Decodes a video chain's packets into frames, with the platform's hardware decoder or FFmpeg's
// software one.
#pragma once

#include <memory>

#include "decoder.h"
#include "media_filter.h"

namespace ksv {

class DecodeFilter : public MediaFilter<ZORMPacketPtr, AVFramePtr> {
 public:
  // thread_count -1 leaves FFmpeg's default. No fallback from one kind of decoder to the other.
  DecodeFilter(bool hardware, bool hardware_flag, int thread_count);

  bool Init(MediaContext* ctx) override;
  // Every frame the packet completes goes on, except those presented at or past the source's cut
  // end (MediaContext::cut_end_pts).
  bool Filter(MediaContext* ctx, const ZORMPacketPtr& pkt) override;
  void Notify(MediaContext* ctx, const MediaNotify& notify) override;
  void Close(MediaContext* ctx) override;
  // Decodes one packet in isolation.
  bool Test(const ZORMPacketPtr& pkt, AVFramePtr* frame);

 private:
  bool SetupHardware(MediaContext* ctx);
  bool SetupSoftware(MediaContext* ctx);
  // Hands on every frame the decoder has ready: 0 when it needs more input or is drained, 1 when
  // the next stage refused a frame, a negative code when decoding failed.
  int Drain(MediaContext* ctx);

  bool hardware_;
  bool hardware_flag_;
  int thread_count_;
  std::shared_ptr<AVCodecContext> dec_ctx_;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace ksv
