/*
 * Runs a libevent loop on a thread of its own and delivers events to their handlers there.
 * Register queues an event in pending_ and activates the wakeup event. OnLoopEvent, on the loop
 * thread, drains the queue: immediate events go to their handler, and delayed ones become one-shot
 * libevent timers kept in timer_events_. Stop breaks the loop directly when called on the loop
 * thread; from any other thread it adds a zero-timeout quit event instead. Release joins the
 * thread and frees the base; orphaned_ lets the loop thread free the base itself when the
 * dispatcher dies on that thread.
 */
#include "event_dispatcher.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "outputline.h"

namespace ksv {

namespace {
// Thread support and the log callback are installed once per process.
std::once_flag g_threadsOnce;

// libevent's own warnings and errors, in its own words ("[warn] ..." on standard error), but
// through the line writer: libevent prints them through the C stream, which drops what a standard
// error that does not block refuses.
void WriteLibeventMessage(int severity, const char* message) {
  const char* word = severity == EVENT_LOG_DEBUG  ? "debug"
                     : severity == EVENT_LOG_MSG  ? "msg"
                     : severity == EVENT_LOG_WARN ? "warn"
                     : severity == EVENT_LOG_ERR  ? "err"
                                                  : "???";
  writeLine(stderr, std::string("[") + word + "] " + (message ? message : ""));
}
}  // namespace

EventDispatcher::EventDispatcher() {
  timer_events_.max_load_factor(1.0f);
  // Every base must be created after this for event_active from other threads to be safe.
  std::call_once(g_threadsOnce, [] {
    event_set_log_callback(WriteLibeventMessage);
    const int r = evthread_use_pthreads();
    LLOG(LOG_VERBOSE) << "libevent use phreads:" << r;
  });
}

// From another thread, destruction stops the loop and joins it through Stop and Release.
EventDispatcher::~EventDispatcher() {
  if (loop_thread_.joinable()) {
    if (loop_thread_.get_id() == std::this_thread::get_id()) {
      // The last owner let go while the loop was delivering (a pass holds the dispatcher until
      // it ends): the loop cannot join itself, so it is told to leave and frees its base after.
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      FreeTimersLocked();
      event_base_loopbreak(event_base_);
      *orphaned_ = true;
      // A thread cannot join itself, so it is detached; it frees the base itself because orphaned
      // is set.
      loop_thread_.detach();
      pending_.clear();
      return;
    }
    Stop();
    Release();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

// Clearing each event's timer_key_ keeps a later UnRegister from looking up a freed record.
void EventDispatcher::FreeTimersLocked() {
  for (auto& entry : timer_events_) {
    entry.first->event->timer_key_ = nullptr;
    event_free(entry.second);
    delete entry.first;
  }
  timer_events_.clear();
  for (QuitRecord* record : quit_records_) {
    event_free(record->ev);
    delete record;
  }
  quit_records_.clear();
}

void EventDispatcher::Run() {
  LLOG_CHECK(!loop_thread_.joinable()) << "dispatcher run twice";
  event_base_ = event_base_new();
  LLOG_CHECK(event_base_ != nullptr) << "event base new failure";
  // The wakeup event has no descriptor and fires only through event_active; EV_PERSIST keeps it
  // armed after each firing.
  wakeup_ = event_new(event_base_, -1, EV_READ | EV_PERSIST, &EventDispatcher::OnLoopEvent, this);
  event_add(wakeup_, nullptr);
  event_base* base = event_base_;
  struct event* wakeup = wakeup_;
  const std::string name = name_;
  const std::shared_ptr<std::atomic<bool>> orphaned = orphaned_;
  // The thread works on copies so that it never reads a dispatcher that is going away.
  loop_thread_ = std::thread([base, wakeup, name, orphaned] {
    event_base_dispatch(base);
    LLOG(LOG_VERBOSE) << "[" << name << "]"
                      << " thread exit ...";
    // Without orphaned, Release frees these after the join.
    if (*orphaned) {
      event_free(wakeup);
      event_base_free(base);
    }
  });
  std::lock_guard<std::mutex> lock(mutex_);
  // Events registered before this line are refused.
  running_ = true;
}

bool EventDispatcher::Register(const EventPtr& event) {
  if (running_) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: a Stop between the two looks must not strand the event.
    if (running_) {
      pending_.push_back(event);
      // Several activations before the loop runs may fire the callback once, which is why each
      // pass drains the whole queue.
      event_active(wakeup_, EV_READ, 0);
      return true;
    }
  }
  // Returning false lets a caller such as MediaPipe::Release skip waiting for an answer.
  LLOG(LOG_ERROR) << "try to regsiter when not runnig:" << name_ << " what:" << event->type();
  return false;
}

void EventDispatcher::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return;
  running_ = false;
  // On the loop thread the loop is broken directly.
  if (std::this_thread::get_id() == loop_thread_.get_id()) {
    lock.unlock();
    const int r = event_base_loopbreak(event_base_);
    LLOG(LOG_VERBOSE) << "[" << name_ << "]"
                      << " event break event:" << r;
    return;
  }
  // From other threads, the break is scheduled to run on the loop thread. The record sits in
  // quit_records_ so it can still be freed if it never fires.
  auto* record = new QuitRecord{this, nullptr};
  record->ev = event_new(event_base_, -1, 0, &EventDispatcher::OnQuitEvent, record);
  quit_records_.insert(record);
  const timeval zero{0, 0};
  event_add(record->ev, &zero);
}

void EventDispatcher::Release() {
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    pending_.clear();
    // Timers that have not fired are freed, and their events are never delivered.
    FreeTimersLocked();
  }
  // event_base_ is null if the dispatcher never ran or was already released, so a second Release
  // only clears state.
  if (event_base_) {
    event_free(wakeup_);
    wakeup_ = nullptr;
    event_base_free(event_base_);
    event_base_ = nullptr;
  }
  LLOG(LOG_VERBOSE) << "[" << name_ << "]"
                    << " dispatcher release";
}

