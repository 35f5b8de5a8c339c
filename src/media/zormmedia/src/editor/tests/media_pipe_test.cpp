/*
 * Drives MediaPipe with scripted sources and checks that each run reports exactly one outcome.
 * ScriptedSrc reports its scripted state from threads it spawns, answers every Cancel with a
 * canceled report, and joins those threads in Close, so its counters are final once it is closed.
 * Outcome counts which pipe callback fired and fulfils its promise only once. MakePipe wires the
 * callbacks and adds the sources; RunToOutcome prepares, runs, optionally cancels, waits up to 5
 * s, lets late reports settle, then releases. The DynamicBitset table test runs sizes on both
 * sides of a 64-bit word boundary.
 */
#include "media_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A source that, once started, reports from a thread of its own what the test scripted, and
// reports canceled for every Cancel.
class ScriptedSrc : public ksv::MediaSrc {
 public:
  // kEndInStart: reports ended from inside Start, once the start gate opens.
  enum Script { kEnd, kFail, kFailTwice, kWait, kEndInStart };
  // prepares=false makes Prepare fail. errorCode is written to error_code_ only by the failing
  // scripts.
  explicit ScriptedSrc(Script script, bool prepares = true, int errorCode = 2)
      : script_(script), prepares_(prepares), failCode_(errorCode) {}
  // The threads are joined so no callback is still running while the members are destroyed.
  ~ScriptedSrc() override { JoinAll(); }

  double progress() const override { return progress_; }
  bool Prepare() override {
    ++prepared;
    return prepares_;
  }
  // The pipe passes 0 here. kEndInStart blocks the caller, which is the pipe's dispatcher thread,
  // until startOpener is set, so any event posted meanwhile queues behind the start.
  void Start(long long start_ms) override {
    startedAt = start_ms;
    ++started;
    if (script_ == kEndInStart) {
      startGate.wait();
      // This is posted while kStart is still being handled, so it lands behind anything already
      // queued, such as an owner's cancel.
      state_callback_(kMediaSrcEnded, ksv::any(1000LL));
      return;
    }
    // kWait spawns a thread that reports nothing, so such a source only reports when it is
    // canceled.
    Spawn([this] {
      if (script_ == kEnd) {
        state_callback_(kMediaSrcEnded, ksv::any(1000LL));
      } else if (script_ == kFail || script_ == kFailTwice) {
        // The code is set before the report, so the pipe can already read it when the report's
        // event is handled.
        error_code_ = failCode_;
        state_callback_(kMediaSrcFailed, ksv::any(nullptr));
        if (script_ == kFailTwice) state_callback_(kMediaSrcFailed, ksv::any(nullptr));
      }
    });
  }
  void Cancel() override {
    ++canceled;
    // A canceled report is sent even after the source has ended, which lets the pipe's canceled
    // set fill.
    Spawn([this] { state_callback_(kMediaSrcCanceled, ksv::any(nullptr)); });
  }
  void Close() override {
    // Joining first means no report thread is still running when the close is counted.
    JoinAll();
    ++closed;
  }

  std::atomic<int> prepared{0}, started{0}, canceled{0}, closed{0};
  long long startedAt = -1;
  double progress_ = 0;
  std::promise<void> startOpener;
  // The shared_future is taken once at construction, because a promise's get_future may be called
  // only once.
  std::shared_future<void> startGate = startOpener.get_future().share();

 private:
  // Start and Cancel can run on different threads, so the thread list is guarded.
  void Spawn(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(f));
  }
  // The threads are swapped out under the lock and joined without it, so a Spawn from another
  // thread is not held up by the join.
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  Script script_;
  bool prepares_;
  int failCode_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct Outcome {
  // The counters are atomic because the callbacks run on the pipe thread while the test reads
  // them.
  std::atomic<int> ended{0}, canceled{0}, failed{0};
  std::atomic<int> code{0};
  std::atomic<int> closedAtEnd{-1};
  std::promise<void> done;
  std::atomic<bool> signaled{false};
  void Signal() {
    // exchange lets only the first callback fulfil the promise; a second set_value would throw.
    if (!signaled.exchange(true)) done.set_value();
  }
};

std::shared_ptr<ksv::MediaPipe> MakePipe(Outcome& out,
                                         const std::vector<std::shared_ptr<ScriptedSrc>>& srcs) {
  auto pipe = std::make_shared<ksv::MediaPipe>();
  // Counting closed sources inside on_end_ shows that CloseSrc ran before the end was reported.
  // srcs is copied into the lambda; out is captured by reference and must outlive the pipe's run.
  pipe->on_end_ = [&out, srcs] {
    int closed = 0;
    for (auto& s : srcs) closed += s->closed;
    out.closedAtEnd = closed;
    ++out.ended;
    out.Signal();
  };
  pipe->on_canceled_ = [&out] {
    ++out.canceled;
    out.Signal();
  };
  pipe->on_error_ = [&out](int code) {
    out.code = code;
    ++out.failed;
    out.Signal();
  };
  for (auto& s : srcs) pipe->AddMediaSrc(s);
  return pipe;
}

