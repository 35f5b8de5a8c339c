/*
 * Declares the camera layer's entry points: raw control transfers, extension-unit requests,
 * processing-unit and camera-terminal controls, and storage item access. Storage calls are
 * layered. The named item functions take a layout major version and pass it to the _10 or _20
 * family. That family frames records through a Layout and moves them with uvcext_read_data and
 * uvcext_write_data, which split each transfer into extension-unit control requests. Item calls
 * accept only major 1 or 2, as uvcext_read_data_layout_version reports it, and refuse any other
 * value.
 */
#pragma once

// The camera's vendor requests (extension unit 6) and its storage protocol, plus the standard
// processing-unit and camera-terminal controls on a 0..10000 scale.

#include <cstdint>

#include "libuvc.h"

// The unit id that every storage block transfer addresses.
enum { UVCEXT_XU_ID = 6, UVCEXT_CTRL_TIMEOUT_MS = 300 };
// The largest payload a storage record may declare.
constexpr uint32_t UVCEXT_MAX_PAYLOAD = 0x1400000;

// Transport.
int uvcext_query_ctrl(uvc_device_handle* devh, uint8_t request, uint8_t selector, uint8_t unit, uint8_t iface,
                      void* data, uint16_t length);
// The storage transfers use this with UVC_SET_CUR for 16-byte command blocks and outgoing chunks,
// and with UVC_GET_CUR for incoming chunks of at most 32 bytes.
int uvcext_extension_ctrl(uvc_device_handle* devh, uint8_t request, uint8_t selector, uint8_t unit,
                          void* data, uint16_t length);

// Extension unit.
int uvcext_read_version(uvc_device_handle* devh, uint64_t* version, char* name /* 32 bytes */);
int uvcext_read_builddate(uvc_device_handle* devh, char* date /* 8 bytes */);
int uvcext_led_xu(uvc_device_handle* devh, int on, int colour, int blink, uint32_t period_ms);
int uvcext_set_stream_bitrate_xu(uvc_device_handle* devh, uint32_t bitrate);
int uvcext_set_stream_carry_timestamp(uvc_device_handle* devh, uint8_t flag);
int64_t uvcext_get_camera_time(uvc_device_handle* devh);

// Processing-unit controls.
int uvcext_get_element(uvc_device_handle* devh, uint8_t request, uint8_t selector);
int uvcext_set_element(uvc_device_handle* devh, int value, uint8_t selector);
int uvcext_init_proc_si16_def(uvc_device_handle* devh, uint8_t selector, uvc_range16* range);
int uvcext_init_proc_ui16_def(uvc_device_handle* devh, uint8_t selector, uvc_range16* range);
int uvcext_get_brightness(uvc_device_handle* devh, uint8_t request);
int uvcext_get_contrast(uvc_device_handle* devh, uint8_t request);
int uvcext_get_hue(uvc_device_handle* devh, uint8_t request);
int uvcext_get_saturation(uvc_device_handle* devh, uint8_t request);
int uvcext_get_gain(uvc_device_handle* devh, uint8_t request);
int uvcext_get_sharpness(uvc_device_handle* devh, uint8_t request);
int uvcext_get_white_balance_temperature(uvc_device_handle* devh, uint8_t request);
int uvcext_set_brightness(uvc_device_handle* devh, int value);
int uvcext_set_contrast(uvc_device_handle* devh, int value);
int uvcext_set_hue(uvc_device_handle* devh, int value);
int uvcext_set_saturation(uvc_device_handle* devh, int value);
int uvcext_set_gain(uvc_device_handle* devh, int value);
int uvcext_set_sharpness(uvc_device_handle* devh, int value);
int uvcext_set_white_balance_temperature(uvc_device_handle* devh, int value);
int uvcext_set_contrast_auto(uvc_device_handle* devh, uint8_t value);
int uvcext_set_hue_auto(uvc_device_handle* devh, uint8_t value);
int uvcext_set_white_balance_temperature_auto(uvc_device_handle* devh, uint8_t value);
int uvcext_set_power_line_frequency(uvc_device_handle* devh, uint8_t value);
int uvcext_set_expose_mode(uvc_device_handle* devh, int automatic);
int uvcext_set_expose_time_absolute(uvc_device_handle* devh, int value);

// Storage block transfer.
int uvcext_read_data(uvc_device_handle* devh, uint8_t item, void* buffer, uint32_t length);
// This and uvcext_read_data refuse lengths above the record bound plus 64 with
// UVC_ERROR_INVALID_PARAM. They pad the transfer to a multiple of 32 bytes, zero-filled on writes,
// and a read copies back only the requested length, so a 40-byte read moves 64 bytes.
int uvcext_write_data(uvc_device_handle* devh, uint8_t item, const void* data, uint32_t length);
// Returns the DRAM address put in each start block. It advances by 7 under a lock from 0x4800000,
// so the first call yields 0x4800007, and it drops back to 0x4800000 once the next step would pass
// 0x4800200.
uint32_t get_dram_address();

