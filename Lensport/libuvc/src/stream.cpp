// Video and still-image streams: negotiation, payload transfers and the frame buffers they fill.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "byte_order.h"
#include "libuvc_stream.h"

using lensport::UsbBackend;

namespace {

// Video-streaming control selectors; every request puts them in the high byte of wValue, so
// VS_PROBE is sent as 0x0100.
enum {
  VS_PROBE = 0x01,
  VS_COMMIT = 0x02,
  VS_STILL_PROBE = 0x03,
  VS_STILL_COMMIT = 0x04,
  VS_STILL_TRIGGER = 0x05
};
// Still-image control requests use kStillTimeoutMs, while the video probe and commit requests pass
// 0. kTransferTimeoutMs applies to each streaming transfer.
constexpr unsigned kStillTimeoutMs = 300;
constexpr unsigned kTransferTimeoutMs = 5000;

UsbBackend* backendOf(uvc_device_handle* devh) { return devh->dev->ctx->backend; }

using lensport::putLe16;
using lensport::putLe32;
using lensport::readLe16;
using lensport::readLe32;

// A stream or still request's byte count, mapped to the layer's codes.
int mapRequest(int r) {
  // A positive byte count is success, and a zero count falls through to UVC_ERROR_IO. A stall
  // means the device refused the request. Timeout and no-device are passed up unchanged so callers
  // can tell them apart.
  if (r > 0) return UVC_SUCCESS;
  if (r == LIBUSB_ERROR_PIPE) return UVC_ERROR_NOT_SUPPORTED;
  if (r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_NO_DEVICE) return r;
  return UVC_ERROR_IO;
}

// Twelve bytes placed after the four-character code to complete the 16-byte GUID of entries made
// with standardTail.
const uint8_t kTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Child lists hold indices into formatTable: the group entry at 0 expands to 1 and 2, 1 to the
// leaf formats 3, 4 and 9, and 2 to 7 and 8.
const int kAnyChildren[] = {1, 2};
const int kUncompressedChildren[] = {3, 4, 9};
const int kCompressedChildren[] = {7, 8};

// Group entries (no fourcc) keep a zeroed guid and are matched only through their children. Leaf
// entries get the four characters, plus the tail when standardTail is set.
uvc_format_entry makeEntry(int format, const char* fourcc, bool standardTail, uint8_t n,
                           const int* children) {
  uvc_format_entry e{format, 0, {}, n, children};
  if (fourcc) {
    memcpy(e.guid, fourcc, 4);
    if (standardTail) memcpy(e.guid + 4, kTail, 12);
  }
  return e;
}

const uvc_format_entry* formatTable() {
  // Built once on the first call; the slot number is the format value, and slots 5 and 6 are
  // placeholders that _get_format_entry refuses.
  static const uvc_format_entry table[11] = {
      makeEntry(UVC_FRAME_FORMAT_ANY, nullptr, false, 2, kAnyChildren),
      makeEntry(UVC_FRAME_FORMAT_UNCOMPRESSED, nullptr, false, 3, kUncompressedChildren),
      makeEntry(UVC_FRAME_FORMAT_COMPRESSED, nullptr, false, 2, kCompressedChildren),
      makeEntry(UVC_FRAME_FORMAT_YUYV, "YUY2", true, 0, nullptr),
      makeEntry(UVC_FRAME_FORMAT_UYVY, "UYVY", true, 0, nullptr),
      makeEntry(-1, nullptr, false, 0, nullptr),
      makeEntry(-1, nullptr, false, 0, nullptr),
      makeEntry(UVC_FRAME_FORMAT_MJPEG, "MJPG", false, 0, nullptr),
      makeEntry(UVC_FRAME_FORMAT_FRAME_BASED_H264, "H264", true, 0, nullptr),
      makeEntry(UVC_FRAME_FORMAT_GRAY8, "Y800", true, 0, nullptr),
      makeEntry(UVC_FRAME_FORMAT_BY8, "BY8 ", true, 0, nullptr),
  };
  return table;
}

uvc_streaming_interface* findStreamIf(uvc_device_handle* devh, uint8_t number) {
  for (auto& sif : devh->info->stream_ifs) {
    if (sif->bInterfaceNumber == number) return sif.get();
  }
  return nullptr;
}

uvc_frame_desc* findFrameIn(uvc_streaming_interface* sif, uint16_t format_id, uint16_t frame_id) {
  for (auto& f : sif->formats) {
    if (f->bFormatIndex != format_id) continue;
    for (auto& fr : f->frames) {
      if (fr->bFrameIndex == frame_id) return fr.get();
    }
  }
  return nullptr;
}

// Frame data blocks carry their capacity in the 4 bytes before the data.
uint8_t* blockAlloc(int32_t capacity) {
  // The capacity sits in a 4-byte prefix and the caller gets the address just past it, so the
  // block must be released through blockFree, never free directly.
  auto* raw = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity) + 4));
  if (!raw) return nullptr;
  memcpy(raw, &capacity, 4);
  return raw + 4;
}
int32_t blockCapacity(const uint8_t* data) {
  int32_t c;
  // memcpy reads the prefix without assuming the address is aligned for int32_t.
  memcpy(&c, data - 4, 4);
  return c;
}
void blockFree(uint8_t* data) {
  if (data) free(data - 4);
}

// Streams form a doubly linked list headed at devh->streams; removing the head moves the list
// start to the next stream.
void unlinkStream(uvc_stream_handle* strmh) {
  uvc_device_handle* devh = strmh->devh;
  if (strmh->prev) strmh->prev->next = strmh->next;
  if (strmh->next) strmh->next->prev = strmh->prev;
  if (devh->streams == strmh) devh->streams = strmh->next;
}

// Nulling the slot is what lets uvc_stream_stop's wait see the transfer as gone.
void freeTransferSlot(uvc_stream_handle* strmh, int i) {
  if (strmh->transfers[i]) backendOf(strmh->devh)->freeTransfer(strmh->transfers[i]);
  free(strmh->transfer_bufs[i]);
  strmh->transfers[i] = nullptr;
  strmh->transfer_bufs[i] = nullptr;
}

// A transfer that will never come back: it leaves the count in use, and a pause waiting for it
// stops waiting. Called under the stream lock.
void loseTransfer(uvc_stream_handle* strmh, int slot) {
  // slotOf returns -1 for a transfer not held in any slot; such a transfer is left alone.
  if (slot < 0) return;
  freeTransferSlot(strmh, slot);
  // Both counters stop at zero, so losing a transfer after a stop or a finished pause cannot drive
  // them negative.
  if (strmh->transfers_in_use > 0) strmh->transfers_in_use--;
  if (strmh->pause_countdown > 0) strmh->pause_countdown--;
}

