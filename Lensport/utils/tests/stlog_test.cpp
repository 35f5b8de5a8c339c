/*
 * Tests the logger's line format, level letters, truncation and file setup, the string helpers,
 * and the check macros' abort messages and single evaluation. PipeLog captures a logger's output
 * through a pipe, and the death tests match the logged error line.
 */
#include "stlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "StringFormat.h"
#include "check.h"
#include "temp_dir.h"

namespace {

// Captures what an STLog writes, through a pipe.
class PipeLog {
 public:
  PipeLog() { EXPECT_EQ(pipe(fds_), 0); }
  ~PipeLog() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Closing the write end first lets read reach end-of-file once the buffered lines are consumed;
  // the slot then gets /dev/null so the destructor has an open descriptor to close.
  std::string drain() {
    std::string out;
    char buf[4096];
    close(fds_[1]);
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fds_[1] = open("/dev/null", O_WRONLY);
    return out;
  }

 private:
  int fds_[2];
};

TEST(STLogTest, LineCarriesPidThreadLevelTagAndText) {
  PipeLog p;
  STLog log(p.fd());
  log.i("demo", "camera closed");
  log.e(nullptr, "failed open camera %s: %d", "1:5", -3);
  // Both lines come from this thread, so the expected prefix uses this pid and kernel thread id;
  // the null tag prints as the default tag.
  std::string expected = std::to_string(getpid()) + " " + std::to_string(syscall(SYS_gettid)) +
                         " I demo:  camera closed\n" + std::to_string(getpid()) + " " +
                         std::to_string(syscall(SYS_gettid)) + " E Kestrova:  failed open camera 1:5: -3\n";
  EXPECT_EQ(p.drain(), expected);
}

TEST(STLogTest, EveryLevelHasItsLetter) {
  PipeLog p;
  STLog log(p.fd());
  log.v("t", "a");
  log.d("t", "b");
  log.i("t", "c");
  log.w("t", "d");
  log.e("t", "e");
  std::string out = p.drain();
  std::regex line(R"(([0-9]+) ([0-9]+) ([VDIWE]) t:  ([a-e])\n)");
  std::string letters;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) letters += (*it)[3].str();
  EXPECT_EQ(letters, "VDIWE");
}

TEST(STLogTest, LongTextIsCutToTheLineBuffer) {
  PipeLog p;
  STLog log(p.fd());
  log.w("demo", "%s", std::string(2000, 'x').c_str());
  std::string out = p.drain();
  // The 2000 x's overflow the 1024-byte line, so it is cut to 1023 bytes, losing its newline and
  // ending in text.
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.back(), 'x');
}

TEST(STLogTest, SetupSendsLinesToTheFileAndASecondSetupIsFatal) {
  ksv::test::TempDir dir;
  std::string path = dir.path() + "/lensport.log";
  STLog log;
  ASSERT_GE(log.setup(path.c_str()), 0);
  log.i("info", "result:%d", 0);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  fclose(f);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"([0-9]+ [0-9]+ I info:  result:0\n)"))) << buf;
  // The first setup replaced descriptor 2, so the second trips the CHECK; the death test runs it
  // in a child and matches the error line.
  EXPECT_DEATH(log.setup(path.c_str()), R"(E Kestrova:  CHECK\(mFd == 2\) failed: log instance have inited)");
}

TEST(StringFormatTest, ValuesAndTexts) {
  EXPECT_EQ(ToString(-5), "-5");
  // A thread id has no int overload, so the template fallback answers.
  EXPECT_EQ(ToString(std::this_thread::get_id()), "unknown_obj");
  EXPECT_EQ(StringFormat("%s:%u", "1", 5u), "1:5");
  // 5000 bytes pass through intact because the result is sized from the measuring pass.
  EXPECT_EQ(StringFormat("%s", std::string(5000, 'y').c_str()).size(), 5000u);
}

void failCheckEq() {
  int a = 1, b = 2;
  CHECK_EQ(a, b);
}
void failCheckNe() {
  int a = 3;
  CHECK_NE(a, 3);
}
void failCheckOp() {
  int ms = -1;
  CHECK_OP(ms, 0, >=);
}
void failCheck() { CHECK(1 > 2, "expected %d", 7); }

TEST(CheckDeathTest, FailedChecksLogTheirLineAndAbort) {
  struct Case {
    void (*fn)();
    const char* line;
  };
  const Case cases[] = {
      {failCheckEq, R"(E Kestrova:  CHECK_EQ\(a, b\) failed<1, 2>\(.*stlog_test.cpp:failCheckEq:[0-9]+\))"},
      {failCheckNe, R"(E Kestrova:  CHECK_NE\(a, 3\) failed<3, 3>\(.*stlog_test.cpp:failCheckNe:[0-9]+\))"},
      {failCheckOp, R"(E Kestrova:  CHECK_OP\(ms, 0, >=\) failed<-1, 0>\(.*:failCheckOp:[0-9]+\))"},
      {failCheck, R"(E Kestrova:  CHECK\(1 > 2\) failed: expected 7.\(.*:failCheck:[0-9]+\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_DEATH(c.fn(), c.line);
  }
}

// If CHECK_EQ evaluated ++n twice, n would reach 3 and the check would abort.
TEST(CheckDeathTest, PassingChecksEvaluateOnce) {
  int n = 0;
  CHECK(++n == 1, "once");
  CHECK_EQ(++n, 2);
  EXPECT_EQ(n, 2);
}

}  // namespace