// Runs the pipe to its outcome (bounded), lets late events settle, releases it.
void RunToOutcome(const std::shared_ptr<ksv::MediaPipe>& pipe, Outcome& out, bool cancel = false) {
  ASSERT_TRUE(pipe->Prepare());
  pipe->Run();
  if (cancel) pipe->Cancel();
  // The future is taken once per Outcome, and the 5 s bound keeps a hung pipe from hanging the
  // test.
  ASSERT_EQ(std::future_status::ready, out.done.get_future().wait_for(5s)) << "pipe did not finish";
  // The pause gives source threads time to post late reports, such as a second failure, before
  // Release.
  std::this_thread::sleep_for(50ms);
  pipe->Release();
  EXPECT_EQ(ksv::kMediaPipeReleased, pipe->state());
}

TEST(MediaPipe, SourceThatEndsEndsThePipeAfterItWasClosed) {
  Outcome out;
  auto src = std::make_shared<ScriptedSrc>(ScriptedSrc::kEnd);
  auto pipe = MakePipe(out, {src});
  // The index follows the order of AddMediaSrc.
  EXPECT_EQ(0, src->index_);
  RunToOutcome(pipe, out);
  EXPECT_EQ(1, out.ended);
  // The source was closed before on_end_ ran.
  EXPECT_EQ(1, out.closedAtEnd);
  EXPECT_EQ(0, out.canceled + out.failed);
  // The pipe starts every source at 0.
  EXPECT_EQ(0, src->startedAt);
  EXPECT_EQ(1, src->closed);
}

