#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Any.h"

class ZRHandler;

// A message code with named fields, bound to the handler that will receive it. Posters build a
// fresh message (dup of a template, then set) and never change it after posting.
class ZRMessage : public std::enable_shared_from_this<ZRMessage> {
 public:
  explicit ZRMessage(uint32_t what) : mWhat(what) {}

  uint32_t what() const { return mWhat; }
  std::weak_ptr<ZRHandler> getHandler() const { return mHandler; }
  void setHandler(const std::shared_ptr<ZRHandler>& handler) { mHandler = handler; }

  template <typename T>
  void set(const std::string& name, const typename identity<T>::type& value) {
    mFields[name] = Any::from<T>(value);
  }

  template <typename T>
  bool find(const std::string& name, typename identity<T>::type* out) {
    auto it = mFields.find(name);
    if (it == mFields.end()) return false;
    *out = it->second.AnyCast<T>();
    return true;
  }

  std::shared_ptr<ZRMessage> dup() const;
  void post();
  void postWithDelayMs(int ms);

 private:
  std::unordered_map<std::string, Any> mFields;
  std::weak_ptr<ZRHandler> mHandler;
  uint32_t mWhat;
};