int slotOf(uvc_stream_handle* strmh, libusb_transfer* t) {
  for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
    if (strmh->transfers[i] == t) return i;
  }
  return -1;
}

// The largest frame a stream may build: beyond it the frame is dropped instead of grown. The
// camera's dwMaxVideoFrameSize is its own claim and may say anything up to 4 GiB, so the stream's
// frame budget is the bound.
int64_t frameBound(const uvc_stream_handle* strmh) { return strmh->pool.limit; }

// Requires a non-empty ready list and the stream lock; both callers check the list under the lock
// first. Example: a 640-wide YUYV frame gets step 1280, and every other format gets step 0.
bool populateFrame(uvc_stream_handle* strmh) {
  uvc_frame& frame = strmh->frame;
  uvc_frame_desc* desc =
      findFrameIn(strmh->stream_if, strmh->cur_ctrl.bFormatIndex, strmh->cur_ctrl.bFrameIndex);
  frame.width = desc ? desc->wWidth : 0;
  frame.height = desc ? desc->wHeight : 0;
  frame.frame_format = strmh->frame_format;
  frame.step = strmh->frame_format == UVC_FRAME_FORMAT_YUYV ? frame.width * 2 : 0;
  uvc_buffer* buf = nullptr;
  uvc_buffer_list_pop(&strmh->ready, &buf);
  // frame.data is reused while it is large enough. An empty buffer still gets a 1-byte allocation
  // so that data is non-null afterwards.
  if (static_cast<size_t>(buf->size) > strmh->frame_capacity || !frame.data) {
    free(frame.data);
    frame.data = malloc(buf->size > 0 ? static_cast<size_t>(buf->size) : 1);
    strmh->frame_capacity = frame.data ? static_cast<size_t>(buf->size) : 0;
  }
  if (!frame.data) {
    // No room to hand the frame out: it is lost, and the reader gets no frame.
    uvc_buffer_free(buf);
    return false;
  }
  if (buf->size > 0) memcpy(frame.data, buf->data, static_cast<size_t>(buf->size));
  frame.data_bytes = static_cast<size_t>(buf->size);
  frame.still = buf->still;
  // The delivered buffer's block goes back to the pool, and the reader sees only the copy in
  // frame.data.
  uvc_buffer_free(buf);
  return true;
}

// Empties the buffer being filled; one that grew past the size of the last delivered frame is
// given back to the budget for a buffer of that size, so a dropped frame costs nothing later.
void resetFilling(uvc_stream_handle* strmh) {
  // Runs under the stream lock from swapBuffers. Example: with max_frame_size 200000 and a dropped
  // frame that grew the buffer to 600000, the block is replaced by a 200000 one and pool->used
  // falls by 400000.
  uvc_buffer* buf = strmh->filling;
  buf->size = 0;
  buf->still = 0;
  if (buf->capacity <= strmh->max_frame_size) return;
  uint8_t* smaller = uvc_buffer_pool_force_alloc(&strmh->pool, strmh->max_frame_size);
  // A failed forced allocation keeps the large buffer, which still works for the next frame.
  if (!smaller) return;
  uvc_buffer_pool_free(&strmh->pool, buf->data);
  buf->data = smaller;
  buf->capacity = strmh->max_frame_size;
}

// The next frame's buffer is sized by the frame just completed, so frames of a steady stream are
// built in place. Sizing it by the largest frame ever seen would let one frame above half the
// budget make every later buffer too large to fit beside the ready ones, and starve the stream.
void swapBuffers(uvc_stream_handle* strmh) {
  std::lock_guard<std::mutex> lock(strmh->mutex);
  // dropping means the frame overflowed its bound, so it is discarded at this boundary instead of
  // being delivered.
  if (strmh->dropping) {
    strmh->dropping = false;
    resetFilling(strmh);
    return;
  }
  uvc_buffer* done = strmh->filling;
  // want is the larger of the completed size and UVC_FIRST_FRAME_SIZE, so a tiny frame never
  // shrinks the next buffer below the starting size.
  int32_t want = done->size > UVC_FIRST_FRAME_SIZE ? done->size : UVC_FIRST_FRAME_SIZE;
  uvc_buffer* fresh = uvc_buffer_new(want, &strmh->pool);
  // The pool is full of undelivered frames, so all ready frames are thrown away to make room
  // before one retry.
  if (!fresh) {
    UVC_ERR("warning: uvc buffer full, read too slow! old buffer will discard");
    uvc_buffer_list_free(&strmh->ready);
    fresh = uvc_buffer_new(want, &strmh->pool);
  }
  // The frame just completed fills the budget nearly alone: it is delivered all the same, and the
  // next frame starts small and grows.
  if (!fresh) fresh = uvc_buffer_new_forced(UVC_FIRST_FRAME_SIZE, &strmh->pool);
  if (!fresh) {
    // Out of memory: lose this frame and build the next one in its buffer.
    resetFilling(strmh);
    strmh->cond.notify_all();
    return;
  }
  // From here the ready list owns the completed buffer until populateFrame takes it.
  uvc_buffer_list_add(&strmh->ready, done);
  // Remembered so that resetFilling can shrink an overgrown buffer back to this size.
  strmh->max_frame_size = want;
  strmh->filling = fresh;
  // Wakes userCaller or a waiting uvc_stream_get_frame.
  strmh->cond.notify_all();
}

void appendPayload(uvc_stream_handle* strmh, const uint8_t* data, size_t n) {
  // Once a frame is marked dropped, the rest of its payloads are ignored until swapBuffers clears
  // the mark at the next frame boundary.
  if (strmh->dropping) return;
  int64_t bound = frameBound(strmh);
  // The sum is taken in 64 bits so that a large n cannot wrap before it is compared with the
  // bound.
  if (static_cast<int64_t>(strmh->filling->size) + static_cast<int64_t>(n) > bound ||
      !uvc_buffer_append_data(strmh->filling, data, static_cast<int32_t>(n), static_cast<int32_t>(bound))) {
    strmh->dropping = true;
  }
}

