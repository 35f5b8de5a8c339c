#include "BlenderTaskPool.h"

#include <atomic>

namespace ksv {
namespace blender_detail {

struct TaskPool::Job {
  const std::function<void(int)>* task = nullptr;
  int count = 0;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;
  std::exception_ptr error;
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
      (*job.task)(i);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(job.mutex);
    if (error && !job.error) job.error = error;
    if (++job.done == job.count) job.finished.notify_all();
  }
}

void TaskPool::workerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      // Every item of the front job is being claimed from here on; the next idle worker looks at
      // the job behind it.
      if (job->next.load() >= job->count - 1) queue_.pop_front();
    }
    work(*job);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
  }
}

void TaskPool::run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  if (count > 1 && !threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    wake_.notify_all();
  }
  work(*job);
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->count; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == job) {
        queue_.erase(it);
        break;
      }
    }
  }
  if (job->error) std::rethrow_exception(job->error);
}

void TaskPool::runBands(int rows, int n, const std::function<void(int, int)>& task) {
  if (n <= 0) return;
  const int band = rows / n;
  run(n, [&](int k) {
    const int begin = k * band;
    const int end = k == n - 1 ? rows : (k + 1) * band;
    if (begin < end) task(begin, end);
  });
}

}  // namespace blender_detail
}  // namespace ksv
