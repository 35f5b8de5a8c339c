// Runs a program whose standard output is a pipe with room for only so many bytes: the program
// stops at its first write that does not fit, a point it cannot pass until the test reads. So a
// test sends a signal at a chosen point of a run and knows that the program took it there,
// whatever the speed of the machine. Linux only: where the program stands is read from /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ksv::test {

// Whether the process `pid` has dealt with every one of `signals` sent to it: none of them is
// pending for the whole process, and its one thread that takes signals (sigwait) is waiting in
// sigwait again. A signal that ends the process never lets this become true.
bool signalsDealtWith(pid_t pid, const std::vector<int>& signals);

// The process's environment with each of `added` ("NAME=value") in place of the entry of that name.
std::vector<std::string> environmentWith(const std::vector<std::string>& added);
// The strings as execve takes them, ending in a null pointer; made before a fork.
std::vector<char*> execList(const std::vector<std::string>& strings);

// Where a held run's standard streams go.
enum class HeldStreams {
  kOutput,  // standard output into the pipe, standard error into a file (err())
  kBoth,    // both into the one pipe, as a caller that reads them together has them
  // Both into the one pipe, whose description is set not to block (O_NONBLOCK), as a caller with
  // an event loop leaves it: the program is held where it waits for room in poll.
  kBothNonBlocking,
  kClosed,  // standard input, output and error closed; no pipe
};

class HeldRun {
 public:
  // Starts argv (argv[0] a path) in `folder` with `env` ("NAME=value") added to this process's
  // environment, its standard streams as `streams` says; the pipe takes `room` bytes (at most
  // 4096) before a write blocks.
  HeldRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& folder, size_t room, HeldStreams streams = HeldStreams::kOutput);
  // Kills and reaps a program still running.
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // What the program is writing to its standard output while it is held there; empty when no
  // thread of it came to such a write within five minutes.
  std::string heldWrite();
  // Sends `signal` and waits until the program's one thread that waits for signals (sigwait) has
  // taken it and is blocked after it (in its own write, say); false when that does not happen
  // within five minutes. Only for a program held, that takes its signals so.
  bool signalAndWaitUntilTaken(int signal);
  // Sends `signal` and waits until that thread has taken it and sleeps again, wherever: in what it
  // does for the signal (a write that waits for room, say) or back in sigwait once it has done it.
  // False when that does not happen within five minutes.
  bool signalAndWaitUntilAsleep(int signal);
  // Lets the program write on, a page at a time, until it is held at a write whose text `wanted`
  // takes: that text, or empty when the program ended first or nothing came within five minutes.
  // What it wrote before goes to out().
  std::string holdAtWrite(const std::function<bool(const std::string&)>& wanted);
  // For a pipe that does not block: lets the program write on, a page at a time, until it waits for
  // room in the pipe where `wanted` (asked each time it waits) says yes; false when the program
  // ended first or nothing came within five minutes. What it wrote before goes to out().
  bool holdAtFullPipe(const std::function<bool()>& wanted);
  // Fills what is left of the pipe, as a reader that lags leaves it, so that no write of the
  // program fits until the test reads.
  void fillPipe();
  // Waits until a thread of the program is blocked opening `path` (a FIFO with no other end, say);
  // false when none is within five minutes.
  bool waitUntilOpening(const std::string& path);
  // Closes the pipe's read end, as a caller that stops reading does: a write held there fails, and
  // so does every later one. What was read stays in out().
  void closeOutput();
  // Reads all the output (unless closed) and waits for the end: the exit status, 128 + the signal when a
  // signal ended it, -1 when it could not be waited for.
  int finish();

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }  // standard output, without the pipe's filling
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int read_ = -1;  // the pipe's read end
  std::string errFile_;
  std::string out_;
  bool ended_ = false;

  std::string blockedWrite();  // the text of a write to standard output a thread is blocked in
  bool waitingForRoom();       // whether a thread waits in poll for room on standard output or error
  // Reads `bytes`, what the page holds; false at the pipe's end.
  bool readPage(size_t bytes);
};

}  // namespace ksv::test
