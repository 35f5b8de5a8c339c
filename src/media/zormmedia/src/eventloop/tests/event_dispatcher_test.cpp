/*
 * Exercises EventDispatcher through events made by ksv::NewEvent and posted to it. A Recorder
 * handler logs each delivery's type, "seq" value, thread and time under a mutex, and tests wait on
 * its condition variable until enough deliveries arrive. Running builds, names and starts a
 * dispatcher, and Finish stops and then releases it, the order Release needs. Several tests hold
 * the loop inside a handler with a promise-backed gate so that later posts queue up behind it,
 * which makes ordering and shutdown cases deterministic. Dropped posts, timers, gone handlers and
 * dispatchers, event data and libevent's warnings are covered too.
 */
#include "event_dispatcher.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "output_writes.h"

namespace {

using namespace std::chrono_literals;

// Records what it receives: event type, the "seq" value and the delivering thread.
class Recorder : public ksv::EventHandler {
 public:
  // One delivery; seq is -1 before GetDataCopy is tried for the "seq" key.
  struct Got {
    uint32_t type;
    int seq;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
  };

  // Runs on the dispatcher's loop thread. onEvent runs before the record is stored and outside the
  // mutex, so a hook that waits holds back the loop but not Snapshot or WaitFor callers.
  void HandleEvent(const ksv::EventPtr& event) override {
    Got g{event->type(), -1, std::this_thread::get_id(), std::chrono::steady_clock::now()};
    event->GetDataCopy("seq", g.seq);
    if (onEvent) onEvent(event);
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(g);
    cv.notify_all();
  }

  // True once at least n deliveries are recorded, false if the timeout (five seconds by default)
  // passes first; the predicate form also covers notifications sent before the wait began.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
  }
  // Returns a copy so the caller can read it while the loop keeps appending.
  std::vector<Got> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }

  std::function<void(const ksv::EventPtr&)> onEvent;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Got> got;
};

// Run is called before returning, so events posted to the result are accepted rather than dropped.
std::shared_ptr<ksv::EventDispatcher> Running(const std::string& name) {
  auto d = std::make_shared<ksv::EventDispatcher>();
  d->set_name(name);
  d->Run();
  return d;
}

// Stop comes before Release, and both run on the test thread, never on the loop's.
void Finish(const std::shared_ptr<ksv::EventDispatcher>& d) {
  d->Stop();
  d->Release();
}

// Four threads post 200 events each, the type naming the poster and seq counting from 0. Posters
// may interleave, but each poster's seq values must arrive in order: next[type] holds the expected
// one, so poster 2's third delivery must carry seq 2. Every delivery must share the first one's
// thread, and that thread is not the test's.
TEST(EventDispatcher, DeliversInPostingOrderPerThreadOnItsOwnThread) {
  auto d = Running("fifo");
  auto rec = std::make_shared<Recorder>();
  const int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(ksv::NewEvent(static_cast<uint32_t>(t), rec, d)->SetData("seq", i)->Post());
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(rec->WaitFor(kThreads * kPerThread));
  const auto got = rec->Snapshot();
  std::map<uint32_t, int> next;
  const std::thread::id loop = got.front().thread;
  EXPECT_NE(std::this_thread::get_id(), loop);
  for (const auto& g : got) {
    EXPECT_EQ(next[g.type]++, g.seq) << "poster " << g.type;
    EXPECT_EQ(loop, g.thread);
  }
  Finish(d);
}

// Event 1's hook waits until 2 and 3 are posted from the test thread, then posts 4 from inside the
// loop; 4 must come after the already queued 2 and 3, giving 1, 2, 3, 4.
TEST(EventDispatcher, EventPostedByAHandlerComesAfterThoseAlreadyQueued) {
  auto d = Running("nested");
  auto rec = std::make_shared<Recorder>();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  rec->onEvent = [&](const ksv::EventPtr& e) {
    if (e->type() == 1) {
      open.wait();  // holds the loop until 2 and 3 are queued
      ksv::NewEvent(4, rec, d)->Post();
    }
  };
  ksv::NewEvent(1, rec, d)->Post();
  ksv::NewEvent(2, rec, d)->Post();
  ksv::NewEvent(3, rec, d)->Post();
  gate.set_value();
  ASSERT_TRUE(rec->WaitFor(4));
  std::vector<uint32_t> types;
  for (const auto& g : rec->Snapshot()) types.push_back(g.type);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), types);
  Finish(d);
}

