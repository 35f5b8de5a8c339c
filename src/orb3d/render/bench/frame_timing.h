// What the render engine's benchmarks share to split a frame into its phases.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace orb3dbench {

// Swallows standard output while it lives: the draw diagnostics go there at every mesh draw and
// are not what is measured. They are written to the descriptor, which is what is swapped.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

// Adds the wall time step() takes, in milliseconds, to `total`.
template <class Step>
void addMs(double& total, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orb3dbench