// Layout version.
int uvcext_read_data_layout_version(uvc_device_handle* devh, uint16_t* major, uint16_t* minor);
// Writes the layout record, waits 100 ms and reads it back through the layout item only; a
// readable but different version gives UVC_ERROR_OTHER.
int uvcext_write_data_layout_version(uvc_device_handle* devh, uint16_t major, uint16_t minor);
// Reads and decodes the layout item alone, without the guess from the uuid and offset heads.
int read_data_layout_version_from_index(uvc_device_handle* devh, uint16_t* major, uint16_t* minor);

// Items by layout major version; payload buffers are released with free(). A record whose head
// declares more than max_len payload bytes is refused (-20) after its head: the rest is not read.
int uvcext_read_offset(uvc_device_handle* devh, uint16_t major, char** buf, uint32_t* len,
                       uint32_t max_len = UVCEXT_MAX_PAYLOAD);
// Each of these reads sends major 2 to the _20 family and 1 to the _10 family, and any other to
// UVC_ERROR_NOT_SUPPORTED; the minor version plays no part. On success *buf holds *len payload
// bytes followed by one zero byte.
int uvcext_read_uuid(uvc_device_handle* devh, uint16_t major, char** buf, uint32_t* len,
                     uint32_t max_len = UVCEXT_MAX_PAYLOAD);
int uvcext_read_serialData(uvc_device_handle* devh, uint16_t major, char** buf, uint32_t* len,
                           uint32_t max_len = UVCEXT_MAX_PAYLOAD);
int uvcext_read_app_data(uvc_device_handle* devh, uint16_t major, char** buf, uint32_t* len,
                         uint32_t max_len = UVCEXT_MAX_PAYLOAD);
// Writes dispatch on major like the reads. A zero len with non-null data is replaced by
// strlen(data), and each write is read back and checked before success is returned.
int uvcext_write_offset(uvc_device_handle* devh, uint16_t major, const char* data, uint32_t len);
int uvcext_write_uuid(uvc_device_handle* devh, uint16_t major, const char* data, uint32_t len);
int uvcext_write_serialData(uvc_device_handle* devh, uint16_t major, const char* data, uint32_t len);
int uvcext_write_app_data(uvc_device_handle* devh, uint16_t major, const char* data, uint32_t len);
int uvcext_ex_write(uvc_device_handle* devh, uint16_t major, uint8_t item, uint32_t tag, const char* data,
                    uint32_t len);

// Declares one family per layout suffix; UVCEXT_DEFINE_LAYOUT_FAMILY in storage_layout.h defines
// these names, with ex_write as the safe write and each named item bound to a fixed item number
// and its layout's tag.
#define UVCEXT_LAYOUT_FAMILY(sfx)                                                                           \
  int uvcext_read_offset##sfx(uvc_device_handle* devh, char** buf, uint32_t* len,                           \
                              uint32_t max_len = UVCEXT_MAX_PAYLOAD);                                       \
  int uvcext_read_uuid##sfx(uvc_device_handle* devh, char** buf, uint32_t* len,                             \
                            uint32_t max_len = UVCEXT_MAX_PAYLOAD);                                         \
  int uvcext_read_serialData##sfx(uvc_device_handle* devh, char** buf, uint32_t* len,                       \
                                  uint32_t max_len = UVCEXT_MAX_PAYLOAD);                                   \
  int uvcext_read_app_data##sfx(uvc_device_handle* devh, char** buf, uint32_t* len,                         \
                                uint32_t max_len = UVCEXT_MAX_PAYLOAD);                                     \
  int uvcext_write_offset##sfx(uvc_device_handle* devh, const char* data, uint32_t len);                    \
  int uvcext_write_uuid##sfx(uvc_device_handle* devh, const char* data, uint32_t len);                      \
  int uvcext_write_serialData##sfx(uvc_device_handle* devh, const char* data, uint32_t len);                \
  int uvcext_write_app_data##sfx(uvc_device_handle* devh, const char* data, uint32_t len);                  \
  int uvcext_ex_write##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,           \
                           uint32_t len);                                                                   \
  int uvcext_read_item##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, char** buf, uint32_t* len, \
                            uint32_t max_len = UVCEXT_MAX_PAYLOAD);                                         \
  int uvcext_write_item_unsafe##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,  \
                                    uint32_t len);                                                          \
  int uvcext_write_item_safe##sfx(uvc_device_handle* devh, uint8_t item, uint32_t tag, const char* data,    \
                                  uint32_t len);
// _10 serves layout 1.0, where all four items share one tag; _20 serves layout 2.0, with one tag
// per item.
UVCEXT_LAYOUT_FAMILY(_10)
UVCEXT_LAYOUT_FAMILY(_20)
#undef UVCEXT_LAYOUT_FAMILY
