// The gyro-trailer program's command line: help, and what it refuses before it writes anything.
// It appends to FILE and makes it when it is not there, so an option taken for FILE would leave a
// file named after the option in the working folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace ksv::test {
namespace {

const char kUsage[] = "usage: gyro-trailer FILE ";

TEST(GyroTrailerCli, AnswersHelpAndRefusesAnOptionWhereTheFileBelongs) {
  struct Case {
    const char* args;
    int status;
    const char* out;  // the start of standard output (empty: nothing)
    const char* err;  // in standard error, before the usage (empty: nothing at all)
    std::vector<std::string> files;
  } cases[] = {
      {"--help", 0, kUsage, "", {}},
      {"-h", 0, kUsage, "", {}},
      {"clip.mp4 --rate 0,0,1 -h", 0, kUsage, "", {}},
      {"clip.mp4 --help --seconds 1", 0, kUsage, "", {}},
      {"", 2, "", "gyro-trailer: FILE is required\n", {}},
      {"-x", 2, "", "gyro-trailer: unknown option -x\n", {}},
      {"--bogus", 2, "", "gyro-trailer: unknown option --bogus\n", {}},
      {"-", 2, "", "gyro-trailer: unknown option -\n", {}},
      {"--rate 0,0,1 clip.mp4", 2, "", "gyro-trailer: FILE comes before --rate\n", {}},
      {"clip.mp4 --bogus 1", 2, "", "gyro-trailer: unknown option --bogus\n", {}},
      {"clip.mp4 --rate", 2, "", "gyro-trailer: --rate needs a value\n", {}},
      {"clip.mp4 --rate 0,1", 2, "", "gyro-trailer: --rate is WX,WY,WZ\n", {}},
      // What a good command line makes, so that the cases above show nothing made.
      {"clip.mp4 --seconds 1 --hz 10", 0, "", "", {"clip.mp4"}},
      {"./-x --seconds 1 --hz 10", 0, "", "", {"-x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir work;
    std::string out, err;
    EXPECT_EQ(runCommandIn(work.path(), "'" + buildDir() + "/tools/gyro-trailer' " + c.args, &out, &err),
              c.status);
    if (*c.out == '\0') {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(std::string(c.err) + kUsage, 0), 0u) << err;
    }
    EXPECT_EQ(namesIn(work.path()), c.files);
  }
}

}  // namespace
}  // namespace ksv::test
