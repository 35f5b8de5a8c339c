#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include <QFile>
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
  temporaries().insert(path);
}

void Interruption::removeTemporary(const QString& path) {
  std::lock_guard<std::mutex> guard(lock());
  temporaries().erase(path);
}

}  // namespace ksv