void streamCallback(libusb_transfer* t) {
  auto* strmh = static_cast<uvc_stream_handle*>(t->user_data);
  // Timed-out, stalled and overflowed transfers carry no data but are treated like completed ones
  // for resubmission; any other status loses the transfer.
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_OVERFLOW: {
      if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        if (t->num_iso_packets == 0) {
          _uvc_process_payload(strmh, t->buffer, static_cast<size_t>(t->actual_length));
        } else {
          // Each packet starts at i times the first descriptor's length, which holds because
          // uvc_stream_start gives every descriptor the same length; packets that failed are
          // skipped.
          for (int i = 0; i < t->num_iso_packets; ++i) {
            const libusb_iso_packet_descriptor& pk = t->iso_packet_desc[i];
            if (pk.status != LIBUSB_TRANSFER_COMPLETED) continue;
            _uvc_process_payload(strmh, t->buffer + static_cast<size_t>(i) * t->iso_packet_desc[0].length,
                                 pk.actual_length);
          }
        }
      }
      // The lock is taken only after the payloads are processed, because swapBuffers takes the
      // same non-recursive mutex itself.
      std::lock_guard<std::mutex> lock(strmh->mutex);
      int slot = slotOf(strmh, t);
      // While a pause is pending, a returning transfer stays in its slot unsubmitted for
      // uvc_resume_streaming, and the last one to return wakes uvc_pause_streaming.
      if (strmh->running && strmh->pause_countdown > 0) {
        UVC_INFO("pause streaming reading, transfer %p not commit currently", static_cast<void*>(t));
        strmh->pause_countdown--;
        strmh->cond.notify_all();
        return;
      }
      if (strmh->running) {
        int r = backendOf(strmh->devh)->submitTransfer(t);
        // A resubmitted transfer keeps its slot and its place in transfers_in_use.
        if (r == 0) return;
        UVC_ERR("submit transfer error: %d", r);
      }
      // After a stop or a failed resubmit, the slot is freed; uvc_stream_stop waits until every
      // slot is empty.
      loseTransfer(strmh, slot);
      strmh->cond.notify_all();
      return;
    }
    default: {
      std::lock_guard<std::mutex> lock(strmh->mutex);
      // Cancelled, errored or disconnected transfers are never resubmitted.
      loseTransfer(strmh, slotOf(strmh, t));
      strmh->cond.notify_all();
      return;
    }
  }
}

// Runs on cb_thread. The lock is dropped around the user callback so transfers can complete while
// it runs; strmh->frame is refilled on the next round, so its data is valid only during the
// callback.
void userCaller(uvc_stream_handle* strmh) {
  std::unique_lock<std::mutex> lock(strmh->mutex);
  while (strmh->running) {
    // The predicate covers spurious wakeups, and uvc_stream_stop clears running and notifies to
    // end the loop.
    strmh->cond.wait(lock, [&] { return !strmh->running || !uvc_buffer_list_empty(&strmh->ready); });
    if (!strmh->running) break;
    // A frame that could not be copied is lost, and the loop waits for the next one.
    if (!populateFrame(strmh)) continue;
    lock.unlock();
    strmh->user_cb(&strmh->frame, strmh->user_ptr);
    lock.lock();
  }
}

}  // namespace

// ---- format table ----

const uvc_format_entry* _get_format_entry(int format) {
  // Only 0 to 10 are table slots, and 5 and 6 hold no format.
  if (format < 0 || format > 10 || format == 5 || format == 6) return nullptr;
  return &formatTable()[format];
}

bool _uvc_frame_format_matches_guid(int format, const uint8_t guid[16]) {
  const uvc_format_entry* e = _get_format_entry(format);
  if (!e) return false;
  // Leaf entries compare all 16 bytes. Groups recurse, so format 0 reaches the leaves through 1
  // and 2.
  if (e->num_children == 0) return memcmp(e->guid, guid, 16) == 0;
  for (int i = 0; i < e->num_children; ++i) {
    if (_uvc_frame_format_matches_guid(e->children[i], guid)) return true;
  }
  return false;
}

// ---- negotiation ----

int uvc_query_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, uint8_t probe, int req) {
  // Sized for the longer form. Example: bcdUVC 0x0100 sends and reads 26 bytes, and 0x0110 or
  // later sends 34.
  uint8_t buf[34] = {};
  uint16_t len = devh->info->ctrl_if.bcdUVC >= 0x0110 ? 34 : 26;
  if (req == UVC_SET_CUR) {
    putLe16(buf, ctrl->bmHint);
    buf[2] = ctrl->bFormatIndex;
    buf[3] = ctrl->bFrameIndex;
    putLe32(buf + 4, ctrl->dwFrameInterval);
    putLe16(buf + 8, ctrl->wKeyFrameRate);
    putLe16(buf + 10, ctrl->wPFrameRate);
    putLe16(buf + 12, ctrl->wCompQuality);
    putLe16(buf + 14, ctrl->wCompWindowSize);
    putLe16(buf + 16, ctrl->wDelay);
    putLe32(buf + 18, ctrl->dwMaxVideoFrameSize);
    putLe32(buf + 22, ctrl->dwMaxPayloadTransferSize);
    if (len == 34) {
      putLe32(buf + 26, ctrl->dwClockFrequency);
      buf[30] = ctrl->bmFramingInfo;
      buf[31] = ctrl->bPreferredVersion;
      buf[32] = ctrl->bMinVersion;
      buf[33] = ctrl->bMaxVersion;
    }
  }
  // Class request to an interface: 0x21 is host-to-device for SET_CUR, and 0xA1 is device-to-host
  // for every GET.
  uint8_t type = req == UVC_SET_CUR ? 0x21 : 0xA1;
  int r = backendOf(devh)->controlTransfer(devh->usb_devh, type, static_cast<uint8_t>(req),
                                           static_cast<uint16_t>((probe ? VS_PROBE : VS_COMMIT) << 8),
                                           ctrl->bInterfaceNumber, buf, len, 0);
  int ret = mapRequest(r);
  // A SET has nothing to decode, so it returns as soon as the result is mapped.
  if (ret != UVC_SUCCESS || req == UVC_SET_CUR) return ret;
  // A short answer leaves the fields it did not cover at zero.
  ctrl->bmHint = readLe16(buf);
  ctrl->bFormatIndex = buf[2];
  ctrl->bFrameIndex = buf[3];
  ctrl->dwFrameInterval = readLe32(buf + 4);
  ctrl->wKeyFrameRate = readLe16(buf + 8);
  ctrl->wPFrameRate = readLe16(buf + 10);
  ctrl->wCompQuality = readLe16(buf + 12);
  ctrl->wCompWindowSize = readLe16(buf + 14);
  ctrl->wDelay = readLe16(buf + 16);
  ctrl->dwMaxVideoFrameSize = readLe32(buf + 18);
  ctrl->dwMaxPayloadTransferSize = readLe32(buf + 22);
  if (len == 34) {
    ctrl->dwClockFrequency = readLe32(buf + 26);
    ctrl->bmFramingInfo = buf[30];
    ctrl->bPreferredVersion = buf[31];
    ctrl->bMinVersion = buf[32];
    ctrl->bMaxVersion = buf[33];
  }
  // A device that reports no maximum frame size gets the frame descriptor's buffer size, found
  // across all streaming interfaces.
  if (ctrl->dwMaxVideoFrameSize == 0) {
    uvc_frame_desc* frame = uvc_find_frame_desc(devh, ctrl->bFormatIndex, ctrl->bFrameIndex);
    if (frame) ctrl->dwMaxVideoFrameSize = frame->dwMaxVideoFrameBufferSize;
  }
  return UVC_SUCCESS;
}

