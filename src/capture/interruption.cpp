#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "mdxmessage.h"
#include "outputline.h"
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
std::function<void(const QString&)>& withdrawnHook() {
  static std::function<void(const QString&)> f;
  return f;
}
std::atomic<bool> wasInterrupted{false};
// Set under lock() once an output was put in place: the job has succeeded.
bool outputFinished = false;

// The run's temporary files: the one list that both an interruption and a crash clean up. A crash
// may have broken the heap and any lock, so it is made of fixed slots. Slots are written under
// lock() only; each one's sequence is odd while its path changes, so a crash handler that meets a
// slot in change, or sees the sequence move while it copies, leaves that slot alone rather than
// unlink half a name.
constexpr int kSlots = 16;
struct Slot {
  std::atomic<unsigned> sequence{0};
  std::atomic<char> path[PATH_MAX];  // empty: a free slot
};
Slot registry[kSlots];

void writeSlot(Slot& slot, const QByteArray& path) {
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i <= path.size(); ++i) slot.path[i].store(path.constData()[i], std::memory_order_relaxed);
  slot.sequence.fetch_add(1, std::memory_order_release);
}

// Under lock().
QByteArray slotPath(const Slot& slot) {
  QByteArray path;
  for (int i = 0; i < PATH_MAX; ++i) {
    const char c = slot.path[i].load(std::memory_order_relaxed);
    if (c == '\0') break;
    path += c;
  }
  return path;
}

// Under lock(). False when the registry is full (or the name could never be a path).
bool enter(const QByteArray& name) {
  if (name.isEmpty() || name.size() >= PATH_MAX) return false;
  for (Slot& slot : registry) {
    if (slotPath(slot) == name) return true;
  }
  for (Slot& slot : registry) {
    if (slot.path[0].load(std::memory_order_relaxed) != '\0') continue;
    writeSlot(slot, name);
    return true;
  }
  return false;
}

// Under lock(). Takes the file out of the registry, and only then acts on it (removes it, or moves
// it into place): once its name may name another file (another run of the same process id, in
// another container sharing the folder, may make the probe's), no clean-up may touch it. A crash
// between the two leaves the file behind; it never removes a file that is not the run's.
bool withdrawThen(const QByteArray& name, const std::function<bool()>& act) {
  if (!name.isEmpty()) {
    for (Slot& slot : registry) {
      if (slotPath(slot) == name) writeSlot(slot, QByteArray());
    }
    if (withdrawnHook()) withdrawnHook()(QFile::decodeName(name));
  }
  return act();
}

// A folder in the registry (a private one, empty) goes the same way.
bool unlinkFile(const QByteArray& name) {
  if (::unlink(name.constData()) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && ::rmdir(name.constData()) == 0;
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
      writeLine(stderr, "meridex: signal " + std::to_string(signal) +
                            " after the output was complete, ending normally");
      continue;
    }
    wasInterrupted = true;
    // The caller's signal is why the run failed, whatever was logged before it.
    noteInterruption(signal);
    if (cancelCallback()) {
      writeLine(stderr, "meridex: signal " + std::to_string(signal) + ", cancelling the export");
      const std::function<void()> cancel = std::move(cancelCallback());
      cancelCallback() = nullptr;
      cancel();
      continue;
    }
    for (Slot& slot : registry) {
      const QByteArray name = slotPath(slot);
      if (!name.isEmpty()) withdrawThen(name, [&] { return unlinkFile(name); });
    }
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
  const QByteArray name = QFile::encodeName(path);
  if (!enter(name)) {
    // A file no clean-up knows would be left by the first signal or crash: none is made.
    writeLine(stderr,
              "meridex: more temporary files than a signal or crash can clean up; not making another");
    unlinkFile(name);
    return QString();
  }
  if (createdHook()) createdHook()(path);
  return path;
}

void Interruption::setCreatedHook(std::function<void(const QString&)> hook) {
  std::lock_guard<std::mutex> guard(lock());
  createdHook() = std::move(hook);
}

void Interruption::setWithdrawnHook(std::function<void(const QString&)> hook) {
  std::lock_guard<std::mutex> guard(lock());
  withdrawnHook() = std::move(hook);
}

bool Interruption::finishUnlessInterrupted(const std::function<bool()>& finish) {
  return finishUnlessInterrupted(QString(), finish);
}

bool Interruption::finishUnlessInterrupted(const QString& temporary, const std::function<bool()>& finish) {
  std::lock_guard<std::mutex> guard(lock());
  if (wasInterrupted) return false;
  const QByteArray name = QFile::encodeName(temporary);
  if (!withdrawThen(name, finish)) {
    // Nothing was moved: the name is still the run's file, to be cleaned up as before.
    if (!name.isEmpty()) enter(name);
    return false;
  }
  outputFinished = true;
  return true;
}

void Interruption::removeTemporary(const QString& path) {
  std::lock_guard<std::mutex> guard(lock());
  const QByteArray name = QFile::encodeName(path);
  withdrawThen(name, [&] { return unlinkFile(name); });
}

bool Interruption::removeTemporariesAtCrash(void*) {
  char path[PATH_MAX];
  for (Slot& slot : registry) {
    // A slot in change is read again a few times: its writer is another thread, still running.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const unsigned before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      int n = 0;
      while (n < PATH_MAX - 1 && (path[n] = slot.path[n].load(std::memory_order_relaxed)) != '\0') ++n;
      path[n] = '\0';
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
      if (n > 0 && ::unlink(path) != 0 && errno == EISDIR) ::rmdir(path);
      break;
    }
  }
  return true;
}

}  // namespace ksv
