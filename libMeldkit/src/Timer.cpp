/*
 * Adds up wall-clock time from the realtime clock in nanoseconds over Start/Stop pairs; Reset
 * clears the total, not a running start.
 */
#include "Timer.h"

namespace {
int64_t nowNs() {
  timespec ts{};
  Timer::current_utc_time(&ts);
  return static_cast<int64_t>(static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec));
}
}  // namespace

Timer::Timer() = default;
Timer::~Timer() = default;
void Timer::Start() { m_start = nowNs(); }
// Each Stop adds the span since the latest Start.
void Timer::Stop() {
  m_total += nowNs() - m_start;
  m_start = 0;
}
void Timer::Reset() { m_total = 0; }
double Timer::GetElapsedTime() const { return static_cast<double>(m_total) / 1e9; }
void Timer::current_utc_time(timespec* ts) { clock_gettime(CLOCK_REALTIME, ts); }
pthread_t Timer::PthreadSelf() { return pthread_self(); }