// SET_CUR sends the wanted settings to the probe control, then GET_CUR reads back into ctrl what
// the device settled on.
int uvc_probe_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl) {
  uvc_claim_if(devh, ctrl->bInterfaceNumber);
  uvc_query_stream_ctrl(devh, ctrl, 1, UVC_SET_CUR);
  uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_CUR);
  return UVC_SUCCESS;
}

// Takes the first frame, in interface, format and descriptor order, whose format GUID matches and
// whose size is exact; fps of zero or less accepts any rate.
int uvc_get_stream_ctrl_format_size(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int format, int width,
                                    int height, int fps) {
  for (auto& sif : devh->info->stream_ifs) {
    for (auto& f : sif->formats) {
      if (!_uvc_frame_format_matches_guid(format, f->guidFormat)) continue;
      for (auto& fr : f->frames) {
        if (fr->wWidth != width || fr->wHeight != height) continue;
        bool fit = false;
        uint32_t interval = 0;
        // Discrete intervals count 100 ns units, so 333333 gives 10000000/333333 = 30 fps; with
        // fps at or below zero the first nonzero interval is taken.
        if (fr->bFrameIntervalType) {
          for (size_t i = 0; i + 1 < fr->intervals.size() && !fit; ++i) {
            uint32_t iv = fr->intervals[i];
            if (iv == 0) continue;  // no rate to compare with
            if (fps <= 0 || 10000000 / iv == static_cast<uint32_t>(fps)) {
              fit = true;
              interval = iv;
            }
          }
        } else if (fps <= 0) {
          fit = true;
        } else {
          // Example: fps 30 gives 333333, which is accepted when it lies within the range and
          // equals the minimum or is a whole number of steps above it; a zero step allows only the
          // minimum.
          uint32_t iv = 10000000 / static_cast<uint32_t>(fps);
          if (iv >= fr->dwMinFrameInterval && iv <= fr->dwMaxFrameInterval) {
            uint32_t step = fr->dwFrameIntervalStep;
            fit = iv == fr->dwMinFrameInterval || (step != 0 && (iv - fr->dwMinFrameInterval) % step == 0);
            interval = iv;
          }
        }
        if (!fit) continue;
        ctrl->bInterfaceNumber = sif->bInterfaceNumber;
        // GET_MAX first fills ctrl with the device's maxima, and the chosen format, frame and
        // interval then overwrite their fields before probing.
        uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_MAX);
        ctrl->bmHint = 1;
        ctrl->bFormatIndex = f->bFormatIndex;
        ctrl->bFrameIndex = fr->bFrameIndex;
        ctrl->dwFrameInterval = interval;
        return uvc_probe_stream_ctrl(devh, ctrl);
      }
    }
  }
  // No interface offers that format, size and rate.
  return UVC_ERROR_INVALID_MODE;
}

// Commits the negotiated settings. It is refused while streaming, and cur_ctrl changes only after
// the device accepts, since uvc_stream_start reads it.
int uvc_stream_ctrl(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl) {
  if (strmh->stream_if->bInterfaceNumber != ctrl->bInterfaceNumber) return UVC_ERROR_INVALID_PARAM;
  if (strmh->running) return UVC_ERROR_BUSY;
  int ret = uvc_query_stream_ctrl(strmh->devh, ctrl, 0, UVC_SET_CUR);
  if (ret != UVC_SUCCESS) return ret;
  strmh->cur_ctrl = *ctrl;
  return UVC_SUCCESS;
}

uvc_frame_desc* uvc_find_frame_desc(uvc_device_handle* devh, uint16_t format_id, uint16_t frame_id) {
  for (auto& sif : devh->info->stream_ifs) {
    if (uvc_frame_desc* f = findFrameIn(sif.get(), format_id, frame_id)) return f;
  }
  return nullptr;
}

uvc_frame_desc* uvc_find_frame_desc_stream(uvc_stream_handle* strmh, uint16_t format_id, uint16_t frame_id) {
  return findFrameIn(strmh->stream_if, format_id, frame_id);
}

// ---- still images ----

int uvc_query_still_image_ctrl(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl, uvc_still_ctrl* still,
                               uint8_t probe, int req) {
  // Indices at bytes 0-2, maximum frame size at 3-6 and maximum payload size at 7-10; the request
  // length is always the full 12-byte buffer.
  uint8_t buf[12] = {};
  if (req == UVC_SET_CUR) {
    buf[0] = still->bFormatIndex;
    buf[1] = still->bFrameIndex;
    buf[2] = still->bCompressionIndex;
    putLe32(buf + 3, still->dwMaxVideoFrameSize);
    putLe32(buf + 7, still->dwMaxPayloadTransferSize);
    UVC_INFO(
        "set param, bFormatIndex: %d, bFrameIndex: %d, bCompressionIndex: %d, dwMaxVideoFrameSize: "
        "%d,dwMaxPayloadTransferSize: %d",
        still->bFormatIndex, still->bFrameIndex, still->bCompressionIndex,
        static_cast<int>(still->dwMaxVideoFrameSize), static_cast<int>(still->dwMaxPayloadTransferSize));
  }
  uint8_t type = req == UVC_SET_CUR ? 0x21 : 0xA1;
  int r = backendOf(strmh->devh)
              ->controlTransfer(strmh->devh->usb_devh, type, static_cast<uint8_t>(req),
                                static_cast<uint16_t>((probe ? VS_STILL_PROBE : VS_STILL_COMMIT) << 8),
                                ctrl->bInterfaceNumber, buf, sizeof buf, kStillTimeoutMs);
  int ret = mapRequest(r);
  if (ret != UVC_SUCCESS || req == UVC_SET_CUR) return ret;
  still->bFormatIndex = buf[0];
  still->bFrameIndex = buf[1];
  still->bCompressionIndex = buf[2];
  still->dwMaxVideoFrameSize = readLe32(buf + 3);
  still->dwMaxPayloadTransferSize = readLe32(buf + 7);
  UVC_INFO(
      "bFormatIndex=%d, bFrameIndex=%d, bCompressionIndex=%d, dwMaxVideoFrameSize=%d, "
      "dwMaxPayloadTransferSize=%d",
      still->bFormatIndex, still->bFrameIndex, still->bCompressionIndex,
      static_cast<int>(still->dwMaxVideoFrameSize), static_cast<int>(still->dwMaxPayloadTransferSize));
  return UVC_SUCCESS;
}