struct FailCase {
  const char* name;
  std::vector<ScriptedSrc::Script> scripts;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class MediaPipeFailure : public testing::TestWithParam<FailCase> {};

// One failure cancels every source; the pipe fails once, after all were canceled and closed.
TEST_P(MediaPipeFailure, CancelsAllSourcesAndReportsOnce) {
  Outcome out;
  std::vector<std::shared_ptr<ScriptedSrc>> srcs;
  // Error code 3 makes the failing source's code recognisable in the outcome.
  for (auto s : GetParam().scripts) srcs.push_back(std::make_shared<ScriptedSrc>(s, true, 3));
  auto pipe = MakePipe(out, srcs);
  RunToOutcome(pipe, out);
  EXPECT_EQ(1, out.failed);
  EXPECT_EQ(0, out.ended + out.canceled);
  // The code is the one of the source whose cancellation came last: the failing one's when it is
  // alone, possibly the other's (-1, it set none) with two.
  if (srcs.size() == 1) {
    EXPECT_EQ(3, out.code);
  } else {
    EXPECT_TRUE(out.code == 3 || out.code == -1) << out.code;
  }
  for (size_t i = 0; i < srcs.size(); ++i) {
    SCOPED_TRACE(i);
    // At least one cancel, because "twice" posts two cancels.
    EXPECT_GE(srcs[i]->canceled, 1);
    EXPECT_GE(srcs[i]->closed, 1);
  }
}

// The fourth argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, MediaPipeFailure,
                         testing::Values(FailCase{"one", {ScriptedSrc::kFail}},
                                         FailCase{"twice", {ScriptedSrc::kFailTwice}},
                                         FailCase{"endAndFail", {ScriptedSrc::kEnd, ScriptedSrc::kFail}},
                                         FailCase{"waitAndFail", {ScriptedSrc::kWait, ScriptedSrc::kFail}}),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// A source that read to its end but could not finish its output (a failed trailer) fails the pipe.
TEST(MediaPipe, OutputThatCannotBeFinishedFailsTheEndedPipe) {
  class FailsOnClose : public ScriptedSrc {
   public:
    FailsOnClose() : ScriptedSrc(kEnd) {}
    // The flag is set inside the pipe's CloseSrc, before the pipe checks close_failed_.
    void Close() override {
      ScriptedSrc::Close();
      close_failed_ = true;
    }
  };
  Outcome out;
  auto src = std::make_shared<FailsOnClose>();
  auto pipe = MakePipe(out, {src});
  RunToOutcome(pipe, out);
  EXPECT_EQ(1, out.failed);
  EXPECT_EQ(0, out.ended + out.canceled);
  // -1 is what the test expects from a source that set no code.
  EXPECT_EQ(-1, out.code);
}

TEST(MediaPipe, OwnerCancelEndsCanceled) {
  Outcome out;
  auto a = std::make_shared<ScriptedSrc>(ScriptedSrc::kWait);
  auto b = std::make_shared<ScriptedSrc>(ScriptedSrc::kWait);
  auto pipe = MakePipe(out, {a, b});
  EXPECT_EQ(1, b->index_);
  // kWait sources report only when canceled; with no failure, the owner's cancel ends the pipe
  // canceled.
  RunToOutcome(pipe, out, /*cancel=*/true);
  EXPECT_EQ(1, out.canceled);
  EXPECT_EQ(0, out.ended + out.failed);
  EXPECT_EQ(1, a->closed);
  EXPECT_EQ(1, b->closed);
}

// A cancel taken before the source's end was handled wins: one outcome, canceled.
TEST(MediaPipe, CancelRacingTheEndReportsOneOutcome) {
  Outcome out;
  auto src = std::make_shared<ScriptedSrc>(ScriptedSrc::kEndInStart);
  auto pipe = MakePipe(out, {src});
  ASSERT_TRUE(pipe->Prepare());
  pipe->Run();
  pipe->Cancel();  // queued behind the start, ahead of the end the start is about to report
  // Opening the gate lets Start report the end. That kSrcEnded is handled after the kCancel, finds
  // cancel_requested_ set and ends canceled.
  src->startOpener.set_value();
  ASSERT_EQ(std::future_status::ready, out.done.get_future().wait_for(5s));
  std::this_thread::sleep_for(100ms);
  pipe->Release();
  EXPECT_EQ(1, out.canceled);
  EXPECT_EQ(0, out.ended + out.failed);
  EXPECT_EQ(1, src->closed);
}

// A cancel after the end was decided changes nothing: the finished output is not given up.
TEST(MediaPipe, CancelAfterTheEndIsIgnored) {
  Outcome out;
  auto src = std::make_shared<ScriptedSrc>(ScriptedSrc::kEndInStart);
  // The gate is open before Run, so the end is reported within the start event itself.
  src->startOpener.set_value();
  auto pipe = MakePipe(out, {src});
  ASSERT_TRUE(pipe->Prepare());
  pipe->Run();
  ASSERT_EQ(std::future_status::ready, out.done.get_future().wait_for(5s));
  // The kCancel handler finds the outcome decided and stops, so the source is never canceled.
  pipe->Cancel();
  std::this_thread::sleep_for(100ms);
  pipe->Release();
  EXPECT_EQ(1, out.ended);
  EXPECT_EQ(0, out.canceled + out.failed);
  EXPECT_EQ(0, src->canceled);
}

TEST(MediaPipe, PrepareStopsAtTheFirstSourceThatFails) {
  auto pipe = std::make_shared<ksv::MediaPipe>();
  auto a = std::make_shared<ScriptedSrc>(ScriptedSrc::kEnd, false);
  auto b = std::make_shared<ScriptedSrc>(ScriptedSrc::kEnd);
  pipe->AddMediaSrc(a);
  pipe->AddMediaSrc(b);
  // a fails, so b is never prepared; the pipe stays Unknown and needs no Release.
  EXPECT_FALSE(pipe->Prepare());
  EXPECT_EQ(1, a->prepared);
  EXPECT_EQ(0, b->prepared);
  // Never run: destroying it needs no Release.
}

TEST(MediaPipe, WithoutSourcesStartsAndReleases) {
  auto pipe = std::make_shared<ksv::MediaPipe>();
  ASSERT_TRUE(pipe->Prepare());
  pipe->Run();
  // Polls for up to 200 × 5 ms = 1 s until the start event has been handled.
  for (int i = 0; i < 200 && pipe->state() != ksv::kMediaPipeStarted; ++i) std::this_thread::sleep_for(5ms);
  pipe->Release();
  EXPECT_EQ(ksv::kMediaPipeReleased, pipe->state());
  // The second call finds no dispatcher and only sets the state.
  pipe->Release();  // twice is harmless
}

TEST(MediaPipe, ReleaseAndCancelBeforeRun) {
  auto pipe = std::make_shared<ksv::MediaPipe>();
  testing::internal::CaptureStdout();
  // Without a dispatcher the post is dropped with that log line. Release then skips its dispatcher
  // branch, so "MediaPipe Released." is never logged.
  pipe->Cancel();
  pipe->Release();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("weak dispatcher is invalid now")) << log;
  EXPECT_EQ(std::string::npos, log.find("MediaPipe Released.")) << log;
  EXPECT_EQ(ksv::kMediaPipeReleased, pipe->state());
}

TEST(DynamicBitset, Table) {
  ksv::DynamicBitset empty(0);
  EXPECT_TRUE(empty.All());
  EXPECT_FALSE(empty.Any());
  EXPECT_TRUE(empty.None());

  for (size_t size : {1u, 63u, 64u, 65u, 70u, 128u}) {
    SCOPED_TRACE(size);
    ksv::DynamicBitset b(size);
    EXPECT_TRUE(b.None());
    // Sets every bit but the last; for size 1 nothing is set, so Any stays false.
    for (size_t i = 0; i + 1 < size; ++i) b.Set(i, true);
    EXPECT_FALSE(b.All());
    EXPECT_EQ(size > 1, b.Any());
    b.Set(size - 1);
    EXPECT_TRUE(b.All());
    b.Reset(size - 1);
    EXPECT_FALSE(b.Test(size - 1));
    b.Flip();
    EXPECT_TRUE(b.Test(size - 1));
    // Only the last bit was clear; after the flip it is the only bit set, so All holds only when
    // size is 1.
    EXPECT_EQ(size == 1, b.All());
    b.Set();
    EXPECT_TRUE(b.All());
    b.Reset();
    EXPECT_TRUE(b.None());
  }
}

}  // namespace
