// The file log with its 2 MiB switch, the error lines, the dump callback's line and the output
// probe.
#include "programlog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "built_locale.h"
#include "jobs.h"
#include "mdxmessage.h"
#include "media_clips.h"
#include "output_writes.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The log folder lies in the application data folder, which the test moves into a temporary one.
class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    QCoreApplication::setApplicationName("meridex");
    logDir_ = fs::path(dir_.path()) / "meridex" / "log";
  }
  void TearDown() override { qInstallMessageHandler(nullptr); }

  void presetLog(std::uintmax_t bytes) {
    fs::create_directories(logDir_);
    std::ofstream(logDir_ / "meridex.log", std::ios::binary) << std::string(bytes, 'x');
  }
  std::string startLog() {
    testing::internal::CaptureStdout();
    initLog("log", "meridex.log");
    return testing::internal::GetCapturedStdout();
  }
  // The files of the log folder other than meridex.log.
  std::vector<std::string> switchedFiles() const {
    std::vector<std::string> names;
    for (const auto& n : fileNames(logDir_)) {
      if (n != "meridex.log") names.push_back(n);
    }
    return names;
  }

  ksv::test::TempDir dir_;
  fs::path logDir_;
};

TEST_F(ProgramLogTest, LinesCarryTimeAndLevelTag) {
  EXPECT_EQ(startLog(), "Log directory: " + logDir_.string() + "\n");
  qInfo() << "hello" << 3;
  qWarning() << QString("quoted");
  qCritical() << "bad thing";
  qDebug() << "not written";
  const std::string text = ksv::test::readFile(logDir_ / "meridex.log");
  const std::regex expected(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\t\\[INFO\\] hello 3 \n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\t\\[WARN\\] \"quoted\" \n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\t\\[CRITICAL\\] bad thing \n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The log folder comes from the environment: a line break in XDG_DATA_HOME must not put a line of
// its own on standard output, where the caller picks "error;" lines.
TEST_F(ProgramLogTest, TheLogFolderIsPrintedOnOneLine) {
  const std::string home = dir_.path() + "/data\nerror;0;FORGE";
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  const std::string out = startLog();
  EXPECT_EQ(out, "Log directory: " + dir_.path() + "/data\\nerror;0;FORGE/meridex/log\n");
  EXPECT_TRUE(fs::exists(fs::path(home) / "meridex" / "log" / "meridex.log"));
}

// A file name or a library's message with a line break in it, logged raw (noquote, a C string)
// or through Qt's quoting, still gives one stamped line.
TEST_F(ProgramLogTest, MessagesWithLineBreaksStayOneStampedLine) {
  startLog();
  const struct {
    const char* name;
    std::function<void()> log;
    const char* text;  // what the line holds after its tag
  } cases[] = {
      {"noquote text", [] { qCritical().noquote() << "cannot open in\nerror;0;forged.mp4"; },
       R"(cannot open in\nerror;0;forged.mp4)"},
      {"a C string",
       [] {
         qWarning() << "read"
                    << "a\r\nb\x1b";
       },
       R"(read a\r\nb\x1b)"},
      {"next line and line separator",
       [] {
         qInfo().noquote() << QString::fromUtf8(
             "a\xC2\x85"
             "b\xE2\x80\xA8"
             "c");
       },
       R"(a\u0085b\u2028c)"},
      {"Qt's quoting", [] { qCritical() << QString("x\ny"); }, R"("x\ny")"},
  };
  for (const auto& c : cases) c.log();
  const std::vector<std::string> lines = ksv::test::splitLines(ksv::test::readFile(logDir_ / "meridex.log"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(
        std::regex_match(lines[i], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\t\[[A-Z]+\] .* )")))
        << lines[i];
    EXPECT_NE(lines[i].find(std::string("] ") + cases[i].text + " "), std::string::npos) << lines[i];
  }
}

TEST_F(ProgramLogTest, ExistingLogIsAppendedTo) {
  presetLog(10);
  startLog();
  qInfo() << "more";
  const std::string text = ksv::test::readFile(logDir_ / "meridex.log");
  EXPECT_EQ(text.substr(0, 10), std::string(10, 'x'));
  EXPECT_NE(text.find("[INFO] more \n"), std::string::npos);
}

// A log that an earlier run filled takes no more lines: the run writes into a time-stamped file
// from its first line on, and meridex.log stays as it was.
TEST_F(ProgramLogTest, FullLogMovesOnToATimeStampedFile) {
  presetLog(3 * 1024 * 1024);
  startLog();
  qInfo() << "first";
  qInfo() << "second";
  EXPECT_EQ(fs::file_size(logDir_ / "meridex.log"), 3u * 1024 * 1024);
  const auto others = switchedFiles();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(std::regex_match(others[0], std::regex("[0-9]{12}_meridex\\.log"))) << others[0];
  const std::string next = ksv::test::readFile(logDir_ / others[0]);
  EXPECT_NE(next.find("[INFO] first \n"), std::string::npos);
  EXPECT_NE(next.find("[INFO] second \n"), std::string::npos);
}

// Earlier runs' switched files are pruned at a switch to the newest ten, the new one among them;
// files that are not switched logs stay. Earlier versions stamped the names in the digits of the
// user's locale (Arabic-Indic ones under ar_SA, Extended Arabic-Indic under ps_AF): those are
// switched files too, ordered by their digits' values among the others, and pruned as well, also
// by a run in the C locale (this test's).
TEST_F(ProgramLogTest, SwitchKeepsTheTenNewestSwitchedFiles) {
  presetLog(3 * 1024 * 1024);
  const char32_t scripts[] = {U'0', U'\u0660', U'\u06F0', U'\u0966'};  // ASCII, ar_SA, ps_AF, Devanagari
  constexpr int kEach = 4;
  std::vector<std::string> old;  // oldest first
  for (int k = 0; k < kEach; ++k) {
    for (const char32_t zero : scripts) {
      char stamp[16];
      std::snprintf(stamp, sizeof(stamp), "1701010000%02d", static_cast<int>(old.size()));
      old.push_back(ksv::test::digitsInScript(stamp, zero) + "_meridex.log");
      std::ofstream(logDir_ / old.back()) << "old";
    }
  }
  const std::vector<std::string> others = {
      "notes.txt",
      "x_meridex.log",
      "170101000000_meridex.log.bak",
      "meridex.log.1",
      ksv::test::digitsInScript("17010100000", U'\u0660') + "_meridex.log",  // eleven digits
      ksv::test::digitsInScript("17010100000", U'0') +
          "\u00B2_meridex.log",  // a superscript two is no decimal digit
  };
  for (const auto& other : others) std::ofstream(logDir_ / other) << "keep";
  startLog();
  qInfo() << "switch now";
  std::vector<std::string> names = fileNames(logDir_);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected(old.end() - 9, old.end());
  for (const auto& n : names) {
    if (std::regex_match(n, std::regex("[0-9]{12}_meridex\\.log")) && n.compare(0, 6, "170101") != 0)
      expected.push_back(n);  // the file just switched to
  }
  expected.insert(expected.end(), others.begin(), others.end());
  expected.push_back("meridex.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected.size(), 17u);
  EXPECT_EQ(names, expected);
}

// Qt reads the locale for its dates from LC_ALL, LC_NUMERIC or LANG once per process, so each case
// runs in a process of its own started with that environment. Whatever it names, the lines' time
// stamps and the switched file's name are in ASCII digits, so that the names sort by time and are
// the same for every user.
TEST_F(ProgramLogTest, TimeStampsAreInAsciiDigitsInEveryLocale) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    const char* variable;
    const char* locale;
  } cases[] = {
      {"LANG ar_SA", "LANG", "ar_SA.UTF-8"},
      {"LC_NUMERIC ar_SA", "LC_NUMERIC", "ar_SA.UTF-8"},
      {"LC_ALL ar_SA", "LC_ALL", "ar_SA.UTF-8"},
      {"LC_ALL ps_AF", "LC_ALL", "ps_AF.UTF-8"},
      {"LC_ALL C", "LC_ALL", "C"},
  };
  const char* const variables[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* v : variables) {
    if (const char* value = std::getenv(v)) saved.emplace_back(v, value);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : variables) unsetenv(v);
    setenv(c.variable, c.locale, 1);
    presetLog(3 * 1024 * 1024);
    EXPECT_EXIT(
        {
          initLog("log", "meridex.log");
          qInfo() << "stamped";
          std::string wrong;
          const auto others = switchedFiles();
          if (fs::file_size(logDir_ / "meridex.log") != 3u * 1024 * 1024)
            wrong += "meridex.log was written; ";
          if (others.size() != 1 || !std::regex_match(others[0], std::regex("[0-9]{12}_meridex\\.log"))) {
            for (const auto& n : others) wrong += "switched file " + n + "; ";
          } else {
            const std::string text = ksv::test::readFile(logDir_ / others[0]);
            if (!std::regex_match(
                    text,
                    std::regex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t\\[INFO\\] stamped \n")))
              wrong += "line " + text;
          }
          std::fprintf(stderr, "%s", wrong.empty() ? "ascii" : wrong.c_str());
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^ascii$");
    fs::remove_all(logDir_);
  }
  for (const char* v : variables) unsetenv(v);
  for (const auto& [v, value] : saved) setenv(v, value.c_str(), 1);
}

TEST_F(ProgramLogTest, ExactlyTheLimitDoesNotSwitch) {
  // "yyyy-MM-dd hh:mm:ss" + "\t[INFO] " + "x" + " \n" is 30 bytes.
  presetLog(2 * 1024 * 1024 - 30);
  startLog();
  qInfo() << "x";
  EXPECT_EQ(fs::file_size(logDir_ / "meridex.log"), 2u * 1024 * 1024);
  EXPECT_TRUE(switchedFiles().empty());
  qInfo() << "y";  // one byte past the limit now: the switch follows this line
  EXPECT_EQ(switchedFiles().size(), 1u);
  EXPECT_NE(ksv::test::readFile(logDir_ / "meridex.log").find("[INFO] y \n"), std::string::npos);
}

// A full log has been left at the start; a debug message writes nothing into either file.
TEST_F(ProgramLogTest, DebugMessageWritesNothing) {
  presetLog(3 * 1024 * 1024);
  startLog();
  qDebug() << "quiet";
  EXPECT_EQ(fs::file_size(logDir_ / "meridex.log"), 3u * 1024 * 1024);
  const auto others = switchedFiles();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(fs::file_size(logDir_ / others[0]), 0u);
}

TEST_F(ProgramLogTest, UncreatableFolderLeavesQtDefaultOutput) {
  // A file where the application data folder should be.
  std::ofstream(fs::path(dir_.path()) / "meridex") << "in the way";
  EXPECT_EQ(startLog(), "");
  qInfo() << "goes to the default output";
  EXPECT_FALSE(fs::exists(logDir_));
  // Our handler would write to a file that was never opened.
  EXPECT_NE(qInstallMessageHandler(nullptr), &messageHandler);
}

// The data home by the XDG rules: a relative XDG_DATA_HOME is ignored, and without a HOME that
// names a folder (a service, a cron job) the account's home comes from the password database; an
// account without one there has no data home, and the program keeps no file log and no dumps. Nor
// has one whose data home or home is the root folder, however spelt (the data would be at the top
// of the file system), or whose name is not UTF-8, which Qt reads file names as whatever the locale:
// a Latin-1 name would come back as a sibling folder whose name holds U+FFFD.
TEST_F(ProgramLogTest, TheDataHomeFollowsTheXdgRulesAndThePasswordDatabase) {
  const uid_t me = getuid();
  const struct passwd* entry = getpwuid(me);
  ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
  const std::string account = std::string(entry->pw_dir) + "/.local/share";  // /root's as root
  uid_t stranger = 2000000000;
  while (getpwuid(stranger)) ++stranger;
  const struct {
    const char* name;
    const char* xdg;
    const char* home;
    uid_t uid;
    std::string folder;  // its bytes
  } cases[] = {
      {"an absolute XDG_DATA_HOME", "/x/data", "/h", me, "/x/data"},
      {"an absolute XDG_DATA_HOME without HOME", "/x/data", "", stranger, "/x/data"},
      {"no XDG_DATA_HOME", "", "/h", me, "/h/.local/share"},
      {"a relative XDG_DATA_HOME", "rel", "/h", me, "/h/.local/share"},
      {"a relative XDG_DATA_HOME without HOME", "rel/data", "", me, account},
      {"no HOME", "", "", me, account},
      {"a relative HOME", "", "h", me, account},
      {"a HOME with a trailing slash", "", "/h/", me, "/h/.local/share"},
      {"the root folder as HOME", "", "/", me, ""},
      {"the root folder as HOME, spelt //", "", "//", me, ""},
      {"the root folder as HOME, spelt /.", "", "/.", me, ""},
      {"the root folder as XDG_DATA_HOME", "/", "/h", me, ""},
      {"the root folder as XDG_DATA_HOME, spelt //.", "//.", "/h", me, ""},
      {"a UTF-8 HOME", "", "/h\xc3\xa9", me, "/h\xc3\xa9/.local/share"},
      {"a Latin-1 HOME", "", "/h\xe9", me, ""},
      {"a Latin-1 XDG_DATA_HOME", "/d\xe9", "/h", me, ""},
      {"no HOME and no account", "", "", stranger, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QFile::encodeName(dataHomeFor(c.xdg, c.home, c.uid)).toStdString(), c.folder);
  }

  // From the environment itself, for the program's own account.
  const QByteArray home = qgetenv("HOME");
  const bool hadHome = qEnvironmentVariableIsSet("HOME");
  unsetenv("HOME");
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(applicationDataFolder().toStdString(), account + "/meridex");
  if (hadHome) setenv("HOME", home.constData(), 1);
}

// The home from the password database is held to the same rules. The account's entries are those of
// a password file of the test's own, bound over /etc/passwd in a mount namespace of the child
// process that looks them up.
TEST(DataHome, ThePasswordDatabaseHomeFollowsTheSameRules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    uid_t uid;
    const char* home;
    const char* folder;
  } accounts[] = {
      {4001, "/", ""},
      {4002, "//", ""},
      {4003, "/.", ""},
      {4004, "/srv/h\xe9", ""},
      {4005, "/srv/h\xc3\xa9", "/srv/h\xc3\xa9/.local/share"},
      {4006, "/srv/h", "/srv/h/.local/share"},
  };
  EXPECT_EXIT(
      {
        char name[] = "/tmp/ksv-passwd-XXXXXX";
        const int fd = ::mkstemp(name);
        std::string entries;
        for (const auto& a : accounts)
          entries += "u" + std::to_string(a.uid) + ":x:" + std::to_string(a.uid) + ":" +
                     std::to_string(a.uid) + "::" + a.home + ":/bin/sh\n";
        const bool written =
            fd >= 0 && ::write(fd, entries.data(), entries.size()) == ssize_t(entries.size());
        const bool bound = written &&
                           ::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount(name, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
        ::unlink(name);
        if (!bound) {
          std::perror("cannot bind a password file of the test's own");
          std::_Exit(2);
        }
        int wrong = 0;
        for (const auto& a : accounts) {
          const std::string folder = QFile::encodeName(dataHomeFor("", "", a.uid)).toStdString();
          if (folder == a.folder) continue;
          std::fprintf(stderr, "home %s: data home \"%s\", not \"%s\"\n", a.home, folder.c_str(), a.folder);
          ++wrong;
        }
        std::_Exit(wrong == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProgramLogTest, ThreadsLoggingAtOnceKeepWholeLines) {
  // Near the limit, so that the file switch happens while the threads write.
  presetLog(2 * 1024 * 1024 - 4096);
  startLog();
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) qInfo() << "thread" << t << "line" << i;
    });
  }
  for (auto& th : threads) th.join();
  qInstallMessageHandler(nullptr);

  const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\t\\[INFO\\] thread \\d line \\d+ ");
  int count = 0;
  for (const auto& name : fileNames(logDir_)) {
    std::istringstream in(ksv::test::readFile(logDir_ / name));
    std::string l;
    while (std::getline(in, l)) {
      if (l.find_first_not_of('x') == std::string::npos) continue;  // the preset filler
      if (l.rfind(std::string(10, 'x'), 0) == 0) l = l.substr(l.find_first_not_of('x'));
      EXPECT_TRUE(std::regex_match(l, line)) << name << ": " << l;
      ++count;
    }
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(switchedFiles().size(), 1u);
}

TEST(ErrorLines, CodeAndText) {
  struct Case {
    int code;
    const char* line;
  };
  const Case cases[] = {{1001, "error;1001;parse xml model failed\n"},
                        {1002, "error;1002;create H264 decoder failed\n"},
                        {1003, "error;1003;create H264 encoder failed\n"},
                        {1004, "error;1004;parse config file failed\n"},
                        {1005, "error;1005;output path is not writable\n"},
                        {1006, "error;1006;encode or write file failed\n"},
                        {1000, "error;1000;\n"},
                        {1007, "error;1007;\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::internal::CaptureStdout();
    MDXMessage::outputError(static_cast<MDXMessage::Error>(c.code));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// The text of an error line may quote a file name or an offset from the job: it stays on its
// line, and a huge one is cut to the bound.
TEST(ErrorLines, QuotedTextStaysOnOneBoundedLine) {
  const struct {
    const char* name;
    QString text;
    std::string line;
  } cases[] = {
      {"line feed", "chartlet a\nerror;0;forged.png", "error;25;chartlet a\\nerror;0;forged.png\n"},
      {"carriage return and tab", "a\r\tb", "error;25;a\\r\\tb\n"},
      {"a 10 MiB text", QString(10 << 20, 'x'), "error;25;" + std::string(1024 - 5, 'x') + "[...]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    printErrorLine(25, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// The README's bounds: a text from outside is cut to 1024 characters on its line, and to 256 where
// it is quoted inside a longer one, the cut marker included.
TEST(OneCleaner, CutsToTheBoundsTheReadmeGives) {
  const std::string huge = std::string(5000, 'x') + "\nerror;0;FORGE";
  const std::string line = printable(huge);
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_EQ(line, std::string(1019, 'x') + "[...]");
  const std::string quoted = printable(huge, kQuotedLimit);
  EXPECT_EQ(quoted.size(), 256u);
  EXPECT_EQ(quoted, std::string(251, 'x') + "[...]");
  // Letters beyond ASCII count as one character each, whatever their bytes.
  const QString letters = printable(QString(2000, QChar(0x00E9)));
  EXPECT_EQ(letters.size(), 1024);
  EXPECT_TRUE(letters.endsWith("[...]"));
}

// The line a failed run leaves on standard error for the person who ran it: one line naming the
// status and why, the first critical message's words before the "error;" line's, an interruption's
// before both; nothing for a run that succeeded. The reasons are the process's, so each case runs
// in a process of its own.
TEST(ExitStatusLine, OneLineWithTheStatusAndWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    int status;
    std::function<void()> run;  // what the run logged and printed before it ended
    const char* stderrEnd;      // what standard error ends with (a regular expression)
  } cases[] = {
      {"success", 0, [] { qCritical() << "a critical line of a run that still succeeded"; }, "succeeded\n$"},
      {"nothing said", 3, [] {}, "^meridex: exit status 3: no reason was logged\n$"},
      {"the error line alone", 2, [] { printErrorLine(2, "the input picture cannot be decoded: truncated"); },
       "^meridex: exit status 2: the input picture cannot be decoded: truncated\n$"},
      {"the first critical line before the error line and later ones", 9,
       [] {
         printErrorLine(1001, "parse xml model failed");
         qCritical().noquote() << "the job file \"job.xml\" cannot be read: No such file";
         qCritical() << "failed to open xml file";
       },
       "\nmeridex: exit status 9: the job file \"job.xml\" cannot be read: No such file\n$"},
      {"a line break in the reason", 24, [] { qCritical().noquote() << "offset \"2_1\nerror;0;forged\""; },
       "\nmeridex: exit status 24: offset \"2_1\\\\nerror;0;forged\"\n$"},
      {"an interruption after a critical line", 10,
       [] {
         qCritical() << "failed to create context";
         noteInterruption(15);
         noteInterruption(2);
       },
       "\nmeridex: exit status 10: interrupted by signal 15\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          keepFailureReasons();
          c.run();
          std::_Exit(reportExitStatus(c.status) == c.status ? 0 : 1);
        },
        testing::ExitedWithCode(0), c.stderrEnd);
  }
}

TEST(MinidumpCallback, PrintsWhereTheDumpWentOnlyOnSuccess) {
  // The folder as set up, from an environment whose data home holds a line break.
  const std::string raw = "/data\nerror;0;FORGE/meridex/";
  const std::string shown = printable(raw);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(minidumpCB(raw.c_str(), "1234-abcd", const_cast<char*>(shown.c_str()), true));
  EXPECT_FALSE(minidumpCB(raw.c_str(), "5678", const_cast<char*>(shown.c_str()), false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Mini Dump file: 1234-abcd.dump Path: /data\\nerror;0;FORGE/meridex/\n");
}

// The run's own lines on a standard stream that does not block (a caller with an event loop) and
// is full when they come: each waits for room and goes out whole.
TEST(RunLines, WaitForRoomOnAFullPipeThatDoesNotBlock) {
  const std::string shown = printable(std::string("/data/meridex/"));
  const struct {
    const char* name;
    int fd;
    std::function<void()> write;
    const char* expected;  // a regular expression
  } cases[] = {
      {"the crash callback's line", STDOUT_FILENO,
       [&] { minidumpCB("/data/meridex/", "1234-abcd", const_cast<char*>(shown.c_str()), true); },
       "Mini Dump file: 1234-abcd\\.dump Path: /data/meridex/\n"},
      {"the exit status line", STDERR_FILENO, [] { reportExitStatus(3); },
       "meridex: exit status 3: [^\n]+\n"},
      {"Qt's own output, where no file log is open", STDERR_FILENO,
       [] {
         keepFailureReasons();
         qWarning().noquote() << "a warning with no log to go to";
       },
       "a warning with no log to go to\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool waited = false;
    const std::string text = ksv::test::writtenThroughFullPipe(c.fd, 0, c.write, &waited);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
  }
}

TEST(OutputProbe, LeavesExistingFilesAlone) {
  ksv::test::TempDir dir;
  const std::string out = dir.file("pano.jpg");
  std::ofstream(out) << "earlier result";
  // A file with the name a naive probe would use must survive as well.
  std::ofstream(out + ".tst") << "someone else's";
  EXPECT_TRUE(isOutputWritable(QString::fromStdString(out)));
  EXPECT_EQ(ksv::test::readFile(out), "earlier result");
  EXPECT_EQ(ksv::test::readFile(out + ".tst"), "someone else's");
  EXPECT_EQ(fileNames(dir.path()).size(), 2u);  // no probe left behind
}

TEST(OutputProbe, NewOutputInAWritableFolder) {
  ksv::test::TempDir dir;
  EXPECT_TRUE(isOutputWritable(QString::fromStdString(dir.file("new.jpg"))));
  EXPECT_TRUE(fileNames(dir.path()).empty());
}

TEST(OutputProbe, UnwritablePlaces) {
  ksv::test::TempDir dir;
  EXPECT_FALSE(isOutputWritable(QString::fromStdString(dir.file("no/such/folder/out.jpg"))));
  // Nobody, not even root, creates files here.
  EXPECT_FALSE(isOutputWritable("/proc/self/out.jpg"));
}

}  // namespace
