// The library log's place, line format and rotation, and the base64 helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "Base64.h"
#include "MyLog.h"
#include "meldkit_test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets environment values for one scope and puts the old ones back.
class EnvOverride {
 public:
  // Records the variable's current value and whether it was set at all before changing it, and
  // unsets it when value is null. Setting the same name twice records two entries.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? old : "", old != nullptr});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores in reverse order, so for a name set twice the entry recorded first is applied last
  // and the value from before the first set wins.
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  // had tells an unset variable apart from one set to an empty string, since value holds "" in
  // both cases.
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

// Points the data home at a temporary folder so the log lands at
// <dir>/kestrova/Meldkit/blender.log. The expected text shows the level padded to five characters,
// the DEBUG line left out, "file:line" after formatted messages, and no call site for the
// two-argument Log.
TEST(Log, LinesCarryTimeLevelMessageAndCallSite) {
  meldkit_test::TempFolder dir;
  EnvOverride env;
  env.set("XDG_DATA_HOME", dir.path().c_str());
  const std::string path = dir.path() + "/kestrova/Meldkit/blender.log";
  {
    // The block ends the log object's life before the file is read.
    CMyLog log;
    log.Log(CMyLog::LEVEL_INFO, "BlenderWrapper.cpp", 39, "Platform: %s, version: %d", "p", 3);
    log.Log(CMyLog::LEVEL_DEBUG, "x.cpp", 1, "dropped");
    log.Log(CMyLog::LEVEL_ERROR, "y.cpp", 2, "bad %s", "thing");
    log.Log(CMyLog::LEVEL_INFO, "plain text");
  }
  const std::string text = meldkit_test::readFile(path);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      text, std::regex(stamp + "INFO  Platform: p, version: 3 BlenderWrapper\\.cpp:39\n" + stamp +
                       "ERROR bad thing y\\.cpp:2\n" + stamp + "INFO  plain text\n")))
      << text;
  // The time is local time, now.
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &t);
  // Only the date part of the first stamp is compared with today's local date.
  EXPECT_EQ(text.substr(0, 10), day);
}

// Text from outside (a caller's message, the data home from the environment) never starts a line
// of its own, in the log or on the host's standard output.
TEST(Log, OutsideTextStaysOnItsLine) {
  // The message carries a line break, a fake time-stamped line and an escape byte. The raw regex
  // expects them written as the four characters of "\n" and "\x1b", inside the line that carries
  // the call site.
  meldkit_test::TempFolder dir;
  const std::string forged = "x\n2026-01-01 00:00:00 ERROR forged\x1b";
  {
    EnvOverride env;
    env.set("XDG_DATA_HOME", dir.path().c_str());
    {
      CMyLog log;
      log.Log(CMyLog::LEVEL_ERROR, "f.cpp", 3, "offset: %s", forged.c_str());
      log.Log(CMyLog::LEVEL_INFO, forged.c_str());
    }
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
    const std::string text = meldkit_test::readFile(dir.path() + "/kestrova/Meldkit/blender.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(stamp + R"(ERROR offset: x\\n2026-01-01 00:00:00 ERROR forged\\x1b f\.cpp:3\n)" +
                         stamp + R"(INFO  x\\n2026-01-01 00:00:00 ERROR forged\\x1b\n)")))
        << text;
  }
  // The first override was scoped to the block above and has already restored the variable. This
  // one names a missing folder with a line break in it, and the constructor's message on standard
  // output must show that break escaped.
  EnvOverride env;
  const std::string missing = dir.path() + "/gone\nerror;0;FORGE";
  env.set("XDG_DATA_HOME", missing.c_str());
  testing::internal::CaptureStdout();
  { CMyLog log; }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dir.path() + "/gone\\nerror;0;FORGE directory not exist\n");
}

