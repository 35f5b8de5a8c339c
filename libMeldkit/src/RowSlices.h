// Splits a picture's rows into bands run as parallel tasks and waits for all of them.
#pragma once

#include <future>
#include <vector>

namespace meldkit_detail {

// fn(firstRow, endRow) for `slices` bands of rows / slices rows each, the last band taking the
// remainder. A band whose thread cannot be started runs on this thread when its turn to be
// collected comes. Bands are collected in order; an exception of a band reaches the caller.
template <class Fn>
void runRowSlices(int rows, int slices, Fn fn) {
  const int per = rows / slices;
  // With fewer rows than bands only the last band has rows; it needs no thread of its own.
  if (per == 0) {
    if (rows > 0) fn(0, rows);
    return;
  }
  std::vector<std::future<void>> tasks;
  tasks.reserve(slices);
  for (int k = 0; k < slices; ++k) {
    const int first = k * per;
    const int end = k == slices - 1 ? rows : first + per;
    tasks.push_back(std::async(std::launch::async | std::launch::deferred, fn, first, end));
  }
  for (auto& t : tasks) t.get();
}

}  // namespace meldkit_detail
