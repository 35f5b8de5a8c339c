#include "crash_at_temporary.h"

#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "held_run.h"
#include "temp_dir.h"
#include "temporary_hold.h"

namespace ksv::test {

CrashedRun crashAtTemporary(const std::string& folder, const std::string& jobFile, const std::string& dataDir,
                            int signal) {
  TemporaryHold hold(folder);
  // exec, twice: the process the test sends its signal to is meridex itself.
  HeldRun run({"/bin/sh", "-c",
               "exec env KSV_HOLD_AT_SYNC=1 " + hold.shellPrefix() + " '" + buildDir() +
                   "/src/capture/meridex' '-config=" + jobFile + "'"},
              {"XDG_DATA_HOME=" + dataDir}, folder, 4096);
  CrashedRun result;
  std::atomic<bool> ended{false};
  // Reads the output as it comes (a video job writes pages of progress before it is held), and
  // waits for the end.
  std::thread reader([&] {
    result.status = run.finish();
    ended = true;
  });
  result.held = hold.waitUntilHeld(ended) && ::kill(run.pid(), signal) == 0;
  // Not released before the end: a run the signal did not end would go on to move its file into
  // place. It ends by HeldRun's own patience then, with SIGKILL.
  if (!result.held) hold.release();
  reader.join();
  result.out = run.out();
  result.err = run.err();
  return result;
}

std::string crashDumpNamedIn(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Mini Dump file: (\\S+\\.dump) Path: (\\S+)\n")))
    return std::string();
  return m[2].str() + "/" + m[1].str();
}

}  // namespace ksv::test
