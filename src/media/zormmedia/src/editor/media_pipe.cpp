/*
 * Runs one media job's sources to a single outcome: ended, canceled or failed. DynamicBitset keeps
 * one bit per source, packed in 64-bit words, and keeps the bits past size() at zero. AddMediaSrc
 * gives each source its index and a state callback; the callback only posts that source's ended,
 * canceled or failed report as an event to the pipe's dispatcher. HandleEvent runs on that
 * dispatcher's thread, where it starts the sources, records their reports and settles the outcome
 * once every source has reported. The calls go in this order: AddMediaSrc for each source,
 * Prepare, Run, optionally Cancel, then Release; dispatcher_ is the one member these calls share
 * across threads.
 */
#include "media_pipe.h"

#include <algorithm>
#include <future>

namespace ksv {

// Filling every word also sets the padding bits past size_, so the last word is masked. For size
// 70, word 1 keeps only its low 6 bits.
void DynamicBitset::Set() {
  std::fill(words_.begin(), words_.end(), ~uint64_t{0});
  if (!words_.empty()) words_.back() &= LastWordMask();
}

// There is no bounds check, so index must be below size(). Index 65 touches word 1, bit 1.
void DynamicBitset::Set(size_t index, bool value) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (value) {
    words_[index / 64] |= bit;
  } else {
    words_[index / 64] &= ~bit;
  }
}

void DynamicBitset::Reset() { std::fill(words_.begin(), words_.end(), 0); }

// Without the mask, padding bits would turn on. For size 1 with its bit set, ~w leaves the upper
// 63 bits set and Any would wrongly report true.
void DynamicBitset::Flip() {
  for (uint64_t& w : words_) w = ~w;
  if (!words_.empty()) words_.back() &= LastWordMask();
}

// Gives the bits of the last word that are in use. Size 70 gives used 6 and mask 0x3F. Size 64
// gives used 0, which means the whole word is in use.
uint64_t DynamicBitset::LastWordMask() const {
  const size_t used = size_ % 64;
  return used == 0 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
}

// Each word must equal what a full word at its position holds. A size-0 bitset has no words, so
// the loop never runs and the result is true.
bool DynamicBitset::All() const {
  for (size_t i = 0; i < words_.size(); ++i) {
    const uint64_t want = (i + 1 == words_.size()) ? LastWordMask() : ~uint64_t{0};
    if ((words_[i] & want) != want) return false;
  }
  return true;
}

// Testing whole words is correct only because every writer keeps the padding bits at zero.
bool DynamicBitset::Any() const {
  return std::any_of(words_.begin(), words_.end(), [](uint64_t w) { return w != 0; });
}

// Prepare leaves state_ alone, so a pipe that was never run is still Unknown and may be destroyed
// without Release.
MediaPipe::~MediaPipe() {
  LLOG_CHECK(state_ == kMediaPipeReleased || state_ == kMediaPipeUnknown)
      << "You must call Release before ~MediaPipe if you have called Start.";
  LLOG(LOG_VERBOSE) << "~MediaPipe";
}

// The index is the source's position in sources_ before the push. The callback holds only a weak
// pointer, so a source does not keep the pipe alive, and its reports are dropped once the pipe is
// gone.
void MediaPipe::AddMediaSrc(const std::shared_ptr<MediaSrc>& src) {
  src->index_ = static_cast<int>(sources_.size());
  const int index = src->index_;
  std::weak_ptr<MediaPipe> weak = weak_from_this();
  // The callback may run on any source thread, so it only posts. Every decision is then taken on
  // the dispatcher thread, and states other than the three below are ignored.
  src->state_callback_ = [weak, index](MediaSrc::MediaSrcState state, const any&) {
    const std::shared_ptr<MediaPipe> pipe = weak.lock();
    if (!pipe) return;
    switch (state) {
      case MediaSrc::kMediaSrcEnded:
        pipe->PostEvent(kSrcEnded, index);
        break;
      case MediaSrc::kMediaSrcCanceled:
        pipe->PostEvent(kSrcCanceled, index);
        break;
      case MediaSrc::kMediaSrcFailed:
        pipe->PostEvent(kSrcFailed, index);
        break;
    }
  };
  sources_.push_back(src);
}

void MediaPipe::PostEvent(uint32_t type, int index) {
  NewEvent(type, shared_from_this(), dispatcher())->SetData("index", index)->Post();
}

// The copy is taken under the lock, so a Cancel from another thread sees either the live
// dispatcher or null while Release resets it.
std::shared_ptr<EventDispatcher> MediaPipe::dispatcher() const {
  std::lock_guard<std::mutex> lock(dispatcher_mutex_);
  return dispatcher_;
}

// The bitsets are sized to the current source count, so every source must be added before Prepare.
// Sources after the first one that fails are never prepared.
bool MediaPipe::Prepare() {
  canceled_ = std::make_shared<DynamicBitset>(sources_.size());
  ended_ = std::make_shared<DynamicBitset>(sources_.size());
  for (const auto& src : sources_) {
    if (!src->Prepare()) return false;
  }
  return true;
}

// The dispatcher is running before it is published, so any event posted through dispatcher() finds
// it accepting. The start event then calls each source's Start on the pipe thread.
void MediaPipe::Run() {
  auto dispatcher = std::make_shared<EventDispatcher>();
  dispatcher->set_name("pipe");
  dispatcher->Run();
  {
    std::lock_guard<std::mutex> lock(dispatcher_mutex_);
    dispatcher_ = dispatcher;
  }
  NewEvent(kStart, shared_from_this(), dispatcher)->Post();
}

