// The line writer on a descriptor that does not block, as a caller with an event loop leaves it: a
// full pipe makes a line wait for room and go out whole, never lost or cut, with the lines after it
// in their order; only a reader that has gone fails a line.
#include "outputline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "llog.h"
#include "output_writes.h"

namespace {

using ksv::test::FullPipeReader;
using ksv::test::writtenThroughFullPipe;

TEST(LineWriter, AFullPipeThatDoesNotBlockGetsEveryLineWholeAndInOrder) {
  // Longer than the pipe takes in one piece: the first write takes what fits, the rest waits.
  const std::string longLine(3 * 4096 + 17, 'x');
  const struct {
    const char* name;
    int fd;
    size_t room;  // left in the pipe at the start
    std::function<bool()> write;
    std::string expected;
    bool pattern;  // expected is a regular expression
  } cases[] = {
      {"two lines on a full standard output", STDOUT_FILENO, 0,
       [] { return ksv::writeOutputLine("first") && ksv::writeOutputLine("second"); }, "first\nsecond\n",
       false},
      {"a line longer than the pipe takes at once, then another", STDOUT_FILENO, 1000,
       [&] { return ksv::writeOutputLine(longLine) && ksv::writeOutputLine("after"); },
       longLine + "\nafter\n", false},
      {"a logger line", STDOUT_FILENO, 0,
       [] {
         LLOG(ksv::LOG_INFO) << "logged";
         return true;
       },
       R"(\[0x[0-9a-f]+\]\[INFO [^\]\n]+ outputline_test\.cpp:\d+\]logged\n)", true},
      {"a line on a full standard error", STDERR_FILENO, 0, [] { return ksv::writeLine(stderr, "on error"); },
       "on error\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool waited = false, written = false;
    const std::string text = writtenThroughFullPipe(
        c.fd, c.room, [&] { written = c.write(); }, &waited);
    EXPECT_TRUE(waited) << "the pipe never had to be waited for";
    EXPECT_TRUE(written);
    if (c.pattern) {
      EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
    } else {
      EXPECT_TRUE(text == c.expected) << text.size() << " bytes: " << text.substr(0, 200);
    }
  }
}

// A reader that goes away while a line waits for room ends the wait: the line fails with the
// reason, as it does on a pipe that blocks, and the program goes on.
TEST(LineWriter, AReaderThatGoesAwayFailsTheWaitingLine) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &previous));
  bool waited = false, written = true;
  int error = 0;
  writtenThroughFullPipe(
      STDOUT_FILENO, 0,
      [&] {
        written = ksv::writeOutputLine("lost");
        error = errno;
      },
      &waited, FullPipeReader::kGoesAway);
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(written);
  EXPECT_EQ(EPIPE, error);
}

}  // namespace
