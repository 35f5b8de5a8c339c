#include "held_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace ksv::test {
namespace {

constexpr char kFilling = '\0';
constexpr int kPage = 4096;
// Only a guard against a run that hangs: under AddressSanitizer an export of a 12-second clip alone
// takes over a minute.
constexpr auto kPatience = std::chrono::seconds(300);

// The system call a thread is blocked in, with its first three arguments; nr -1 when it is
// running or not in one.
struct Blocked {
  long nr = -1;
  unsigned long long arg[3] = {};
};

Blocked blockedIn(pid_t pid, const std::string& task) {
  Blocked b;
  std::istringstream text(readFile("/proc/" + std::to_string(pid) + "/task/" + task + "/syscall"));
  std::string nr;
  if (!(text >> nr) || nr.empty() || nr[0] < '0' || nr[0] > '9') return b;
  b.nr = std::stol(nr);
  for (auto& a : b.arg) text >> std::hex >> a;
  return b;
}

std::vector<std::string> tasks(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    names.push_back(e.path().filename().string());
  return names;
}

// The thread of pid blocked in sigwait, when there is exactly one.
std::string signalWaiter(pid_t pid) {
  std::string found;
  for (const std::string& task : tasks(pid)) {
    if (blockedIn(pid, task).nr != SYS_rt_sigtimedwait) continue;
    if (!found.empty()) return std::string();
    found = task;
  }
  return found;
}

// Whether `signal` is pending for the whole process.
bool pendingForProcess(pid_t pid, int signal) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nShdPnd:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask >> (signal - 1)) & 1u;
}

template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& a : added) {
      const size_t name = a.find('=') + 1;
      replaced = replaced || entry.compare(0, name, a, 0, name) == 0;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

std::vector<char*> execList(const std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (const std::string& s : strings) list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

bool signalsDealtWith(pid_t pid, const std::vector<int>& signals) {
  for (const int signal : signals)
    if (pendingForProcess(pid, signal)) return false;
  // Blocked in it, not returning from the call that took a signal: a thread on its way out of a
  // system call shows as running.
  return !signalWaiter(pid).empty();
}

HeldRun::HeldRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& folder, size_t room, HeldStreams streams)
    : errFile_(folder + "/held-run.err") {
  if (room > kPage) throw std::invalid_argument("a held pipe has room for at most one page");
  int ends[2] = {-1, -1};
  int err = -1;
  if (streams != HeldStreams::kClosed) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = ends[0];
    // One page: a write that does not fit into what is left of it waits until the page has been
    // read to its end, and the program's writes come after the filling.
    if (::fcntl(ends[1], F_SETPIPE_SZ, kPage) != kPage)
      throw std::runtime_error("cannot make a one-page pipe");
    const std::string filling(kPage - room, kFilling);
    if (!filling.empty() && ::write(ends[1], filling.data(), filling.size()) != ssize_t(filling.size()))
      throw std::runtime_error("cannot fill the pipe");
    // On the description the program shares with us, as a parent's event loop sets it.
    if (streams == HeldStreams::kBothNonBlocking &&
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK) != 0)
      throw std::runtime_error("cannot make the pipe non-blocking");
  }
  if (streams == HeldStreams::kOutput) {
    err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + errFile_);
  }

  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  const std::vector<std::string> environment = environmentWith(env);
  std::vector<char*> args = execList(argv), envp = execList(environment);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    if (streams == HeldStreams::kClosed) {
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
    } else if (::dup2(ends[1], STDOUT_FILENO) < 0 || ::dup2(err >= 0 ? err : ends[1], STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (ends[1] >= 0) ::close(ends[1]);
  if (err >= 0) ::close(err);
}

HeldRun::~HeldRun() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (read_ >= 0) ::close(read_);
  std::error_code error;
  std::filesystem::remove(errFile_, error);
}

std::string HeldRun::blockedWrite() {
  for (const std::string& task : tasks(pid_)) {
    const Blocked b = blockedIn(pid_, task);
    if (b.nr != SYS_write || b.arg[0] != STDOUT_FILENO) continue;
    std::string text(b.arg[2], '\0');
    const int mem = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = mem < 0 ? -1 : ::pread(mem, text.data(), text.size(), off_t(b.arg[1]));
    if (mem >= 0) ::close(mem);
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
  }
  return std::string();
}

bool HeldRun::waitingForRoom() {
  for (const std::string& task : tasks(pid_)) {
    const Blocked b = blockedIn(pid_, task);
    if ((b.nr != SYS_poll && b.nr != SYS_ppoll) || b.arg[1] != 1) continue;
    pollfd waited{};
    const int mem = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = mem < 0 ? -1 : ::pread(mem, &waited, sizeof waited, off_t(b.arg[0]));
    if (mem >= 0) ::close(mem);
    if (n == ssize_t(sizeof waited) && (waited.fd == STDOUT_FILENO || waited.fd == STDERR_FILENO) &&
        (waited.events & POLLOUT))
      return true;
  }
  return false;
}

