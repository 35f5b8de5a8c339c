#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frame_util.h"
#include "progress_filter.h"
#include "queue_filter.h"

namespace {

using namespace std::chrono_literals;
using ksv::AVFramePtr;

// The stage behind the queue: records what it gets (frame pts, notifications) and on which
// thread; can hold items until opened and refuse one of them.
class Recorder : public ksv::MediaSink<AVFramePtr> {
 public:
  bool Init(ksv::MediaContext*) override { return initOk; }
  void Notify(ksv::MediaContext*, const ksv::MediaNotify& n) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(-100 - n.type);
    notifyThread = std::this_thread::get_id();
  }
  bool Filter(ksv::MediaContext*, const AVFramePtr& f) override {
    ++entered;
    if (held) gate.wait();
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(static_cast<int>(f->pts));
    itemThread = std::this_thread::get_id();
    if (f->pts == throwPts) throw std::runtime_error("the stage failed");
    return f->pts != refusePts;
  }
  void Close(ksv::MediaContext*) override { ++closes; }
  void Open() { opener.set_value(); }
  std::vector<int> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  bool initOk = true;
  bool held = false;
  int64_t refusePts = -1;
  int64_t throwPts = -1;
  std::promise<void> opener;
  std::shared_future<void> gate = opener.get_future().share();
  std::mutex mutex;
  std::vector<int> log;
  std::thread::id itemThread, notifyThread;
  std::atomic<int> closes{0};
  std::atomic<int> entered{0};
};

AVFramePtr Frame(int pts) {
  AVFramePtr f = ksv::NewAVFrame();
  f->pts = pts;
  return f;
}

struct Chain {
  explicit Chain(int capacity) : queue(std::make_shared<ksv::QueueFilter<AVFramePtr>>(capacity)) {
    queue->next_filter_ = rec;
  }
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ksv::QueueFilter<AVFramePtr>> queue;
  ksv::MediaContext ctx;
};

// Whether the thread waits in the kernel (a lock, a join, a wait): one that is running shows no
// system call.
bool blockedInASystemCall(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return in >> nr && !nr.empty() && nr[0] >= '0' && nr[0] <= '9';
}

// Feeds n frames from a thread of its own; counts how many Filter calls have returned.
struct Producer {
  Producer(Chain& c, int n) {
    thread = std::thread([&c, n, this] {
      tid = ::gettid();
      for (int i = 0; i < n; ++i) {
        results.push_back(c.queue->Filter(&c.ctx, Frame(i)));
        ++accepted;
      }
    });
  }
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
  // Until `accepted` is `count` and the producer waits (blocked in a system call) or has ended: a
  // queue that should stop it has stopped it, however slowly it ran.
  void waitUntilStopped(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepted >= count) {
        if (accepted == 25 || blockedInASystemCall(tid)) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::thread thread;
  std::atomic<pid_t> tid{0};
  std::atomic<int> accepted{0};
  std::vector<bool> results;
};

TEST(QueueFilter, BlocksAtCapacityUntilTheWorkerHandsOneOn) {
  struct Case {
    int capacity;
    int expectAcceptedWhileHeld;
  };
  for (const Case c : {Case{10, 10}, Case{3, 3}, Case{0, 25}}) {
    SCOPED_TRACE(c.capacity);
    Chain chain(c.capacity);
    chain.rec->held = true;
    ASSERT_TRUE(chain.queue->Init(&chain.ctx));
    {
      Producer p(chain, 25);
      p.waitUntilStopped(c.expectAcceptedWhileHeld);
      EXPECT_EQ(c.expectAcceptedWhileHeld, p.accepted);
      chain.rec->Open();
    }
    chain.queue->Notify(&chain.ctx, ksv::MediaNotify{});
    std::vector<int> want;
    for (int i = 0; i < 25; ++i) want.push_back(i);
    want.push_back(-100);
    EXPECT_EQ(want, chain.rec->Log());
    chain.queue->Close(&chain.ctx);
  }
}

TEST(QueueFilter, FlushWaitsForQueuedItemsAndIsPassedOnFromTheProducersThread) {
  Chain chain(10);
  chain.rec->held = true;
  ASSERT_TRUE(chain.queue->Init(&chain.ctx));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chain.queue->Filter(&chain.ctx, Frame(i)));
  auto flushed = std::async(std::launch::async, [&] { chain.queue->Notify(&chain.ctx, ksv::MediaNotify{}); });
  EXPECT_EQ(std::future_status::timeout, flushed.wait_for(50ms));
  chain.rec->Open();
  ASSERT_EQ(std::future_status::ready, flushed.wait_for(5s));
  EXPECT_EQ((std::vector<int>{0, 1, 2, -100}), chain.rec->Log());
  EXPECT_NE(chain.rec->itemThread, chain.rec->notifyThread);
  // A notification of another kind passes straight on.
  ksv::MediaNotify first{ksv::kMediaNotifyFirstVideoDts, ksv::any(5LL)};
  chain.queue->Notify(&chain.ctx, first);
  EXPECT_EQ(-101, chain.rec->Log().back());
  chain.queue->Close(&chain.ctx);
  EXPECT_EQ(1, chain.rec->closes);
}

