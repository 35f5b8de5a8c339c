// Decouples the stage in front from the stages behind: a bounded queue handed on by a worker
// thread of its own.
//
// Threads: Init, Notify and Close are called by the thread that drives the chain in front
// (preparation, then the source's thread); Filter by the stage in front; the worker calls the next
// stage's Filter. A refusal or an exception there fails the queue: later items are refused and the
// chain's context is marked failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "llog.h"
#include "media_filter.h"

namespace ksv {

template <typename T>
class QueueFilter : public MediaFilter<T, T> {
 public:
  // 0 or less: unbounded.
  explicit QueueFilter(int capacity) : capacity_(capacity) {}
  // A queue never closed stops and joins its worker here instead of leaving it running.
  ~QueueFilter() override { StopWorker(); }

  bool Init(MediaContext* ctx) override {
    LLOG_CHECK(this->next_filter_ != nullptr);
    if (!this->next_filter_->Init(ctx)) return false;
    closed_ = false;
    failed_ = false;
    worker_ = std::thread([this, ctx] { Work(ctx); });
    return true;
  }

  bool Filter(MediaContext*, const T& item) override {
    if (failed_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    space_available_.wait(lock, [this] {
      return capacity_ <= 0 || static_cast<int>(queue_.size()) < capacity_ || closed_ || failed_;
    });
    if (closed_ || failed_) return false;
    queue_.push_back(item);
    item_available_.notify_one();
    return true;
  }

  void Notify(MediaContext* ctx, const MediaNotify& notify) override {
    if (notify.type == kMediaNotifyFlush) {
      LLOG(LOG_VERBOSE) << "QueueFilter flush buffer.";
      std::unique_lock<std::mutex> lock(mutex_);
      space_available_.wait(lock, [this] { return queue_.empty() || failed_ || closed_; });
    }
    this->next_filter_->Notify(ctx, notify);
  }

  void Close(MediaContext* ctx) override {
    if (closed_) return;
    StopWorker();
    LLOG(LOG_VERBOSE) << "QueueFilter Close.";
    this->next_filter_->Close(ctx);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    item_available_.notify_all();
    space_available_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Work(MediaContext* ctx) {
    while (!closed_) {
      std::unique_lock<std::mutex> lock(mutex_);
      item_available_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (closed_) break;
      // The item stays queued (and alive) until the next stage is done with it, but the lock is
      // let go meanwhile so that the producer is held back only by the capacity.
      const T item = queue_.front();
      // After a refusal nothing more goes on: a flush or close may already be running in the next
      // stage, and it must not meet this thread there.
      if (!failed_) {
        lock.unlock();
        const bool ok = HandOn(ctx, item);
        lock.lock();
        if (!ok) {
          failed_ = true;
          // The producer was told yes already; without this a refusal of the last items would
          // let the source end as if nothing had failed.
          ctx->failed = true;
        }
      }
      queue_.pop_front();
      space_available_.notify_all();
    }
    LLOG(LOG_VERBOSE) << "QueueFilter exit thread.";
  }

  // The stages behind run on this thread, and nothing above it could take what they throw: an
  // exception is their refusal of the item.
  bool HandOn(MediaContext* ctx, const T& item) {
    try {
      return this->next_filter_->Filter(ctx, item);
    } catch (const std::exception& e) {
      LLOG(LOG_ERROR) << "QueueFilter: the next stage failed: " << e.what();
    } catch (...) {
      LLOG(LOG_ERROR) << "QueueFilter: the next stage failed";
    }
    return false;
  }

  const int capacity_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::condition_variable item_available_;
  std::condition_variable space_available_;
  std::thread worker_;
  std::deque<T> queue_;
};

}  // namespace ksv
