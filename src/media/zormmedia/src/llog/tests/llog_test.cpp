/*
 * Tests the logging library through its public macros and helpers. They cover the line prefix
 * (thread id, level word, time and source file), the escaping of text to one bounded line by
 * oneLine, level filtering, Configure keys, the duplicate log file, the scope timer and failed
 * checks. The logger settings are process-wide singletons, so each test that changes them holds a
 * LoggerSettingsGuard, whose destructor puts them back when the test ends. captureLog runs a body
 * with standard output captured through googletest and returns what was written, which lets each
 * test match whole log lines.
 */
#include "llog.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace {

// Restores the process-wide settings a test changed, so tests stay independent.
struct LoggerSettingsGuard {
  // Read when the guard is built, so it holds the level from before the test changed anything.
  int level = ksv::Configuration::getInstance().level;
  ~LoggerSettingsGuard() {
    ksv::Configuration::getInstance().level = level;
    // Reset to false whatever it was before the test, not to a saved value.
    ksv::log_to_stderr = false;
    auto& sink = ksv::LLog::getInstance();
    // Closing and clearing the duplicate file keeps one test's file from getting the next test's
    // lines and keeps descriptor counts comparable.
    if (sink.file) {
      std::fclose(sink.file);
      sink.file = nullptr;
    }
  }
};

std::string captureLog(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  // Flushes the stdio buffer so every logged byte reaches the capture before it is read back.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Counts entries of /proc/self/fd, which also include "." and ".." and the directory's own
// descriptor, so only differences between two calls mean anything; it gives 0 when the directory
// cannot be opened.
int openFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(Logger, LinePrefixCarriesThreadLevelTimeAndLocation) {
  LoggerSettingsGuard guard;
  // A matching line looks like "[0x7f3a][WARNING 03-04 10:11:12.5 llog_test.cpp:51]disk 42" and a
  // line break, with 1 to 3 millisecond digits.
  const std::string out = captureLog([] { LLOG(ksv::LOG_WARNING) << "disk " << 42; });
  const std::regex line(
      R"(^\[0x[0-9a-f]+\]\[WARNING \d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3} llog_test\.cpp:\d+\]disk 42\n$)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logger, EveryLevelWordAndEmptyText) {
  LoggerSettingsGuard guard;
  const char* words[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
  // The level is a plain int from 0 to 3 and indexes words in the same order.
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    // Nothing is streamed, so the prefix alone must make up the line.
    const std::string out = captureLog([level] { LLOG(level); });
    EXPECT_NE(out.find(std::string("][") + words[level] + " "), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out[out.size() - 2], ']') << "no text, so the prefix ends the line";
  }
}

// A file name with a line break in it must not start a line of its own: a caller picks
// "error;" lines off standard output by their start.
TEST(Logger, LineBreaksInTheTextStayOnTheLineAndTheErrorIsKept) {
  LoggerSettingsGuard guard;
  // Each line break in the text must come out as the two characters backslash and n. That leaves
  // the final '\n' as the only real one, counted once.
  const std::string out = captureLog([] { LLOG(ksv::LOG_ERROR) << "open in\nerror;0;forged\r.mp4\n"; });
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(out.find(R"(]open in\nerror;0;forged\r.mp4\n)"
                     "\n"),
            std::string::npos)
      << out;
  // lastError holds the escaped text of the last error line, without its prefix.
  EXPECT_EQ(R"(open in\nerror;0;forged\r.mp4\n)", ksv::LLog::getInstance().lastError());
}

// Known escapes worked out by hand: every control character, the three line separators beyond
// ASCII, bytes that are not UTF-8, and the cut with its marker inside the bound.
TEST(OneLine, EscapesControlsAndCutsToTheBound) {
  const struct {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"plain text and UTF-8 letters", "Zoë/ß 日本.mp4", 1024, "Zoë/ß 日本.mp4"},
      {"line feed, carriage return, tab", "a\nb\rc\td", 1024, R"(a\nb\rc\td)"},
      {"other C0 and DEL", std::string("\x01\x1b[31m\x7f", 7), 1024, R"(\x01\x1b[31m\x7f)"},
      {"a NUL inside", std::string("a\0b", 3), 1024, R"(a\x00b)"},
      {"C1 next line U+0085",
       "a\xC2\x85"
       "b",
       1024, R"(a\u0085b)"},
      {"C1 U+009B",
       "a\xC2\x9B"
       "b",
       1024, R"(a\u009bb)"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       1024, R"(a\u2028b\u2029c)"},
      {"a stray continuation byte",
       "a\x85"
       "b",
       1024, R"(a\x85b)"},
      {"an overlong slash",
       "a\xC0\xAF"
       "b",
       1024, R"(a\xc0\xafb)"},
      {"a cut-off sequence at the end", "a\xE2\x80", 1024, R"(a\xe2\x80)"},
      {"a surrogate", "a\xED\xA0\x80", 1024, R"(a\xed\xa0\x80)"},
      {"a backslash stays", R"(C:\n)", 1024, R"(C:\n)"},
      {"exactly at the bound", std::string(10, 'x'), 10, std::string(10, 'x')},
      {"one past the bound", std::string(11, 'x'), 10, "xxxxx[...]"},
      {"the cut never splits an escape", "abcd\nefghi", 10, "abcd[...]"},
      {"letters beyond ASCII count once", "ééééééééééé", 10, "ééééé[...]"},
      {"an empty text", "", 1024, ""},
  };
  // Traced for limit 10: 11 'x' become 5 'x' plus the 5-character "[...]". In "abcd\nefghi" the
  // escaped break would need 2 of the 5 kept places after "abcd", so it is dropped whole. The
  // limit counts characters, not bytes, so 11 'é' keep 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, ksv::oneLine(c.in, c.limit));
    // Cleaning twice changes nothing: a cleaned text may pass a second cleaner on its way.
    EXPECT_EQ(c.out, ksv::oneLine(ksv::oneLine(c.in, c.limit), c.limit));
  }
}

