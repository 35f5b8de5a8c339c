// Worker threads kept by one blender for its whole life, so that a video frame does not pay for
// starting and joining a dozen threads. Internal to the blender.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ksv {
namespace blender_detail {

class TaskPool {
 public:
  // Starts the given number of worker threads (the caller of run() always works too). If a thread
  // cannot be started, the ones already running are joined and the error passes on.
  explicit TaskPool(int workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Calls task(i) once for every i in [0, count) on the workers and the calling thread and returns
  // when all calls have finished. A task may itself call run(): the caller of a nested run works
  // through its own items, so a busy pool slows it down but never blocks it. The first exception a
  // task throws is rethrown here once every item is done.
  void run(int count, const std::function<void(int)>& task);

  // Rows [0, rows) cut into n bands of rows / n (the last band takes the rest), each band handed
  // to task(begin, end) as one item.
  void runBands(int rows, int n, const std::function<void(int, int)>& task);

  int lanes() const { return static_cast<int>(threads_.size()) + 1; }

 private:
  struct Job;
  void workerLoop();
  // Claims and runs items of job until none is left unclaimed.
  static void work(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace blender_detail
}  // namespace ksv
