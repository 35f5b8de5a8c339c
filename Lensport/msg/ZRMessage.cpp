/*
 * Copies and posts messages. dup gives a message with the same code, the same handler and cloned
 * field values. Posting follows the weak links from message to handler to looper, and drops the
 * message with a warning if either has gone.
 */
#include "ZRMessage.h"

#include "ZRHandler.h"
#include "ZRLooper.h"

std::shared_ptr<ZRMessage> ZRMessage::dup() const {
  auto copy = std::make_shared<ZRMessage>(mWhat);
  copy->mHandler = mHandler;
  copy->mFields = mFields;
  return copy;
}

void ZRMessage::post() { postWithDelayMs(0); }

void ZRMessage::postWithDelayMs(int ms) {
  auto handler = mHandler.lock();
  if (!handler) {
    Log.w(nullptr, "ZRMessage.post(), handler not exits now");
    return;
  }
  auto looper = handler->getLooperWp().lock();
  if (!looper) {
    Log.w(nullptr, "ZRMessage.post(), looper not exits now");
    return;
  }
  // shared_from_this needs the message to be owned by a shared_ptr, as obtainMessage and dup
  // arrange.
  looper->sendMessageWithDelayMs(shared_from_this(), ms);
}

std::shared_ptr<ZRMessage> ZRHandler::obtainMessage(uint32_t what) {
  auto msg = std::make_shared<ZRMessage>(what);
  msg->setHandler(shared_from_this());
  return msg;
}