// Uses the first format on this interface that matches the still format. A bFrameIndex of 0 is
// resolved from the first still entry's size patterns, 1-based. Example: a match at pattern 2
// gives index 3.
int uvc_stream_still_image_ctrl_probe_get(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl,
                                          uvc_still_ctrl* still) {
  uvc_format_desc* format = nullptr;
  for (auto& f : strmh->stream_if->formats) {
    if (_uvc_frame_format_matches_guid(still->frame_format, f->guidFormat)) {
      format = f.get();
      break;
    }
  }
  if (!format) {
    UVC_ERR("format not found: %d", still->frame_format);
    return UVC_ERROR_NOT_SUPPORTED;
  }
  still->bFormatIndex = format->bFormatIndex;
  if (format->still_count > 0 && still->bFrameIndex == 0) {
    const uvc_still_image_entry& entry = format->still[0];
    int found = -1;
    for (int i = 0; i < entry.bNumImageSizePatterns && found < 0; ++i) {
      if (entry.wWidth[i] == still->width && entry.wHeight[i] == still->height) found = i;
    }
    if (found < 0) {
      UVC_ERR("cannot find matched still image size pattern");
      return UVC_ERROR_INVALID_PARAM;
    }
    still->bFrameIndex = static_cast<uint8_t>(found + 1);
    UVC_INFO("still image frame index: %d", still->bFrameIndex);
  }
  UVC_INFO("set current(probe)");
  // Probe only: SET_CUR then GET_CUR. The still commit happens in uvc_stream_open_ctrl after the
  // video commit.
  int ret = uvc_query_still_image_ctrl(strmh, ctrl, still, 1, UVC_SET_CUR);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("query still image(set current, probe 0) failed: %d", ret);
    return ret;
  }
  UVC_INFO("get current(probe)");
  ret = uvc_query_still_image_ctrl(strmh, ctrl, still, 1, UVC_GET_CUR);
  if (ret != UVC_SUCCESS) {
    UVC_ERR("query still image(get current, probe) failed: %d", ret);
    return ret;
  }
  return UVC_SUCCESS;
}

int uvc_stream_still_image_ctrl_capture(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl) {
  uint8_t trigger = 1;
  // A single byte of 1 to the trigger control asks the device for one still image.
  int r = backendOf(strmh->devh)
              ->controlTransfer(strmh->devh->usb_devh, 0x21, UVC_SET_CUR, VS_STILL_TRIGGER << 8,
                                ctrl->bInterfaceNumber, &trigger, 1, kStillTimeoutMs);
  return mapRequest(r);
}

// ---- streams ----

int uvc_stream_open_ctrl(uvc_device_handle* devh, uvc_stream_handle** pstrmh, uvc_stream_ctrl_t* ctrl,
                         int still_format, int still_width, int still_height) {
  // Only one open stream is allowed per streaming interface.
  for (uvc_stream_handle* s = devh->streams; s; s = s->next) {
    if (s->stream_if->bInterfaceNumber == ctrl->bInterfaceNumber) return UVC_ERROR_BUSY;
  }
  uvc_streaming_interface* sif = findStreamIf(devh, ctrl->bInterfaceNumber);
  if (!sif) return UVC_ERROR_INVALID_PARAM;
  auto* strmh = new (std::nothrow) uvc_stream_handle;
  if (!strmh) return UVC_ERROR_NO_MEM;
  strmh->devh = devh;
  strmh->stream_if = sif;
  strmh->frame.library_owns_data = 1;
  uvc_buffer_list_init(&strmh->ready);

  // A still setup is requested only when neither size is -1.
  bool still = still_width != -1 && still_height != -1;
  uvc_still_ctrl stillCtrl;
  int ret = UVC_SUCCESS;
  if (still) {
    UVC_INFO("enable still image control");
    UVC_INFO("probe and get still image control param");
    stillCtrl.frame_format = still_format;
    stillCtrl.width = static_cast<uint16_t>(still_width);
    stillCtrl.height = static_cast<uint16_t>(still_height);
    ret = uvc_stream_still_image_ctrl_probe_get(strmh, ctrl, &stillCtrl);
  }
  // Order: still probe, interface claim, video commit, then still commit; the first failure skips
  // the later steps and deletes the handle.
  if (ret == UVC_SUCCESS) ret = uvc_claim_if(devh, ctrl->bInterfaceNumber);
  if (ret == UVC_SUCCESS) ret = uvc_stream_ctrl(strmh, ctrl);
  if (ret == UVC_SUCCESS && still) {
    UVC_INFO("set current(commit)");
    ret = uvc_query_still_image_ctrl(strmh, ctrl, &stillCtrl, 0, UVC_SET_CUR);
    if (ret != UVC_SUCCESS) UVC_ERR("query still image(set current, commit) failed: %d", ret);
  }
  if (ret != UVC_SUCCESS) {
    delete strmh;
    return ret;
  }
  strmh->running = 0;
  strmh->max_frame_size = UVC_FIRST_FRAME_SIZE;
  // The pool must be set up before the first buffer is charged to it.
  uvc_buffer_pool_init(&strmh->pool);
  strmh->filling = uvc_buffer_new(UVC_FIRST_FRAME_SIZE, &strmh->pool);
  if (!strmh->filling) {
    uvc_release_if(devh, ctrl->bInterfaceNumber);
    delete strmh;
    return UVC_ERROR_NO_MEM;
  }
  // The new stream goes to the front of the device's list.
  strmh->next = devh->streams;
  if (devh->streams) devh->streams->prev = strmh;
  devh->streams = strmh;
  *pstrmh = strmh;
  return UVC_SUCCESS;
}

