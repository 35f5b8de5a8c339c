// The output file's commit and the caller's interruption decide the job's outcome together: an
// interruption taken before the rename leaves the file that was at the path and no temporary
// beside it, whether the process ends at once or a running export is cancelled; one taken after
// the rename changes nothing.
//
// Each case runs in a child process started afresh: an interruption is taken for the whole
// process, and the signals it waits for are blocked only in the threads started after it (this
// test program starts none before).
//
// Also what the commit does to the mode of a file it replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "exception_handler.h"
#include "held_run.h"
#include "interruption.h"
#include "jobs.h"
#include "outputfile.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFolderVariable[] = "KSV_OUTPUT_COMMIT_FOLDER";

using ksv::test::namesIn;

// The folder a death test's parent and its child share: the child runs the test again from its
// start, so the parent makes the folder with an old `name` in it and passes it on by the
// environment; `own` keeps the parent's folder alive.
std::string sharedFolder(std::optional<ksv::test::TempDir>& own, const std::string& name) {
  if (const char* inherited = std::getenv(kFolderVariable)) return inherited;
  own.emplace();
  std::ofstream(own->file(name)) << "old";
  setenv(kFolderVariable, own->path().c_str(), 1);
  return own->path();
}

// Waits until the watcher has dealt with the signal sent to the process. One taken as an
// interruption shows at once; one it ignores shows nothing, so the wait is for the signal to leave
// the pending set with the watcher back in its wait.
void waitForTheWatcher(bool taken) {
  for (int i = 0; i < 60000; ++i) {
    if (taken ? ksv::Interruption::interrupted() : ksv::test::signalsDealtWith(::getpid(), {SIGTERM})) break;
    std::this_thread::sleep_for(1ms);
  }
  // Past the lock the watcher takes a signal under.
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
  std::optional<ksv::test::TempDir> own;
  const std::string folder = sharedFolder(own, "out.mp4");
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

// A file appears beside the output in two places: the probe that the folder takes new files, and
// the temporary file the job writes. A signal that comes the moment either exists, before its
// creator has gone on, must still leave nothing there: the watcher (which takes the signal at once)
// has to wait until the clean-up knows the file, and then removes it. The hook stops the creator at
// that moment long enough for a watcher that did not wait to end the process without it.
struct Creator {
  const char* name;
  void (*create)(const std::string& target);
};

void PrintTo(const Creator& c, std::ostream* os) { *os << c.name; }

class SignalAtCreation : public testing::TestWithParam<Creator> {};

void untilTheWatcherTookTheSignal() {
  for (int i = 0; i < 10000; ++i) {
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGTERM)) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);
}

[[noreturn]] void runCreatingChild(const Creator& c, const std::string& target) {
  ksv::Interruption interruption;
  ksv::Interruption::setCreatedHook([](const QString& path) {
    // Called for a file that is there.
    if (!fs::exists(path.toStdString())) std::_Exit(4);
    ::kill(::getpid(), SIGTERM);
    untilTheWatcherTookTheSignal();
  });
  c.create(target);
  // The watcher ends the process as soon as the creator lets it; reaching here means the signal
  // never came (the file was made without the clean-up knowing it) or did not end the run.
  std::this_thread::sleep_for(5s);
  std::_Exit(1);
}

TEST_P(SignalAtCreation, LeavesNothingBesideTheOutput) {
  const Creator c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<ksv::test::TempDir> own;
  const std::string folder = sharedFolder(own, "out.jpg");
  const std::string target = folder + "/out.jpg";
  // Ended as an interrupted job, with its line on standard error.
  EXPECT_EXIT(runCreatingChild(c, target), testing::ExitedWithCode(10),
              "meridex: exit status 10: interrupted by signal 15");
  unsetenv(kFolderVariable);
  EXPECT_EQ(std::vector<std::string>{"out.jpg"}, namesIn(folder)) << "a file was left beside the output";
  EXPECT_EQ("old", ksv::test::readFile(target));
}

INSTANTIATE_TEST_SUITE_P(Interruption, SignalAtCreation,
                         testing::Values(Creator{"the_output_probe",
                                                 [](const std::string& target) {
                                                   isOutputWritable(QString::fromStdString(target));
                                                 }},
                                         Creator{"the_temporary_file",
                                                 [](const std::string& target) {
                                                   OutputFile out(QString::fromStdString(target));
                                                 }}),
                         [](const testing::TestParamInfo<Creator>& info) {
                           return std::string(info.param.name);
                         });

