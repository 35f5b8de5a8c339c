// A small typed message with named values, delivered on a dispatcher's thread to the handler it
// names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "any.h"
#include "llog.h"

namespace ksv {

class EventDispatcher;
class Event;
struct TimerRecord;

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void HandleEvent(const std::shared_ptr<Event>& event) = 0;
};

class Event : public std::enable_shared_from_this<Event> {
 public:
  Event(uint32_t type, std::weak_ptr<EventHandler> handler, std::weak_ptr<EventDispatcher> dispatcher);

  template <typename T>
  std::shared_ptr<Event> SetData(const std::string& key, const T& value) {
    data_[key] = any(value);
    return shared_from_this();
  }

  // False (with an INFO line) when the key is absent; std::bad_cast when it holds another type.
  template <typename T>
  bool GetDataCopy(const std::string& key, T& out) const {
    const auto it = data_.find(key);
    if (it == data_.end()) {
      LLOG(LOG_INFO) << "unable to find key: " << key;
      return false;
    }
    out = it->second.get<T>();
    return true;
  }

  // False when the event was dropped (the dispatcher is gone or does not run), so that a caller
  // never waits for an answer nobody will give.
  bool Post() { return PostWithDelay(0); }
  bool PostWithDelay(int ms);

  std::shared_ptr<Event> Clone() const;
  std::shared_ptr<Event> set_handler(const std::shared_ptr<EventHandler>& handler);
  std::shared_ptr<Event> set_dispatcher(const std::shared_ptr<EventDispatcher>& dispatcher);

  uint32_t type() const { return type_; }
  void set_type(uint32_t type) { type_ = type; }
  int delay() const { return delay_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::weak_ptr<EventHandler> handler() const { return handler_; }

 private:
  friend class EventDispatcher;

  TimerRecord* timer_key_ = nullptr;  // owned by the dispatcher while a timer is armed
  uint32_t type_;
  int delay_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::weak_ptr<EventHandler> handler_;
  std::weak_ptr<EventDispatcher> dispatcher_;
  std::unordered_map<std::string, any> data_;
};

using EventPtr = std::shared_ptr<Event>;

EventPtr NewEvent(uint32_t type, const std::shared_ptr<EventHandler>& handler,
                  const std::shared_ptr<EventDispatcher>& dispatcher);
EventPtr CloneEventAndAlterType(const EventPtr& event, uint32_t type);

}  // namespace ksv
