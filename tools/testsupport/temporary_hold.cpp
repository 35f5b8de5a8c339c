#include "temporary_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

namespace ksv::test {

TemporaryHold::TemporaryHold(const std::string& folder) : fifo_(folder + "/temporary-hold.fifo") {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_);
}

TemporaryHold::~TemporaryHold() {
  release();
  ::unlink(fifo_.c_str());
}

namespace {

std::string preloadSetting() {
  // Added to what is preloaded already (the sanitizer tests keep the GL driver loaded so). gcc's
  // AddressSanitizer runtime is a library of its own that refuses to start unless it comes first.
  std::string preload = buildDir() + "/tools/libksv_hold_at_temporary.so";
  if (*KSV_ASAN_RUNTIME) preload = std::string(KSV_ASAN_RUNTIME) + " " + preload;
  if (const char* before = std::getenv("LD_PRELOAD"); before && *before) preload += std::string(" ") + before;
  return "LD_PRELOAD='" + preload + "'";
}

}  // namespace

std::string TemporaryHold::shellPrefix() const {
  return preloadSetting() + " KSV_HOLD_AT_TEMPORARY='" + fifo_ + "'";
}

std::string terminateAtRuntimeFolder() { return preloadSetting() + " KSV_TERMINATE_AT_RUNTIME_FOLDER=1"; }

bool TemporaryHold::waitUntilHeld(const std::atomic<bool>& ended) {
  // An open for writing that does not wait succeeds only once the program has the FIFO open for
  // reading, which it does only where it is held; a run that ended never will.
  while (write_ < 0) {
    write_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (write_ >= 0) break;
    if (errno != ENXIO || ended) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TemporaryHold::release() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

}  // namespace ksv::test
