// What a program hands the system in each of its writes to standard output, one element a write:
// a caller that reads lines by their start meets another thread's line wherever a line of the
// program was cut between two writes. Standard output is a socket that keeps each write a message
// of its own, and the C streams write at once (unbuffered), so that a line put together from
// pieces through them shows as those pieces.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ksv::test {

// Runs `body` in this process.
std::vector<std::string> outputWritesOf(const std::function<void()>& body);

// Runs argv (argv[0] a path) in `folder` with `env` ("NAME=value") added to this process's
// environment, its C streams' standard output unbuffered (as stdbuf -o0 leaves it) and its standard error to
// /dev/null; *status is its exit status.
std::vector<std::string> outputWritesOfRun(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env, const std::string& folder,
                                           int* status);

// The write whose text starts with `start`; empty when there is none.
std::string writeStartingWith(const std::vector<std::string>& writes, const std::string& start);

// What the reader of writtenThroughFullPipe does once the writer waits: reads the pipe to its end,
// or closes it (a caller that has gone).
enum class FullPipeReader { kReads, kGoesAway };

// What `body`, run on a thread of its own in this process, wrote to descriptor `fd` (standard
// output or standard error) while that was a one-page pipe set not to block, as a caller with an
// event loop leaves it, with `room` bytes left in it. The pipe is read only once that thread waits
// in poll for room on `fd` (*waited), or once body has returned without such a wait; then to its
// end while body goes on, or not at all when the reader goes away.
std::string writtenThroughFullPipe(int fd, size_t room, const std::function<void()>& body, bool* waited,
                                   FullPipeReader reader = FullPipeReader::kReads);

}  // namespace ksv::test