TEST(OneLine, TenMebibytesOnOneLineComeBackBoundedByTheDefault) {
  // 10 << 20 is 10485760 bytes, far past the default bound.
  const std::string huge(10 << 20, '7');
  const std::string out = ksv::oneLine(huge + "\nerror;0;forged");
  // The README's bound, not the code's own constant: 1024 characters, the marker included.
  EXPECT_EQ(out.size(), 1024u);
  // 1019 digits plus the 5-character marker make exactly 1024, and the forged line after the break
  // never appears.
  EXPECT_EQ(std::string(1019, '7') + "[...]", out);
}

TEST(Logger, BelowTheMinimumLevelNothingIsWrittenOrEvaluated) {
  LoggerSettingsGuard guard;
  auto& cfg = ksv::Configuration::getInstance();
  // Key 0 sets the minimum level by its word, and "ERROR" is accepted.
  EXPECT_TRUE(cfg.Configure(0, "ERROR"));
  int evaluated = 0;
  // Counts how often a streamed argument is evaluated. Only the ERROR statement may run it, and
  // its value 1 shows it ran first.
  auto sideEffect = [&evaluated] { return ++evaluated; };
  const std::string out = captureLog([&] {
    LLOG(ksv::LOG_VERBOSE) << sideEffect();
    LLOG(ksv::LOG_INFO) << sideEffect();
    LLOG(ksv::LOG_WARNING) << sideEffect();
    LLOG(ksv::LOG_ERROR) << "kept " << sideEffect();
  });
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(out.find("[ERROR "), std::string::npos);
  EXPECT_NE(out.find("]kept 1\n"), std::string::npos);
  EXPECT_EQ(out.find("VERBOSE"), std::string::npos);
  EXPECT_EQ(out.find("WARNING"), std::string::npos);
}

TEST(Logger, ConfigureKeys) {
  LoggerSettingsGuard guard;
  auto& cfg = ksv::Configuration::getInstance();
  struct Case {
    int key;
    const char* value;
    bool result;
    int levelAfter;
  };
  // The cases run in order on one singleton, so each expected level follows from the one before.
  // Lower-case "info" returns true yet leaves the level at 2, while keys 2 and -1 return false and
  // keep 0.
  const Case cases[] = {
      {0, "WARNING", true, 2}, {0, "info", true, 2}, {0, "INFO", true, 1},
      {0, "VERBOSE", true, 0}, {2, "x", false, 0},   {-1, "ERROR", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " " + c.value);
    EXPECT_EQ(cfg.Configure(c.key, c.value), c.result);
    EXPECT_EQ(cfg.level, c.levelAfter);
  }
}

