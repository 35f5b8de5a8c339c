// The command line of meridex read into what it asks for, and the mistakes that make it ask for
// nothing or for something else than it says: a call that names neither a job file nor an input
// file, or both, an option written without its value, with an empty one or twice, an offset-mode
// number that is not one.
#pragma once

#include <string>
#include <vector>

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
  // The arguments the program does not know (other options, a word without an option), as
  // written: they change nothing, but the run names them in its log. Outside text.
  std::vector<std::string> ignored;
};

// Reads the options of argv (argc of at least 2). Called on the main thread before anything else.
CommandLine readCommandLine(int argc, const char* const* argv);

// Prints the help text: every option with what it means.
void printCommandLineHelp(int argc, const char* const* argv);
