// Error texts, the layer's logger and the diagnostic reports.

#include <cstdarg>
#include <cstring>

#include "libuvc.h"

namespace {
// Turns error codes into text, formats the layer's log lines, and prints a handle's parsed
// descriptor tree and a probe/commit block as readable reports. uvc_strerror scans the table
// below, and uvc_perror builds its line on it. log_output puts the source file's base name, the
// line and the function in front of each message. uvc_print_diag walks from the info to its
// streaming interfaces, then to their formats and frames, and uses perSecond to turn frame
// intervals into rates. Both report printers fall back to stderr when given a null stream.
struct ErrorText {
  int code;
  const char* text;
};
// Codes are matched by value, so the order of entries does not matter; UVC_ERROR_OTHER has no
// entry and so reads as "Unknown error".
const ErrorText uvc_error_msgs[] = {
    {UVC_SUCCESS, "Success"},
    {UVC_ERROR_IO, "I/O error"},
    {UVC_ERROR_INVALID_PARAM, "Invalid parameter"},
    {UVC_ERROR_ACCESS, "Access denied"},
    {UVC_ERROR_NO_DEVICE, "No such device"},
    {UVC_ERROR_NOT_FOUND, "Not found"},
    {UVC_ERROR_BUSY, "Busy"},
    {UVC_ERROR_TIMEOUT, "Timeout"},
    {UVC_ERROR_OVERFLOW, "Overflow"},
    {UVC_ERROR_PIPE, "Pipe"},
    {UVC_ERROR_INTERRUPTED, "Interrupted"},
    {UVC_ERROR_NO_MEM, "Out of memory"},
    {UVC_ERROR_NOT_SUPPORTED, "Not supported"},
    {UVC_ERROR_INVALID_DATA, "Invalid data"},
    {UVC_ERROR_DATA_LAYOUT_LOST, "Version Info of camera data layout lost"},
    {UVC_ERROR_INVALID_DEVICE, "Invalid device"},
    {UVC_ERROR_INVALID_MODE, "Invalid mode"},
    {UVC_ERROR_CALLBACK_EXISTS, "Callback exists"},
};

// 10000000 / interval, with 0 for an interval of 0 rather than a division fault.
unsigned perSecond(uint32_t interval) { return interval ? 10000000u / interval : 0u; }
}  // namespace

// Linear search over the table; any code not listed, positive ones included, yields the fallback
// text, e.g. -99 gives "Unknown error".
const char* uvc_strerror(int err) {
  for (const ErrorText& e : uvc_error_msgs) {
    if (e.code == err) return e.text;
  }
  return "Unknown error";
}

void uvc_perror(int err, const char* msg) {
  // A null or empty prefix prints only the error text, e.g. uvc_perror(-7, "") writes "Timeout
  // (-7)".
  if (msg && *msg) {
    fputs(msg, stderr);
    fputs(": ", stderr);
  }
  fprintf(stderr, "%s (%d)\n", uvc_strerror(err), err);
}

void log_output(FILE* stream, const char* file, int line, const char* func, const char* format, ...) {
  // Information messages from UVC_INFO are dropped here, so only the other streams are written.
  if (stream == stdout) return;
  // Keeps only what follows the last slash, e.g. "src/diag.cpp" becomes "diag.cpp"; a path with no
  // slash is used whole.
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char fmt[1024];
  // The caller's format is embedded in a new format string between the prefix and a newline, so
  // its conversions still line up with the arguments that vfprintf consumes.
  snprintf(fmt, sizeof fmt, "[%s:%d/%s] %s\n", base, line, func, format);
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vfprintf(stream, fmt, args);
#pragma GCC diagnostic pop
  va_end(args);
}

