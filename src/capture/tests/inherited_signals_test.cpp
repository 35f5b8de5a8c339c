// The interruption watcher in a child process of its own, started the way callers start jobs: a
// signal the process was started with set to be ignored (nohup's SIGHUP, the SIGINT a shell gives
// its background commands) must not end the job; every other interruption signal still does, with
// the job's error line and status 10.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interruption.h"

namespace {

struct ChildRun {
  int status = -1;
  std::string output;
};

// Forks a child that sets the `ignored` signals to be ignored, makes the watcher as the program's
// entry does, sends itself the `sent` signals and then gives the watcher ample time to act on them
// before it ends with status 0.
ChildRun runChild(const std::vector<int>& ignored, const std::vector<int>& sent) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  // Nothing of this process's buffered output may reach the child's.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    // As a freshly started program: nothing blocked, every signal as its starter left it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int s : {SIGHUP, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
    for (const int s : ignored) ::signal(s, SIG_IGN);
    {
      ksv::Interruption interruption;
      for (const int s : sent) ::kill(::getpid(), s);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ChildRun run;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST(InheritedSignals, AnIgnoredSignalStaysIgnoredAndTheOthersStillInterrupt) {
  const std::string failed = "error;1006;encode or write file failed\n";
  const struct {
    const char* name;
    std::vector<int> ignored, sent;
    int status;
    std::string output;
  } cases[] = {
      {"hang-up to a job started normally", {}, {SIGHUP}, 10, failed},
      {"hang-up under nohup", {SIGHUP}, {SIGHUP}, 0, ""},
      {"interrupt to a background job of a script", {SIGINT}, {SIGINT}, 0, ""},
      {"all three ignored and sent", {SIGHUP, SIGINT, SIGTERM}, {SIGHUP, SIGINT, SIGTERM}, 0, ""},
      {"hang-up ignored, then a termination", {SIGHUP}, {SIGHUP, SIGTERM}, 10, failed},
      {"interrupt ignored, then a hang-up", {SIGINT}, {SIGINT, SIGHUP}, 10, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runChild(c.ignored, c.sent);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(c.output, run.output);
  }
}

}  // namespace