// A crash (a fault, or an abort) at the moment the output probe or a video's temporary file
// exists leaves nothing beside the output either: the crash handler removes them before the process
// dies by its signal. The hook sends the signal from the creator's thread while the file is there.
struct Crash {
  const char* name;
  int signal;
  Creator creator;
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class CrashAtCreation : public testing::TestWithParam<Crash> {};

int crashSignal = 0;

[[noreturn]] void runCrashingChild(const Crash& c, const std::string& target, const std::string& dumps) {
  ksv::Interruption interruption;
  // As the program sets it up.
  ksv::ExceptionHandler handler(dumps, &ksv::Interruption::removeTemporariesAtCrash, nullptr, nullptr, true);
  crashSignal = c.signal;
  ksv::Interruption::setCreatedHook([](const QString& path) {
    if (!fs::exists(path.toStdString())) std::_Exit(4);
    ::raise(crashSignal);
  });
  c.creator.create(target);
  std::_Exit(1);
}

TEST_P(CrashAtCreation, LeavesNothingBesideTheOutput) {
  const Crash c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<ksv::test::TempDir> own;
  const std::string folder = sharedFolder(own, "out.mp4");
  const std::string target = folder + "/out.mp4";
  EXPECT_EXIT(runCrashingChild(c, target, folder + "/dumps"), testing::KilledBySignal(c.signal), "");
  unsetenv(kFolderVariable);
  EXPECT_EQ((std::vector<std::string>{"dumps", "out.mp4"}), namesIn(folder))
      << "a file was left beside the output";
  EXPECT_EQ(1u, namesIn(folder + "/dumps").size()) << "the crash left no dump";
  EXPECT_EQ("old", ksv::test::readFile(target));
}

const Creator kProbe{"the_output_probe",
                     [](const std::string& target) { isOutputWritable(QString::fromStdString(target)); }};
const Creator kTemporary{"the_temporary_file",
                         [](const std::string& target) { OutputFile out(QString::fromStdString(target)); }};

INSTANTIATE_TEST_SUITE_P(Crash, CrashAtCreation,
                         testing::Values(Crash{"segv_at_the_output_probe", SIGSEGV, kProbe},
                                         Crash{"segv_at_the_temporary_file", SIGSEGV, kTemporary},
                                         Crash{"abort_at_the_output_probe", SIGABRT, kProbe},
                                         Crash{"abort_at_the_temporary_file", SIGABRT, kTemporary}),
                         [](const testing::TestParamInfo<Crash>& info) {
                           return std::string(info.param.name);
                         });

// Every file leaves the clean-up's list before its name is let go of: the probe and a given-up
// temporary before they are removed, a finished one before it is moved into place, and any of them
// on an interruption before the watcher removes it. Until then its name may be another's file (the
// probe's name comes from the process id, which a run in another container shares). The hook runs
// a crash's clean-up at that moment, right before the file is removed or moved: the file at the
// name then must survive it.
struct Withdrawal {
  const char* name;
  void (*route)(const std::string& target);
  int exitCode;  // of the child: 10 when the watcher ends it
  const char* atTarget;
};

void PrintTo(const Withdrawal& w, std::ostream* os) { *os << w.name; }

class WithdrawnFirst : public testing::TestWithParam<Withdrawal> {};

int withdrawals = 0;

[[noreturn]] void runWithdrawingChild(const Withdrawal& w, const std::string& target) {
  ksv::Interruption interruption;
  ksv::Interruption::setWithdrawnHook([](const QString& path) {
    const std::string name = path.toStdString();
    if (!fs::exists(name)) std::_Exit(4);
    ksv::Interruption::removeTemporariesAtCrash(nullptr);
    if (!fs::exists(name)) std::_Exit(5);
    ++withdrawals;
  });
  w.route(target);
  std::_Exit(withdrawals == 1 ? 0 : 6);
}

TEST_P(WithdrawnFirst, ACrashAtTheMomentOfRemovalOrRenameLeavesTheNameAlone) {
  const Withdrawal w = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<ksv::test::TempDir> own;
  const std::string folder = sharedFolder(own, "out.jpg");
  const std::string target = folder + "/out.jpg";
  EXPECT_EXIT(runWithdrawingChild(w, target), testing::ExitedWithCode(w.exitCode), "");
  unsetenv(kFolderVariable);
  EXPECT_EQ(std::vector<std::string>{"out.jpg"}, namesIn(folder)) << "a file was left beside the output";
  EXPECT_EQ(w.atTarget, ksv::test::readFile(target));
}

INSTANTIATE_TEST_SUITE_P(Crash, WithdrawnFirst,
                         testing::Values(Withdrawal{"the_output_probe",
                                                    [](const std::string& target) {
                                                      if (!isOutputWritable(QString::fromStdString(target)))
                                                        std::_Exit(7);
                                                    },
                                                    0, "old"},
                                         Withdrawal{"a_temporary_file_given_up",
                                                    [](const std::string& target) {
                                                      OutputFile out(QString::fromStdString(target));
                                                      std::ofstream(out.path().toStdString()) << "new";
                                                    },
                                                    0, "old"},
                                         Withdrawal{"a_temporary_file_moved_into_place",
                                                    [](const std::string& target) {
                                                      OutputFile out(QString::fromStdString(target));
                                                      std::ofstream(out.path().toStdString()) << "new";
                                                      if (!out.commit()) std::_Exit(7);
                                                    },
                                                    0, "new"},
                                         Withdrawal{"a_temporary_file_removed_on_an_interruption",
                                                    [](const std::string& target) {
                                                      OutputFile out(QString::fromStdString(target));
                                                      std::ofstream(out.path().toStdString()) << "new";
                                                      ::kill(::getpid(), SIGTERM);
                                                      // The watcher ends the process as soon as it took the
                                                      // signal.
                                                      std::this_thread::sleep_for(10s);
                                                      std::_Exit(1);
                                                    },
                                                    10, "old"}),
                         [](const testing::TestParamInfo<Withdrawal>& info) {
                           return std::string(info.param.name);
                         });

// The registry has a fixed number of slots, since a crash's clean-up reads it without a lock or an
// allocation: 16. A temporary past them would be a file no signal or crash removes, so it is not
// made (the file its creator made is removed again) and the refusal is said on standard error; a
// slot freed takes the next one. Every file the registry took, a crash's clean-up removes.
[[noreturn]] void runFillingChild(const std::string& folder) {
  const auto make = [](const std::string& path) {
    return ksv::Interruption::createTemporary([&] {
      std::ofstream(path) << "partial";
      return QString::fromStdString(path);
    });
  };
  std::vector<std::string> made;
  for (int i = 0; i < 16; ++i) {
    const std::string path = folder + "/temporary-" + std::to_string(i);
    if (make(path).toStdString() != path) std::_Exit(3);
    made.push_back(path);
  }
  const std::string seventeenth = folder + "/temporary-16";
  if (!make(seventeenth).isEmpty()) std::_Exit(4);
  if (fs::exists(seventeenth)) std::_Exit(5);
  ksv::Interruption::removeTemporary(QString::fromStdString(made.front()));
  if (fs::exists(made.front())) std::_Exit(6);
  if (make(seventeenth).toStdString() != seventeenth) std::_Exit(7);
  ksv::Interruption::removeTemporariesAtCrash(nullptr);
  std::_Exit(namesIn(folder) == std::vector<std::string>{"out.jpg"} ? 0 : 8);
}

TEST(TemporaryRegistry, ASeventeenthTemporaryIsNotMadeUntilASlotIsFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<ksv::test::TempDir> own;
  const std::string folder = sharedFolder(own, "out.jpg");
  EXPECT_EXIT(runFillingChild(folder), testing::ExitedWithCode(0),
              "meridex: more temporary files than a signal or crash can clean up; not making another");
  unsetenv(kFolderVariable);
  EXPECT_EQ(std::vector<std::string>{"out.jpg"}, namesIn(folder)) << "a temporary file was left";
  EXPECT_EQ("old", ksv::test::readFile(folder + "/out.jpg"));
}

// A file the output replaces passes on its permission bits, and never more than it had: a private
// panorama stays private, and the set-user and set-group ids stay only with the owner and group
// they were given for. A new file takes what the umask leaves.
TEST(OutputCommitMode, AReplacedFileKeepsItsModeAndANewOneTakesTheUmasks) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> old;  // none: no file at the path
    bool othersFile;            // the old file belongs to another user and group (root only)
    mode_t expected;
  } cases[] = {
      {"private", 022, 0600, false, 0600},
      {"group-readable", 022, 0640, false, 0640},
      {"executable", 022, 0755, false, 0755},
      {"set-user id", 022, 04755, false, 04755},
      {"set-group id", 022, 02750, false, 02750},
      {"read-only", 022, 0400, false, 0400},
      {"writable by all, past the umask", 022, 0666, false, 0666},
      {"no permission at all", 022, 0000, false, 0000},
      {"new file", 022, std::nullopt, false, 0644},
      {"new file under a private umask", 077, std::nullopt, false, 0600},
      {"someone else's set-user id", 022, 04755, true, 0755},
      {"someone else's set-group id", 022, 02775, true, 0775},
  };
  const mode_t umaskBefore = ::umask(022);
  for (const auto& c : cases) {
    if (c.othersFile && !root) continue;
    SCOPED_TRACE(c.name);
    ksv::test::TempDir dir;
    const std::string target = dir.file("pano.jpg");
    if (c.old) {
      std::ofstream(target) << "old";
      if (c.othersFile) {
        ASSERT_EQ(0, ::chown(target.c_str(), 65534, 65534));
      }
      ASSERT_EQ(0, ::chmod(target.c_str(), *c.old));
    }
    ::umask(c.umask);
    {
      OutputFile out(QString::fromStdString(target));
      ASSERT_TRUE(out.isOpen());
      std::ofstream(out.path().toStdString()) << "new";
      EXPECT_TRUE(out.commit());
    }
    ::umask(022);
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(c.expected, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    if (root || (c.expected & S_IRUSR)) {
      EXPECT_EQ("new", ksv::test::readFile(target));
    }
    EXPECT_EQ(std::vector<std::string>{"pano.jpg"}, namesIn(dir.path()));
  }
  ::umask(umaskBefore);
}

}  // namespace
