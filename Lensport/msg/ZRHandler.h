/*
 * Base class for message receivers. A handler knows its looper only weakly, builds messages
 * addressed to itself, and has handleMessage called on the looper's thread for each message
 * posted.
 */
#pragma once

#include <cstdint>
#include <memory>

class ZRLooper;
class ZRMessage;

class ZRHandler : public std::enable_shared_from_this<ZRHandler> {
 public:
  explicit ZRHandler(const std::shared_ptr<ZRLooper>& looper) : mLooper(looper) {}
  virtual ~ZRHandler() = default;

  // The handler must already be held by a shared handle.
  std::shared_ptr<ZRMessage> obtainMessage(uint32_t what);
  std::weak_ptr<ZRLooper> getLooperWp() const { return mLooper; }

  virtual void handleMessage(const std::shared_ptr<ZRMessage>& msg) = 0;

 private:
  std::weak_ptr<ZRLooper> mLooper;
};