TEST(Logger, TimePieceTruncatesToMillisecondsWithoutLeadingZeros) {
  // TZ is saved, set to UTC for a fixed local time, and restored at the end, with tzset after each
  // change.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2021-03-03 09:05:07 UTC
  const std::int64_t base = 1614762307LL * 1000;
  struct Case {
    int ms;
    const char* text;
  };
  // The millisecond part is printed without padding: 7 gives ".7", 45 gives ".45", 450 gives
  // ".450", 0 gives ".0".
  for (const Case& c : {Case{7, "03-03 09:05:07.7"}, Case{45, "03-03 09:05:07.45"},
                        Case{450, "03-03 09:05:07.450"}, Case{0, "03-03 09:05:07.0"}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(ksv::llog_detail::timePiece(base + c.ms), c.text);
  }
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Logger, BaseNameOfTheSourcePath) {
  EXPECT_EQ(ksv::llog_detail::baseName("a/b/c"), "c");
  EXPECT_EQ(ksv::llog_detail::baseName("c"), "c");
  // A trailing slash leaves an empty base name.
  EXPECT_EQ(ksv::llog_detail::baseName("a/b/"), "");
}

TEST(Logger, DuplicateFileGetsEveryLineAndASecondFileReplacesTheFirst) {
  LoggerSettingsGuard guard;
  ksv::test::TempDir dir;
  auto& cfg = ksv::Configuration::getInstance();
  const int fdsBefore = openFdCount();
  // Key 1 opens a duplicate file and returns false when it succeeds, the opposite of key 0.
  EXPECT_FALSE(cfg.Configure(1, dir.file("one.log")));
  // Standard output is thrown away here, and the line must still reach the file.
  captureLog([] { LLOG(ksv::LOG_INFO) << "first"; });
  // DupLogToFile also returns false on success and true on failure.
  EXPECT_FALSE(ksv::LLog::getInstance().DupLogToFile(dir.file("two.log")));
  // One descriptor more than before means two.log is open and one.log was closed.
  EXPECT_EQ(openFdCount(), fdsBefore + 1) << "the first file must be closed";
  captureLog([] { LLOG(ksv::LOG_INFO) << "second"; });
  const std::string one = ksv::test::readFile(dir.file("one.log"));
  const std::string two = ksv::test::readFile(dir.file("two.log"));
  EXPECT_NE(one.find("]first\n"), std::string::npos);
  EXPECT_EQ(one.find("second"), std::string::npos);
  EXPECT_NE(two.find("]second\n"), std::string::npos);
}

TEST(Logger, UnopenableDuplicateFileIsReportedOnStandardError) {
  LoggerSettingsGuard guard;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ksv::LLog::getInstance().DupLogToFile("/nonexistent-folder/x.log"));
  // The exact text on standard error, leading space included.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " open log file err........\n");
  EXPECT_EQ(ksv::LLog::getInstance().file, nullptr);
}

TEST(Logger, ScopeTimerReportsWholeMillisecondsFromTheHeader) {
  LoggerSettingsGuard guard;
  // The timer logs from its destructor at INFO, with llog.h as the location; an empty scope lasts
  // 0 whole milliseconds.
  const std::string out = captureLog([] { ksv::PerformanceTrackingObj t("Encoder Reset time"); });
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\[INFO [^\]]* llog\.h:\d+\]\[Encoder Reset time\] in \[0 ms\]\n$)")))
      << out;
  // At WARNING the timer's INFO line is filtered out, so nothing is written.
  ksv::Configuration::getInstance().Configure(0, "WARNING");
  EXPECT_EQ(captureLog([] { ksv::PerformanceTrackingObj t("quiet"); }), "");
}

using LoggerDeathTest = ::testing::Test;

TEST_F(LoggerDeathTest, FailedCheckWritesItsLineAndExitsWithStatusOne) {
  // The threadsafe style runs the death statement in a freshly started copy of the test program,
  // as googletest requires when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ksv::Configuration::getInstance().Configure(0, "ERROR");
        ksv::log_to_stderr = true;
        const int frames = 3;
        LLOG_CHECK(frames == 4) << "frames " << frames;
      },
      ::testing::ExitedWithCode(1),
      R"(\[0x[0-9a-f]+\]\[Check failed \(frames == 4\) [0-9: .-]+ llog_test\.cpp:[0-9]+\]frames 3)");
}

TEST_F(LoggerDeathTest, FailedCheckOnAWorkerThreadEndsTheProcessWithoutStaticTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The matcher rejects "teardown ran". A failed check on a worker thread must therefore end the
  // process with status 1 without running static destructors.
  EXPECT_EXIT(
      {
        ksv::log_to_stderr = true;
        // A static whose destructor would report if exit-time teardown ran under the live thread.
        static struct Witness {
          ~Witness() { std::fputs("teardown ran\n", stderr); }
        } witness;
        (void)witness;
        std::thread worker([] { LLOG_CHECK(false) << "worker"; });
        worker.join();
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::HasSubstr("[Check failed (false) "), ::testing::HasSubstr("]worker\n"),
                       ::testing::Not(::testing::HasSubstr("teardown ran"))));
}

TEST(Logger, PassingCheckDoesNothing) {
  // A passing check writes nothing, not even the streamed text.
  const std::string out = captureLog([] { LLOG_CHECK(1 + 1 == 2) << "never"; });
  EXPECT_EQ(out, "");
}

}  // namespace
