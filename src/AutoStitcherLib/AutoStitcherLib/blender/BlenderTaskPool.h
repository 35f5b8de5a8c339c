// Worker threads kept by one blender for its whole life, so that a video frame does not pay for
// starting and joining a dozen threads. Internal to the blender.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ksv {
namespace blender_detail {

class TaskPool {
 public:
  struct Job;
  using Ticket = std::shared_ptr<Job>;

  // Starts the given number of worker threads (the caller of run() and wait() works too). If a
  // thread cannot be started, the ones already running are joined and the error passes on.
  explicit TaskPool(int workers);
  // Joins the workers; every started job must have been waited for.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands task(i) for every i in [0, count) to the workers and returns at once. Idle workers take
  // the newest job first, so work started later (a nested run) is not stuck behind a long job.
  Ticket start(int count, std::function<void(int)> task);
  // Works through the job's unclaimed items on the calling thread, then waits until every item
  // has finished. The first exception a task threw is rethrown here.
  void wait(const Ticket& job);
  // start() and wait(). A task may itself call run(): its caller works through its own items, so
  // a busy pool slows it down but never blocks it.
  void run(int count, const std::function<void(int)>& task);

  // Rows [0, rows) cut into n bands of rows / n (the last band takes the rest), each band handed
  // to task(begin, end) as one item.
  void runBands(int rows, int n, const std::function<void(int, int)>& task);

  int lanes() const { return static_cast<int>(threads_.size()) + 1; }

 private:
  void workerLoop();
  // Claims and runs items of job until none is left unclaimed.
  static void work(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Ticket> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace blender_detail
}  // namespace ksv
