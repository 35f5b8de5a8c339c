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

}  // namespace ksv::test
