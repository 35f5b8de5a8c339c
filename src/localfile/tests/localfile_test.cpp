// Inputs that are not regular files are refused without blocking and without being read.
#include "localfile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "temp_dir.h"

using ksv::test::TempDir;

namespace {

// A Unix socket bound at `path`; the descriptor stays open for the test's life.
int bindSocket(const std::string& path) {
  // The zero-initialised address means the copied path needs no explicit terminator, since a path
  // shorter than sun_path leaves a zero after it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  path.copy(addr.sun_path, path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

struct Case {
  const char* name;
  // The expected reason is tested with find, so any fragment of the text is enough.
  const char* refusal;  // a word of the expected reason; nullptr: accepted
};

}  // namespace

TEST(LocalFile, RefusesEveryKindOfFileButARegularOneWithoutBlocking) {
  TempDir dir;
  std::ofstream(dir.file("regular")) << "bytes";
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(dir.file("folder").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(dir.file("regular").c_str(), dir.file("link-to-regular").c_str()));
  ASSERT_EQ(0, ::symlink(dir.file("fifo").c_str(), dir.file("link-to-fifo").c_str()));
  // stat follows the link, so the target's device kind is reported.
  ASSERT_EQ(0, ::symlink("/dev/zero", dir.file("link-to-device").c_str()));
  const int sock = bindSocket(dir.file("socket"));
  ASSERT_GE(sock, 0);

  const Case cases[] = {
      {"regular", nullptr},         {"link-to-regular", nullptr},   {"fifo", "pipe"},
      {"link-to-fifo", "pipe"},     {"folder", "folder"},           {"socket", "socket"},
      {"link-to-device", "device"}, {"missing", "cannot be found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // A FIFO that were opened for reading would wait for a writer forever.
    auto opened = std::async(std::launch::async, [&] {
      std::string why;
      const int fd = ksv::openInputFile(path, &why);
      if (fd >= 0) ::close(fd);
      return std::make_pair(fd >= 0, why);
    });
    ASSERT_EQ(std::future_status::ready, opened.wait_for(std::chrono::seconds(10)));
    const auto [ok, why] = opened.get();
    // readInputFile opens through openInputFile, so a refused path gives it exactly the same
    // reason, as the check below requires.
    const std::string refusal = ksv::inputFileRefusal(path);
    std::vector<unsigned char> bytes;
    std::string readWhy;
    const bool read = ksv::readInputFile(path, 1 << 20, &bytes, &readWhy);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ("", refusal);
      EXPECT_TRUE(read) << readWhy;
      EXPECT_EQ("bytes", std::string(bytes.begin(), bytes.end()));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(read);
      EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
      EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << refusal;
      EXPECT_EQ(why, readWhy);
    }
  }
  // /dev/null is a character device, so it is refused like any other device.
  EXPECT_NE("", ksv::inputFileRefusal("/dev/null"));
  ::close(sock);
}

TEST(LocalFile, RefusesAFileAboveTheLimitFromItsSizeAlone) {
  TempDir dir;
  const std::string big = dir.file("big");
  // Sparse: 64 GiB claimed, nothing on disk, so reading it whole would show as memory or time.
  ASSERT_EQ(0, ::truncate((std::ofstream(big), big).c_str(), 64LL << 30));
  std::vector<unsigned char> bytes;
  std::string why;
  EXPECT_FALSE(ksv::readInputFile(big, 1 << 20, &bytes, &why));
  // The refusal comes from the size alone, and the vector, cleared at the start, stays empty.
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(std::string::npos, why.find("more than")) << why;

  std::ofstream(dir.file("exact"), std::ios::binary) << std::string(16, 'x');
  // A limit equal to the size is accepted; one byte less is refused.
  EXPECT_TRUE(ksv::readInputFile(dir.file("exact"), 16, &bytes, &why)) << why;
  EXPECT_EQ(16u, bytes.size());
  EXPECT_FALSE(ksv::readInputFile(dir.file("exact"), 15, &bytes, &why));
}
