// Holds a meridex run right after it made its output's temporary file, until the test releases
// it: a test acts on the temporary or its folder at a point the program cannot pass meanwhile,
// whatever the speed of the machine. A library preloaded into the program does the holding; the
// program itself knows nothing of it.
#pragma once

#include <atomic>
#include <string>

namespace ksv::test {

class TemporaryHold {
 public:
  explicit TemporaryHold(const std::string& folder);  // the FIFO goes there
  ~TemporaryHold();                                   // releases a run still held
  TemporaryHold(const TemporaryHold&) = delete;
  TemporaryHold& operator=(const TemporaryHold&) = delete;

  // Environment settings for a shell command line, put before the program (or a wrapper that
  // passes its environment on).
  std::string shellPrefix() const;
  // Waits until the run is held, or until `ended` (the run ended without coming to the hold):
  // whether it is held.
  bool waitUntilHeld(const std::atomic<bool>& ended);
  // Lets the held run go on.
  void release();

 private:
  std::string fifo_;
  int write_ = -1;
};

// Environment settings for a shell command line, put before meridex: the run is sent SIGTERM at
// the moment it has made its private runtime folder for Qt's start-up, and goes no further but by
// the interruption.
std::string terminateAtRuntimeFolder();

}  // namespace ksv::test
