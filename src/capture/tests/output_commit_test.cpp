// The output file's commit and the caller's interruption decide the job's outcome together: an
// interruption taken before the rename leaves the file that was at the path and no temporary
// beside it, whether the process ends at once or a running export is cancelled; one taken after
// the rename changes nothing.
//
// Each case runs in a child process started afresh: an interruption is taken for the whole
// process, and the signals it waits for are blocked only in the threads started after it (this
// test program starts none before).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interruption.h"
#include "outputfile.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFolderVariable[] = "KSV_OUTPUT_COMMIT_FOLDER";

using ksv::test::namesIn;

// Waits until the watcher has dealt with the signal sent to the process. One taken as an
// interruption shows at once; one it ignores shows nothing, so the wait is for the signal to leave
// the pending set and for the watcher to let go of the lock it handles signals under.
void waitForTheWatcher(bool taken) {
  for (int i = 0; i < 10000; ++i) {
    if (taken) {
      if (ksv::Interruption::interrupted()) return;
    } else {
      sigset_t pending;
      if (sigpending(&pending) != 0 || !sigismember(&pending, SIGTERM)) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  ksv::Interruption::finishUnlessInterrupted([] { return false; });
}

struct Case {
  const char* name;
  bool cancelSet;    // an export is running, with its cancel
  bool commitFirst;  // the output is in place before the signal
  int exitCode;      // of the child
  const char* atTarget;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutputCommit : public testing::TestWithParam<Case> {};

// The child: writes the output beside the target, and signals the process before or after the
// commit. Ends with 0 when the commit and the cancel came out as the case says (the watcher ends
// it with 10 on an interruption it takes with no export running).
[[noreturn]] void runChild(const Case& c, const std::string& target) {
  ksv::Interruption interruption;
  std::atomic<int> cancels{0};
  if (c.cancelSet) ksv::Interruption::setCancel([&] { ++cancels; });
  bool committed = false;
  {
    OutputFile out(QString::fromStdString(target));
    if (!out.isOpen()) std::_Exit(3);
    std::ofstream(out.path().toStdString()) << "new";
    if (c.commitFirst) committed = out.commit();
    ::kill(::getpid(), SIGTERM);
    waitForTheWatcher(!c.commitFirst);
    if (!c.commitFirst) committed = out.commit();
  }
  // An interruption the watcher ends the process on takes it from its own thread: give it time.
  if (!c.cancelSet && !c.commitFirst) std::this_thread::sleep_for(10s);
  const bool asExpected = committed == c.commitFirst && cancels == (c.cancelSet && !c.commitFirst ? 1 : 0);
  std::_Exit(asExpected ? 0 : 1);
}

TEST_P(OutputCommit, OneOutcomeForTheFileAndTheJob) {
  const Case c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it works in the parent's folder.
  std::optional<ksv::test::TempDir> own;
  std::string folder;
  if (const char* inherited = std::getenv(kFolderVariable)) {
    folder = inherited;
  } else {
    own.emplace();
    folder = own->path();
    std::ofstream(own->file("out.mp4")) << "old";
    setenv(kFolderVariable, folder.c_str(), 1);
  }
  const std::string target = folder + "/out.mp4";
  EXPECT_EXIT(runChild(c, target), testing::ExitedWithCode(c.exitCode), "");
  unsetenv(kFolderVariable);
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(c.atTarget, content);
  EXPECT_EQ(std::vector<std::string>{"out.mp4"}, namesIn(folder)) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(Interruption, OutputCommit,
                         testing::Values(Case{"before_the_commit", false, false, 10, "old"},
                                         Case{"before_the_commit_during_an_export", true, false, 0, "old"},
                                         Case{"after_the_commit", false, true, 0, "new"},
                                         Case{"after_the_commit_during_an_export", true, true, 0, "new"}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
