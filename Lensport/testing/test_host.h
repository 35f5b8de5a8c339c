#pragma once

// A stand-in for the desktop runtime: it provides the four host calls, loads the extension with
// dlopen (or takes one linked in), creates a context, calls functions by name and records the
// status events the extension sends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_extension.h"

namespace lensport {
namespace host {

struct Object {
  bool isString = false;
  std::string text;                 // a String's text
  std::string className;            // an instance's class
  std::vector<const Object*> args;  // an instance's constructor arguments (null when unset)
};

struct StatusEvent {
  FREContext ctx;
  std::string code;
  std::string level;
};

class Host {
 public:
  static Host& get();

  // Loads a built extension as the runtime does: dlopen, then its initializer and one context.
  bool load(const std::string& path, std::string* error);
  // Takes an extension linked into this program.
  void attach(FREInitializer initializer);
  void* symbol(const char* name);

  std::vector<std::string> functionNames() const;
  FREObject call(const std::string& function, std::vector<FREObject> args);
  FREObject string(const std::string& text);
  const Object* object(FREObject handle) const { return static_cast<const Object*>(handle); }
  FREContext context() const { return mCtx; }
  void finalizeContext();

  std::vector<StatusEvent> events();
  // Waits until at least n events have arrived.
  bool waitForEvents(size_t n, std::chrono::milliseconds timeout);

  // Host calls that fail on purpose.
  std::atomic<bool> failNewObject{false};
  std::atomic<bool> failNewString{false};
  std::atomic<bool> failGetUTF8{false};

  // The host's side of the calls.
  FREObject newObject(std::unique_ptr<Object> object);
  void recordEvent(FREContext ctx, const char* code, const char* level);

 private:
  Host() = default;
  void createContext(FREInitializer initializer);

  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::deque<std::unique_ptr<Object>> mObjects;
  std::vector<StatusEvent> mEvents;
  void* mLibrary = nullptr;
  FREContextFinalizer mFinalizer = nullptr;
  const FRENamedFunction* mFunctions = nullptr;
  uint32_t mFunctionCount = 0;
  FREContext mCtx = nullptr;
  int mContextToken = 0;
};

}  // namespace host
}  // namespace lensport