// Before Run or after Release, dispatcher() is null and the event is dropped with a log line.
void MediaPipe::Cancel() { NewEvent(kCancel, shared_from_this(), dispatcher())->Post(); }

// Pending events are handled in order, so waiting for kRelease means everything queued before it
// has been handled. Waiting on the pipe's own thread could never end, because that thread cannot
// handle kRelease while it waits.
void MediaPipe::Release() {
  const std::shared_ptr<EventDispatcher> dispatcher = this->dispatcher();
  if (dispatcher) {
    std::promise<void> pr;
    std::future<void> done = pr.get_future();
    // A dropped release event (the loop already stopped) has nobody to answer it.
    if (NewEvent(kRelease, shared_from_this(), dispatcher)->SetData("pr", &pr)->Post()) done.wait();
    dispatcher->Stop();
    dispatcher->Release();
    {
      std::lock_guard<std::mutex> lock(dispatcher_mutex_);
      dispatcher_.reset();
    }
    LLOG(LOG_VERBOSE) << "MediaPipe Released.";
  }
  // This is set even when no dispatcher exists, so a pipe that never ran also ends Released, and a
  // second call only sets the state again.
  state_ = kMediaPipeReleased;
}

// The pipe's progress is that of its slowest source: sources at 0.4 and 0.9 give 0.4.
double MediaPipe::progress() const {
  if (sources_.empty()) return 0;
  double p = sources_.front()->progress();
  for (const auto& src : sources_) p = std::min(p, src->progress());
  return p;
}

void MediaPipe::CloseSrc() {
  for (const auto& src : sources_) src->Close();
}

bool MediaPipe::Decided() const {
  // The atomic is read once, so all three comparisons test the same value.
  const int state = state_;
  return state == kMediaPipeEnded || state == kMediaPipeCanceled || state == kMediaPipeFailed;
}

// The reported code is that of the source at index, the one whose report completed the set. That
// is not necessarily the source that failed.
void MediaPipe::FinishCanceled(int index) {
  if (error_) {
    state_ = kMediaPipeFailed;
    if (on_error_) on_error_(sources_[static_cast<size_t>(index)]->error_code_);
  } else {
    state_ = kMediaPipeCanceled;
    if (on_canceled_) on_canceled_();
  }
}

// Runs only on the dispatcher thread, which is why error_, cancel_requested_ and the bitsets are
// used without a lock.
void MediaPipe::HandleEvent(const EventPtr& event) {
  int index = -1;
  switch (event->type()) {
    case kStart:
      for (const auto& src : sources_) src->Start(0);
      state_ = kMediaPipeStarted;
      break;
    case kCancel:
      // Once the outcome is decided a cancel has nothing left to stop, and must not give up an
      // output that was finished.
      if (Decided()) break;
      cancel_requested_ = true;
      for (const auto& src : sources_) src->Cancel();
      break;
    case kSrcEnded:
      if (Decided()) break;
      if (!event->GetDataCopy("index", index)) break;
      // Setting a bit twice changes nothing, so a duplicate ended report from a source is
      // harmless.
      ended_->Set(static_cast<size_t>(index), true);
      // With two sources, the first ended report sets bit 0 and All() is still false; the second
      // sets bit 1 and the outcome is settled.
      if (ended_->All()) {
        CloseSrc();
        if (cancel_requested_) {
          // The sources were told to cancel before their end was taken here: their chains have
          // given the output up, so the run is canceled (or failed), never ended.
          FinishCanceled(index);
          return;
        }
        // An output that could not be finished (trailer, close) is no success.
        for (const auto& src : sources_) {
          // The first source, in order, whose close failed decides the outcome and supplies the
          // error code.
          if (!src->close_failed_) continue;
          state_ = kMediaPipeFailed;
          if (on_error_) on_error_(src->error_code_);
          return;
        }
        state_ = kMediaPipeEnded;
        if (on_end_) on_end_();
      }
      break;
    case kSrcCanceled:
      if (Decided()) break;
      if (!event->GetDataCopy("index", index)) break;
      canceled_->Set(static_cast<size_t>(index), true);
      // The outcome settles only when every index has reported canceled.
      if (canceled_->All()) {
        CloseSrc();
        FinishCanceled(index);
      }
      break;
    case kSrcFailed:
      if (Decided()) break;
      // The cancel is posted rather than done here, so it goes through kCancel's Decided check. A
      // second failure report posts a second cancel, and the sources are canceled again.
      error_ = true;
      Cancel();
      break;
    case kRelease: {
      // Taken before the promise frees the releasing thread to drop the pipe's reference.
      const std::shared_ptr<EventDispatcher> dispatcher = this->dispatcher();
      std::promise<void>* pr = nullptr;
      // A missing key or a null pointer leaves no waiter to wake.
      if (event->GetDataCopy("pr", pr) && pr) pr->set_value();
      // On the loop thread Stop breaks the loop directly. The releaser's own Stop then finds the
      // dispatcher no longer running and returns.
      if (dispatcher) dispatcher->Stop();
      break;
    }
    default:
      break;
  }
}

}  // namespace ksv
