// Files that are no usable input or output, end to end through meridex: special files given as
// a picture, DNG, video or job file are refused at once with that input's usual refusal; an
// output path naming a special file or a symbolic link is refused before any work; and a picture
// bomb or a huge file costs the offset mode no more than its refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>

#include "photo_job_fixture.h"
#include "temp_dir.h"

using namespace ksv::test;

// The meridex program is instrumented in the address builds (KSV_ASAN_BUILD); this file may not
// be. gcc says so with a macro, clang through __has_feature.
#if defined(KSV_ASAN_BUILD) || defined(__SANITIZE_ADDRESS__)
#define KSV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSV_UNDER_ASAN 1
#endif
#endif
#ifndef KSV_UNDER_ASAN
#define KSV_UNDER_ASAN 0
#endif

namespace {

// Every run is bounded: before the regular-file check a FIFO blocked meridex for good.
RunResult runBounded(const std::string& args, const std::string& dataDir, const std::string& prefix = "") {
  RunResult r;
  std::string command = prefix + " XDG_DATA_HOME='" + dataDir + "' timeout 60 ";
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) command += "xvfb-run -a ";
  r.status = runCommand(command + "'" + buildDir() + "/src/capture/meridex' " + args, &r.output);
  return r;
}

bool hasLine(const std::string& output, const std::string& line) {
  return std::regex_search(output, std::regex("(^|\n)" + line + "(\n|$)"));
}

bool startsLine(const std::string& output, const std::string& start) {
  return output.find("\n" + start) != std::string::npos || output.rfind(start, 0) == 0;
}

// The kinds of special file a path can name, made in dir under the given name.
enum class Special { Fifo, Folder, Device };

std::string makeSpecial(const TempDir& dir, Special kind, const std::string& name) {
  const std::string path = dir.file(name);
  switch (kind) {
    case Special::Fifo:
      EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
      break;
    case Special::Folder:
      EXPECT_EQ(0, ::mkdir(path.c_str(), 0700));
      break;
    case Special::Device:
      EXPECT_EQ(0, ::symlink("/dev/zero", path.c_str()));
      break;
  }
  return path;
}

const char* specialName(Special kind) {
  switch (kind) {
    case Special::Fifo:
      return "FIFO";
    case Special::Folder:
      return "folder";
    default:
      return "device";
  }
}

}  // namespace