// Event 1 is delayed 50 ms and 2 is posted at once; 2 arrives first, and 1 arrives no sooner than
// 50 ms after a time taken before either post.
TEST(EventDispatcher, DelayedEventWaitsItsTimeAndLaterImmediateOneOvertakesIt) {
  auto d = Running("timer");
  auto rec = std::make_shared<Recorder>();
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(ksv::NewEvent(1, rec, d)->PostWithDelay(50));
  ASSERT_TRUE(ksv::NewEvent(2, rec, d)->Post());
  ASSERT_TRUE(rec->WaitFor(2));
  const auto got = rec->Snapshot();
  EXPECT_EQ(2u, got[0].type);
  EXPECT_EQ(1u, got[1].type);
  EXPECT_GE(got[1].at - posted, 50ms);
  Finish(d);
}

// A dispatcher never run rejects Post and logs its name and the event type; after Run and Stop it
// rejects again, and a repeated Stop changes nothing. No event reaches the handler in any of these
// cases.
TEST(EventDispatcher, EventsOutsideTheRunningTimeAreDroppedAndSaidSo) {
  auto d = std::make_shared<ksv::EventDispatcher>();
  d->set_name("idle");
  auto rec = std::make_shared<Recorder>();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ksv::NewEvent(7, rec, d)->Post());
  const std::string before = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, before.find("try to regsiter when not runnig:idle what:7\n")) << before;

  d->Run();
  d->Stop();
  d->Stop();  // second stop is a no-op
  EXPECT_FALSE(ksv::NewEvent(8, rec, d)->Post());
  d->Release();
  EXPECT_TRUE(rec->Snapshot().empty());

  // A dispatcher that is gone: the event says so and nothing else happens.
  std::weak_ptr<ksv::EventDispatcher> weak = d;
  // Made while d still lives, posted after d.reset has dropped the test's last owner.
  auto orphan = ksv::NewEvent(9, rec, d);
  d.reset();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(orphan->Post());
  const std::string gone = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, gone.find("weak dispatcher is invalid now")) << gone;
}

// A 10-second timer and event 2 are set up while event 1's hook holds the loop; Stop comes from
// the test thread, then the gate opens and Release runs. Only 1 is delivered, and both weak
// pointers must expire, so Release has to let go of the queued event and the armed timer's event
// rather than keep them.
TEST(EventDispatcher, ReleaseDropsPendingAndArmedTimersWithoutDelivering) {
  auto d = Running("release");
  auto rec = std::make_shared<Recorder>();
  std::promise<void> gate, entered;
  std::shared_future<void> open = gate.get_future().share();
  rec->onEvent = [&](const ksv::EventPtr& e) {
    if (e->type() != 1) return;
    entered.set_value();
    open.wait();
  };
  std::weak_ptr<ksv::Event> timed;
  {
    // Scoped so that only the dispatcher can still own the event once the block ends; timed
    // expiring later shows it let go.
    auto t = ksv::NewEvent(5, rec, d);
    timed = t;
    t->PostWithDelay(10000);
  }
  ksv::NewEvent(1, rec, d)->Post();  // the loop is held here while the rest is queued
  // Waits until the loop is inside event 1's hook, so event 2 queues behind it rather than being
  // delivered first.
  entered.get_future().wait();
  std::weak_ptr<ksv::Event> queued;
  {
    auto q = ksv::NewEvent(2, rec, d);
    queued = q;
    q->Post();
  }
  d->Stop();  // from another thread: the loop breaks at its next turn
  gate.set_value();
  d->Release();
  const auto got = rec->Snapshot();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1u, got[0].type);
  EXPECT_TRUE(queued.expired());
  EXPECT_TRUE(timed.expired()) << "the armed timer still holds its event";
}