// running is set first so a second start returns BUSY; every early failure goes through fail to
// clear it again.
int uvc_stream_start(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr, uint8_t) {
  if (strmh->running) return UVC_ERROR_BUSY;
  strmh->running = 1;
  strmh->fid = 0;
  auto fail = [strmh](int code) {
    strmh->running = 0;
    return code;
  };
  uvc_frame_desc* frame =
      findFrameIn(strmh->stream_if, strmh->cur_ctrl.bFormatIndex, strmh->cur_ctrl.bFrameIndex);
  if (!frame) return fail(UVC_ERROR_INVALID_PARAM);
  int format = -1;
  // Reverse lookup: the first table slot whose guid equals the frame's format GUID gives the
  // format. Slot 0 is refused the same way as no match.
  for (int v = 0; v <= 10 && format < 0; ++v) {
    const uvc_format_entry* e = _get_format_entry(v);
    if (e && memcmp(e->guid, frame->parent->guidFormat, 16) == 0) format = v;
  }
  if (format <= 0) return fail(UVC_ERROR_NOT_SUPPORTED);
  strmh->frame_format = format;

  UsbBackend* backend = backendOf(strmh->devh);
  const libusb_config_descriptor* config = strmh->devh->info->config;
  const libusb_interface* iface = nullptr;
  // Looks for the configuration interface whose first alternate setting carries the stream's
  // interface number.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& candidate = config->interface[i];
    if (candidate.num_altsetting > 0 &&
        candidate.altsetting[0].bInterfaceNumber == strmh->stream_if->bInterfaceNumber) {
      iface = &candidate;
    }
  }
  if (!iface) return fail(UVC_ERROR_INVALID_PARAM);
  // The device names the payload size, and a bulk transfer's buffer takes it as it stands: one
  // larger than the stream's whole frame budget cannot be meant and would not fit a transfer length.
  uint32_t payloadSize = strmh->cur_ctrl.dwMaxPayloadTransferSize;
  if (payloadSize == 0 || payloadSize > static_cast<uint32_t>(UVC_POOL_LIMIT))
    return fail(UVC_ERROR_INVALID_PARAM);

  // Every transfer and buffer is made before any is submitted; a shortage undoes them all.
  auto allocFailed = [&](int made) {
    // Frees slots 0 to made, so with made equal to UVC_NUM_TRANSFERS every slot is freed.
    for (int j = 0; j <= made && j < UVC_NUM_TRANSFERS; ++j) freeTransferSlot(strmh, j);
    return fail(UVC_ERROR_NO_MEM);
  };
  // An interface with a single alternate setting is streamed with bulk transfers, each holding one
  // whole payload; otherwise it is isochronous.
  if (iface->num_altsetting < 2) {
    for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
      libusb_transfer* t = backend->allocTransfer(0);
      auto* buf = static_cast<uint8_t*>(malloc(payloadSize));
      strmh->transfers[i] = t;
      strmh->transfer_bufs[i] = buf;
      if (!t || !buf) return allocFailed(i);
      t->dev_handle = reinterpret_cast<libusb_device_handle*>(strmh->devh->usb_devh);
      t->endpoint = strmh->stream_if->bEndpointAddress;
      t->type = LIBUSB_TRANSFER_TYPE_BULK;
      t->timeout = kTransferTimeoutMs;
      t->buffer = buf;
      t->length = static_cast<int>(payloadSize);
      t->callback = &streamCallback;
      t->user_data = strmh;
    }
  } else {
    int altIndex = -1;
    uint32_t packetSize = 0;
    // Takes the first alternate setting whose streaming endpoint can carry a whole payload per
    // interval. Example: wMaxPacketSize 0x1400 gives 1024 bytes times 3 transactions = 3072.
    for (int a = 0; a < iface->num_altsetting && altIndex < 0; ++a) {
      const libusb_interface_descriptor& alt = iface->altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (ep.bEndpointAddress != strmh->stream_if->bEndpointAddress) continue;
        uint32_t size = (ep.wMaxPacketSize & 0x7FF) * (1 + ((ep.wMaxPacketSize >> 11) & 3));
        if (size != 0 && size >= payloadSize) {
          altIndex = a;
          packetSize = size;
        }
        // Only the stream's endpoint is looked at in each setting; if it is too small, the search
        // moves to the next setting.
        break;
      }
    }
    if (altIndex < 0) return fail(UVC_ERROR_INVALID_MODE);
    const libusb_interface_descriptor& alt = iface->altsetting[altIndex];
    int r =
        backend->setInterfaceAltSetting(strmh->devh->usb_devh, alt.bInterfaceNumber, alt.bAlternateSetting);
    if (r != 0) return fail(r);
    // In 64 bits: the camera's dwMaxVideoFrameSize may be anything up to 4 GiB.
    uint64_t packets = (uint64_t{strmh->cur_ctrl.dwMaxVideoFrameSize} + packetSize - 1) / packetSize;
    if (packets > UVC_MAX_ISO_PACKETS) packets = UVC_MAX_ISO_PACKETS;
    // A frame size of zero still gets one packet per transfer.
    if (packets == 0) packets = 1;
    for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
      libusb_transfer* t = backend->allocTransfer(static_cast<int>(packets));
      auto* buf = static_cast<uint8_t*>(malloc(packets * packetSize));
      strmh->transfers[i] = t;
      strmh->transfer_bufs[i] = buf;
      if (!t || !buf) return allocFailed(i);
      t->dev_handle = reinterpret_cast<libusb_device_handle*>(strmh->devh->usb_devh);
      t->endpoint = strmh->stream_if->bEndpointAddress;
      t->type = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
      t->timeout = kTransferTimeoutMs;
      t->buffer = buf;
      t->length = static_cast<int>(packets * packetSize);
      t->num_iso_packets = static_cast<int>(packets);
      // Equal packet lengths are what streamCallback's offset arithmetic depends on.
      for (uint64_t p = 0; p < packets; ++p) t->iso_packet_desc[p].length = packetSize;
      t->callback = &streamCallback;
      t->user_data = strmh;
    }
  }

  strmh->user_cb = cb;
  strmh->user_ptr = user_ptr;
  // With no callback, no thread is started and frames are fetched with uvc_stream_get_frame.
  if (cb) {
    try {
      strmh->cb_thread = std::thread(userCaller, strmh);
    } catch (const std::system_error&) {
      // A thread that cannot start throws; every transfer and buffer made so far is released.
      return allocFailed(UVC_NUM_TRANSFERS);
    }
  }

  // The lock is held while submitting, so a transfer that completes at once waits in
  // streamCallback until transfers_in_use is set.
  std::unique_lock<std::mutex> lock(strmh->mutex);
  int submitted = 0;
  for (; submitted < UVC_NUM_TRANSFERS; ++submitted) {
    int r = backend->submitTransfer(strmh->transfers[submitted]);
    // On a partial start, the unsubmitted slots are freed and the stream keeps running on the
    // transfers already submitted. Only when none were submitted is running cleared and the thread
    // joined.
    if (r != 0) {
      UVC_ERR("libusb_submit_transfer failed");
      for (int j = submitted; j < UVC_NUM_TRANSFERS; ++j) freeTransferSlot(strmh, j);
      strmh->transfers_in_use = submitted;
      if (submitted == 0) {
        UVC_ERR("no transfer submitted, start stream failed");
        strmh->running = 0;
        strmh->cond.notify_all();
        lock.unlock();
        // Nothing runs: the callback thread this start made ends here, not in a later stop.
        if (strmh->cb_thread.joinable()) strmh->cb_thread.join();
      }
      return r;
    }
  }
  strmh->transfers_in_use = UVC_NUM_TRANSFERS;
  return UVC_SUCCESS;
}

int uvc_stream_start_iso(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr) {
  return uvc_stream_start(strmh, cb, user_ptr, 0);
}

