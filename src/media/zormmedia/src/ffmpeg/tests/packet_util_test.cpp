/*
 * Tests the ZORMPacket factories and AsAVPacket. A blank packet has FFmpeg's default fields and
 * media type -1. The H.264 and AAC factories copy the payload into a padded buffer and set the
 * timestamps, flags, stream index and media type. AsAVPacket hands out an AVPacket pointer that
 * shares ownership with the ZORMPacket.
 */
#include "packet_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/avutil.h>
}

namespace {

TEST(NewPacket, IsBlankWithUnknownMediaType) {
  const ksv::ZORMPacketPtr pkt = ksv::NewPacket();
  ASSERT_TRUE(pkt);
  ASSERT_NE(nullptr, pkt->packet);
  // -1 marks a packet that is neither video nor audio until a factory or the demuxer tags it.
  EXPECT_EQ(-1, pkt->media_type);
  EXPECT_EQ(nullptr, pkt->packet->data);
  EXPECT_EQ(nullptr, pkt->packet->buf);
  EXPECT_EQ(0, pkt->packet->size);
  EXPECT_EQ(AV_NOPTS_VALUE, pkt->packet->pts);
  EXPECT_EQ(AV_NOPTS_VALUE, pkt->packet->dts);
  EXPECT_EQ(-1, pkt->packet->pos);
}

TEST(NewPacket, DataPacketsCopyPadAndTag) {
  const std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  struct Case {
    const char* name;
    ksv::ZORMPacketPtr pkt;
    int64_t pts, dts;
    int flags, stream, type;
  };
  // NewH264Packet takes data, size, pts, dts, a key flag and a stream index, and tags type 0.
  // NewAACPacket takes data, size, pts and a stream index, uses the pts as dts, always sets the
  // key flag, and tags type 1.
  const Case cases[] = {
      {"h264 key", ksv::NewH264Packet(payload.data(), 8, 3000, 1000, true, 2), 3000, 1000, AV_PKT_FLAG_KEY, 2,
       0},
      {"h264 delta", ksv::NewH264Packet(payload.data(), 8, 4000, 2000, false, 0), 4000, 2000, 0, 0, 0},
      {"aac", ksv::NewAACPacket(payload.data(), 8, 1024, 1), 1024, 1024, AV_PKT_FLAG_KEY, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AVPacket* p = c.pkt->packet;
    ASSERT_NE(nullptr, p->buf);
    ASSERT_EQ(8, p->size);
    // The data is copied, not aliased, so the caller's buffer may go away.
    EXPECT_NE(payload.data(), p->data);
    EXPECT_EQ(0, std::memcmp(payload.data(), p->data, 8));
    // Readers of packet data may overread by the padding; it must be there and zero.
    ASSERT_GE(p->buf->size, 8u + AV_INPUT_BUFFER_PADDING_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(AV_INPUT_BUFFER_PADDING_SIZE, 0),
              std::vector<uint8_t>(p->data + 8, p->data + 8 + AV_INPUT_BUFFER_PADDING_SIZE));
    EXPECT_EQ(c.pts, p->pts);
    EXPECT_EQ(c.dts, p->dts);
    EXPECT_EQ(c.flags, p->flags);
    EXPECT_EQ(c.stream, p->stream_index);
    EXPECT_EQ(c.type, c.pkt->media_type);
  }
}

TEST(AsAVPacket, SharesTheMediaPacketsOwnership) {
  // Three bytes of the literal are used, without its terminator.
  ksv::ZORMPacketPtr pkt = ksv::NewAACPacket(reinterpret_cast<const uint8_t*>("abc"), 3, 5, 1);
  std::shared_ptr<AVPacket> av = ksv::AsAVPacket(pkt);
  EXPECT_EQ(pkt->packet, av.get());
  // A use count of 2 shows the AVPacket pointer shares one control block with pkt.
  EXPECT_EQ(2, pkt.use_count());
  pkt.reset();
  // Still alive through the FFmpeg-typed pointer.
  EXPECT_EQ(0, std::memcmp("abc", av->data, 3));
  // A null packet gives an empty pointer.
  EXPECT_FALSE(ksv::AsAVPacket(nullptr));
}

}  // namespace
