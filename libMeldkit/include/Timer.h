// Elapsed-time measurement offered to callers; every blender carries one.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "MeldkitExport.h"

class MELDKIT_EXPORT Timer {
 public:
  Timer();
  ~Timer();
  void Start();
  void Stop();
  void Reset();
  // Seconds accumulated between Start and Stop calls.
  double GetElapsedTime() const;
  static void current_utc_time(timespec* ts);
  static pthread_t PthreadSelf();

 private:
  [[maybe_unused]] int64_t m_unit = 1000;  // kept for the class layout
  int64_t m_total = 0;
  int64_t m_start = 0;
};