// Event 2's handler is dropped while event 1 holds the loop, so when 2's turn comes it is skipped
// with a log line, and event 3 to a live handler still arrives. Stdout stays captured through
// Finish so the line is included.
TEST(EventDispatcher, EventForAGoneHandlerIsDropped) {
  auto d = Running("gone");
  auto rec = std::make_shared<Recorder>();
  auto alive = std::make_shared<Recorder>();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  alive->onEvent = [&](const ksv::EventPtr&) { open.wait(); };
  testing::internal::CaptureStdout();
  ksv::NewEvent(1, alive, d)->Post();
  ksv::NewEvent(2, rec, d)->Post();
  rec.reset();
  gate.set_value();
  ksv::NewEvent(3, alive, d)->Post();
  ASSERT_TRUE(alive->WaitFor(2));
  Finish(d);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("invalid handler session \n")) << log;
}

// Whether the last owner lets go between deliveries (the dispatcher joins its thread) or while
// the loop still holds it in a pass (the loop frees it on its way out), it goes without a hang.
TEST(EventDispatcher, DestroyedWhileRunningStopsAndGoes) {
  // false: the dispatcher is dropped after its one delivery has finished. true: the hook keeps the
  // loop in a pass while the test drops its pointer.
  for (bool duringPass : {false, true}) {
    SCOPED_TRACE(duringPass);
    auto rec = std::make_shared<Recorder>();
    std::promise<void> dropped;
    std::shared_future<void> gate = dropped.get_future().share();
    if (duringPass) rec->onEvent = [&](const ksv::EventPtr&) { gate.wait(); };
    std::weak_ptr<ksv::EventDispatcher> weak;
    {
      auto d = Running("dropped");
      weak = d;
      ksv::NewEvent(1, rec, d)->Post();
      if (!duringPass) {
        ASSERT_TRUE(rec->WaitFor(1));
      }
      // Waits up to about 2 s (400 x 5 ms) until something besides d owns the dispatcher, which
      // the loop does while in a pass.
      for (int i = 0; duringPass && i < 400 && rec->onEvent && weak.use_count() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
      }
    }
    // Only now may the hook return; both cases must end with the dispatcher destroyed within about
    // 2 s.
    dropped.set_value();
    for (int i = 0; i < 400 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
  }
}

// An event with no handler or dispatcher still carries data. A value reads back only as its stored
// type, so an int read into a long long throws std::bad_cast, and a missing key returns false with
// a log line. A clone with another type has data of its own: setting its n to 7 leaves the
// original's 42.
TEST(EventData, KeysTypesAndClones) {
  auto e = ksv::NewEvent(3, nullptr, nullptr);
  e->SetData("n", 42)->SetData("big", 1LL << 40)->SetData("none", nullptr);
  int n = 0;
  EXPECT_TRUE(e->GetDataCopy("n", n));
  EXPECT_EQ(42, n);
  long long big = 0;
  EXPECT_TRUE(e->GetDataCopy("big", big));
  EXPECT_EQ(1LL << 40, big);
  EXPECT_THROW(e->GetDataCopy("n", big), std::bad_cast);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(e->GetDataCopy("absent", n));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("unable to find key: absent\n")) << log;

  auto copy = ksv::CloneEventAndAlterType(e, 9);
  EXPECT_EQ(9u, copy->type());
  copy->SetData("n", 7);
  EXPECT_TRUE(e->GetDataCopy("n", n));
  EXPECT_EQ(42, n);
  EXPECT_TRUE(copy->GetDataCopy("n", n));
  EXPECT_EQ(7, n);

  ksv::any empty;
  EXPECT_EQ(typeid(void), empty.type());
}

// libevent's own warnings keep its words and stream, and on a standard error that does not block (a
// caller with an event loop) and is full they wait for room rather than be dropped.
TEST(EventDispatcher, LibeventsWarningsWaitForRoomOnAFullPipeThatDoesNotBlock) {
  const ksv::EventDispatcher dispatcher;  // sets libevent up
  bool waited = false;
  // libevent warns when asked to free a base where there is none.
  const std::string text = ksv::test::writtenThroughFullPipe(
      STDERR_FILENO, 0, [] { event_base_free(nullptr); }, &waited);
  // waited shows the write met a full pipe and waited instead of dropping; the text check shows
  // the words arrived whole with libevent's "[warn]" prefix.
  EXPECT_TRUE(waited);
  EXPECT_EQ("[warn] event_base_free_: no base to free\n", text);
}

}  // namespace
