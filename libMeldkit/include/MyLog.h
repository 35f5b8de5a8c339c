// The library's own log file: <data home>/kestrova/Meldkit/blender.log, where the data home is
// $XDG_DATA_HOME when that is an absolute path, else ~/.local/share when HOME is one (no file log
// without). The file moves aside to a time-stamped name once it reaches 5 MiB; the ten newest of
// those stay, older ones are removed.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "MeldkitExport.h"

class MELDKIT_EXPORT CMyLog {
 public:
  enum : unsigned char { LEVEL_ERROR = 0, LEVEL_INFO = 1, LEVEL_DEBUG = 2 };

  // The process-wide logger, made on first use and never destroyed.
  static CMyLog* GetInstance();

  CMyLog();
  ~CMyLog();
  CMyLog(const CMyLog&) = delete;
  CMyLog& operator=(const CMyLog&) = delete;

  // "<date> <time> <LEVEL> <message> <file>:<line>"
  void Log(unsigned char level, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // "<date> <time> <LEVEL> <text>"
  void Log(unsigned char level, const char* text);
  // Called with the lock held after each line.
  void ChangeLogFile();

 private:
  void open();

  FILE* m_file = nullptr;
  int m_sizeLimit = 0x500000;
  unsigned char m_levelThreshold = 1;
  std::string m_directory;
  std::mutex m_lock;
};
