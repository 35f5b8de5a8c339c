#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>

#include "mdxmessage.h"
#include "programlog.h"

namespace ksv {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::function<void()>& cancelCallback() {
  static std::function<void()> f;
  return f;
}
std::function<int()>& ending() {
  static std::function<int()> f;
  return f;
}
std::function<void(const QString&)>& createdHook() {
  static std::function<void(const QString&)> f;
  return f;
}
std::set<QString>& temporaries() {
  static std::set<QString> s;
  return s;
}
std::atomic<bool> wasInterrupted{false};
// Set under lock() once an output was put in place: the job has succeeded.
bool outputFinished = false;

// The temporaries as the crash handler sees them: the set above needs locks and the heap, which a
// crash may have broken. Slots are written under lock() only; each one's sequence is odd while its
// path changes, so a handler that meets a slot in change, or sees the sequence move while it
// copies, leaves that slot alone rather than unlink half a name.
constexpr int kCrashSlots = 16;
struct CrashSlot {
  std::atomic<unsigned> sequence{0};
  std::atomic<char> path[PATH_MAX];  // empty: a free slot
};
CrashSlot crashSlots[kCrashSlots];

void writeSlot(CrashSlot& slot, const QByteArray& path) {
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i <= path.size(); ++i) slot.path[i].store(path.constData()[i], std::memory_order_relaxed);
  slot.sequence.fetch_add(1, std::memory_order_release);
}

bool slotHolds(const CrashSlot& slot, const QByteArray& path) {
  for (int i = 0; i <= path.size(); ++i) {
    if (slot.path[i].load(std::memory_order_relaxed) != path.constData()[i]) return false;
  }
  return true;
}

// Under lock().
void publishForCrash(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty() || name.size() >= PATH_MAX) return;
  for (CrashSlot& slot : crashSlots) {
    if (slotHolds(slot, name)) return;
  }
  for (CrashSlot& slot : crashSlots) {
    if (slot.path[0].load(std::memory_order_relaxed) != '\0') continue;
    writeSlot(slot, name);
    return;
  }
  std::fprintf(stderr, "meridex: more temporary files than a crash can clean up; %s would stay\n",
               name.constData());
}

// Under lock().
void withdrawFromCrash(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  for (CrashSlot& slot : crashSlots) {
    if (!name.isEmpty() && slotHolds(slot, name)) writeSlot(slot, QByteArray());
  }
}

// The interruption signals whose inherited disposition is not "ignore", and the watcher's own.
sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  // Sent by the owner only, to end the watcher's wait.
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

Interruption::Interruption() : signals_(interruptSignals()) {
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

Interruption::~Interruption() {
  stop_ = true;
  if (watcher_.joinable()) {
    pthread_kill(watcher_.native_handle(), SIGUSR2);
    watcher_.join();
  }
}

void Interruption::watch() {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals_, &signal) != 0) continue;
    if (signal == SIGUSR2) {
      if (stop_) return;
      continue;
    }
    std::unique_lock<std::mutex> guard(lock());
    if (outputFinished) {
      std::fprintf(stderr, "meridex: signal %d after the output was complete, ending normally\n", signal);
      continue;
    }
    wasInterrupted = true;
    // The caller's signal is why the run failed, whatever was logged before it.
    noteInterruption(signal);
    if (cancelCallback()) {
      std::fprintf(stderr, "meridex: signal %d, cancelling the export\n", signal);
      const std::function<void()> cancel = std::move(cancelCallback());
      cancelCallback() = nullptr;
      cancel();
      continue;
    }
    for (const QString& path : temporaries()) QFile::remove(path);
    int status = kWriteFailed;
    if (ending()) {
      status = ending()();
    } else {
      MDXMessage::outputError(MDXMessage::encodeOrWriteFailed);
    }
    // The process ends here, not through main: its status line too is written here.
    reportExitStatus(status);
    std::fflush(stdout);
    ::_exit(status);
  }
}

void Interruption::setCancel(std::function<void()> cancel) {
  std::lock_guard<std::mutex> guard(lock());
  cancelCallback() = std::move(cancel);
}

void Interruption::setEnding(std::function<int()> end) {
  std::lock_guard<std::mutex> guard(lock());
  ending() = std::move(end);
}

bool Interruption::interrupted() { return wasInterrupted; }

QString Interruption::createTemporary(const std::function<QString()>& create) {
  std::lock_guard<std::mutex> guard(lock());
  const QString path = create();
  if (path.isEmpty()) return path;
  publishForCrash(path);
  if (createdHook()) createdHook()(path);
  temporaries().insert(path);
  return path;
}

void Interruption::setCreatedHook(std::function<void(const QString&)> hook) {
  std::lock_guard<std::mutex> guard(lock());
  createdHook() = std::move(hook);
}

bool Interruption::finishUnlessInterrupted(const std::function<bool()>& finish) {
  std::lock_guard<std::mutex> guard(lock());
  if (wasInterrupted) return false;
  if (!finish()) return false;
  outputFinished = true;
  return true;
}

void Interruption::addTemporary(const QString& path) {
  std::lock_guard<std::mutex> guard(lock());
  publishForCrash(path);
  temporaries().insert(path);
}

void Interruption::removeTemporary(const QString& path) {
  std::lock_guard<std::mutex> guard(lock());
  withdrawFromCrash(path);
  temporaries().erase(path);
}

bool Interruption::removeTemporariesAtCrash(void*) {
  char path[PATH_MAX];
  for (CrashSlot& slot : crashSlots) {
    // A slot in change is read again a few times: its writer is another thread, still running.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const unsigned before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      int n = 0;
      while (n < PATH_MAX - 1 && (path[n] = slot.path[n].load(std::memory_order_relaxed)) != '\0') ++n;
      path[n] = '\0';
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
      if (n > 0) ::unlink(path);
      break;
    }
  }
  return true;
}

}  // namespace ksv
