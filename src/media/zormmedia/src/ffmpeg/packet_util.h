// Media packets: an FFmpeg packet tagged with the media type it belongs to.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

namespace ksv {

// FFmpeg's media type numbering: -1 other or not yet known, 0 video, 1 audio, 3 subtitle.
struct ZORMPacket {
  // Made by av_packet_alloc: FFmpeg's packet record may grow between library versions, so it is
  // never embedded by value.
  AVPacket* packet = nullptr;
  int media_type = -1;

  AVPacket* operator->() const { return packet; }
};

using ZORMPacketPtr = std::shared_ptr<ZORMPacket>;

// The FFmpeg packet of a media packet, sharing the media packet's ownership: hand this wherever
// an FFmpeg packet is wanted and the media packet stays alive as long as it is used.
inline std::shared_ptr<AVPacket> AsAVPacket(const ZORMPacketPtr& pkt) {
  return pkt ? std::shared_ptr<AVPacket>(pkt, pkt->packet) : std::shared_ptr<AVPacket>();
}

// A blank packet (no data, time stamps unset, position -1) of media type -1.
ZORMPacketPtr NewPacket();

// A packet holding a copy of the data (padded as FFmpeg requires), media type 0.
ZORMPacketPtr NewH264Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool keyFrame,
                            int streamIndex);

// A key packet holding a copy of the data with pts = dts = timestamp, media type 1.
ZORMPacketPtr NewAACPacket(const uint8_t* data, int size, int64_t timestamp, int streamIndex);

}  // namespace ksv
