// How the library's own code writes to its log: each line carries the call site's file name and line.
#pragma once

#include "MyLog.h"

namespace meldkit_detail {
// The file name without its folders, so that log lines do not carry the build machine's paths.
constexpr const char* baseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}
}  // namespace meldkit_detail

#define MK_LOG_ERROR(...) \
  CMyLog::GetInstance()->Log(CMyLog::LEVEL_ERROR, meldkit_detail::baseName(__FILE__), __LINE__, __VA_ARGS__)
#define MK_LOG_INFO(...) \
  CMyLog::GetInstance()->Log(CMyLog::LEVEL_INFO, meldkit_detail::baseName(__FILE__), __LINE__, __VA_ARGS__)

#define MK_LOG(level, ...) \
  CMyLog::GetInstance()->Log((level), meldkit_detail::baseName(__FILE__), __LINE__, __VA_ARGS__)
