// The base of the FFmpeg layer: one-time set-up, FFmpeg's log routed into the program's logger,
// and error codes as text.
#pragma once

#include <cstdarg>
#include <string>

namespace ksv {

// Safe from any thread and any number of times; only the first call does the work.
void InitFFmpeg();

// FFmpeg's log callback as InitFFmpeg installs it: error, fatal and panic messages become one
// ERROR line "FFmpeg Log:<message>" (cut at 1023 characters); lower severities are dropped.
void FFmpegLogCallback(void* avcl, int level, const char* fmt, va_list args);

// FFmpeg's text for an error code (at most 63 characters).
std::string FFmpegErrorToString(int code);

}  // namespace ksv
