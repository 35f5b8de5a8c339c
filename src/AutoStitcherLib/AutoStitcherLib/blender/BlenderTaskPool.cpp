/*
 * A fixed set of threads runs jobs of numbered items, calling task(i) once for each i. start()
 * queues a shared Job. Workers take the newest queued job and, like the thread in wait(), claim
 * indexes from its atomic counter in work(), so items go to whoever asks first. Each finished item
 * is counted under the job's own mutex, and the last one wakes wait(), which rethrows the first
 * captured exception. The pool mutex guards only the queue and the stop flag.
 */
#include "BlenderTaskPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace ksv {
namespace blender_detail {

struct TaskPool::Job {
  std::function<void(int)> task;
  int count = 0;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;
  std::exception_ptr error;

  bool claimable() const { return next.load() < count; }
};

TaskPool::TaskPool(int workers) {
  try {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::work(Job& job) {
  for (;;) {
    const int i = job.next.fetch_add(1);
    if (i >= job.count) return;
    std::exception_ptr error;
    try {
      job.task(i);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(job.mutex);
    if (error && !job.error) job.error = error;
    // Items that threw are counted too, so done always reaches count and wait() returns.
    if (++job.done == job.count) job.finished.notify_all();
  }
}

void TaskPool::workerLoop() {
  for (;;) {
    Ticket job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopping_) return;
        // Jobs whose items are all claimed need no more hands; their claimers finish them.
        queue_.erase(
            std::remove_if(queue_.begin(), queue_.end(), [](const Ticket& j) { return !j->claimable(); }),
            queue_.end());
        if (!queue_.empty()) {
          job = queue_.back();
          break;
        }
        wake_.wait(lock);
      }
    }
    work(*job);
  }
}

TaskPool::Ticket TaskPool::start(int count, std::function<void(int)> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  job->count = std::max(count, 0);
  // With no items or no worker threads nothing is queued, and wait() runs every item on its
  // caller.
  if (job->count > 0 && !threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    wake_.notify_all();
  }
  return job;
}

void TaskPool::wait(const Ticket& job) {
  if (!job) return;
  work(*job);
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->count; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

void TaskPool::run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  wait(start(count, task));
}

void TaskPool::runBands(int rows, int n, const std::function<void(int, int)>& task) {
  if (n <= 0) return;
  // For rows = 10 and n = 4, band = 2 and the bands are [0, 2), [2, 4), [4, 6), [6, 10). With rows
  // = 3 the first three bands are empty and skipped.
  const int band = rows / n;
  run(n, [&](int k) {
    const int begin = k * band;
    const int end = k == n - 1 ? rows : (k + 1) * band;
    if (begin < end) task(begin, end);
  });
}

}  // namespace blender_detail
}  // namespace ksv
