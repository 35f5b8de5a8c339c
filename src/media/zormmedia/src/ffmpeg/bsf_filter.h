// One FFmpeg bitstream filter.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "packet_util.h"

namespace ksv {

class BSFFilter {
 public:
  // Replaces the held filter by the named one fed from the stream and initialises it. -1 when the
  // filter cannot be made, else av_bsf_init's result.
  int Open(const std::string& name, const AVStream* stream);
  // The filter takes the packet's data reference and leaves the packet blank.
  int SendPacket(const ZORMPacketPtr& pkt);
  // 0, the try-again code when more input is needed, or the end-of-file code once drained.
  int ReceivePacket(const ZORMPacketPtr& pkt);
  // Initialises the held filter again.
  int Flush();

  // Output parameters and time base live here once Open succeeded; null before.
  AVBSFContext* context() const { return ctx_.get(); }

 private:
  std::shared_ptr<AVBSFContext> ctx_;
};

}  // namespace ksv
