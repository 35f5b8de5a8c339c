// Program-wide logger: one line per statement, "[0x<thread>][<LEVEL> <mm-dd hh:mm:ss>.<ms>
// <file>:<line>]<text>".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include "oneline.h"

namespace ksv {

enum LogLevel { LOG_VERBOSE = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

// Sends lines to standard error instead of standard output; nothing in the program sets it.
extern bool log_to_stderr;

class Configuration {
 public:
  static Configuration& getInstance();
  // Key 0 sets the minimum level by its word (always true); key 1 opens a duplicate log file
  // (the sink's result); any other key is refused (false).
  bool Configure(int key, const std::string& value);
  ~Configuration() = default;

  std::string text;
  int level = LOG_VERBOSE;

 private:
  Configuration() = default;
};

class LLog {
 public:
  static LLog& getInstance();
  // True when the file could not be opened. A second call closes the file of the first.
  bool DupLogToFile(const std::string& path);
  ~LLog();

  std::FILE* file = nullptr;

  // The text of the last ERROR line (cleaned, without its prefix); empty when none was written.
  // A caller that fails after a library call names what the library said. Any thread.
  std::string lastError() const;
  void noteError(const std::string& text);

 private:
  LLog() = default;
  mutable std::mutex errorMutex_;
  std::string lastError_;
};

class LLogMessage : public std::ostringstream {
 public:
  LLogMessage(const std::string& file, const std::string& function, int line, int level);
  LLogMessage(const std::string& condition, const std::string& file, const std::string& function, int line);
  ~LLogMessage();
  LLogMessage(const LLogMessage&) = delete;
  LLogMessage& operator=(const LLogMessage&) = delete;

  // Lets a temporary be streamed into as an lvalue at the call site.
  std::ostream& self() { return *this; }

  bool fatal = false;

 private:
  // Where the caller's text begins after the prefix: only that part is cleaned.
  std::size_t prefixSize_ = 0;
  int level_ = -1;
};

class PerformanceTrackingObj {
 public:
  explicit PerformanceTrackingObj(const std::string& name);
  ~PerformanceTrackingObj();
  PerformanceTrackingObj(const PerformanceTrackingObj&) = delete;
  PerformanceTrackingObj& operator=(const PerformanceTrackingObj&) = delete;

  std::string name;
  std::int64_t start;  // monotonic clock, nanoseconds
};

inline PerformanceTrackingObj::~PerformanceTrackingObj() {
  if (Configuration::getInstance().level <= LOG_INFO) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    LLogMessage(__FILE__, __FUNCTION__, __LINE__, LOG_INFO).self()
        << "[" << name << "]"
        << " in [" << (now - start) / 1000000 << " ms]";
  }
  std::string().swap(name);
}

namespace llog_detail {
// Swallows the stream so that the ternary in the macros has type void on both branches.
struct Voidify {
  void operator&(std::ostream&) {}
};
// Base name of a path: what follows the last '/'.
std::string baseName(const std::string& file);
// "mm-dd hh:mm:ss.<ms>" for a wall-clock reading in milliseconds since the epoch.
std::string timePiece(std::int64_t epochMs);
}  // namespace llog_detail

}  // namespace ksv

// Operands are evaluated only when the statement's level passes the minimum level.
#define LLOG(lvl)                                       \
  !(::ksv::Configuration::getInstance().level <= (lvl)) \
      ? (void)0                                         \
      : ::ksv::llog_detail::Voidify() & ::ksv::LLogMessage(__FILE__, __FUNCTION__, __LINE__, (lvl)).self()

#define LLOG_CHECK(cond) \
  (cond)                 \
      ? (void)0          \
      : ::ksv::llog_detail::Voidify() & ::ksv::LLogMessage(#cond, __FILE__, __FUNCTION__, __LINE__).self()