// The handle opened here is closed again if starting fails, so on failure out is left untouched.
int uvc_start_streaming2(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int still_format, int still_width,
                         int still_height, uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags,
                         uvc_stream_handle** out) {
  uvc_stream_handle* strmh = nullptr;
  int ret = uvc_stream_open_ctrl(devh, &strmh, ctrl, still_format, still_width, still_height);
  if (ret != UVC_SUCCESS) return ret;
  ret = uvc_stream_start(strmh, cb, user_ptr, flags);
  if (ret != UVC_SUCCESS) {
    uvc_stream_close(strmh);
    return ret;
  }
  if (out) *out = strmh;
  return UVC_SUCCESS;
}

int uvc_start_streaming(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int still_format, int still_width,
                        int still_height, uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags) {
  return uvc_start_streaming2(devh, ctrl, still_format, still_width, still_height, cb, user_ptr, flags,
                              nullptr);
}

// Byte 0 of a payload is the header length and byte 1 the flags: 0x01 frame id, 0x02 end of frame,
// 0x20 still image, 0x40 error.
void _uvc_process_payload(uvc_stream_handle* strmh, const uint8_t* payload, size_t n) {
  static const uint8_t kIsightTag[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD,
                                         0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
  if (n == 0) return;
  size_t header = 0;
  // On iSight devices only packets carrying the tag hold a header, and they carry no image data;
  // untagged packets are image data as a whole.
  if (strmh->devh->is_isight) {
    bool tagged = (n >= 14 && memcmp(payload + 2, kIsightTag, 12) == 0) ||
                  (n >= 15 && memcmp(payload + 3, kIsightTag, 12) == 0);
    if (!tagged) {
      appendPayload(strmh, payload, n);
      return;
    }
    header = payload[0];
    // A header length beyond the packet marks it malformed, and the packet is ignored.
    if (header > n) return;
  } else {
    header = payload[0];
    if (header > n) return;
  }
  if (header >= 2) {
    uint8_t flags = payload[1];
    if (flags & 0x40) {
      UVC_ERR("bad packet: error bit set");
      return;
    }
    if (flags & 0x20) {
      UVC_INFO("got one still image");
      strmh->filling->still = 1;
    }
    uint8_t fid = flags & 0x01;
    // A change of frame id closes the previous frame, if it holds data or was being dropped.
    // Example: frame-id-0 payloads followed by one with frame id 1 swap before that payload is
    // appended.
    if (fid != strmh->fid && (strmh->filling->size > 0 || strmh->dropping)) swapBuffers(strmh);
    strmh->fid = fid;
  }
  if (strmh->devh->is_isight || n == header) return;
  appendPayload(strmh, payload + header, n - header);
  // The end-of-frame bit delivers the frame right after its last data, without waiting for the
  // next frame id change.
  if (header >= 2 && (payload[1] & 0x02)) swapBuffers(strmh);
}

// Only for streams without a callback. A timeout of -1 polls, 0 waits for one notification and a
// positive value waits that many microseconds. There is a single wait, and an empty list after it
// yields a null frame with UVC_SUCCESS. The frame returned is the stream's own and is overwritten
// by the next call.
int uvc_stream_get_frame(uvc_stream_handle* strmh, uvc_frame** frame, int32_t timeout_us) {
  if (!strmh->running) return UVC_ERROR_INVALID_PARAM;
  if (strmh->user_cb) return UVC_ERROR_CALLBACK_EXISTS;
  std::unique_lock<std::mutex> lock(strmh->mutex);
  if (uvc_buffer_list_empty(&strmh->ready)) {
    if (timeout_us == -1) {
      *frame = nullptr;
      return UVC_SUCCESS;
    }
    if (timeout_us == 0) {
      strmh->cond.wait(lock);
    } else {
      strmh->cond.wait_for(lock, std::chrono::microseconds(timeout_us));
    }
    if (uvc_buffer_list_empty(&strmh->ready)) {
      *frame = nullptr;
      return UVC_SUCCESS;
    }
  }
  if (!populateFrame(strmh)) {
    *frame = nullptr;
    return UVC_ERROR_NO_MEM;
  }
  *frame = &strmh->frame;
  return UVC_SUCCESS;
}

int uvc_pause_streaming(uvc_stream_handle* strmh) {
  UVC_INFO("pause streaming...");
  std::unique_lock<std::mutex> lock(strmh->mutex);
  // Each transfer in flight counts the countdown down as it returns instead of being resubmitted;
  // with none in use, the wait ends at once.
  strmh->pause_countdown = strmh->transfers_in_use;
  strmh->cond.wait(lock, [&] { return strmh->pause_countdown <= 0; });
  strmh->paused = 1;
  UVC_INFO("pause streaming complete");
  return UVC_SUCCESS;
}

int uvc_resume_streaming(uvc_stream_handle* strmh) {
  std::lock_guard<std::mutex> lock(strmh->mutex);
  if (!strmh->paused) {
    UVC_INFO("stream not paused, needn't resume");
    return UVC_SUCCESS;
  }
  strmh->paused = 0;
  UsbBackend* backend = backendOf(strmh->devh);
  int resubmitted = 0;
  // Resubmits every transfer the pause left in its slot; slots freed meanwhile are skipped.
  for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
    if (!strmh->transfers[i]) continue;
    if (backend->submitTransfer(strmh->transfers[i]) != 0) {
      UVC_ERR("libusb_submit_transfer failed");
      // After one failure the later slots are freed unsubmitted, and only the ones already
      // resubmitted stay in use.
      for (int j = i; j < UVC_NUM_TRANSFERS; ++j) freeTransferSlot(strmh, j);
      strmh->transfers_in_use = resubmitted;
      return UVC_ERROR_IO;
    }
    ++resubmitted;
  }
  strmh->transfers_in_use = resubmitted;
  return UVC_SUCCESS;
}

int uvc_stream_stop(uvc_stream_handle* strmh) {
  if (!strmh->running) return UVC_ERROR_INVALID_PARAM;
  {
    std::unique_lock<std::mutex> lock(strmh->mutex);
    // Cleared first so streamCallback stops resubmitting and frees each transfer as it returns.
    strmh->running = 0;
    if (strmh->paused) {
      UVC_INFO("free paused transfer");
      // A paused stream has nothing in flight, so its slots can be freed directly instead of
      // waited for.
      for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) freeTransferSlot(strmh, i);
      strmh->paused = 0;
    } else {
      strmh->cond.wait(lock, [&] {
        for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
          if (strmh->transfers[i]) return false;
        }
        return true;
      });
    }
    strmh->transfers_in_use = 0;
    // Wakes userCaller and any reader waiting for a frame.
    strmh->cond.notify_all();
  }
  // Joined outside the lock, because userCaller needs the lock to see running cleared and exit.
  if (strmh->cb_thread.joinable()) strmh->cb_thread.join();
  return UVC_SUCCESS;
}