void uvc_print_diag(uvc_device_handle* devh, FILE* stream) {
  if (!stream) stream = stderr;
  uvc_device_info* info = devh->info;
  // A handle without info, or whose control interface still has bcdUVC 0, gets a one-line notice
  // instead of a report.
  if (!info || info->ctrl_if.bcdUVC == 0) {
    fprintf(stream, "uvc_print_diag: Device not configured!\n");
    return;
  }
  uvc_device_descriptor* desc = nullptr;
  // The result code is ignored; desc starts as null, so if nothing is written the header shows
  // 0000:0000 and [none].
  uvc_get_device_descriptor(devh->dev, &desc);
  fprintf(stream, "DEVICE CONFIGURATION (%04x:%04x/%s) ---\n", desc ? desc->idVendor : 0,
          desc ? desc->idProduct : 0, desc && desc->serialNumber ? desc->serialNumber : "[none]");
  uvc_free_device_descriptor(desc);
  // Any stream attached to the handle counts as streaming.
  fprintf(stream, "Status: %s\n", devh->streams ? "streaming" : "idle");
  fprintf(stream, "VideoControl:\n\tbcdUVC: 0x%04x\n", info->ctrl_if.bcdUVC);
  // Streaming interfaces are numbered from 1 in the report.
  int n = 0;
  for (const auto& sif : info->stream_ifs) {
    ++n;
    fprintf(stream, "VideoStreaming(%d):\n\tbEndpointAddress: %d\n\tFormats:\n", n, sif->bEndpointAddress);
    for (const auto& f : sif->formats) {
      const char* name = nullptr;
      switch (f->bDescriptorSubtype) {
        case UVC_VS_FORMAT_UNCOMPRESSED:
          name = "UncompressedFormat";
          break;
        case UVC_VS_FORMAT_MJPEG:
          name = "MJPEGFormat";
          break;
        case UVC_VS_FORMAT_FRAME_BASED:
          name = "FrameFormat";
          break;
        default:
          break;
      }
      // Subtypes other than the three format kinds get one line with the raw subtype, and their
      // GUID and frames are skipped.
      if (!name) {
        fprintf(stream, "\t-UnknownFormat (%d)\n", f->bDescriptorSubtype);
        continue;
      }
      fprintf(stream, "\t%s(%d)\n\t\t  bits per pixel: %d\n\t\t  GUID: ", name, f->bFormatIndex,
              f->bBitsPerPixel);
      // The GUID is printed as 32 hex digits, then its first four bytes as characters; %4.4s reads
      // at most four bytes, so no terminator is needed.
      for (uint8_t b : f->guidFormat) fprintf(stream, "%02x", b);
      fprintf(stream, " (%4.4s)\n", reinterpret_cast<const char*>(f->guidFormat));
      fprintf(stream,
              "\t\t  default frame: %d\n\t\t  aspect ratio: %dx%d\n\t\t  interlace flags: %02x\n\t\t  copy "
              "protect: %02x\n",
              f->bDefaultFrameIndex, f->bAspectRatioX, f->bAspectRatioY, f->bmInterlaceFlags,
              f->bCopyProtect);
      for (const auto& fr : f->frames) {
        fprintf(
            stream,
            "\t\t\tFrameDescriptor(%d)\n\t\t\t  capabilities: %02x\n\t\t\t  size: %dx%d\n\t\t\t  bit rate: "
            "%d-%d\n\t\t\t  max frame size: %d\n\t\t\t  default interval: 1/%d\n",
            fr->bFrameIndex, fr->bmCapabilities, fr->wWidth, fr->wHeight, fr->dwMinBitRate, fr->dwMaxBitRate,
            fr->dwMaxVideoFrameBufferSize, perSecond(fr->dwDefaultFrameInterval));
        // A nonzero bFrameIntervalType means a discrete list, and the loop stops one short of the
        // end to leave out the trailing 0 entry, e.g. {333333, 666666, 0} prints two lines, 1/30
        // and 1/15.
        if (fr->bFrameIntervalType) {
          for (size_t i = 0; i + 1 < fr->intervals.size(); ++i) {
            fprintf(stream, "\t\t\t  interval[%d]: 1/%d\n", static_cast<int>(i), perSecond(fr->intervals[i]));
          }
        } else {
          // Continuous ranges print each bound raw in brackets and then as a rate; a step of 0 is
          // not printed.
          fprintf(stream, "\t\t\t  min interval[%d] = 1/%d\n\t\t\t  max interval[%d] = 1/%d\n",
                  fr->dwMinFrameInterval, perSecond(fr->dwMinFrameInterval), fr->dwMaxFrameInterval,
                  perSecond(fr->dwMaxFrameInterval));
          if (fr->dwFrameIntervalStep) {
            fprintf(stream, "\t\t\t  interval step[%d] = 1/%d\n", fr->dwFrameIntervalStep,
                    perSecond(fr->dwFrameIntervalStep));
          }
        }
      }
    }
  }
  fprintf(stream, "END DEVICE CONFIGURATION\n");
}

// Prints one field per line; dwClockFrequency, bmFramingInfo and the version bytes are left out.
void uvc_print_stream_ctrl(const uvc_stream_ctrl_t* ctrl, FILE* stream) {
  if (!stream) stream = stderr;
  fprintf(stream, "bmHint: %04x\n", ctrl->bmHint);
  fprintf(stream, "bFormatIndex: %d\n", ctrl->bFormatIndex);
  fprintf(stream, "bFrameIndex: %d\n", ctrl->bFrameIndex);
  fprintf(stream, "dwFrameInterval: %u\n", ctrl->dwFrameInterval);
  fprintf(stream, "wKeyFrameRate: %d\n", ctrl->wKeyFrameRate);
  fprintf(stream, "wPFrameRate: %d\n", ctrl->wPFrameRate);
  fprintf(stream, "wCompQuality: %d\n", ctrl->wCompQuality);
  fprintf(stream, "wCompWindowSize: %d\n", ctrl->wCompWindowSize);
  fprintf(stream, "wDelay: %d\n", ctrl->wDelay);
  fprintf(stream, "dwMaxVideoFrameSize: %u\n", ctrl->dwMaxVideoFrameSize);
  fprintf(stream, "dwMaxPayloadTransferSize: %u\n", ctrl->dwMaxPayloadTransferSize);
  fprintf(stream, "bInterfaceNumber: %d\n", ctrl->bInterfaceNumber);
}
