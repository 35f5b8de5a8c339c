/*
 * Wraps a libev loop as a single-threaded message queue. Posters on any thread append to a
 * mutex-guarded deque and wake the loop through an ev_async watcher. On the loop thread,
 * performAsync drains the deque: it dispatches immediate messages at once and arms a one-shot
 * ev_timer for each delayed one, kept in mTimers until it fires. quit must come after run, on the
 * thread that called run, and run must have returned before destruction.
 */
#include "ZRLooper.h"

#include <ev.h>

#include "ZRHandler.h"
#include "ZRMessage.h"
#include "check.h"

namespace {
const char kTag[] = "ZRLooper";
}

ZRLooper::ZRLooper() : mLoop(ev_loop_new(0)), mAsync(std::make_unique<ev_async>()) {
  ev_async_init(mAsync.get(), &ZRLooper::performAsyncCb);
  mAsync->data = this;
  ev_async_start(mLoop, mAsync.get());
  Log.d(kTag, "ZRLooper");
}

ZRLooper::~ZRLooper() {
  Log.d(kTag, "~ZRLooper");
  CHECK(!mRunning, "FATAL ERROR: ZRLooper should quit before release!");
  ev_async_stop(mLoop, mAsync.get());
  for (auto& entry : mTimers) ev_timer_stop(mLoop, entry.second.timer.get());
  mTimers.clear();
  ev_loop_destroy(mLoop);
}

void ZRLooper::run() {
  Log.d(kTag, "run");
  mThreadID = std::this_thread::get_id();
  mRunning = true;
  Log.d(kTag, "start run");
  ev_run(mLoop, 0);
  Log.d(kTag, "run complete");
  for (auto& entry : mTimers) ev_timer_stop(mLoop, entry.second.timer.get());
  ev_async_stop(mLoop, mAsync.get());
  mRunning = false;
}

void ZRLooper::quit() {
  Log.d(kTag, "quit");
  CHECK_EQ(mThreadID, std::this_thread::get_id());
  mQuitting = true;
  ev_break(mLoop, EVBREAK_ALL);
}

void ZRLooper::sendMessageWithDelayMs(const std::shared_ptr<ZRMessage>& msg, int ms) {
  CHECK_OP(ms, 0, >=);
  auto info = std::make_shared<MsgInfo>();
  info->delayed = ms > 0;
  // The deadline is fixed at post time, so time spent waiting in the queue counts toward the
  // delay.
  info->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  info->msg = msg;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(info));
  }
  // The wake is sent even before run starts; it stays pending, so messages posted earlier are
  // drained once the loop runs.
  ev_async_send(mLoop, mAsync.get());
}

void ZRLooper::dispatchMessage(const std::shared_ptr<ZRMessage>& msg) {
  auto handler = msg->getHandler().lock();
  if (handler) {
    handler->handleMessage(msg);
  } else {
    Log.w(kTag, "dispatching message %p, found handler doesn't exit now", static_cast<void*>(msg.get()));
  }
}

void ZRLooper::performAsyncCb(struct ev_loop*, ev_async* w, int events) {
  static_cast<ZRLooper*>(w->data)->performAsync(w, events);
}

void ZRLooper::performTimerCb(struct ev_loop*, ev_timer* w, int events) {
  static_cast<ZRLooper*>(w->data)->performTimer(w, events);
}

void ZRLooper::performAsync(ev_async*, int) {
  // Several sends may produce a single wakeup, so each wakeup drains the whole queue. Once quit is
  // set, the rest stays queued.
  while (!mQuitting) {
    std::shared_ptr<MsgInfo> info;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mQueue.empty()) return;
      info = std::move(mQueue.front());
      mQueue.pop_front();
    }
    // The lock has already been released here, so a handler that posts from inside dispatch does
    // not deadlock on mMutex.
    if (info->delayed) {
      auto timer = std::make_shared<ev_timer>();
      // Remaining time in seconds. For example, a deadline 299,500,000 ns away gives 0.2995.
      double delay = std::chrono::duration_cast<std::chrono::nanoseconds>(info->deadline -
                                                                          std::chrono::steady_clock::now())
                         .count() /
                     1e9;
      ev_timer_init(timer.get(), &ZRLooper::performTimerCb, delay, 0.);
      timer->data = this;
      mTimers[timer.get()] = TimerInfo{timer, info->msg};
      ev_timer_start(mLoop, timer.get());
    } else {
      dispatchMessage(info->msg);
    }
  }
}

void ZRLooper::performTimer(ev_timer* w, int) {
  if (mQuitting) return;
  auto itr = mTimers.find(w);
  CHECK_NE(itr, mTimers.end());
  auto msg = itr->second.msg;
  dispatchMessage(msg);
  // The dispatch may have added timers, so look the entry up again before erasing it.
  mTimers.erase(w);
}
