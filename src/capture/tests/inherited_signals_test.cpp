// The interruption watcher in a child process of its own, started the way callers start jobs: a
// signal the process was started with set to be ignored (nohup's SIGHUP, the SIGINT a shell gives
// its background commands) must not end the job; every other interruption signal still does, with
// the job's error line and status 10 (an empty offset and status 1 in offset mode), and the status
// line on standard error naming the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "held_run.h"
#include "interruption.h"
#include "jobs.h"

namespace {

struct ChildRun {
  int status = -1;
  std::string output;
  std::string errors;  // standard error
};

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Forks a child that sets the `ignored` signals to be ignored, makes the watcher as the program's
// entry does (with the offset mode's ending when `ending` is given), sends itself the `sent` signals
// and, once the watcher has dealt with them without ending the process, ends with status 0.
ChildRun runChild(const std::vector<int>& ignored, const std::vector<int>& sent, int (*ending)() = nullptr) {
  int pipeFds[2], errorFds[2];
  if (::pipe(pipeFds) != 0 || ::pipe(errorFds) != 0) return {};
  // Nothing of this process's buffered output may reach the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(errorFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(errorFds[0]);
    // As a freshly started program: nothing blocked, every signal as its starter left it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int s : {SIGHUP, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
    for (const int s : ignored) ::signal(s, SIG_IGN);
    {
      ksv::Interruption interruption;
      if (ending) ksv::Interruption::setEnding(ending);
      for (const int s : sent) ::kill(::getpid(), s);
      // A signal taken as an interruption ends the process from the watcher's thread; one that is
      // not has left the pending set with the watcher back in its wait.
      for (int waited = 0; waited < 60000 && !ksv::test::signalsDealtWith(::getpid(), sent); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ::close(errorFds[1]);
  ChildRun run;
  // A few short lines each: neither pipe fills while the other is read.
  run.output = readAll(pipeFds[0]);
  run.errors = readAll(errorFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST(InheritedSignals, AnIgnoredSignalStaysIgnoredAndTheOthersStillInterrupt) {
  const std::string failed = "error;1006;encode or write file failed\n";
  const std::string noOffset = "new offset: \n";
  // The status line of an interrupted run.
  const auto line = [](int status, int signal) {
    return "meridex: exit status " + std::to_string(status) + ": interrupted by signal " +
           std::to_string(signal) + "\n";
  };
  const auto job = nullptr;
  const auto offsetMode = endInterruptedOffsetMode;
  const struct {
    const char* name;
    std::vector<int> ignored, sent;
    int (*ending)();  // the offset mode's, or none for a job
    int status;
    std::string output, errors;
  } cases[] = {
      {"hang-up to a job started normally", {}, {SIGHUP}, job, 10, failed, line(10, SIGHUP)},
      {"hang-up under nohup", {SIGHUP}, {SIGHUP}, job, 0, "", ""},
      {"interrupt to a background job of a script", {SIGINT}, {SIGINT}, job, 0, "", ""},
      {"all three ignored and sent", {SIGHUP, SIGINT, SIGTERM}, {SIGHUP, SIGINT, SIGTERM}, job, 0, {}, {}},
      {"hang-up ignored, then termination", {SIGHUP}, {SIGHUP, SIGTERM}, job, 10, failed, line(10, SIGTERM)},
      {"interrupt ignored, then a hang-up", {SIGINT}, {SIGINT, SIGHUP}, job, 10, failed, line(10, SIGHUP)},
      // Its caller reads the offset line: an interrupted offset mode found none.
      {"termination in offset mode", {}, {SIGTERM}, offsetMode, 1, noOffset, line(1, SIGTERM)},
      {"offset mode under nohup", {SIGHUP}, {SIGHUP, SIGINT}, offsetMode, 1, noOffset, line(1, SIGINT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runChild(c.ignored, c.sent, c.ending);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(c.output, run.output);
    EXPECT_EQ(c.errors, run.errors);
  }
}

}  // namespace
