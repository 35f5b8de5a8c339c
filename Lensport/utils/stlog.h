#pragma once

// The extension's own logger: one line per call, "<pid> <tid> <level> <tag>:  <text>", written
// with a single write so lines from different threads never interleave.
class STLog {
 public:
  explicit STLog(int fd = 2) : mFd(fd) {}

  void v(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void d(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void i(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void w(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void e(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Sends later lines to a file instead of standard error; allowed once, before other threads log.
  int setup(const char* path);

  static void Output(int fd, const char* tag, char level, const char* text);

 private:
  int mFd;
};

extern STLog Log;

// The kernel's id of the calling thread.
long gettid_compat();
