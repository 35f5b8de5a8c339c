// The command line of meridex read into what it asks for, and the mistakes that make it ask for
// nothing: a call that names neither a job file nor an input file, an option written without its
// value, an offset-mode number that is not one.
#pragma once

#include <string>

#include "jobs.h"

// Exit status of a command line that is refused before any work, with its "error;" line.
constexpr int kCommandLineRefused = 23;

struct CommandLine {
  bool help = false;
  bool hasConfig = false;
  bool hasPath = false;
  std::string config;
  OffsetRequest offset;
  // Why the command line cannot run; empty when it can. With neither a job file nor an input
  // file named, noJob is set too.
  std::string refusal;
  bool noJob = false;
};

// Reads the options of argv (argc of at least 2). Called on the main thread before anything else.
CommandLine readCommandLine(int argc, const char* const* argv);

// Prints the help text: every option with what it means.
void printCommandLineHelp(int argc, const char* const* argv);