// Each case sets XDG_DATA_HOME and HOME, makes a log and writes one line, then either finds the
// line in the expected file or expects the "Cann't get home directory" message.
TEST(Log, FolderUnderTheDataHome) {
  meldkit_test::TempFolder dir;
  struct Case {
    const char* name;
    const char* xdg;   // relative to the folder, or null for unset
    const char* home;  // likewise, or relative to the working folder, the test folder
    const char* file;  // where the log lands, or null for none
  } cases[] = {
      {"XDG data home", "/data", "/home", "/data/kestrova/Meldkit/blender.log"},
      {"default data home, made when missing", nullptr, "/home",
       "/home/.local/share/kestrova/Meldkit/blender.log"},
      {"a relative XDG value is ignored", "relative", "/home2",
       "/home2/.local/share/kestrova/Meldkit/blender.log"},
      {"no home at all", nullptr, nullptr, nullptr},
      {"a relative home is no home", nullptr, "relative-home", nullptr},
  };
  const fs::path workingFolder = fs::current_path();
  // Moves into the temporary folder so that relative values such as "relative-home" resolve inside
  // it. There are no assertions in the loop, so the restore at its end is reached.
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride env;
    // Values starting with "/" become absolute paths under the temporary folder. A relative XDG
    // value is passed unchanged, and is not created.
    const std::string xdg = c.xdg && c.xdg[0] == '/' ? dir.path() + c.xdg : c.xdg ? c.xdg : "";
    if (c.xdg && c.xdg[0] == '/') fs::create_directories(xdg);
    const std::string home = c.home && c.home[0] == '/' ? dir.path() + c.home : c.home ? c.home : "";
    if (c.home) fs::create_directories(dir.path() + "/" + c.home);
    env.set("XDG_DATA_HOME", c.xdg ? xdg.c_str() : nullptr);
    env.set("HOME", c.home ? home.c_str() : nullptr);
    testing::internal::CaptureStdout();
    {
      CMyLog log;
      log.Log(CMyLog::LEVEL_INFO, "f.cpp", 7, "hello");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.file) {
      EXPECT_NE(meldkit_test::readFile(dir.path() + c.file).find("INFO  hello f.cpp:7"), std::string::npos);
    } else {
      EXPECT_EQ(out, "Cann't get home directory\n");
      if (c.home) EXPECT_TRUE(fs::is_empty(dir.path() + "/" + c.home));
    }
  }
  fs::current_path(workingFolder);
}

// Fills the log to 5 MiB minus 100 bytes, 5242780. The first line brings it to 5242836, still
// below 5242880. The second line is 20+6+10+8+1 = 45 bytes and reaches 5242881, so that file is
// moved aside with the second line in it.
TEST(Log, MovesAsideAtFiveMebibytes) {
  meldkit_test::TempFolder dir;
  EnvOverride env;
  env.set("XDG_DATA_HOME", dir.path().c_str());
  const std::string folder = dir.path() + "/kestrova/Meldkit";
  fs::create_directories(folder);
  {
    std::ofstream f(folder + "/blender.log", std::ios::binary);
    f << std::string(5 * 1024 * 1024 - 100, 'x');
  }
  CMyLog log;
  // before and after bracket only the second call, so the second-resolution local time in the
  // moved file's name must fall in that range.
  const time_t before = time(nullptr);
  log.Log(CMyLog::LEVEL_INFO, "a.cpp", 1, "%s", "still below the limit");
  // "<date> <time> INFO  still below the limit a.cpp:1\n" is 56 bytes and stays below the limit.
  EXPECT_EQ(fs::file_size(folder + "/blender.log"), 5u * 1024 * 1024 - 100 + 56);
  // After the first line the folder still holds only blender.log.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  log.Log(CMyLog::LEVEL_INFO, "a.cpp", 2, "%s", "reaches it");
  const time_t after = time(nullptr);
  log.Log(CMyLog::LEVEL_INFO, "a.cpp", 3, "%s", "goes to the new file");

  std::string rotated;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "blender.log") rotated = e.path().filename().string();
  ASSERT_TRUE(std::regex_match(rotated, std::regex(R"(blender\.\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}\.log)")))
      << rotated;
  bool named = false;
  for (time_t s = before; s <= after; ++s) {
    struct tm t {};
    localtime_r(&s, &t);
    char name[64];
    strftime(name, sizeof name, "blender.%Y_%m_%d_%H_%M_%S.log", &t);
    named = named || rotated == name;
  }
  EXPECT_TRUE(named) << rotated;
  EXPECT_GE(fs::file_size(folder + "/" + rotated), 5u * 1024 * 1024);
  const std::string fresh = meldkit_test::readFile(folder + "/blender.log");
  EXPECT_NE(fresh.find("goes to the new file a.cpp:3"), std::string::npos);
  EXPECT_EQ(fresh.find("reaches it"), std::string::npos);
}

