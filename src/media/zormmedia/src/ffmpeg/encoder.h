// Feeds frames to an encoder context and takes media packets out. The owner configures the
// context before Open.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "frame_util.h"
#include "packet_util.h"

namespace ksv {

class Encoder {
 public:
  explicit Encoder(std::shared_ptr<AVCodecContext> ctx) : enc_ctx_(std::move(ctx)) {}

  int Open();
  // The caller's frame is left as it is.
  int SendFrame(const AVFramePtr& in_frame);
  int SendEOF();
  // out is emptied on failure.
  int ReceivePacket(ZORMPacketPtr* out);

  AVCodecContext* context() const { return enc_ctx_.get(); }

 private:
  std::shared_ptr<AVCodecContext> enc_ctx_;
};

}  // namespace ksv
