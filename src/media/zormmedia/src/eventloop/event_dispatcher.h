// One libevent loop on a thread of its own that delivers posted events, in posting order, to the
// handlers they name.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "event.h"

struct event;
struct event_base;

namespace ksv {

struct TimerRecord {
  EventDispatcher* dispatcher;
  EventPtr event;
};

struct QuitRecord {
  EventDispatcher* dispatcher;
  struct event* ev;
};

class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
 public:
  EventDispatcher();
  // A dispatcher still running stops and joins its thread here rather than leave it behind.
  virtual ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void Run();
  // False when the event was dropped because the dispatcher does not run.
  bool Register(const EventPtr& event);
  void UnRegister(const EventPtr& event);
  void Stop();
  // From any thread but the loop's own, after Stop or once the loop has ended.
  void Release();

  bool running() const { return running_.load(); }
  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }

 private:
  static void OnLoopEvent(int fd, short what, void* arg);
  static void OnTimerEvent(int fd, short what, void* arg);
  static void OnQuitEvent(int fd, short what, void* arg);
  static void DispatchEvent(const EventPtr& event);
  void FreeTimerEvent(TimerRecord* record, struct event* ev);
  void FreeTimersLocked();

  std::mutex mutex_;
  std::list<EventPtr> pending_;
  std::unordered_map<TimerRecord*, struct event*> timer_events_;
  std::set<QuitRecord*> quit_records_;
  event_base* event_base_ = nullptr;
  struct event* wakeup_ = nullptr;
  std::thread loop_thread_;
  // Set when the dispatcher went away on its own loop thread: the thread, no longer joined by
  // anyone, frees the base itself once the loop has ended.
  std::shared_ptr<std::atomic<bool>> orphaned_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running_{false};
  std::string name_;
};

}  // namespace ksv
