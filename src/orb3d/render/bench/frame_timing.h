// What the render engine's benchmarks share to split a frame into its phases.
#pragma once

#include <chrono>
#include <iostream>
#include <streambuf>

namespace orb3dbench {

// Swallows standard output while it lives: the draw diagnostics go there at every mesh draw and
// are not what is measured.
class SilencedStdout {
 public:
  SilencedStdout() : previous_(std::cout.rdbuf(&null_)) {}
  ~SilencedStdout() { std::cout.rdbuf(previous_); }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int overflow(int c) override { return c; }
  };
  NullBuffer null_;
  std::streambuf* previous_;
};

// Adds the wall time step() takes, in milliseconds, to `total`.
template <class Step>
void addMs(double& total, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orb3dbench
