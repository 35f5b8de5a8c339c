/*
 * Builds media packets as shared pointers whose deleter frees both the FFmpeg packet and its
 * wrapper; the H.264 and AAC builders copy the caller's bytes into a new padded buffer owned by
 * the packet and set its timing, flags and media type.
 */
#include "packet_util.h"

#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/buffer.h>
}

#include "llog.h"

namespace ksv {

namespace {

void FreeZORMPacket(ZORMPacket* pkt) {
  av_packet_free(&pkt->packet);
  delete pkt;
}

ZORMPacketPtr NewDataPacket(const uint8_t* data, int size, int64_t pts, int64_t dts, int flags,
                            int streamIndex, int mediaType) {
  ZORMPacketPtr pkt = NewPacket();
  LLOG_CHECK(pkt != nullptr);
  // Payload plus zeroed padding: 100 bytes become 100 + AV_INPUT_BUFFER_PADDING_SIZE; with size 0
  // only the padding is allocated and data is never read.
  AVBufferRef* buf = av_buffer_alloc(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE);
  LLOG_CHECK(buf != nullptr);
  if (size > 0) std::memcpy(buf->data, data, static_cast<size_t>(size));
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacket* p = pkt->packet;
  // The packet holds the only reference, so freeing the packet frees the copy.
  p->buf = buf;
  p->data = buf->data;
  p->size = size;
  p->pts = pts;
  p->dts = dts;
  p->flags = flags;
  p->stream_index = streamIndex;
  pkt->media_type = mediaType;
  return pkt;
}

}  // namespace

ZORMPacketPtr NewPacket() {
  // av_packet_alloc gives a zeroed packet already reset to FFmpeg's defaults.
  AVPacket* packet = av_packet_alloc();
  LLOG_CHECK(packet != nullptr) << "malloc AVPacket return nullptr";
  auto* pkt = new ZORMPacket;
  pkt->packet = packet;
  pkt->media_type = -1;
  return ZORMPacketPtr(pkt, &FreeZORMPacket);
}

ZORMPacketPtr NewH264Packet(const uint8_t* data, int size, int64_t pts, int64_t dts, bool keyFrame,
                            int streamIndex) {
  return NewDataPacket(data, size, pts, dts, keyFrame ? AV_PKT_FLAG_KEY : 0, streamIndex, 0);
}

ZORMPacketPtr NewAACPacket(const uint8_t* data, int size, int64_t timestamp, int streamIndex) {
  return NewDataPacket(data, size, timestamp, timestamp, AV_PKT_FLAG_KEY, streamIndex, 1);
}

}  // namespace ksv
