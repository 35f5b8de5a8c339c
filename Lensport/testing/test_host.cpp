/*
 * Implements the fake runtime host: one process-wide Host either loads an extension with dlopen or
 * takes an initializer linked in, runs that initializer once and stores the function table the
 * context initializer returns, so call can dispatch by name. The exported C functions are the
 * calls the extension makes back into the runtime; they build Objects through newObject, which
 * keeps each one owned by the host, and they add status events to a list that waitForEvents
 * watches under the same mutex. Fail flags on the singleton turn those calls into errors on
 * demand.
 */
#include "test_host.h"

#include <dlfcn.h>

#include <cstring>

namespace lensport {
namespace host {

Host& Host::get() {
  // The host is allocated and never deleted, so no static destructor runs at exit; the exported C
  // functions reach it only through this call.
  static Host* host = new Host;  // outlives the extension's threads
  return *host;
}

bool Host::load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol at load time, so an extension needing a host call that is not
  // exported fails here rather than on first use.
  mLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!mLibrary) {
    if (error) *error = dlerror();
    return false;
  }
  auto initializer = reinterpret_cast<FREInitializer>(dlsym(mLibrary, "UvcxuExtInitializer"));
  // Both entry points must be exported, but only the initializer is called; the finalizer used
  // later is the one the initializer hands back.
  if (!initializer || !dlsym(mLibrary, "UvcxuExtFinalizer")) {
    if (error) *error = "entry points not exported";
    return false;
  }
  createContext(initializer);
  return true;
}

void Host::attach(FREInitializer initializer) { createContext(initializer); }

void* Host::symbol(const char* name) { return mLibrary ? dlsym(mLibrary, name) : nullptr; }

void Host::createContext(FREInitializer initializer) {
  void* extData = nullptr;
  FREContextInitializer ctxInit = nullptr;
  initializer(&extData, &ctxInit, &mFinalizer);
  // The context handle is the address of a member int; the host only passes and stores it, so
  // events can be matched against context().
  mCtx = &mContextToken;
  // The context initializer fills mFunctionCount and mFunctions; functionNames and call read that
  // table in place.
  ctxInit(extData, reinterpret_cast<const uint8_t*>(""), mCtx, &mFunctionCount, &mFunctions);
}

std::vector<std::string> Host::functionNames() const {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < mFunctionCount; ++i)
    names.emplace_back(reinterpret_cast<const char*>(mFunctions[i].name));
  return names;
}

FREObject Host::call(const std::string& function, std::vector<FREObject> args) {
  for (uint32_t i = 0; i < mFunctionCount; ++i) {
    // Linear scan by name, where the first match wins; an unknown name reaches the final return
    // and yields null without calling anything.
    if (function == reinterpret_cast<const char*>(mFunctions[i].name)) {
      return mFunctions[i].function(mCtx, mFunctions[i].functionData, static_cast<uint32_t>(args.size()),
                                    args.empty() ? nullptr : args.data());
    }
  }
  return nullptr;
}

FREObject Host::string(const std::string& text) {
  auto o = std::make_unique<Object>();
  o->isString = true;
  o->text = text;
  return newObject(std::move(o));
}

// The handle is the raw Object pointer, and mObjects is only appended to, so every handle stays
// valid for the host's lifetime.
FREObject Host::newObject(std::unique_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(mMutex);
  mObjects.push_back(std::move(object));
  return mObjects.back().get();
}

void Host::finalizeContext() {
  if (mFinalizer) mFinalizer(mCtx);
}

void Host::recordEvent(FREContext ctx, const char* code, const char* level) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Notifying under the lock lets waitForEvents' predicate see the new size.
  mEvents.push_back(StatusEvent{ctx, code, level});
  mCv.notify_all();
}

std::vector<StatusEvent> Host::events() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEvents;
}

bool Host::waitForEvents(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // Returns false when the timeout passes with fewer than n events recorded.
  return mCv.wait_for(lock, timeout, [&] { return mEvents.size() >= n; });
}

}  // namespace host
}  // namespace lensport

using lensport::host::Host;
using lensport::host::Object;

extern "C" {

__attribute__((visibility("default"))) FREResult FREGetObjectAsUTF8(FREObject object, uint32_t* length,
                                                                    const uint8_t** value) {
  const Object* o = static_cast<const Object*>(object);
  // The returned pointer points into the Object's own text, so it lives as long as the host keeps
  // the object.
  if (Host::get().failGetUTF8 || !o || !o->isString) return FRE_TYPE_MISMATCH;
  *length = static_cast<uint32_t>(o->text.size());
  *value = reinterpret_cast<const uint8_t*>(o->text.c_str());
  return FRE_OK;
}

__attribute__((visibility("default"))) FREResult FRENewObjectFromUTF8(uint32_t length, const uint8_t* value,
                                                                      FREObject* object) {
  if (Host::get().failNewString) return FRE_INSUFFICIENT_MEMORY;
  auto o = std::make_unique<Object>();
  o->isString = true;
  // Exactly length bytes are copied, so value need not be null-terminated.
  o->text.assign(reinterpret_cast<const char*>(value), length);
  *object = Host::get().newObject(std::move(o));
  return FRE_OK;
}

__attribute__((visibility("default"))) FREResult FRENewObject(const uint8_t* className, uint32_t argc,
                                                              FREObject argv[], FREObject* object,
                                                              FREObject* thrownException) {
  if (Host::get().failNewObject) return FRE_ACTIONSCRIPT_ERROR;
  auto o = std::make_unique<Object>();
  o->className = reinterpret_cast<const char*>(className);
  // Arguments are kept as raw pointers to host-owned Objects, so a test can inspect what the
  // constructor was given.
  for (uint32_t i = 0; i < argc; ++i) o->args.push_back(static_cast<const Object*>(argv[i]));
  *object = Host::get().newObject(std::move(o));
  return FRE_OK;
}

__attribute__((visibility("default"))) FREResult FREDispatchStatusEventAsync(FREContext ctx,
                                                                             const uint8_t* code,
                                                                             const uint8_t* level) {
  // A null context, code or level is rejected before anything is recorded.
  if (!ctx || !code || !level) return FRE_INVALID_ARGUMENT;
  Host::get().recordEvent(ctx, reinterpret_cast<const char*>(code), reinterpret_cast<const char*>(level));
  return FRE_OK;
}
}
