// Encodes a chain's frames and passes the packets on.
#pragma once

#include <memory>
#include <string>

#include "encoder.h"
#include "media_filter.h"

namespace ksv {

class EncodeFilter : public MediaFilter<AVFramePtr, ZORMPacketPtr> {
 public:
  enum EncoderKind {
    kUnknown = -1,
    kLibx264 = 0,
    kLibx265 = 1,
    kH264Nvenc = 2,
    kHevcNvenc = 3,
    kH264VideoToolbox = 4
  };

  bool Init(MediaContext* ctx) override;
  // Every packet the frame completes goes on.
  bool Filter(MediaContext* ctx, const AVFramePtr& frame) override;
  void Notify(MediaContext* ctx, const MediaNotify& notify) override;
  void Close(MediaContext* ctx) override;
  bool Test(MediaContext* ctx, const AVFramePtr& frame, ZORMPacketPtr* pkt);
  bool Reset(MediaContext* ctx);

  AVCodecContext* context() const { return enc_ctx_.get(); }
  int encoder_kind() const { return encoder_kind_; }

  // Set by the chain builder before Init; -1 or empty leaves the encoder's default.
  int output_stream_index_ = -1;
  int bit_rate_ = -1;
  int max_b_frames_ = -1;
  int gop_size_ = -1;
  int thread_count_ = -1;
  bool hardware_ = false;
  bool realtime_ = false;
  std::string preset_;
  std::string tune_;
  int codec_id_ = AV_CODEC_ID_H264;

 private:
  bool SetupHardware(MediaContext* ctx);
  bool SetupSoftware(MediaContext* ctx);
  bool ConfigureEncContext(MediaContext* ctx);
  bool ConfigureHardwareFrames(MediaContext* ctx);
  AVFramePtr PreprocessInputFrame(const AVFramePtr& frame);
  // Passes on every packet ready: 0 when the encoder wants more input or is drained, 1 when the
  // next stage refused one, a negative code when encoding failed.
  int Drain(MediaContext* ctx);

  std::shared_ptr<AVCodecContext> enc_ctx_;
  std::unique_ptr<Encoder> encoder_;
  int encoder_kind_ = kUnknown;
};

}  // namespace ksv
