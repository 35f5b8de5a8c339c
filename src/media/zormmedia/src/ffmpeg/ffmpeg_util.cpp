#include "ffmpeg_util.h"

#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "llog.h"

namespace ksv {

namespace {
std::once_flag g_ffmpegInitOnce;
}  // namespace

void InitFFmpeg() {
  std::call_once(g_ffmpegInitOnce, [] {
    LLOG(LOG_INFO) << "ffmpeg init";
    // Formats, codecs and filters register themselves in the libraries we link; the network
    // layer still wants its explicit start. Its result changes nothing for local files.
    avformat_network_init();
    av_log_set_callback(&FFmpegLogCallback);
  });
}

void FFmpegLogCallback(void* /*avcl*/, int level, const char* fmt, va_list args) {
  // FFmpeg hands us every message whatever its own level setting; warnings and chatter stay out
  // of our log.
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, args);
  // FFmpeg ends its messages with a line break of its own; the logger ends the line.
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  LLOG(LOG_ERROR) << "FFmpeg Log:" << text;
}

std::string FFmpegErrorToString(int code) {
  char text[64] = {0};
  av_strerror(code, text, sizeof text);
  return std::string(text);
}

}  // namespace ksv
