/*
 * Captures output one write at a time. A SOCK_SEQPACKET socket pair keeps each write a message of
 * its own, and readMessages collects them until every writing end is closed. outputWritesOf points
 * this process's standard output at the socket around a body; outputWritesOfRun forks and execs a
 * program with its standard output there and the unbuffering library preloaded.
 * writtenThroughFullPipe instead puts an almost full, non-blocking one-page pipe behind a
 * descriptor. It watches through /proc for the body's thread to block in poll for room, and only
 * then reads the pipe.
 */
#include "output_writes.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "held_run.h"
#include "temp_dir.h"

namespace ksv::test {
namespace {

// coreutils' library behind stdbuf: it sets the C streams' buffering the environment names.
const char* const kUnbufferingLibrary = KSV_UNBUFFERING_LIBRARY;

// Every message until the other end is closed by all its holders.
std::vector<std::string> readMessages(int fd) {
  std::vector<std::string> messages;
  // Each recv returns at most one message, so a write is taken whole as long as it fits in this 1
  // MiB buffer.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every writing end is closed. Any error other than EINTR also ends the reading.
    if (n <= 0) break;
    messages.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return messages;
}

// Whether thread `tid` of this process is blocked in poll for room on `fd`.
bool waitsForRoom(pid_t tid, int fd) {
  // This file holds the syscall number in decimal, then the arguments in hex; for poll and ppoll
  // the first two are the pollfd array's address and count. A thread that is not in a syscall
  // fails the parse or shows another number, so the result is false. Only a poll on exactly one
  // descriptor is matched.
  std::istringstream text(readFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long nr = -1;
  unsigned long long fds = 0, count = 0;
  if (!(text >> nr) || (nr != SYS_poll && nr != SYS_ppoll) || !(text >> std::hex >> fds >> count) ||
      count != 1)
    return false;
  pollfd waited{};
  // The waiting thread belongs to this process, so its pollfd can be read from /proc/self/mem at
  // the address the syscall file gave.
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const ssize_t n = mem < 0 ? -1 : ::pread(mem, &waited, sizeof waited, off_t(fds));
  if (mem >= 0) ::close(mem);
  return n == ssize_t(sizeof waited) && waited.fd == fd && (waited.events & POLLOUT);
}

void socketPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("cannot make a socket pair");
}

}  // namespace

std::vector<std::string> outputWritesOf(const std::function<void()>& body) {
  int ends[2];
  socketPair(ends);
  // Flushing before the swap keeps text buffered earlier out of the capture.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::vector<std::string> messages;
  // The reader runs while body writes, so body never waits on a full socket buffer.
  std::thread reader([&] { messages = readMessages(ends[0]); });
  ::setvbuf(stdout, nullptr, _IONBF, 0);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);  // the last holder of the writing end: the reader sees its end
  ::close(saved);
  // The join returns only once the restore above has closed the last writing end.
  reader.join();
  ::close(ends[0]);
  return messages;
}

std::vector<std::string> outputWritesOfRun(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env, const std::string& folder,
                                           int* status) {
  int ends[2];
  socketPair(ends);
  // What stdbuf -o0 does, added after what is preloaded already (a sanitizer's runtime comes first).
  const char* preloaded = std::getenv("LD_PRELOAD");
  std::vector<std::string> added = {
      "LD_PRELOAD=" + (preloaded && *preloaded ? std::string(preloaded) + ":" : std::string()) +
          kUnbufferingLibrary,
      "_STDBUF_O=0"};
  // The caller's entries come after the two added ones in the list handed to environmentWith.
  added.insert(added.end(), env.begin(), env.end());
  const std::vector<std::string> environment = environmentWith(added);
  // The exec lists are built before fork, so the child only calls into the system.
  std::vector<char*> args = execList(argv), envp = execList(environment);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    // Any setup failure exits with 127, the same status as a failed exec.
    if (::chdir(folder.c_str()) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0 || null < 0 ||
        ::dup2(null, STDERR_FILENO) < 0)
      ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  // The read ends only when the child, and anything that inherited the end, has closed it. The
  // parent closed its own copy just before for that reason.
  std::vector<std::string> messages = readMessages(ends[0]);
  ::close(ends[0]);
  // A failed waitpid or a child killed by a signal gives -1.
  int wstatus = 0;
  *status = ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return messages;
}

std::string writeStartingWith(const std::vector<std::string>& writes, const std::string& start) {
  for (const std::string& w : writes)
    if (w.compare(0, start.size(), start) == 0) return w;
  return std::string();
}

std::string writtenThroughFullPipe(int fd, size_t room, const std::function<void()>& body, bool* waited,
                                   FullPipeReader reader) {
  constexpr size_t kPage = 4096;
  constexpr char kFilling = '\0';
  if (room > kPage) throw std::invalid_argument("a one-page pipe has room for at most one page");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // F_SETPIPE_SZ returns the size it actually set, so anything but exactly one page is refused.
  if (::fcntl(ends[1], F_SETPIPE_SZ, int(kPage)) != int(kPage))
    throw std::runtime_error("cannot make a one-page pipe");
  // E.g. room 100 leaves 3996 filler bytes, so a write of more than 100 bytes cannot complete at
  // once. Filler bytes are dropped when reading, so any NUL bytes the body writes are dropped too.
  const std::string filling(kPage - room, kFilling);
  if (!filling.empty() && ::write(ends[1], filling.data(), filling.size()) != ssize_t(filling.size()))
    throw std::runtime_error("cannot fill the pipe");
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);

  std::fflush(stdout);
  std::fflush(stderr);
  // The saved copy is what fd gets back at the end.
  const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::dup2(ends[1], fd);
  ::close(ends[1]);

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The thread id lets waitsForRoom look at this very thread.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    body();
    done = true;
  });
  // Only a guard against a body that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  *waited = false;
  // Checks once a millisecond. It stops once the wait is seen, body returns or the deadline
  // passes.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (tid != 0 && waitsForRoom(tid, fd)) {
      *waited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string text;
  // With ends[0] set to -1, the reading thread exits at once and reads nothing.
  if (reader == FullPipeReader::kGoesAway) {
    ::close(ends[0]);
    ends[0] = -1;
  }
  std::thread reading([&] {
    char buffer[4096];
    while (ends[0] >= 0) {
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != kFilling) text += buffer[i];
    }
  });
  // The body is joined before the flush and restore, so its last writes still reach the pipe.
  writer.join();
  // What the C streams still hold goes where it went in a program: into the pipe, at the end.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved, fd);  // the pipe's last writing end: the reader sees its end
  ::close(saved);
  // The reading ends once restoring fd has closed the pipe's last writing end.
  reading.join();
  if (ends[0] >= 0) ::close(ends[0]);
  // A write that failed on the full or closed pipe can leave a stream's error flag set. Clearing
  // it keeps that from showing in later output checks.
  clearerr(stdout);
  clearerr(stderr);
  return text;
}

}  // namespace ksv::test
