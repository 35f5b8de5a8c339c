// std::cout and std::cerr of the program, where libraries print too (the calibration solver's
// progress table, OpenCV's warnings), write whole lines through the program's line writer: on a
// full pipe that does not block they wait for room; a flush does not cut a line, and the lines of
// two threads never mix. The streams are the process's own, so the cases run in a process of their
// own.
#include "linestreams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "output_writes.h"

namespace {

using ksv::test::writtenThroughFullPipe;

// Thread a begins a line, thread b writes a whole one meanwhile, then a ends its own.
void twoThreadsMeet() {
  std::mutex m;
  std::condition_variable changed;
  int step = 0;
  const auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return step == wanted; });
  };
  const auto go = [&](int next) {
    std::lock_guard<std::mutex> lock(m);
    step = next;
    changed.notify_all();
  };
  std::thread a([&] {
    std::cout << "a begins, " << std::flush;
    go(1);
    waitFor(2);
    std::cout << "a ends" << std::endl;
  });
  std::thread b([&] {
    waitFor(1);
    std::cout << "b whole" << std::endl;
    go(2);
  });
  a.join();
  b.join();
}

// What the streams wrote in each case, checked in the process that set them up; true when whole.
bool streamsWriteWholeLines() {
  ksv::writeStandardStreamsByLine();
  bool waitedOut = false, waitedErr = false, unused = false;
  // As the solver prints its table: a header and a row in one insertion, ended by std::endl; then
  // text that a thread leaves unended, written when the thread ends.
  const std::string out = writtenThroughFullPipe(
      STDOUT_FILENO, 0,
      [] {
        std::cout << "iter      cost\n   0  7.996706e+03" << std::endl;
        std::cout << "unended " << 42 << std::flush;
      },
      &waitedOut);
  // std::cerr flushes after every insertion.
  const std::string err = writtenThroughFullPipe(
      STDERR_FILENO, 0,
      [] {
        std::cerr << "[ WARN:0] "
                  << "a library's warning" << std::endl;
      },
      &waitedErr);
  const std::string met = writtenThroughFullPipe(STDOUT_FILENO, 4096, twoThreadsMeet, &unused);
  const bool whole = waitedOut && waitedErr && out == "iter      cost\n   0  7.996706e+03\nunended 42" &&
                     err == "[ WARN:0] a library's warning\n" && met == "b whole\na begins, a ends\n";
  if (!whole)
    std::fprintf(stderr, "waited %d %d\nout [%s]\nerr [%s]\nmet [%s]\n", waitedOut, waitedErr, out.c_str(),
                 err.c_str(), met.c_str());
  return whole;
}

TEST(LineStreams, WholeLinesOnAFullPipeThatDoesNotBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(streamsWriteWholeLines() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
