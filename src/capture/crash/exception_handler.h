// In-process crash handler: on a fatal signal it writes a minidump ("MDMP" layout) named
// "<id>.dump" into the dump folder, tells the callback where it went, and lets the process die
// by the same signal. Each module of the dump carries its GNU build id as its code id.
#pragma once

#include <string>

namespace ksv {

class ExceptionHandler {
 public:
  // Asked before anything is written; false skips the dump (the process still dies).
  using FilterCallback = bool (*)(void* context);
  // Called after the attempt to write "<dumpDir>/<minidumpId>.dump". It runs inside the signal
  // handler, so it must stick to async-signal-safe calls. Its result is not used: the process
  // dies by its signal either way.
  using MinidumpCallback = bool (*)(const char* dumpDir, const char* minidumpId, void* context,
                                    bool succeeded);

  // Takes over SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT for the whole process when
  // installHandler is true; with false the object does nothing. Everything the signal handler
  // needs is allocated here, and the dump folder is created with its parents. The constructing
  // thread and every thread started while a handler is installed get an alternate signal stack,
  // so that a stack overflow on any of them still leaves a dump. An empty dumpPath names no
  // folder: the filter is still asked, but no dump is written and the callback is not called.
  // One handler at a time: a newer one replaces an older one until it is destroyed.
  ExceptionHandler(const std::string& dumpPath, FilterCallback filter, MinidumpCallback callback,
                   void* callbackContext, bool installHandler);
  // Puts the former signal dispositions and alternate stack back.
  ~ExceptionHandler();

  ExceptionHandler(const ExceptionHandler&) = delete;
  ExceptionHandler& operator=(const ExceptionHandler&) = delete;

  const std::string& dumpPath() const { return dumpPath_; }

  struct State;  // the pre-allocated signal-time state

 private:
  std::string dumpPath_;
  State* state_ = nullptr;
};

}  // namespace ksv