void uvc_stream_close(uvc_stream_handle* strmh) {
  // Closing stops a running stream first, so its transfers and callback thread are gone before the
  // buffers they use are freed.
  if (strmh->running) uvc_stream_stop(strmh);
  uvc_device_handle* devh = strmh->devh;
  uvc_release_if(devh, strmh->stream_if->bInterfaceNumber);
  const libusb_config_descriptor* config = devh->info->config;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    // An endpoint halt is cleared only on interfaces with a single alternate setting, which are
    // the ones streamed with bulk transfers.
    if (iface.num_altsetting == 1 &&
        iface.altsetting[0].bInterfaceNumber == strmh->stream_if->bInterfaceNumber) {
      UVC_INFO("clear halt for endpoint: %d", strmh->stream_if->bEndpointAddress);
      backendOf(devh)->clearHalt(devh->usb_devh, strmh->stream_if->bEndpointAddress);
    }
  }
  free(strmh->frame.data);
  uvc_buffer_list_free(&strmh->ready);
  if (strmh->filling) uvc_buffer_free(strmh->filling);
  uvc_buffer_pool_destroy(&strmh->pool);
  unlinkStream(strmh);
  delete strmh;
}

// Each close unlinks the head, so the loop ends when the list is empty.
void uvc_stop_streaming(uvc_device_handle* devh) {
  while (devh->streams) uvc_stream_close(devh->streams);
}

// ---- buffers ----

void uvc_buffer_pool_init(uvc_buffer_pool* pool) {
  pool->used = 0;
  // used counts the data bytes of live blocks, without their 4-byte prefixes, against limit.
  pool->limit = UVC_POOL_LIMIT;
}

void uvc_buffer_pool_destroy(uvc_buffer_pool* pool) {
  pool->used = 0;
  pool->limit = 0;
}

int uvc_buffer_pool_alloc(uvc_buffer_pool* pool, int32_t length, uint8_t** data) {
  // Summed in 64 bits so a large length cannot wrap past the limit check.
  if (static_cast<int64_t>(pool->used) + length > pool->limit) return UVC_ERROR_NO_MEM;
  uint8_t* block = blockAlloc(length);
  if (!block) return UVC_ERROR_NO_MEM;
  pool->used += length;
  *data = block;
  return UVC_SUCCESS;
}

// Ignores the limit, so used may exceed it; ordinary allocations then fail until enough blocks are
// freed.
uint8_t* uvc_buffer_pool_force_alloc(uvc_buffer_pool* pool, int32_t length) {
  uint8_t* block = blockAlloc(length);
  if (block) pool->used += length;
  return block;
}

void uvc_buffer_pool_free(uvc_buffer_pool* pool, uint8_t* data) {
  if (!data) return;
  // The capacity comes from the block's prefix, so callers never pass the size back.
  pool->used -= blockCapacity(data);
  blockFree(data);
}

namespace {
uvc_buffer* wrapBlock(uint8_t* data, int32_t capacity, uvc_buffer_pool* pool) {
  if (!data) return nullptr;
  auto* buf = new (std::nothrow) uvc_buffer;
  // If the wrapper cannot be made, the block is returned so the pool's count stays correct.
  if (!buf) {
    uvc_buffer_pool_free(pool, data);
    return nullptr;
  }
  buf->data = data;
  buf->capacity = capacity;
  buf->pool = pool;
  return buf;
}
}  // namespace

uvc_buffer* uvc_buffer_new(int32_t capacity, uvc_buffer_pool* pool) {
  uint8_t* data = nullptr;
  if (uvc_buffer_pool_alloc(pool, capacity, &data) != UVC_SUCCESS) return nullptr;
  return wrapBlock(data, capacity, pool);
}

uvc_buffer* uvc_buffer_new_forced(int32_t capacity, uvc_buffer_pool* pool) {
  return wrapBlock(uvc_buffer_pool_force_alloc(pool, capacity), capacity, pool);
}

bool uvc_buffer_append_data(uvc_buffer* buf, const uint8_t* data, int32_t length, int32_t max_capacity) {
  int64_t needed = static_cast<int64_t>(buf->size) + length;
  // Fits in place: copied straight in with no new allocation.
  if (needed <= buf->capacity) {
    memcpy(buf->data + buf->size, data, static_cast<size_t>(length));
    buf->size += length;
    return true;
  }
  if (needed > max_capacity) return false;
  // 20 % headroom, but never past the largest frame the buffer may hold.
  int64_t capacity = needed + needed / 5;
  if (capacity > max_capacity) capacity = max_capacity;
  // Forced because appendPayload has already checked the frame bound, and a growing frame must not
  // fail on the pool limit.
  uint8_t* grown = uvc_buffer_pool_force_alloc(buf->pool, static_cast<int32_t>(capacity));
  if (!grown) return false;
  memcpy(grown, buf->data, static_cast<size_t>(buf->size));
  memcpy(grown + buf->size, data, static_cast<size_t>(length));
  uvc_buffer_pool_free(buf->pool, buf->data);
  buf->data = grown;
  buf->capacity = static_cast<int32_t>(capacity);
  buf->size += length;
  return true;
}

void uvc_buffer_free(uvc_buffer* buf) {
  uvc_buffer_pool_free(buf->pool, buf->data);
  delete buf;
}

// A circular list with a sentinel head: empty when the head points to itself.
void uvc_buffer_list_init(uvc_buffer_list* list) { list->head.next = list->head.prev = &list->head; }

// Adds at the tail, and pop takes head.next, so frames leave in the order they were completed.
void uvc_buffer_list_add(uvc_buffer_list* list, uvc_buffer* buf) {
  buf->prev = list->head.prev;
  buf->next = &list->head;
  list->head.prev->next = buf;
  list->head.prev = buf;
}

int uvc_buffer_list_pop(uvc_buffer_list* list, uvc_buffer** buf) {
  if (uvc_buffer_list_empty(list)) return UVC_ERROR_NOT_FOUND;
  uvc_buffer* first = list->head.next;
  first->prev->next = first->next;
  first->next->prev = first->prev;
  first->next = first->prev = nullptr;
  *buf = first;
  return UVC_SUCCESS;
}

bool uvc_buffer_list_empty(const uvc_buffer_list* list) { return list->head.next == &list->head; }

void uvc_buffer_list_free(uvc_buffer_list* list) {
  uvc_buffer* buf = nullptr;
  while (uvc_buffer_list_pop(list, &buf) == UVC_SUCCESS) uvc_buffer_free(buf);
}
