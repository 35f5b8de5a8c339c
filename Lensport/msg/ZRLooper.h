#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

struct ev_loop;
struct ev_async;
struct ev_timer;
class ZRMessage;

// Runs handlers' messages on the one thread that calls run(). Any thread may post; messages
// posted without delay are dispatched in posting order, delayed ones by their own one-shot timer.
class ZRLooper {
 public:
  ZRLooper();
  ~ZRLooper();
  ZRLooper(const ZRLooper&) = delete;
  ZRLooper& operator=(const ZRLooper&) = delete;

  void run();
  void quit();
  void sendMessageWithDelayMs(const std::shared_ptr<ZRMessage>& msg, int ms);
  void dispatchMessage(const std::shared_ptr<ZRMessage>& msg);

  bool isRunning() const { return mRunning; }
  size_t pendingTimers() const { return mTimers.size(); }

 private:
  struct MsgInfo {
    bool delayed;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<ZRMessage> msg;
  };
  struct TimerInfo {
    std::shared_ptr<ev_timer> timer;
    std::shared_ptr<ZRMessage> msg;
  };

  static void performAsyncCb(struct ev_loop* loop, ev_async* w, int events);
  static void performTimerCb(struct ev_loop* loop, ev_timer* w, int events);
  void performAsync(ev_async* w, int events);
  void performTimer(ev_timer* w, int events);

  std::deque<std::shared_ptr<MsgInfo>> mQueue;
  std::unordered_map<ev_timer*, TimerInfo> mTimers;
  std::thread::id mThreadID;
  std::mutex mMutex;
  struct ev_loop* mLoop;
  std::unique_ptr<ev_async> mAsync;
  bool mRunning = false;
  bool mQuitting = false;
};
