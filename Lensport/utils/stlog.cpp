/*
 * Each level formats its text into a fixed buffer, then Output prefixes pid, thread id, level
 * letter and tag and emits the line with one write. Log writes to standard error until setup opens
 * a file.
 */
#include "stlog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "check.h"

STLog Log;

namespace {
const char kDefaultTag[] = "Kestrova";
constexpr size_t kLineBytes = 1024;

void vlog(int fd, const char* tag, char level, const char* format, va_list args) {
  char text[kLineBytes] = {};
  vsnprintf(text, sizeof text, format, args);
  STLog::Output(fd, tag ? tag : kDefaultTag, level, text);
}
}  // namespace

long gettid_compat() { return static_cast<long>(syscall(SYS_gettid)); }

void STLog::Output(int fd, const char* tag, char level, const char* text) {
  char line[kLineBytes] = {};
  int n = snprintf(line, sizeof line, "%d %ld %c %s:  %s\n", static_cast<int>(getpid()), gettid_compat(),
                   level, tag, text);
  if (n < 0) return;
  // snprintf returns the untruncated length, so the write is clamped: a 2000-byte text gives 1023
  // bytes with no newline, since one byte holds the terminator.
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  ssize_t ignored = write(fd, line, len);
  (void)ignored;
}

#define STLOG_LEVEL(name, letter)                              \
  void STLog::name(const char* tag, const char* format, ...) { \
    va_list args;                                              \
    va_start(args, format);                                    \
    vlog(mFd, tag, letter, format, args);                      \
    va_end(args);                                              \
  }
STLOG_LEVEL(v, 'V')
STLOG_LEVEL(d, 'D')
STLOG_LEVEL(i, 'I')
STLOG_LEVEL(w, 'W')
STLOG_LEVEL(e, 'E')
#undef STLOG_LEVEL

int STLog::setup(const char* path) {
  // Aborts unless the descriptor is still 2, so a second setup is fatal; a failed open keeps
  // standard error.
  CHECK(mFd == 2, "log instance have inited\n");
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_DSYNC, 0666);
  if (fd >= 0) mFd = fd;
  return fd;
}
