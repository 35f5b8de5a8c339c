#pragma once

// Streaming side of the UVC layer: probe/commit negotiation, still images, payload transfers,
// frame buffers counted in a per-stream budget, and polling or callback reads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "libuvc.h"

enum uvc_frame_format {
  UVC_FRAME_FORMAT_ANY = 0,
  UVC_FRAME_FORMAT_UNCOMPRESSED = 1,
  UVC_FRAME_FORMAT_COMPRESSED = 2,
  UVC_FRAME_FORMAT_YUYV = 3,
  UVC_FRAME_FORMAT_UYVY = 4,
  UVC_FRAME_FORMAT_MJPEG = 7,
  UVC_FRAME_FORMAT_FRAME_BASED_H264 = 8,
  UVC_FRAME_FORMAT_GRAY8 = 9,
  UVC_FRAME_FORMAT_BY8 = 10,
};

struct uvc_format_entry {
  int format;
  uint8_t flags;
  uint8_t guid[16];
  uint8_t num_children;
  const int* children;
};

struct uvc_still_ctrl {
  uint8_t bFormatIndex = 0;
  uint8_t bFrameIndex = 0;
  uint8_t bCompressionIndex = 0;
  uint32_t dwMaxVideoFrameSize = 0;
  uint32_t dwMaxPayloadTransferSize = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int frame_format = 0;
};

struct uvc_frame {
  void* data = nullptr;
  size_t data_bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t still = 0;
  int frame_format = 0;
  size_t step = 0;
  uint8_t library_owns_data = 0;
};

struct uvc_buffer_pool {
  std::atomic<int32_t> used{0};
  int32_t limit = 0;
};

struct uvc_buffer {
  uvc_buffer* next = nullptr;
  uvc_buffer* prev = nullptr;
  uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t capacity = 0;
  uint8_t still = 0;
  uvc_buffer_pool* pool = nullptr;
};

struct uvc_buffer_list {
  uvc_buffer head;  // sentinel of a circular list
};

enum { UVC_NUM_TRANSFERS = 5, UVC_MAX_ISO_PACKETS = 32 };
constexpr int32_t UVC_POOL_LIMIT = 0x3200000;
constexpr int32_t UVC_FIRST_FRAME_SIZE = 0x8000;

typedef void(uvc_frame_callback_t)(uvc_frame* frame, void* user_ptr);

struct uvc_stream_handle {
  uvc_device_handle* devh = nullptr;
  uvc_stream_handle* prev = nullptr;
  uvc_stream_handle* next = nullptr;
  uvc_streaming_interface* stream_if = nullptr;
  uint8_t running = 0;
  uvc_stream_ctrl_t cur_ctrl;
  uint8_t fid = 0;
  int32_t max_frame_size = 0;  // capacity of the next frame's buffer: the last frame's size
  uvc_buffer* filling = nullptr;
  bool dropping = false;  // the frame being filled outgrew every bound and is being skipped
  uvc_buffer_list ready;
  uvc_buffer_pool pool;
  std::mutex mutex;
  std::condition_variable cond;
  std::thread cb_thread;
  uvc_frame_callback_t* user_cb = nullptr;
  void* user_ptr = nullptr;
  libusb_transfer* transfers[UVC_NUM_TRANSFERS] = {};
  uint8_t* transfer_bufs[UVC_NUM_TRANSFERS] = {};
  int32_t transfers_in_use = 0;
  uvc_frame frame;
  size_t frame_capacity = 0;  // bytes allocated at frame.data
  int frame_format = 0;
  int32_t pause_countdown = 0;
  uint8_t paused = 0;
};

// Negotiation.
int uvc_query_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, uint8_t probe, int req);
int uvc_probe_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl);
int uvc_get_stream_ctrl_format_size(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int format, int width,
                                    int height, int fps);
int uvc_stream_ctrl(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl);
uvc_frame_desc* uvc_find_frame_desc(uvc_device_handle* devh, uint16_t format_id, uint16_t frame_id);
uvc_frame_desc* uvc_find_frame_desc_stream(uvc_stream_handle* strmh, uint16_t format_id, uint16_t frame_id);
const uvc_format_entry* _get_format_entry(int format);
bool _uvc_frame_format_matches_guid(int format, const uint8_t guid[16]);

// Still images.
int uvc_query_still_image_ctrl(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl, uvc_still_ctrl* still,
                               uint8_t probe, int req);
int uvc_stream_still_image_ctrl_probe_get(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl,
                                          uvc_still_ctrl* still);
int uvc_stream_still_image_ctrl_capture(uvc_stream_handle* strmh, uvc_stream_ctrl_t* ctrl);

// Streams.
int uvc_stream_open_ctrl(uvc_device_handle* devh, uvc_stream_handle** strmh, uvc_stream_ctrl_t* ctrl,
                         int still_format, int still_width, int still_height);
int uvc_stream_start(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags);
int uvc_stream_start_iso(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr);
int uvc_start_streaming(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int still_format, int still_width,
                        int still_height, uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags);
int uvc_start_streaming2(uvc_device_handle* devh, uvc_stream_ctrl_t* ctrl, int still_format, int still_width,
                         int still_height, uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags,
                         uvc_stream_handle** strmh);
int uvc_stream_get_frame(uvc_stream_handle* strmh, uvc_frame** frame, int32_t timeout_us);
int uvc_pause_streaming(uvc_stream_handle* strmh);
int uvc_resume_streaming(uvc_stream_handle* strmh);
int uvc_stream_stop(uvc_stream_handle* strmh);
void uvc_stream_close(uvc_stream_handle* strmh);
void uvc_stop_streaming(uvc_device_handle* devh);

// Payload handling (the transfer callback's work), exposed for tests and fuzzing.
void _uvc_process_payload(uvc_stream_handle* strmh, const uint8_t* payload, size_t payload_len);

// Buffers.
void uvc_buffer_pool_init(uvc_buffer_pool* pool);
void uvc_buffer_pool_destroy(uvc_buffer_pool* pool);
int uvc_buffer_pool_alloc(uvc_buffer_pool* pool, int32_t length, uint8_t** data);
uint8_t* uvc_buffer_pool_force_alloc(uvc_buffer_pool* pool, int32_t length);
void uvc_buffer_pool_free(uvc_buffer_pool* pool, uint8_t* data);
// Null when the budget would be exceeded or memory is short.
uvc_buffer* uvc_buffer_new(int32_t capacity, uvc_buffer_pool* pool);
// Counted in the budget without checking its limit; null only when memory is short.
uvc_buffer* uvc_buffer_new_forced(int32_t capacity, uvc_buffer_pool* pool);
// Grows the buffer as needed, never beyond max_capacity bytes; false when the data does not fit
// there or memory is short (the buffer is then unchanged).
bool uvc_buffer_append_data(uvc_buffer* buf, const uint8_t* data, int32_t length,
                            int32_t max_capacity = UVC_POOL_LIMIT);
void uvc_buffer_free(uvc_buffer* buf);
void uvc_buffer_list_init(uvc_buffer_list* list);
void uvc_buffer_list_add(uvc_buffer_list* list, uvc_buffer* buf);
int uvc_buffer_list_pop(uvc_buffer_list* list, uvc_buffer** buf);
bool uvc_buffer_list_empty(const uvc_buffer_list* list);
void uvc_buffer_list_free(uvc_buffer_list* list);