TEST(QueueFilter, CloseWithItemsQueuedDropsTheRestAndClosesOnce) {
  Chain chain(10);
  chain.rec->held = true;
  ASSERT_TRUE(chain.queue->Init(&chain.ctx));
  std::weak_ptr<AVFrame> last;
  for (int i = 0; i < 5; ++i) {
    AVFramePtr f = Frame(i);
    last = f;
    ASSERT_TRUE(chain.queue->Filter(&chain.ctx, f));
  }
  for (int i = 0; i < 400 && chain.rec->entered == 0; ++i) std::this_thread::sleep_for(5ms);
  std::atomic<pid_t> closer{0};
  auto closing = std::async(std::launch::async, [&] {
    closer = ::gettid();
    chain.queue->Close(&chain.ctx);
  });
  // The close has marked the queue closed and waits for the worker, held in the stage with item 0.
  for (int i = 0; i < 60000 && !blockedInASystemCall(closer); ++i) std::this_thread::sleep_for(1ms);
  chain.rec->Open();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(5s));
  EXPECT_EQ((std::vector<int>{0}), chain.rec->Log());
  EXPECT_EQ(1, chain.rec->closes);
  chain.queue->Close(&chain.ctx);
  EXPECT_EQ(1, chain.rec->closes);
  EXPECT_FALSE(last.expired()) << "queued items live until the queue goes";
  chain.queue.reset();
  EXPECT_TRUE(last.expired());
}

// After the stage behind refuses an item (or throws, which nothing above the worker could take),
// the items still queued are dropped: a flush or close may already be on its way into that stage
// from the producer's thread.
TEST(QueueFilter, RefusalStopsTheProducerAndDropsQueuedItems) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "refuses");
    Chain chain(10);
    chain.rec->held = true;
    (throws ? chain.rec->throwPts : chain.rec->refusePts) = 1;
    ASSERT_TRUE(chain.queue->Init(&chain.ctx));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(chain.queue->Filter(&chain.ctx, Frame(i)));
    chain.rec->Open();
    for (int i = 0; i < 12000 && chain.rec->Log().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 12000 && chain.queue->Filter(&chain.ctx, Frame(5)); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(chain.queue->Filter(&chain.ctx, Frame(5)));
    chain.queue->Notify(&chain.ctx, ksv::MediaNotify{});  // does not wait on a failed queue
    chain.queue->Close(&chain.ctx);
    EXPECT_EQ((std::vector<int>{0, 1, -100}), chain.rec->Log());
    // The refused item was accepted by the queue already: the stream itself is marked failed.
    EXPECT_TRUE(chain.ctx.failed);
  }
}

// The stage behind a queue whose item was refused never has the worker and a flush inside it at
// the same time.
TEST(QueueFilter, FlushAfterARefusalNeverMeetsTheWorkerInTheNextStage) {
  class SlowRefuser : public ksv::MediaSink<AVFramePtr> {
   public:
    bool Init(ksv::MediaContext*) override { return true; }
    bool Filter(ksv::MediaContext*, const AVFramePtr&) override {
      ++inside;
      ++calls;
      std::this_thread::sleep_for(30ms);
      --inside;
      return false;
    }
    void Notify(ksv::MediaContext*, const ksv::MediaNotify&) override {
      if (inside > 0) overlapped = true;
      std::this_thread::sleep_for(60ms);
      if (inside > 0) overlapped = true;
    }
    void Close(ksv::MediaContext*) override {
      if (inside > 0) overlapped = true;
    }
    std::atomic<int> inside{0}, calls{0};
    std::atomic<bool> overlapped{false};
  };
  auto next = std::make_shared<SlowRefuser>();
  auto queue = std::make_shared<ksv::QueueFilter<AVFramePtr>>(10);
  queue->next_filter_ = next;
  ksv::MediaContext ctx;
  ASSERT_TRUE(queue->Init(&ctx));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->Filter(&ctx, Frame(i)));
  queue->Notify(&ctx, ksv::MediaNotify{});
  queue->Close(&ctx);
  EXPECT_FALSE(next->overlapped);
  EXPECT_EQ(1, next->calls);
}

TEST(QueueFilter, RefusedInitStartsNoWorkerAndDestructionWithoutCloseJoins) {
  Chain refused(10);
  refused.rec->initOk = false;
  EXPECT_FALSE(refused.queue->Init(&refused.ctx));

  // Initialised and never closed: the destructor stops and joins the worker.
  Chain open(10);
  ASSERT_TRUE(open.queue->Init(&open.ctx));
  ASSERT_TRUE(open.queue->Filter(&open.ctx, Frame(0)));
  open.queue.reset();
}

TEST(ProgressFilter, LinesForEachItemAndTheFlush) {
  struct Case {
    uint64_t total;
    int items;
    std::string lines;
  };
  const Case cases[] = {
      {3, 3, "info;progress;0.333333\ninfo;progress;0.666667\ninfo;progress;0.99\ninfo;progress;1\n"},
      {4, 2, "info;progress;0.25\ninfo;progress;0.5\ninfo;progress;1\n"},
      {2, 3, "info;progress;0.5\ninfo;progress;0.99\ninfo;progress;0.99\ninfo;progress;1\n"},
      {3, 0, "info;progress;0\n"},
      {0, 1, "info;progress;0.99\ninfo;progress;1\n"},
      {0, 0, "info;progress;1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.items);
    auto rec = std::make_shared<Recorder>();
    rec->refusePts = 0;  // lines are written whatever the next stage answers
    ksv::ProgressFilter<AVFramePtr> progress(0, c.total);
    progress.next_filter_ = rec;
    ksv::MediaContext ctx;
    ASSERT_TRUE(progress.Init(&ctx));
    testing::internal::CaptureStdout();
    for (int i = 0; i < c.items; ++i) EXPECT_EQ(i != 0, progress.Filter(&ctx, Frame(i)));
    progress.Notify(&ctx, ksv::MediaNotify{});
    EXPECT_EQ(c.lines, testing::internal::GetCapturedStdout());
    EXPECT_EQ(-100, rec->Log().back());
    progress.Close(&ctx);
    EXPECT_EQ(1, rec->closes);
  }
}

}  // namespace
