#include "output_writes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "held_run.h"

namespace ksv::test {
namespace {

// coreutils' library behind stdbuf: it sets the C streams' buffering the environment names.
const char* const kUnbufferingLibrary = KSV_UNBUFFERING_LIBRARY;

// Every message until the other end is closed by all its holders.
std::vector<std::string> readMessages(int fd) {
  std::vector<std::string> messages;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    messages.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return messages;
}

void socketPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("cannot make a socket pair");
}

}  // namespace

std::vector<std::string> outputWritesOf(const std::function<void()>& body) {
  int ends[2];
  socketPair(ends);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::vector<std::string> messages;
  std::thread reader([&] { messages = readMessages(ends[0]); });
  ::setvbuf(stdout, nullptr, _IONBF, 0);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);  // the last holder of the writing end: the reader sees its end
  ::close(saved);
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
  added.insert(added.end(), env.begin(), env.end());
  const std::vector<std::string> environment = environmentWith(added);
  std::vector<char*> args = execList(argv), envp = execList(environment);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (::chdir(folder.c_str()) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0 || null < 0 ||
        ::dup2(null, STDERR_FILENO) < 0)
      ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  std::vector<std::string> messages = readMessages(ends[0]);
  ::close(ends[0]);
  int wstatus = 0;
  *status = ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return messages;
}

std::string writeStartingWith(const std::vector<std::string>& writes, const std::string& start) {
  for (const std::string& w : writes)
    if (w.compare(0, start.size(), start) == 0) return w;
  return std::string();
}

}  // namespace ksv::test