std::string HeldRun::heldWrite() {
  std::string text;
  waitFor([&] { return !(text = blockedWrite()).empty(); });
  return text;
}

bool HeldRun::readPage(size_t bytes) {
  while (bytes > 0) {
    char buf[4096];
    const ssize_t n = ::read(read_, buf, std::min(bytes, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes -= size_t(n);
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != kFilling) out_ += buf[i];
  }
  return true;
}

std::string HeldRun::holdAtWrite(const std::function<bool(const std::string&)>& wanted) {
  std::string text;
  bool open = true;
  waitFor([&] {
    // Held: what the page holds and the write do not fit together, and only a read of the whole
    // page lets the write go on. The page is only ever read whole, exactly what it holds, and
    // only while a write waits, so the next one starts at its beginning. A write seen just after
    // such a read fits, and is not taken for held.
    int unread = 0;
    text = blockedWrite();
    if (!text.empty() && ::ioctl(read_, FIONREAD, &unread) == 0 && unread + text.size() > size_t(kPage)) {
      if (wanted(text)) return true;
      open = readPage(size_t(unread));
    } else {
      pollfd p{read_, POLLIN, 0};
      open = !(::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
    }
    text.clear();
    return !open;
  });
  return text;
}

bool HeldRun::holdAtFullPipe(const std::function<bool()>& wanted) {
  bool open = true, held = false;
  waitFor([&] {
    // Held: the page holds text, and a thread sleeps in poll for room, which only a read of the
    // whole page makes (a write that fits into the page is taken without a wait). A thread woken
    // by the read runs, and shows in no system call, until it sleeps again.
    int unread = 0;
    if (waitingForRoom() && ::ioctl(read_, FIONREAD, &unread) == 0 && unread > 0) {
      held = wanted();
      if (held) return true;
      open = readPage(size_t(unread));
    } else {
      pollfd p{read_, POLLIN, 0};
      open = !(::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
    }
    return !open;
  });
  return held;
}

void HeldRun::fillPipe() {
  // A description of its own, not the program's: one that does not block, whatever the program's.
  const int fd =
      ::open(("/proc/" + std::to_string(pid_) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the program's pipe");
  while (::write(fd, &kFilling, 1) == 1) {
  }
  ::close(fd);
}

bool HeldRun::waitUntilOpening(const std::string& path) {
  return waitFor([&] {
    for (const std::string& task : tasks(pid_)) {
      const Blocked b = blockedIn(pid_, task);
      const unsigned long long name = b.nr == SYS_openat ? b.arg[1] : b.nr == SYS_open ? b.arg[0] : 0;
      if (name == 0) continue;
      std::string text(path.size() + 1, '\0');
      const int mem = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = mem < 0 ? -1 : ::pread(mem, text.data(), text.size(), off_t(name));
      if (mem >= 0) ::close(mem);
      if (n == ssize_t(text.size()) && text == path + '\0') return true;
    }
    return false;
  });
}

bool HeldRun::signalAndWaitUntilTaken(int signal) {
  std::string waiter;
  if (!waitFor([&] { return !(waiter = signalWaiter(pid_)).empty(); })) return false;
  if (::kill(pid_, signal) != 0) return false;
  // Taken off the process's pending set, and the taker has gone on from its sigwait to block
  // elsewhere: whatever it does for the signal, it is doing it.
  return waitFor([&] {
    if (pendingForProcess(pid_, signal)) return false;
    const long nr = blockedIn(pid_, waiter).nr;
    return nr >= 0 && nr != SYS_rt_sigtimedwait;
  });
}

bool HeldRun::signalAndWaitUntilAsleep(int signal) {
  std::string waiter;
  if (!waitFor([&] { return !(waiter = signalWaiter(pid_)).empty(); })) return false;
  if (::kill(pid_, signal) != 0) return false;
  // Only the waiter takes the signal off the pending set, and it is running from then on until it
  // sleeps again: a thread that is running or about to run shows no system call.
  return waitFor([&] { return !pendingForProcess(pid_, signal) && blockedIn(pid_, waiter).nr >= 0; });
}

void HeldRun::closeOutput() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

int HeldRun::finish() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (read_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != kFilling) out_ += buf[i];
  }
  int status = 0;
  // A run whose output is closed is given the same patience.
  pid_t waited = 0;
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waited = ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited != pid_) return -1;
  ended_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string HeldRun::err() const { return readFile(errFile_); }

}  // namespace ksv::test