TEST(InputFiles, SpecialFilesAreRefusedAsEachInputRefusesWhatItCannotUse) {
  TempDir dir;
  const std::string offset =
      "2_726.000_763.000_758.000_0.000_0.000_90.000_731.000_2285.000_757.000_0.000_0.000_90.000_3040_1520_"
      "1284";
  struct Case {
    const char* name;
    const char* suffix;
    // Arguments around the special file's path; the job cases write a job naming it as input.
    std::string before, after;
    const char* subType;  // job input cases only
    int status;
    std::vector<std::string> lines;   // whole lines expected
    std::vector<std::string> starts;  // line beginnings expected
  };
  const std::vector<Case> cases = {
      {"offset mode, picture", ".jpg", "'-path=", "'", nullptr, 1, {"new offset: "}, {}},
      {"offset mode, DNG",
       ".dng",
       "-format=dng '-path=",
       "'",
       nullptr,
       1,
       {"Failed to load dng image.", "new offset: "},
       {}},
      {"offset mode, video", ".mp4", "-time=1 '-path=", "'", nullptr, 1, {"new offset: "}, {}},
      {"job file", ".xml", "'-config=", "'", nullptr, 9, {"error;1001;parse xml model failed"}, {}},
      {"job input, picture",
       ".jpg",
       "",
       "",
       "ksvp",
       2,
       {},
       {"error;2;the input picture cannot be decoded: "}},
      {"job input, DNG", ".dng", "", "", "dng", 2, {}, {"error;2;the input picture cannot be decoded: "}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (Special kind : {Special::Fifo, Special::Folder, Special::Device}) {
      SCOPED_TRACE(std::string(c.name) + ", " + specialName(kind));
      const std::string special = makeSpecial(dir, kind, "in" + std::to_string(n++) + c.suffix);
      std::string args = c.before + special + c.after;
      if (c.subType) {
        PhotoJob job;
        job.input = special;
        job.output = dir.file("out" + std::to_string(n) + c.suffix);  // the raw road writes a DNG
        job.offset = offset;
        job.subType = c.subType;
        const std::string jobFile = dir.file("job" + std::to_string(n) + ".xml");
        writeJobFile(jobFile, job);
        args = "'-config=" + jobFile + "'";
      }
      const RunResult r = runBounded(args, dir.file("data"));
      EXPECT_EQ(c.status, r.status) << r.output;
      for (const std::string& line : c.lines)
        EXPECT_TRUE(hasLine(r.output, line)) << line << "\n" << r.output;
      for (const std::string& start : c.starts)
        EXPECT_TRUE(startsLine(r.output, start)) << start << "\n" << r.output;
    }
  }
}

TEST(InputFiles, AnOutputPathNamingASpecialFileIsRefusedBeforeAnyWork) {
  TempDir dir;
  const std::string input = dir.file("in.png");
  ASSERT_TRUE(cv::imwrite(input, cv::Mat(32, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  struct Target {
    const char* name;
    std::string path;
    mode_t type;
  };
  // A link is refused wherever it points: the job would otherwise replace it, or write through it.
  const std::string elsewhere = dir.file("elsewhere.jpg");
  std::ofstream(elsewhere) << "someone else's picture";
  const auto link = [&dir](const std::string& to, const std::string& name) {
    EXPECT_EQ(0, ::symlink(to.c_str(), dir.file(name).c_str()));
    return dir.file(name);
  };
  std::vector<Target> targets = {
      {"FIFO", makeSpecial(dir, Special::Fifo, "fifo.jpg"), S_IFIFO},
      {"folder", makeSpecial(dir, Special::Folder, "folder.jpg"), S_IFDIR},
      {"link to a device", makeSpecial(dir, Special::Device, "zero.jpg"), S_IFLNK},
      {"link to a regular file", link(elsewhere, "photo-pano.jpg"), S_IFLNK},
      {"dangling link", link(dir.file("none.jpg"), "dangling.jpg"), S_IFLNK},
  };
  // A device node of our own (as /dev/null), where the system lets us make one.
  const std::string node = dir.file("null.jpg");
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    targets.push_back({"device node", node, S_IFCHR});
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    PhotoJob job;
    job.input = input;
    job.output = t.path;
    job.outWidth = 64;
    job.outHeight = 32;
    job.offset = "2_15.000_16.000_16.000_0.000_0.000_0.000_15.000_48.000_16.000_0.000_0.000_0.000_64_32_1284";
    TempDir run;
    writeJobFile(run.file("job.xml"), job);
    const RunResult r = runBounded("'-config=" + run.file("job.xml") + "'", run.file("data"));
    EXPECT_EQ(8, r.status) << r.output;
    EXPECT_TRUE(hasLine(r.output, "error;1005;output path is not writable")) << r.output;
    struct stat st;
    ASSERT_EQ(0, ::lstat(t.path.c_str(), &st));
    EXPECT_EQ(t.type, st.st_mode & S_IFMT);
  }
  EXPECT_EQ(readFile(elsewhere), "someone else's picture");
  EXPECT_NE(0, ::access(dir.file("none.jpg").c_str(), F_OK));
}

// The offset mode under a 1 GB address-space limit: a PNG of 843 KB that declares 17000 x 17000
// pixels, a 1.5 GB file that is no picture, and a 15000 x 15000 JPEG that the limit leaves no
// room to calibrate are each refused with the empty offset line.
TEST(InputFiles, OffsetModeRefusesPictureBombsAndHugeFilesWithinOneGigabyte) {
  TempDir dir;
  const std::string bomb = dir.file("bomb.png");
  // Rows of zeros deflated at the best ratio: 867 MB of pixels in well under a megabyte.
  const std::string script =
      "import struct, zlib\n"
      "w = h = 17000\n"
      "def chunk(t, d):\n"
      "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
      "z = zlib.compressobj(9)\n"
      "row = bytes(1 + 3 * w)\n"
      "data = b''.join(z.compress(row) for _ in range(h)) + z.flush()\n"
      "with open('" +
      bomb +
      "', 'wb') as f:\n"
      "    f.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))"
      " + chunk(b'IDAT', data) + chunk(b'IEND', b''))\n";
  std::ofstream(dir.file("bomb.py")) << script;
  std::string log;
  ASSERT_EQ(0, runCommand("python3 '" + dir.file("bomb.py") + "'", &log)) << log;
  struct stat st;
  ASSERT_EQ(0, ::stat(bomb.c_str(), &st));
  EXPECT_LT(st.st_size, 1 << 20);

  const std::string huge = dir.file("huge.jpg");
  std::ofstream(huge, std::ios::binary) << "\xFF\xD8\xFF";
  ASSERT_EQ(0, ::truncate(huge.c_str(), 1500000000));

  // A real picture within the pixel limit whose decoding and calibration need more than the limit.
  const std::string big = dir.file("big.jpg");
  ASSERT_EQ(0, runCommand("ffmpeg -hide_banner -v error -y -f lavfi -i color=black:s=15000x15000 -frames:v 1 "
                          "-pix_fmt yuvj420p '" +
                              big + "'",
                          &log))
      << log;

  struct Case {
    std::string path;
    const char* reason;
  };
#if KSV_UNDER_ASAN
  // AddressSanitizer reserves far more address space than the limit leaves: the refusals are
  // checked without it, and the picture that only the limit makes unusable is left out.
  const std::string limit;
  const Case cases[] = {{bomb, "more pixels"}, {huge, "more than"}};
#else
  const std::string limit = "ulimit -v 1048576;";
  // The big picture fails in whichever step first runs out of memory, decoding or calibrating.
  const Case cases[] = {{bomb, "more pixels"}, {huge, "more than"}, {big, ""}};
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = runBounded("'-path=" + c.path + "'", dir.file("data"), limit);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(hasLine(r.output, "new offset: ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.reason)) << r.output;
  }
}
