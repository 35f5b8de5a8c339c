// Crashes a meridex run while its output's temporary file exists: the run is held where it syncs
// that file to disk, complete and not yet moved into place, and is sent a crash signal there (by
// kill, as a fault or an abort would arrive), then waited for. A library preloaded into the program
// does the holding, so the signal comes at that point whatever the speed of the machine.
#pragma once

#include <string>

namespace ksv::test {

struct CrashedRun {
  bool held = false;  // the run came to its temporary file's sync and the signal was sent there
  int status = -1;    // 128 + the signal when the signal ended it, as HeldRun::finish gives it
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs meridex on `jobFile` in `folder`, with its application data folder (file log, dumps) in
// `dataDir`, and sends it `signal` once it is held.
CrashedRun crashAtTemporary(const std::string& folder, const std::string& jobFile, const std::string& dataDir,
                            int signal);

// The path of the crash dump a run's standard output names ("Mini Dump file: <id>.dump Path:
// <folder>"); empty when it names none.
std::string crashDumpNamedIn(const std::string& out);

}  // namespace ksv::test
