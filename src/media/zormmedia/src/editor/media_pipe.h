// Owns the sources of one media job, starts them together and turns what they report into one
// outcome: ended, canceled or failed. Every decision is taken on the pipe's own dispatcher thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "event_dispatcher.h"
#include "media_filter.h"

namespace ksv {

class DynamicBitset {
 public:
  explicit DynamicBitset(size_t size) : size_(size), words_((size + 63) / 64, 0) {}
  size_t size() const { return size_; }
  void Set();
  void Set(size_t index, bool value = true);
  void Reset();
  void Reset(size_t index) { Set(index, false); }
  void Flip();
  bool Test(size_t index) const { return (words_[index / 64] >> (index % 64)) & 1u; }
  bool All() const;
  bool Any() const;
  bool None() const { return !Any(); }

 private:
  uint64_t LastWordMask() const;
  size_t size_;
  std::vector<uint64_t> words_;
};

enum MediaPipeState {
  kMediaPipeUnknown = 0,
  kMediaPipeStarted = 1,
  kMediaPipeReleased = 2,
  kMediaPipeEnded = 100,
  kMediaPipeCanceled = 101,
  kMediaPipeFailed = 102,
};

class MediaPipe : public EventHandler, public std::enable_shared_from_this<MediaPipe> {
 public:
  enum EventType { kStart = 0, kCancel = 1, kSrcEnded = 2, kSrcCanceled = 3, kSrcFailed = 4, kRelease = 5 };

  MediaPipe() = default;
  ~MediaPipe() override;

  void AddMediaSrc(const std::shared_ptr<MediaSrc>& src);
  bool Prepare();
  void Run();
  void Cancel();
  // Not from the pipe's own thread (its callables).
  void Release();
  double progress() const;
  void CloseSrc();

  int state() const { return state_; }

  void HandleEvent(const EventPtr& event) override;

  std::function<void()> on_end_;
  std::function<void()> on_canceled_;
  std::function<void(int)> on_error_;

 private:
  void PostEvent(uint32_t type, int index);
  // True once the run has its one outcome: ended, canceled or failed.
  bool Decided() const;
  void FinishCanceled(int index);
  std::shared_ptr<EventDispatcher> dispatcher() const;

  std::atomic<int> state_{kMediaPipeUnknown};  // written on the pipe thread, readable by the owner
  bool error_ = false;
  bool cancel_requested_ = false;
  std::shared_ptr<DynamicBitset> canceled_;
  std::shared_ptr<DynamicBitset> ended_;
  mutable std::mutex dispatcher_mutex_;  // Cancel may come from any thread while Release runs
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::vector<std::shared_ptr<MediaSrc>> sources_;
};

}  // namespace ksv