// Starts with twelve moved-aside files and a 5 MiB log. After one line there are 13 matching
// names, and the three oldest (seconds 00 to 02) must go to leave ten. Names without the full time
// fields, or with another suffix, are kept.
TEST(Log, KeepsTheNewestTenMovedAsideFiles) {
  meldkit_test::TempFolder dir;
  EnvOverride env;
  env.set("XDG_DATA_HOME", dir.path().c_str());
  const std::string folder = dir.path() + "/kestrova/Meldkit";
  fs::create_directories(folder);
  // Twelve earlier files, oldest first, and files of other names that are not the log's to prune.
  for (int s = 0; s < 12; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "/blender.2020_01_01_00_00_%02d.log", s);
    std::ofstream(folder + name) << "old";
  }
  const char* others[] = {"/notes.txt", "/blender.2020_01_01.log", "/blender.2020_01_01_00_00_00.log.bak"};
  for (const char* o : others) std::ofstream(folder + o) << "keep";
  {
    std::ofstream f(folder + "/blender.log", std::ios::binary);
    f << std::string(5 * 1024 * 1024, 'x');
  }
  CMyLog log;
  log.Log(CMyLog::LEVEL_INFO, "a.cpp", 1, "%s", "moves the full file aside");

  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, std::regex(R"(blender\.\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}\.log)")))
      moved.push_back(n);
  }
  // The date and time fields are zero-padded, so sorting the names as strings also sorts them by
  // time.
  std::sort(moved.begin(), moved.end());
  ASSERT_EQ(moved.size(), 10u);
  // The three oldest went; the file just moved aside is the newest.
  EXPECT_EQ(moved.front(), "blender.2020_01_01_00_00_03.log");
  // The newly moved file is named with the current time, not a 2020 time, and sorts last.
  EXPECT_NE(moved.back().rfind("blender.2020", 0), 0u);
  EXPECT_GE(fs::file_size(folder + "/" + moved.back()), 5u * 1024 * 1024);
  for (const char* o : others) EXPECT_TRUE(fs::exists(folder + o)) << o;
  EXPECT_TRUE(fs::exists(folder + "/blender.log"));
}

// Wraps base64Decode and shows a null result as "<null>" so that it differs from an empty result.
// std::string reads up to the first zero byte, so decoded data is cut at any zero it contains.
std::string decoded(const char* text) {
  std::unique_ptr<char[]> d(base64Decode(text));
  return d ? std::string(d.get()) : std::string("<null>");
}

// For "abc", 0x61 0x62 0x63 split into 6-bit groups gives 24, 22, 9, 35, which is "YWJj". Shorter
// tails are padded with "=". The last case passes an explicit length, so the zero byte and 0xff
// are encoded.
TEST(Base64, EncodeTable) {
  struct Case {
    std::string data, text;
  } cases[] = {{"abc", "YWJj"},
               {"ab", "YWI="},
               {"a", "YQ=="},
               {"", ""},
               {"hello world", "aGVsbG8gd29ybGQ="},
               {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const Case& c : cases) {
    std::unique_ptr<char[]> e(base64Encode(c.data.data(), static_cast<unsigned>(c.data.size())));
    EXPECT_EQ(std::string(e.get()), c.text);
  }
  // Null data gives a null result, whatever the length.
  EXPECT_EQ(base64Encode(nullptr, 3), nullptr);
}

// Pins the decoder's handling of unpadded tails: the trailing "ZG" of "YWJjZG" and the whole of
// "YW" decode to nothing. For "YW!j", the groups 24, 22, 0, 35 give 0x61 0x60 0x23, which is
// "a`#".
TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    std::string data;
  } cases[] = {{"YWJj", "abc"},
               {"YWI=", "ab"},
               {"YQ==", "a"},
               {"YWJjZG", "abc"},
               {"YW", ""},
               {"", ""},
               {"aGVsbG8gd29ybGQ=", "hello world"},
               {"YW!j", "a`#"}};  // "!" decodes as 0
  for (const Case& c : cases) EXPECT_EQ(decoded(c.text), c.data) << c.text;
  EXPECT_EQ(base64Decode(nullptr), nullptr);
}

}  // namespace
