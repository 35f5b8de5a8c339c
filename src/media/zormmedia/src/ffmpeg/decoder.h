// Feeds packets to a decoder context and takes frames out.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "frame_util.h"
#include "packet_util.h"

namespace ksv {

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<AVCodecContext> ctx);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  int Open();
  int SendPacket(const std::shared_ptr<AVPacket>& in_pkt);
  int SendPacket(const ZORMPacketPtr& in_pkt) { return SendPacket(AsAVPacket(in_pkt)); }
  void SendEOF();
  // out is replaced only on success.
  int ReceiveFrame(AVFramePtr* out);
  void FlushBuffer();

  AVCodecContext* context() const { return dec_ctx_.get(); }

 private:
  std::shared_ptr<AVCodecContext> dec_ctx_;
};

}  // namespace ksv
