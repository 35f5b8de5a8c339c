/*
 * Tests stream negotiation, transfer setup, payload parsing, the frame buffer budget, pause and
 * resume, still images and the TorvinCamera wrapper. StreamRig wraps an OpenCamera and sends
 * control requests for the streaming interface to a StreamSide, which plays the camera's probe and
 * commit side. A test negotiates with uvc_get_stream_ctrl_format_size, opens with
 * uvc_stream_open_ctrl and starts. It then either feeds payloads straight into
 * _uvc_process_payload or queues them on the fake bus, where they arrive as completed transfers. A
 * stop or a pause waits for every submitted transfer to come back, so the tests keep queueing
 * completions until those calls return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "TorvinCamera.h"
#include "libuvc_stream.h"
#include "open_camera.h"

namespace {

using namespace lensport;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The camera's streaming interface: echoes probe blocks with its own frame and payload sizes,
// keeps what was committed, and answers still-image requests.
struct StreamSide {
  uint32_t maxVideoFrameSize = 0;  // 0: the host falls back to the frame descriptor
  // Reported as dwMaxPayloadTransferSize in every probe, commit or still answer; several tests
  // change it to drive transfer setup.
  uint32_t maxPayload = 4096;
  // The last block the host set for each selector; the still tests check them byte by byte.
  Bytes probe, commit, stillProbe, stillCommit;
  // Counts still-image trigger requests the camera accepted.
  int triggers = 0;

  int respond(const fake::Control& c, unsigned char* data) {
    // The high byte of wValue is the control selector: 1 probe, 2 commit, 3 still probe, 4 still
    // commit, 5 still trigger. Any other selector stalls with LIBUSB_ERROR_PIPE.
    uint8_t selector = static_cast<uint8_t>(c.value >> 8);
    bool set = c.request == 0x01;
    Bytes* slot = selector == 1   ? &probe
                  : selector == 2 ? &commit
                  : selector == 3 ? &stillProbe
                  : selector == 4 ? &stillCommit
                                  : nullptr;
    if (selector == 5) {
      // A trigger is accepted only as a one-byte SET_CUR with value 1, and reports 1 byte
      // transferred.
      if (!set || c.length != 1 || c.data[0] != 1) return LIBUSB_ERROR_PIPE;
      ++triggers;
      return 1;
    }
    if (!slot) return LIBUSB_ERROR_PIPE;
    if (set) {
      *slot = c.data;
      return c.length;
    }
    // GET answers start zeroed, and the stored block is echoed only for GET_CUR (0x81) when the
    // lengths match. GET_MAX (0x83) therefore answers all zeros.
    memset(data, 0, c.length);
    if (c.request == 0x81 && slot->size() == c.length) memcpy(data, slot->data(), c.length);
    // A probe or commit GET_CUR overwrites dwMaxVideoFrameSize (bytes 18–21) and
    // dwMaxPayloadTransferSize (22–25) little-endian; for example, 4096 puts 0x10 at byte 23.
    if (c.request == 0x81 && selector <= 2) {
      for (int i = 0; i < 4; ++i) {
        data[18 + i] = static_cast<uint8_t>(maxVideoFrameSize >> (8 * i));
        data[22 + i] = static_cast<uint8_t>(maxPayload >> (8 * i));
      }
    }
    if (c.request == 0x81 && selector >= 3) {
      // Still probe and still commit answers carry the payload size at bytes 7–10 instead.
      for (int i = 0; i < 4; ++i) data[7 + i] = static_cast<uint8_t>(maxPayload >> (8 * i));
    }
    return c.length;
  }
};

// A camera whose streaming interface answers through StreamSide; everything else goes to the fake camera.
struct StreamRig {
  explicit StreamRig(std::vector<fake::Interface> ifaces = fixtures::cameraInterfaces())
      : cam(std::move(ifaces)) {
    // The fake camera's own responder is kept by value and wrapped. Requests with wIndex 0x0001,
    // interface 1, go to vs and everything else to the camera. The lambda holds this, so a rig
    // must stay where it was built.
    fake::Responder xu = cam.device->responder;
    cam.device->responder = [this, xu](const fake::Control& c, unsigned char* data) {
      if (c.index == 0x0001) return vs.respond(c, data);
      return xu(c, data);
    };
  }
  ~StreamRig() {
    // A stream left open is stopped and closed here, so the device ends clean even when an
    // assertion returned early.
    if (strmh) close();
  }
  int negotiate(int format, int w, int h, int fps) {
    // Fills ctrl, which open() then uses.
    return uvc_get_stream_ctrl_format_size(cam.devh, &ctrl, format, w, h, fps);
  }
  int open(int stillFormat = 0, int stillW = -1, int stillH = -1) {
    // By default the open gets format 0 and sizes -1; the still-image tests pass a real format and
    // size, which makes the open probe and commit a still setting.
    return uvc_stream_open_ctrl(cam.devh, &strmh, &ctrl, stillFormat, stillW, stillH);
  }
  // Stops a started stream: transfers end at their next completion, so keep completing them.
  void close() {
    if (strmh->running) {
      // uvc_stream_stop blocks until its transfers complete, so it runs on another thread.
      // Meanwhile an empty timed-out completion is queued every 2 ms until it returns.
      auto done = std::async(std::launch::async, [this] { return uvc_stream_stop(strmh); });
      while (done.wait_for(milliseconds(2)) != std::future_status::ready) {
        cam.fakeBus.queuePayload(cam.device, {}, LIBUSB_TRANSFER_TIMED_OUT);
      }
    }
    uvc_stream_close(strmh);
    // Cleared so the destructor does not close the stream a second time.
    strmh = nullptr;
  }
  void pump(Bytes payload, libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED) {
    // Queues one payload as the next transfer completion, with the given status.
    cam.fakeBus.queuePayload(cam.device, std::move(payload), status);
  }

  OpenCamera cam;
  StreamSide vs;
  uvc_stream_ctrl_t ctrl;
  uvc_stream_handle* strmh = nullptr;
};

// Until a pause has started counting its transfers, a completed transfer is simply submitted again.
void waitForPause(uvc_stream_handle* strmh) {
  // Polls for up to about one second under the stream mutex. Once pause_countdown is positive,
  // completions are counted toward the pause, so payloads must be pumped only after this returns.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(strmh->mutex);
      if (strmh->pause_countdown > 0) return;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  ADD_FAILURE() << "the pause never started";
}

// Header bytes are zero except byte 0, the header length, and byte 1, the flags; the data follows.
// For example, payload(0x02, "abc") is {2, 0x02, 'a', 'b', 'c'}.
Bytes payload(uint8_t flags, const std::string& data, uint8_t header = 2) {
  Bytes b(header, 0);
  b[0] = header;
  b[1] = flags;
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Keeps only the control requests addressed to interface 1, which is the stream negotiation.
std::vector<fake::Control> streamRequests(OpenCamera& cam) {
  std::vector<fake::Control> out;
  for (auto& c : cam.device->controlLog()) {
    if (c.index == 0x0001) out.push_back(c);
  }
  return out;
}

TEST(StreamNegotiationTest, ProbeAndCommitBlocksFollowTheUvcVersion) {
  for (uint16_t bcd : {0x0100, 0x0110}) {
    SCOPED_TRACE(bcd);
    StreamRig rig(fixtures::cameraInterfaces(bcd));
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    // UVC 1.0 uses a 26-byte probe/commit block and 1.1 a 34-byte one.
    size_t len = bcd == 0x0100 ? 26 : 34;
    auto reqs = streamRequests(rig.cam);
    ASSERT_EQ(reqs.size(), 4u);  // GET_MAX, probe SET_CUR, probe GET_CUR, commit SET_CUR
    EXPECT_EQ(reqs[0].request, 0x83);
    EXPECT_EQ(reqs[0].value, 0x0100);
    Bytes probe(len, 0);
    probe[0] = 1;                                       // bmHint: keep the frame interval
    probe[2] = 1;                                       // MJPEG
    probe[3] = 1;                                       // 1280x720
    // 333333 = 0x051615, stored little-endian.
    probe[4] = 0x15, probe[5] = 0x16, probe[6] = 0x05;  // 333333
    EXPECT_EQ(reqs[1].requestType, 0x21);
    EXPECT_EQ(reqs[1].value, 0x0100);
    EXPECT_EQ(reqs[1].data, probe);
    EXPECT_EQ(reqs[2].request, 0x81);
    // The commit repeats what GET_CUR returned. StreamSide reported frame size 0, so 1843200
    // (0x1C2000) from the frame descriptor appears instead, along with the payload size 4096.
    Bytes commit = probe;
    commit[18] = 0x00, commit[19] = 0x20, commit[20] = 0x1C;  // 1843200 from the frame descriptor
    commit[23] = 0x10;                                        // 4096
    EXPECT_EQ(reqs[3].value, 0x0200);
    EXPECT_EQ(reqs[3].data, commit);
    EXPECT_EQ(rig.strmh->cur_ctrl.dwMaxVideoFrameSize, 1843200u);
  }
}

TEST(StreamNegotiationTest, FormatSizeAndRateSelection) {
  struct Case {
    int format, w, h, fps, result, formatIndex, frameIndex;
    uint32_t interval;
  };
  // Intervals are in 100 ns units: 10,000,000 / 30 = 333333 and / 15 = 666666. A rate of 7 fps,
  // the size 640x480 and YUYV do not exist, so each gives -51. ANY at 2560x1280 lands on format 1,
  // frame 2.
  const Case cases[] = {
      {UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30, 0, 1, 1, 333333},
      {UVC_FRAME_FORMAT_MJPEG, 1280, 720, 15, 0, 1, 1, 666666},
      {UVC_FRAME_FORMAT_MJPEG, 1280, 720, 0, 0, 1, 1, 333333},
      {UVC_FRAME_FORMAT_MJPEG, 1280, 720, 7, -51, 0, 0, 0},
      {UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, -51, 0, 0, 0},
      {UVC_FRAME_FORMAT_FRAME_BASED_H264, 2560, 1280, 15, 0, 2, 1, 666666},
      {UVC_FRAME_FORMAT_ANY, 2560, 1280, 30, 0, 1, 2, 333333},
      {UVC_FRAME_FORMAT_YUYV, 1280, 720, 30, -51, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h << "@" << c.fps);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(c.format, c.w, c.h, c.fps), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(rig.ctrl.bFormatIndex, c.formatIndex);
    EXPECT_EQ(rig.ctrl.bFrameIndex, c.frameIndex);
    EXPECT_EQ(rig.ctrl.dwFrameInterval, c.interval);
    EXPECT_EQ(rig.ctrl.bInterfaceNumber, 1);
  }
}

// Replaces the streaming descriptors: frame 1 at 640x480 is a continuous interval range starting
// at 333333 with the given step, and frame 2 at 320x240 lists the intervals 0 and firstInterval.
std::vector<fake::Interface> continuous(uint32_t step, uint32_t firstInterval = 333333) {
  using namespace fixtures;
  auto ifaces = cameraInterfaces();
  Bytes vs = concat({vsInputHeader(0x81, 1, 3), mjpegFormat(1, 2),
                     mjpegFrameContinuous(1, 640, 480, 333333, 1000000, step),
                     mjpegFrame(2, 320, 240, {0, firstInterval})});
  ifaces[1].alts[0].extra = vs;
  return ifaces;
}

TEST(StreamNegotiationTest, ContinuousRangesAndZeroIntervals) {
  struct Case {
    uint32_t step;
    int w, fps, result;
    uint32_t interval;
  };
  const Case cases[] = {
      {333333, 640, 15, 0, 666666},  // 666666 = min + one step
      {333333, 640, 20, -51, 0},     // 500000 is between steps
      {0, 640, 30, 0, 333333},       // the minimum needs no step
      {0, 640, 10, -51, 0},          // no step to reach anything else
      {333333, 640, 0, 0, 0},
      {333333, 320, 30, 0, 333333},  // a zero interval in the list is passed over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " " << c.w << " " << c.fps);
    StreamRig rig(continuous(c.step));
    // The height is 3/4 of the width: 640 gives 480 and 320 gives 240.
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, c.w, c.w * 3 / 4, c.fps), c.result);
    if (c.result == 0) {
      EXPECT_EQ(rig.ctrl.dwFrameInterval, c.interval);
    }
  }
}

TEST(StreamStartTest, FrameFormatComesFromTheFormatGuid) {
  {
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_FRAME_BASED_H264, 2560, 1280, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
    // The H264 format's GUID sets frame_format. Five transfers go out, and a second start on the
    // running stream returns -6.
    EXPECT_EQ(rig.strmh->frame_format, UVC_FRAME_FORMAT_FRAME_BASED_H264);
    EXPECT_EQ(rig.cam.device->submitted.size(), 5u);
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), -6);
  }
  {
    using namespace fixtures;
    auto ifaces = cameraInterfaces();
    // A format GUID the library does not recognize: the start fails with -12 and the stream stays
    // stopped.
    const uint8_t odd[16] = {'A', 'B', 'C', 'D'};
    ifaces[1].alts[0].extra =
        concat({vsInputHeader(0x81, 1, 3), uncompressedFormat(1, odd), mjpegFrame(1, 640, 480, {333333})});
    StreamRig rig(ifaces);
    // ctrl is filled by hand rather than negotiated.
    rig.ctrl.bInterfaceNumber = 1;
    rig.ctrl.bFormatIndex = 1;
    rig.ctrl.bFrameIndex = 1;
    ASSERT_EQ(rig.open(), 0);
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), -12);
    EXPECT_FALSE(rig.strmh->running);
  }
}

TEST(StreamStartTest, BulkTransfersTakeTheNegotiatedPayloadWithinTheFrameBudget) {
  struct Case {
    uint32_t maxPayload;
    int result;
  };
  // 50 MiB is the stream's whole frame budget; 0xFFFFFFFF would be a negative transfer length.
  const Case cases[] = {{4096, 0}, {50u << 20, 0}, {(50u << 20) + 1, -2}, {0xFFFFFFFFu, -2}, {0, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxPayload);
    StreamRig rig;
    rig.vs.maxPayload = c.maxPayload;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    // The payload size must be above 0 and no more than 50 MiB; anything else gives -2 before a
    // transfer is submitted. Within that range, each bulk transfer has exactly the negotiated
    // length.
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), c.result);
    EXPECT_EQ(rig.strmh->running, c.result == 0);
    if (c.result != 0) {
      EXPECT_TRUE(rig.cam.device->submitted.empty());
      continue;
    }
    ASSERT_EQ(rig.cam.device->submitted.size(), 5u);
    for (libusb_transfer* t : rig.cam.device->submitted) {
      EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
      EXPECT_EQ(t->length, static_cast<int>(c.maxPayload));
    }
  }
}

// Alt 0 keeps the format descriptors and has no endpoint. Alt 1 has isochronous packets of 1024
// bytes. Alt 2's wMaxPacketSize 0x1400 means 1 + 2 extra transactions of 1024, which is 3072
// bytes.
std::vector<fake::Interface> isochronous() {
  using namespace fixtures;
  auto ifaces = cameraInterfaces();
  Bytes extra = ifaces[1].alts[0].extra;
  ifaces[1].alts.clear();
  ifaces[1].alts.push_back(videoStreaming(1, 0, extra));
  ifaces[1].alts.push_back(
      videoStreaming(1, 1, {}, {endpoint(0x81, 1024, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)}));
  ifaces[1].alts.push_back(
      videoStreaming(1, 2, {}, {endpoint(0x81, 0x1400, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS)}));
  return ifaces;
}

TEST(StreamStartTest, IsochronousSetupPicksBandwidthAndPacketCount) {
  struct Case {
    uint32_t maxPayload;
    int result;
    int alt;
    uint32_t maxFrame = 1000000;
  };
  // A camera may claim frames of up to 4 GiB: still at most 32 packets per transfer.
  const Case cases[] = {{3072, 0, 2}, {1000, 0, 1}, {4000, -51, -1}, {0, -2, -1}, {3072, 0, 2, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxPayload << " " << c.maxFrame);
    StreamRig rig(isochronous());
    rig.vs.maxPayload = c.maxPayload;
    rig.vs.maxVideoFrameSize = c.maxFrame;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), c.result);
    EXPECT_EQ(rig.strmh->running, c.result == 0);
    if (c.result != 0) continue;
    // Exactly one alt setting is selected. A payload of 3072 needs alt 2, while 1000 takes alt 1
    // even though alt 2 would also fit. 4000 fits neither (-51), and 0 is -2.
    ASSERT_EQ(rig.cam.device->altSettingsSelected.size(), 1u);
    EXPECT_EQ(rig.cam.device->altSettingsSelected[0], std::make_pair(1, c.alt));
    libusb_transfer* t = rig.cam.device->submitted[0];
    int packet = c.alt == 2 ? 3072 : 1024;
    // The packet count is the frame size divided by the packet size, rounded up and capped at 32.
    // It is worked in 64 bits so 0xFFFFFFFF + 3071 cannot wrap. For example, 1000000 / 3072 rounds
    // up to 326, capped to 32, giving a length of 32 × 3072 = 98304.
    int packets = static_cast<int>(std::min<uint64_t>(32, (uint64_t{c.maxFrame} + packet - 1) / packet));
    EXPECT_EQ(t->num_iso_packets, packets);
    EXPECT_EQ(t->length, packets * packet);
  }
}

TEST(StreamStartTest, AFailedStartWithACallbackEndsItsThread) {
  // Closing the stream after the failed start, by hand or as uvc_start_streaming2 does.
  for (bool throughStartStreaming : {false, true}) {
    SCOPED_TRACE(throughStartStreaming);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    // Every submission fails with an I/O error, so no transfer goes out; the start logs this and
    // returns -1.
    rig.cam.device->submitResult = LIBUSB_ERROR_IO;
    auto cb = [](uvc_frame*, void*) {};
    testing::internal::CaptureStderr();
    if (throughStartStreaming) {
      uvc_stream_handle* out = nullptr;
      EXPECT_EQ(uvc_start_streaming2(rig.cam.devh, &rig.ctrl, 0, -1, -1, cb, nullptr, 0, &out), -1);
      // uvc_start_streaming2 closes the stream itself and reports a null handle.
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_EQ(rig.open(), 0);
      EXPECT_EQ(uvc_stream_start(rig.strmh, cb, nullptr, 0), -1);
      EXPECT_FALSE(rig.strmh->running);
      // The callback thread is already ended, not left for close to join.
      EXPECT_FALSE(rig.strmh->cb_thread.joinable());
      rig.close();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no transfer submitted, start stream failed"),
              std::string::npos);
    // Either way, the stream is no longer linked into the device handle's list.
    EXPECT_EQ(rig.cam.devh->streams, nullptr);
  }
}

TEST(StreamStartTest, ATransferThatCannotBeMadeFailsTheStart) {
  struct Case {
    bool iso;
    int allocsBeforeFailure;
  };
  // The number of transfer allocations that succeed before one fails: either the very first fails,
  // or a later one does, after some transfers were already made.
  const Case cases[] = {{false, 0}, {false, 3}, {true, 0}, {true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.iso ? "isochronous " : "bulk ") << c.allocsBeforeFailure);
    StreamRig rig(c.iso ? isochronous() : fixtures::cameraInterfaces());
    rig.vs.maxPayload = 3072;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    rig.cam.fakeBus.failTransferAllocsAfter(c.allocsBeforeFailure);
    // The start returns -11, nothing is submitted, and every transfer and buffer slot is back to
    // null.
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), -11);
    EXPECT_FALSE(rig.strmh->running);
    EXPECT_TRUE(rig.cam.device->submitted.empty());
    for (int i = 0; i < UVC_NUM_TRANSFERS; ++i) {
      EXPECT_EQ(rig.strmh->transfers[i], nullptr);
      EXPECT_EQ(rig.strmh->transfer_bufs[i], nullptr);
    }
    // Nothing is left half set up: the next start, with memory, runs.
    rig.cam.fakeBus.failTransferAllocsAfter(-1);
    EXPECT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
    EXPECT_EQ(rig.cam.device->submitted.size(), 5u);
  }
}

// What one sequence of payloads leaves in the ready list.
struct PayloadCase {
  const char* name;
  std::vector<Bytes> payloads;
  std::vector<std::string> frames;
  std::vector<bool> stills;
};

TEST(PayloadTest, HeadersDecideFramesAndTheirFlags) {
  // Flags in byte 1: 0x01 frame id, 0x02 end of frame, 0x04 and 0x08 time fields, 0x20 still
  // image, 0x40 error. A frame ends at end-of-frame or when the frame id flips. An error payload,
  // or one shorter than its header length, is dropped. Time flags under a 2-byte header are
  // tolerated; a 12-byte header is 2 + 4 + 6 and covers both.
  const PayloadCase cases[] = {
      {"end of frame", {payload(0x02, "abc")}, {"abc"}, {false}},
      {"frame id toggle completes a frame", {payload(0x00, "ab"), payload(0x01, "cd")}, {"ab"}, {false}},
      {"error bit drops the payload", {payload(0x40, "zz"), payload(0x02, "ok")}, {"ok"}, {false}},
      {"still bit marks the frame", {payload(0x22, "\xFF\xD8\xFF\xE0")}, {"\xFF\xD8\xFF\xE0"}, {true}},
      {"header longer than the payload", {Bytes{9, 0x02, 'a'}, payload(0x02, "b")}, {"b"}, {false}},
      {"time flags the header does not cover", {payload(0x0E, "x")}, {"x"}, {false}},
      {"header with time and clock", {payload(0x0E, "data", 12)}, {"data"}, {false}},
      {"empty payloads and headers alone", {Bytes{}, payload(0x00, ""), payload(0x02, "e")}, {"e"}, {false}},
      {"two frames",
       {payload(0x00, "1"), payload(0x02, "2"), payload(0x01, "3"), payload(0x03, "4")},
       {"12", "34"},
       {false, false}},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    // Dropped payloads may log, so stderr is captured to keep that out of the output.
    testing::internal::CaptureStderr();
    for (const Bytes& p : c.payloads) _uvc_process_payload(rig.strmh, p.data(), p.size());
    testing::internal::GetCapturedStderr();
    std::vector<std::string> frames;
    std::vector<bool> stills;
    uvc_buffer* buf = nullptr;
    // Drains the ready list in order, freeing each buffer it takes.
    while (uvc_buffer_list_pop(&rig.strmh->ready, &buf) == 0) {
      frames.emplace_back(reinterpret_cast<char*>(buf->data), static_cast<size_t>(buf->size));
      stills.push_back(buf->still);
      uvc_buffer_free(buf);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(stills, c.stills);
  }
}

TEST(PayloadTest, FramesArriveThroughTheTransferPump) {
  StreamRig rig;
  ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
  // Both payloads carry frame id 0; the second ends the frame, so the two arrive as one frame
  // through the event thread.
  rig.pump(payload(0x00, "hello "));
  rig.pump(payload(0x02, "world"));
  uvc_frame* frame = nullptr;
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    // The timeout is in microseconds (100 ms here). A call can return 0 with no frame before the
    // transfers land, hence the retries.
    ASSERT_EQ(uvc_stream_get_frame(rig.strmh, &frame, 100000), 0);
    if (frame) got.assign(static_cast<char*>(frame->data), frame->data_bytes);
  }
  EXPECT_EQ(got, "hello world");
  // The size and format come from the negotiated control. step is 0 for MJPEG.
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->frame_format, UVC_FRAME_FORMAT_MJPEG);
  EXPECT_EQ(frame->step, 0u);
}

TEST(PayloadTest, PollingReadsWithoutFramesAndWithACallback) {
  StreamRig rig;
  ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(rig.open(), 0);
  uvc_frame* frame = reinterpret_cast<uvc_frame*>(1);
  // Polling a stream that has not started gives -2.
  EXPECT_EQ(uvc_stream_get_frame(rig.strmh, &frame, -1), -2);  // not running
  ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  // A timeout of -1 returns at once with no frame when nothing is ready; 60000 waits about 60 ms
  // and then also returns 0 with a null frame.
  EXPECT_EQ(uvc_stream_get_frame(rig.strmh, &frame, -1), 0);
  EXPECT_EQ(frame, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(20));
  frame = reinterpret_cast<uvc_frame*>(1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uvc_stream_get_frame(rig.strmh, &frame, 60000), 0);
  EXPECT_EQ(frame, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(55));
  rig.close();

  StreamRig cbRig;
  ASSERT_EQ(cbRig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(cbRig.open(), 0);
  std::promise<std::string> got;
  // Only one frame is pumped, so the promise is set exactly once.
  auto cb = [](uvc_frame* f, void* user) {
    static_cast<std::promise<std::string>*>(user)->set_value(
        std::string(static_cast<char*>(f->data), f->data_bytes));
  };
  ASSERT_EQ(uvc_stream_start(cbRig.strmh, cb, &got, 0), 0);
  // Once a callback receives the frames, polling is refused with -52.
  EXPECT_EQ(uvc_stream_get_frame(cbRig.strmh, &frame, -1), -52);
  cbRig.pump(payload(0x02, "via callback"));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(3000)), std::future_status::ready);
  EXPECT_EQ(future.get(), "via callback");
}

TEST(BufferPoolTest, ASlowReaderLosesOldFramesNotMemory) {
  StreamRig rig;
  ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(rig.open(), 0);
  const std::string chunk(1 << 20, 'p');
  testing::internal::CaptureStderr();
  // Twelve frames of six 1 MiB payloads each. The pool never passes UVC_POOL_LIMIT, because the
  // oldest ready frames are discarded with a warning.
  for (int f = 0; f < 12; ++f) {
    for (int c = 0; c < 6; ++c) {
      Bytes p = payload(c == 5 ? 0x02 : 0x00, chunk);
      _uvc_process_payload(rig.strmh, p.data(), p.size());
    }
    EXPECT_LE(rig.strmh->pool.used.load(), UVC_POOL_LIMIT);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: uvc buffer full, read too slow! old buffer will discard"), std::string::npos);
  int ready = 0;
  // The ready list is circular, with head as its sentinel.
  for (uvc_buffer* b = rig.strmh->ready.head.next; b != &rig.strmh->ready.head; b = b->next) {
    // Each kept frame is whole: 6 << 20 bytes.
    EXPECT_EQ(b->size, 6 << 20);
    ++ready;
  }
  EXPECT_GT(ready, 0);
  EXPECT_LT(ready, 8);  // 8 frames of 6 MiB would not fit in 50 MiB with the buffer being filled
}

TEST(BufferPoolTest, AFrameBeyondTheBudgetIsDroppedAlone) {
  // The frame descriptor's size, and a camera claiming 4 GiB frames: the budget bounds both.
  for (uint32_t claimed : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claimed);
    StreamRig rig;
    rig.vs.maxVideoFrameSize = claimed;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    // A claim of 0 falls back to the frame descriptor's 1843200.
    ASSERT_EQ(rig.strmh->cur_ctrl.dwMaxVideoFrameSize, claimed ? claimed : 1843200u);
    const std::string chunk(4 << 20, 'q');
    for (int c = 0; c < 14; ++c) {  // 56 MiB with no end of frame
      Bytes p = payload(0x00, chunk);
      _uvc_process_payload(rig.strmh, p.data(), p.size());
      EXPECT_LE(rig.strmh->pool.used.load(), UVC_POOL_LIMIT);
    }
    // "tail" keeps frame id 0 and ends the overlong frame, which was already given up, so nothing
    // becomes ready.
    Bytes end = payload(0x02, "tail");
    _uvc_process_payload(rig.strmh, end.data(), end.size());
    EXPECT_TRUE(uvc_buffer_list_empty(&rig.strmh->ready));
    // Flags 0x03 flip the frame id and end the frame, so the next frame is delivered intact.
    Bytes next = payload(0x03, "next frame");
    _uvc_process_payload(rig.strmh, next.data(), next.size());
    uvc_buffer* buf = nullptr;
    ASSERT_EQ(uvc_buffer_list_pop(&rig.strmh->ready, &buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), static_cast<size_t>(buf->size)), "next frame");
    uvc_buffer_free(buf);
  }
}

TEST(BufferPoolTest, OneFrameAboveHalfTheBudgetStarvesNothing) {
  // A reader that takes each frame as it comes, and one that reads only at the end.
  for (bool readAtOnce : {true, false}) {
    SCOPED_TRACE(readAtOnce);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    std::vector<size_t> sizes;
    auto take = [&] {
      uvc_buffer* buf = nullptr;
      while (uvc_buffer_list_pop(&rig.strmh->ready, &buf) == 0) {
        sizes.push_back(static_cast<size_t>(buf->size));
        uvc_buffer_free(buf);
      }
    };
    const std::string chunk(1 << 20, 'b');
    uint8_t fid = 0;
    for (int c = 0; c < 30; ++c) {  // one 30 MiB frame
      Bytes p = payload(static_cast<uint8_t>(fid | (c == 29 ? 0x02 : 0x00)), chunk);
      _uvc_process_payload(rig.strmh, p.data(), p.size());
    }
    if (readAtOnce) take();
    // Six small frames of 1000–1005 bytes, each with a flipped frame id and end of frame, must fit
    // beside the 30 MiB frame without passing the limit.
    for (int f = 0; f < 6; ++f) {
      fid ^= 1;
      Bytes p = payload(static_cast<uint8_t>(fid | 0x02), std::string(1000 + f, 's'));
      _uvc_process_payload(rig.strmh, p.data(), p.size());
      EXPECT_LE(rig.strmh->pool.used.load(), UVC_POOL_LIMIT);
      if (readAtOnce) take();
    }
    take();
    // Both readers get the large frame and all six small ones; none are dropped.
    EXPECT_EQ(sizes, (std::vector<size_t>{30u << 20, 1000, 1001, 1002, 1003, 1004, 1005}));
  }
}

TEST(PauseTest, PauseHoldsEveryTransferAndResumeSubmitsThemAgain) {
  for (bool withError : {false, true}) {
    SCOPED_TRACE(withError);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    // Resuming a stream that is not paused changes nothing and returns 0.
    EXPECT_EQ(uvc_resume_streaming(rig.strmh), 0);  // not paused
    ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
    // The pause blocks until every in-flight transfer comes back, so it runs on another thread
    // while five completions are pumped.
    auto paused = std::async(std::launch::async, [&] { return uvc_pause_streaming(rig.strmh); });
    waitForPause(rig.strmh);
    for (int i = 0; i < 5; ++i) {
      // One transfer that fails for good must not leave the pause waiting for it.
      rig.pump(payload(0x00, ""), withError && i == 2 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED);
    }
    ASSERT_EQ(paused.wait_for(milliseconds(3000)), std::future_status::ready);
    EXPECT_EQ(paused.get(), 0);
    EXPECT_EQ(rig.strmh->paused, 1);
    size_t submittedBefore = rig.cam.device->submitted.size();
    ASSERT_EQ(uvc_resume_streaming(rig.strmh), 0);
    EXPECT_EQ(rig.strmh->paused, 0);
    // The transfer that completed with an error is not submitted again, so resume sends 4.
    EXPECT_EQ(rig.strmh->transfers_in_use, withError ? 4 : 5);
    EXPECT_EQ(rig.cam.device->submitted.size() - submittedBefore, withError ? 4u : 5u);
  }
}

// Counts the transfer slots that are non-null, under the stream mutex; a lost transfer's slot is
// cleared.
int transfersOut(uvc_stream_handle* strmh) {
  std::lock_guard<std::mutex> lock(strmh->mutex);
  int n = 0;
  for (libusb_transfer* t : strmh->transfers) n += t != nullptr;
  return n;
}

TEST(PauseTest, ATransferLostBeforeThePauseIsNotWaitedFor) {
  struct Case {
    const char* name;
    libusb_transfer_status status;
    bool refuseResubmission;
  };
  const Case cases[] = {
      {"error", LIBUSB_TRANSFER_ERROR, false},
      {"cancelled", LIBUSB_TRANSFER_CANCELLED, false},
      {"device gone", LIBUSB_TRANSFER_NO_DEVICE, false},
      {"resubmission refused", LIBUSB_TRANSFER_COMPLETED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
    ASSERT_EQ(rig.open(), 0);
    ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
    // A cable glitch while streaming, long before anyone pauses.
    testing::internal::CaptureStderr();
    // Refusing submissions makes the resubmission after this completion fail, which loses that
    // transfer.
    if (c.refuseResubmission) rig.cam.fakeBus.refuseSubmissionsAfter(rig.cam.device, 0);
    rig.pump(payload(0x00, ""), c.status);
    // Waits up to about 3 s for the lost transfer's slot to be cleared, leaving 4.
    for (int i = 0; i < 3000 && transfersOut(rig.strmh) != 4; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    rig.cam.fakeBus.refuseSubmissionsAfter(rig.cam.device, -1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(transfersOut(rig.strmh), 4);

    auto paused = std::async(std::launch::async, [&] { return uvc_pause_streaming(rig.strmh); });
    waitForPause(rig.strmh);
    // Only four transfers remain, so four completions must be enough to end the pause.
    for (int i = 0; i < 4; ++i) rig.pump(payload(0x00, ""));
    bool ended = paused.wait_for(milliseconds(3000)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the pause waits for a transfer that is gone";
    // If the pause hangs, it is released by zeroing the countdown and waking cond, so the test can
    // still finish.
    if (!ended) {
      std::lock_guard<std::mutex> lock(rig.strmh->mutex);
      rig.strmh->pause_countdown = 0;
      rig.strmh->cond.notify_all();
    }
    EXPECT_EQ(paused.get(), 0);
    size_t submittedBefore = rig.cam.device->submitted.size();
    ASSERT_EQ(uvc_resume_streaming(rig.strmh), 0);
    EXPECT_EQ(rig.strmh->transfers_in_use, 4);
    EXPECT_EQ(rig.cam.device->submitted.size() - submittedBefore, 4u);
  }
}

TEST(PauseTest, StopAndCloseOfAPausedStream) {
  StreamRig rig;
  ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(rig.open(), 0);
  // Stopping a stream that never started gives -2.
  EXPECT_EQ(uvc_stream_stop(rig.strmh), -2);
  ASSERT_EQ(uvc_stream_start(rig.strmh, nullptr, nullptr, 0), 0);
  auto paused = std::async(std::launch::async, [&] { return uvc_pause_streaming(rig.strmh); });
  waitForPause(rig.strmh);
  for (int i = 0; i < 5; ++i) rig.pump(payload(0x00, ""));
  ASSERT_EQ(paused.wait_for(milliseconds(3000)), std::future_status::ready);
  // Stopping a paused stream returns 0. Closing it unlinks the stream and gives interface 1 back.
  EXPECT_EQ(uvc_stream_stop(rig.strmh), 0);
  uvc_stream_close(rig.strmh);
  rig.strmh = nullptr;
  EXPECT_EQ(rig.cam.devh->streams, nullptr);
  EXPECT_EQ(rig.cam.device->claimed, (std::set<int>{0}));  // the streaming interface went back
}

TEST(StillImageTest, ProbeFindsTheSizePatternAndCommits) {
  StreamRig rig;
  ASSERT_EQ(rig.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  ASSERT_EQ(rig.open(UVC_FRAME_FORMAT_MJPEG, 1280, 720), 0);
  EXPECT_EQ(rig.vs.stillProbe, (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // MJPEG, second size pattern
  Bytes commit{1, 2, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};  // with the camera's payload size
  EXPECT_EQ(rig.vs.stillCommit, commit);

  StreamRig other;
  ASSERT_EQ(other.negotiate(UVC_FRAME_FORMAT_MJPEG, 1280, 720, 30), 0);
  testing::internal::CaptureStderr();
  // 800x600 matches no still size pattern: the open logs this, returns -2 and leaves strmh null.
  EXPECT_EQ(other.open(UVC_FRAME_FORMAT_MJPEG, 800, 600), -2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot find matched still image size pattern"),
            std::string::npos);
  EXPECT_EQ(other.strmh, nullptr);
}

TEST(StillImageTest, CameraCaptureReturnsTheJpegStill) {
  fake::Bus bus;
  auto device = bus.add(1, 5, 0x2D5A, 0x1000, fixtures::cameraInterfaces());
  fake::Camera fakeCamera(device);
  StreamSide vs;
  fake::Responder xu = device->responder;
  // The same routing as StreamRig, built by hand because TorvinCamera opens the device itself.
  device->responder = [&vs, xu](const fake::Control& c, unsigned char* data) {
    return c.index == 0x0001 ? vs.respond(c, data) : xu(c, data);
  };
  uvc_context* ctx = nullptr;
  OpenCamera::currentBus() = &bus;
  // A captureless lambda serves as the factory; it reaches the bus through OpenCamera::currentBus.
  uvc_set_backend_factory([] { return fake::makeBackend(*OpenCamera::currentBus()); });
  ASSERT_EQ(uvc_init(nullptr, &ctx, nullptr), 0);
  uvc_set_backend_factory(nullptr);
  uvc_device* dev = nullptr;
  ASSERT_EQ(uvc_find_device(ctx, &dev, 0, 0, nullptr), 0);
  {
    auto camera = std::make_shared<TorvinCamera>("1:5", dev, ctx);
    ASSERT_EQ(camera->open(0, 2560, 1280, 30, 0), 0);
    std::shared_ptr<Frame> frame;
    // captureImage needs a stream from setStream; without one it returns -5.
    EXPECT_EQ(camera->captureImage(&frame), -5);  // no stream yet

    uvc_stream_ctrl_t ctrl;
    ASSERT_EQ(uvc_get_stream_ctrl_format_size(camera->getDeviceHandle(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 1280,
                                              720, 30),
              0);
    uvc_stream_handle* strmh = nullptr;
    ASSERT_EQ(uvc_start_streaming2(camera->getDeviceHandle(), &ctrl, UVC_FRAME_FORMAT_MJPEG, 2560, 1280,
                                   nullptr, nullptr, 0, &strmh),
              0);
    camera->setStream(strmh, ctrl);
    auto captured = std::async(std::launch::async, [&] { return camera->captureImage(&frame); });
    const std::string jpeg("\xFF\xD8\xFF\xE0jpeg-bytes", 14);
    // An ordinary frame, a still whose bytes fail the JPEG check, and a real JPEG still. Only the
    // last one is returned, after exactly one trigger.
    bus.queuePayload(device, payload(0x02, "video frame"));
    bus.queuePayload(device, payload(0x23, "\xFF\xD8\x00\xE0"));  // a still that is no JPEG
    bus.queuePayload(device, payload(0x22, jpeg));
    // The capture pauses the stream at the end: every transfer has to come back once.
    while (captured.wait_for(milliseconds(2)) != std::future_status::ready) {
      bus.queuePayload(device, payload(0x00, ""));
    }
    EXPECT_EQ(captured.get(), 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isStillImage());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame->data()), static_cast<size_t>(frame->size())),
              jpeg);
    EXPECT_EQ(vs.triggers, 1);
    EXPECT_EQ(vs.stillProbe[1], 1);  // 2560x1280 is the first size pattern
    camera->close();                 // stops the paused stream and closes the device
    EXPECT_EQ(device->openHandles, 0);
  }
  uvc_unref_device(dev);
  EXPECT_EQ(device->refs, 0);
  uvc_exit(ctx);
}

TEST(CameraTest, LedAndClosedCamera) {
  fake::Bus bus;
  auto backend = fake::makeBackend(bus);
  auto device = bus.add(1, 5, 0x2D5A, 0x1000, fixtures::cameraInterfaces());
  fake::Camera fakeCamera(device);
  uvc_context* ctx = nullptr;
  ASSERT_EQ(uvc_init(nullptr, &ctx, backend.get()), 0);
  uvc_device* dev = nullptr;
  ASSERT_EQ(uvc_find_device(ctx, &dev, 0, 0, nullptr), 0);
  {
    TorvinCamera camera("1:5", dev, ctx);
    EXPECT_EQ(camera.ledOn(39, 0), -6);  // not open
    ASSERT_EQ(camera.open(7, 1, 1, 1, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(camera.ledOff(0), 0);
    // Turning off an LED that is not on logs a warning but returns 0, and sends no block.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" W TorvinCamera:1:5:  no led color on"),
              std::string::npos);
    EXPECT_EQ(camera.ledOn(39, 0), 0);
    EXPECT_EQ(camera.ledOff(0), 0);
    // One block for on and one for off. Byte 2 is 1 or 0, byte 4 is colour 39, and byte 11 is the
    // low byte of the duration: 1000 = 0x3E8 gives 0xE8, and off carries 0.
    auto led = fakeCamera.ledBlocks();
    ASSERT_EQ(led.size(), 2u);
    EXPECT_EQ(led[0][2], 1);
    EXPECT_EQ(led[0][4], 39);
    EXPECT_EQ(led[0][11], 0xE8);  // 1000 ms
    EXPECT_EQ(led[1][2], 0);
    EXPECT_EQ(led[1][4], 39);
    EXPECT_EQ(led[1][11], 0);
    // When the camera stops answering, ledOn gives -6, but the camera is not marked closed.
    fakeCamera.answerNothing();
    EXPECT_EQ(camera.ledOn(5, 1), -6);
    EXPECT_FALSE(camera.isClosed());
    // Dropped while open: the destructor closes it.
  }
  EXPECT_EQ(device->openHandles, 0);
  EXPECT_TRUE(device->claimed.empty());
  {
    // A refused open gives -3 and logs the reason. close after that leaves the camera closed with
    // a null handle.
    device->openResult = LIBUSB_ERROR_ACCESS;
    TorvinCamera camera("1:5", dev, ctx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(camera.open(0, 0, 0, 0, 0), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("uvc_open error: Access denied"),
              std::string::npos);
    camera.close();
    EXPECT_TRUE(camera.isClosed());
    EXPECT_EQ(camera.getDeviceHandle(), nullptr);
  }
  uvc_unref_device(dev);
  EXPECT_EQ(device->refs, 0);
  uvc_exit(ctx);
}

TEST(CameraTest, StillImageCheck) {
  // Only a frame starting with FF D8 FF E0 passes; three bytes are too few, and a wrong third byte
  // fails.
  const std::pair<std::string, bool> cases[] = {
      {std::string("\xFF\xD8\xFF", 3), false},
      {std::string("\xFF\xD8\xFF\xE0", 4), true},
      {std::string("\xFF\xD8\x00\xE0", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        checkStillImage(std::make_shared<Frame>(c.first.data(), static_cast<int>(c.first.size()), true)),
        c.second);
  }
  // A null frame is never a still image.
  EXPECT_FALSE(checkStillImage(nullptr));
}

}  // namespace
