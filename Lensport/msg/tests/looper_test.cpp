/*
 * Tests the messaging layer end to end. A recording handler logs each dispatch with its thread and
 * time, and a fixture runs the looper on its own thread and stops it by posting code 99. The tests
 * check per-poster ordering, posts made before run, delayed timers, behaviour after quit, field
 * copying and replacement, dropped posts, CHECK failures, and Any copies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ZRHandler.h"
#include "ZRLooper.h"
#include "ZRMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  uint32_t what;
  int from;
  int seq;
  std::thread::id thread;
  Clock::time_point at;
};

// Records every message; code 99 makes the looper quit (from the loop thread, as it must).
class RecordingHandler : public ZRHandler {
 public:
  using ZRHandler::ZRHandler;
  void handleMessage(const std::shared_ptr<ZRMessage>& msg) override {
    // from and seq stay -1 when a message lacks them, because find leaves its output untouched for
    // a missing field.
    Seen s{msg->what(), -1, -1, std::this_thread::get_id(), Clock::now()};
    msg->find<int>("from", &s.from);
    msg->find<int>("seq", &s.seq);
    // Quitting only breaks the loop; the message is still recorded below, so a stopped test sees
    // one extra code-99 entry.
    if (msg->what() == 99) {
      if (auto looper = getLooperWp().lock()) looper->quit();
    }
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
    cv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return seen.size() >= n; });
  }
  std::vector<Seen> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class LooperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper = std::make_shared<ZRLooper>();
    handler = std::make_shared<RecordingHandler>(looper);
  }
  void startLoop() {
    loopThread = std::thread([this] {
      loopId = std::this_thread::get_id();
      looper->run();
    });
  }
  void stopLoop() {
    // A loop that was never started, or was already joined, has nothing to stop, so TearDown may
    // safely follow an explicit stopLoop.
    if (!loopThread.joinable()) return;
    handler->obtainMessage(99)->post();
    loopThread.join();
  }
  void TearDown() override { stopLoop(); }

  std::shared_ptr<ZRLooper> looper;
  std::shared_ptr<RecordingHandler> handler;
  std::thread loopThread;
  std::thread::id loopId;
};

TEST_F(LooperTest, PostsFromSeveralThreadsKeepEachPostersOrderOnTheLoopThread) {
  startLoop();
  constexpr int kThreads = 3, kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      auto tmpl = handler->obtainMessage(1);
      for (int i = 0; i < kEach; ++i) {
        auto m = tmpl->dup();
        m->set<int>("from", t);
        m->set<int>("seq", i);
        m->post();
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(handler->waitFor(kThreads * kEach));
  std::map<int, int> next;
  for (const Seen& s : handler->snapshot()) {
    EXPECT_EQ(s.thread, loopId);
    // next[s.from] starts at 0 for each poster and must equal each seq in turn. Only per-poster
    // order is checked; posters may interleave with each other.
    EXPECT_EQ(s.seq, next[s.from]++) << "poster " << s.from;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

// The five posts queue up before run, and the pending wake makes the first loop pass dispatch them
// in order.
TEST_F(LooperTest, MessagesPostedBeforeTheLoopRunsAreDispatchedInOrder) {
  for (int i = 0; i < 5; ++i) {
    auto m = handler->obtainMessage(2);
    m->set<int>("seq", i);
    m->post();
  }
  startLoop();
  ASSERT_TRUE(handler->waitFor(5));
  auto seen = handler->snapshot();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].seq, i);
}

TEST_F(LooperTest, DelayedMessageComesFromItsOwnTimerAfterItsDelay) {
  startLoop();
  auto posted = Clock::now();
  auto delayed = handler->obtainMessage(3);
  delayed->postWithDelayMs(300);
  // The immediate message overtakes the delayed one. 295 ms leaves slack for timer rounding, and
  // 2000 ms catches a stuck timer.
  handler->obtainMessage(4)->post();
  ASSERT_TRUE(handler->waitFor(2));
  auto seen = handler->snapshot();
  EXPECT_EQ(seen[0].what, 4u);
  EXPECT_EQ(seen[1].what, 3u);
  EXPECT_GE(seen[1].at - posted, std::chrono::milliseconds(295));
  EXPECT_LT(seen[1].at - posted, std::chrono::milliseconds(2000));
  stopLoop();
  // The fired timer was erased from mTimers, so none remains once the loop has ended.
  EXPECT_EQ(looper->pendingTimers(), 0u);
}

TEST_F(LooperTest, AfterQuitRunReturnsAndLaterPostsStayQueued) {
  startLoop();
  stopLoop();
  EXPECT_FALSE(looper->isRunning());
  // The quitting flag stays set and the loop has stopped, so this message is never dispatched.
  handler->obtainMessage(5)->post();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handler->snapshot().size(), 1u);  // only the quit message
}

TEST(ZRMessageTest, DupGivesAnIndependentFieldMap) {
  auto looper = std::make_shared<ZRLooper>();
  auto handler = std::make_shared<RecordingHandler>(looper);
  auto a = handler->obtainMessage(7);
  a->set<int>("event", 1);
  auto b = a->dup();
  // dup cloned the field map, so changing b's fields leaves a untouched, while both keep the same
  // handler.
  b->set<int>("event", 2);
  b->set<int>("err", -7);
  int ev = 0, err = 0;
  EXPECT_TRUE(a->find<int>("event", &ev));
  EXPECT_EQ(ev, 1);
  EXPECT_FALSE(a->find<int>("err", &err));
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(b->find<int>("event", &ev));
  EXPECT_EQ(ev, 2);
  EXPECT_EQ(b->what(), 7u);
  EXPECT_EQ(b->getHandler().lock(), a->getHandler().lock());
}

TEST(ZRMessageTest, SetReplacesAFieldOfAnotherType) {
  ZRMessage m(1);
  m.set<std::shared_ptr<int>>("camera", std::make_shared<int>(4));
  // set replaces the whole Any, so the field changes type from shared_ptr<int> to int.
  m.set<int>("camera", 9);
  int v = 0;
  EXPECT_TRUE(m.find<int>("camera", &v));
  EXPECT_EQ(v, 9);
}

TEST(ZRMessageTest, PostWithoutHandlerOrLooperIsDroppedWithAWarning) {
  auto looper = std::make_shared<ZRLooper>();
  auto handler = std::make_shared<RecordingHandler>(looper);
  auto orphan = handler->obtainMessage(1);
  // Dropping the only strong reference expires the message's weak handler link.
  handler.reset();
  testing::internal::CaptureStderr();
  orphan->post();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" W Kestrova:  ZRMessage.post(), handler not exits now"), std::string::npos) << err;

  auto handler2 = std::make_shared<RecordingHandler>(looper);
  auto msg = handler2->obtainMessage(1);
  // The handler still exists, but its weak looper link has now expired.
  looper.reset();
  testing::internal::CaptureStderr();
  msg->post();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" W Kestrova:  ZRMessage.post(), looper not exits now"), std::string::npos) << err;
}

// Each block runs in a child process, and the regex must match the CHECK text. The three cases are
// a negative delay, a cast to a type other than the stored one (the message names the requested
// type first), and quit before run has recorded a loop thread.
TEST(ZRLooperDeathTest, MisuseEndsTheProcessWithItsCheckLine) {
  EXPECT_DEATH(
      {
        auto looper = std::make_shared<ZRLooper>();
        auto handler = std::make_shared<RecordingHandler>(looper);
        handler->obtainMessage(1)->postWithDelayMs(-1);
      },
      R"(CHECK_OP\(ms, 0, >=\) failed<-1, 0>)");
  EXPECT_DEATH(
      {
        ZRMessage m(1);
        m.set<std::shared_ptr<int>>("camera", std::make_shared<int>(1));
        int v;
        m.find<int>("camera", &v);
      },
      R"(CHECK\(Is<U>\(\)\) failed: Cannot cast i to )");
  EXPECT_DEATH(
      {
        ZRLooper looper;
        looper.quit();
      },
      R"(CHECK_EQ\(mThreadID, std::this_thread::get_id\(\)\) failed<unknown_obj, unknown_obj>)");
}

TEST(AnyTest, CopiesCloneTheValue) {
  Any a = Any::from<int>(5);
  Any b(a);
  b = Any::from<int>(6);
  Any c;
  c = a;
  const Any& same = c;
  c = same;  // assigning an Any to itself keeps its value
  EXPECT_EQ(a.AnyCast<int>(), 5);
  EXPECT_EQ(b.AnyCast<int>(), 6);
  EXPECT_EQ(c.AnyCast<int>(), 5);
  EXPECT_TRUE(Any().Is<void>());
}

}  // namespace