void EventDispatcher::UnRegister(const EventPtr& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == event) {
      pending_.erase(it);
      LLOG(LOG_VERBOSE) << "cancel no-delay event success.";
      return;
    }
  }
  // A queued event was removed above; an immediate event not found there has already been
  // dispatched.
  if (event->delay_ < 1) {
    LLOG(LOG_VERBOSE) << "cancel no delay event failed. type:" << event->type_ << "not found in queue";
    return;
  }
  if (!event->timer_key_) {
    LLOG(LOG_VERBOSE) << "cancel delay event failed. extra data not set";
    return;
  }
  auto itr = timer_events_.find(event->timer_key_);
  LLOG_CHECK(itr != timer_events_.end())
      << "cancel delay event failed. extra data set but timer not found. please check logic";
  event->timer_key_ = nullptr;
  // Frees the libevent timer and its record, so the event is never delivered.
  FreeTimerEvent(itr->first, itr->second);
  timer_events_.erase(itr);
  LLOG(LOG_VERBOSE) << "cancel delay event success.";
}

void EventDispatcher::FreeTimerEvent(TimerRecord* record, struct event* ev) {
  event_free(ev);
  delete record;
}

void EventDispatcher::OnLoopEvent(int, short, void* arg) {
  auto* self = static_cast<EventDispatcher*>(arg);
  // A handler may drop the last owner of the dispatcher; it then goes away only after this pass.
  const std::shared_ptr<EventDispatcher> keep = self->weak_from_this().lock();
  // Stop ends draining early and leaves the rest of the queue undelivered.
  while (self->running_) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->pending_.empty()) return;
    EventPtr event = std::move(self->pending_.front());
    self->pending_.pop_front();
    if (event->delay_ < 1) {
      // The lock is released before dispatching, so a handler may register events.
      lock.unlock();
      DispatchEvent(event);
      continue;
    }
    using namespace std::chrono;
    // A 100 ms event popped 30 ms after its post gets a 70 ms timer; a deadline already past gives
    // 0.
    long long remaining = duration_cast<microseconds>(event->deadline_ - steady_clock::now()).count();
    if (remaining < 0) remaining = 0;
    const timeval tv{static_cast<time_t>(remaining / 1000000), static_cast<suseconds_t>(remaining % 1000000)};
    auto* record = new TimerRecord{self, event};
    struct event* ev = event_new(self->event_base_, -1, 0, &EventDispatcher::OnTimerEvent, record);
    event_add(ev, &tv);
    event->timer_key_ = record;
    // This insertion happens under the lock still held from the pop.
    self->timer_events_[record] = ev;
  }
}

void EventDispatcher::OnTimerEvent(int, short, void* arg) {
  auto* record = static_cast<TimerRecord*>(arg);
  EventDispatcher* self = record->dispatcher;
  const std::shared_ptr<EventDispatcher> keep = self->weak_from_this().lock();
  EventPtr event = record->event;
  {
    // The record is removed under the lock before dispatch, so an UnRegister can no longer find
    // it.
    std::lock_guard<std::mutex> lock(self->mutex_);
    event->timer_key_ = nullptr;
    auto itr = self->timer_events_.find(record);
    LLOG_CHECK(itr != self->timer_events_.end());
    self->FreeTimerEvent(itr->first, itr->second);
    self->timer_events_.erase(itr);
  }
  DispatchEvent(event);
}

void EventDispatcher::OnQuitEvent(int, short, void* arg) {
  auto* record = static_cast<QuitRecord*>(arg);
  EventDispatcher* self = record->dispatcher;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->quit_records_.erase(record);
  }
  event_free(record->ev);
  // The loop leaves after the callbacks of the current pass.
  const int r = event_base_loopbreak(self->event_base_);
  LLOG(LOG_VERBOSE) << "[" << self->name_ << "]"
                    << "event_base_loopbreak: " << r;
  delete record;
}

void EventDispatcher::DispatchEvent(const EventPtr& event) {
  // An event whose handler is gone is dropped with a log line.
  const std::shared_ptr<EventHandler> handler = event->handler_.lock();
  if (!handler) {
    LLOG(LOG_VERBOSE) << "invalid handler session ";
    return;
  }
  handler->HandleEvent(event);
}

}  // namespace ksv
