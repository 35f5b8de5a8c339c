/*
 * Events carry a type, weak references to their handler and dispatcher, and named any values.
 * Setters return shared_from_this so calls chain, which requires every event to be owned by a
 * shared_ptr, as NewEvent makes them. Posting records the delay and its deadline, then hands the
 * event to the dispatcher. Because the references are weak, an event keeps neither its handler nor
 * its dispatcher alive, and posting after the dispatcher is gone fails.
 */
#include "event.h"

#include "event_dispatcher.h"

namespace ksv {

Event::Event(uint32_t type, std::weak_ptr<EventHandler> handler, std::weak_ptr<EventDispatcher> dispatcher)
    : type_(type), handler_(std::move(handler)), dispatcher_(std::move(dispatcher)) {
  data_.max_load_factor(1.0f);
}

bool Event::PostWithDelay(int ms) {
  delay_ = ms;
  // The deadline is measured from the post, so time spent in the queue counts toward the delay.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const std::shared_ptr<EventDispatcher> dispatcher = dispatcher_.lock();
  if (!dispatcher) {
    LLOG(LOG_INFO) << "weak dispatcher is invalid now";
    return false;
  }
  return dispatcher->Register(shared_from_this());
}

EventPtr Event::Clone() const {
  // The copy has no timer_key_ and a zero delay until it is posted.
  auto copy = std::make_shared<Event>(type_, handler_, dispatcher_);
  copy->data_ = data_;  // any's copy clones the held value
  return copy;
}

EventPtr Event::set_handler(const std::shared_ptr<EventHandler>& handler) {
  handler_ = handler;
  return shared_from_this();
}

EventPtr Event::set_dispatcher(const std::shared_ptr<EventDispatcher>& dispatcher) {
  dispatcher_ = dispatcher;
  return shared_from_this();
}

EventPtr NewEvent(uint32_t type, const std::shared_ptr<EventHandler>& handler,
                  const std::shared_ptr<EventDispatcher>& dispatcher) {
  return std::make_shared<Event>(type, handler, dispatcher);
}

EventPtr CloneEventAndAlterType(const EventPtr& event, uint32_t type) {
  EventPtr copy = event->Clone();
  copy->set_type(type);
  return copy;
}

}  // namespace ksv
