// The output path before and at the end of a job, in process: a symbolic link at the path is
// refused before any work and never replaced by a finished file, every output name the file system
// takes (up to its 255 bytes) can be probed, written under a temporary name and renamed into place,
// and every name or path it cannot take is refused before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capturemodel.h"
#include "jobs.h"
#include "outputfile.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using ksv::test::namesIn;
using ksv::test::TempDir;

namespace {

QString q(const std::string& path) { return QString::fromStdString(path); }

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A photo job from `input` to `output`; only what the refusal looks at.
CaptureModel photoJob(const std::string& input, const std::string& output) {
  CaptureModel model;
  model.input.mediaType = CaptureModel::image;
  model.input.path = q(input);
  model.output.path = q(output);
  return model;
}

TEST(OutputPath, ASymbolicLinkIsRefusedWhereverItPoints) {
  TempDir dir;
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directories(dir.file("out"));
  const std::string input = dir.file("in.jpg"), target = dir.file("elsewhere/target.jpg");
  std::ofstream(input) << "the input picture";
  std::ofstream(target) << "someone else's picture";
  fs::create_directory_symlink(dir.file("out"), dir.file("linked-folder"));
  const struct {
    const char* name;
    std::string linkTo;  // empty: the path is no link
    std::string output;
    bool refused;
  } cases[] = {
      {"link to a regular file elsewhere", target, dir.file("photo-pano.jpg"), true},
      {"dangling link", dir.file("elsewhere/none.jpg"), dir.file("dangling.jpg"), true},
      {"link to the standard-output link", "/dev/stdout", dir.file("stdout.mp4"), true},
      {"the standard-output link itself", "", "/dev/stdout", true},
      {"link to a link to a regular file", dir.file("photo-pano.jpg"), dir.file("chain.jpg"), true},
      {"link to the input", input, dir.file("input-link.jpg"), true},
      // Only the last name matters: a linked folder is where the file goes, not what it replaces.
      {"new file in a linked folder", "", dir.file("linked-folder/pano.jpg"), false},
      {"existing regular file", "", input + ".copy", false},
  };
  std::ofstream(input + ".copy") << "an earlier result";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.linkTo.empty()) fs::create_symlink(c.linkTo, c.output);
    const QString refusal = outputPathRefusal(photoJob(input, c.output));
    EXPECT_EQ(c.refused, !refusal.isEmpty()) << refusal.toStdString();
    if (!c.linkTo.empty()) {
      EXPECT_TRUE(isLink(c.output));
    }
  }
  EXPECT_EQ(ksv::test::readFile(target), "someone else's picture");
  EXPECT_EQ(ksv::test::readFile(input), "the input picture");
}

// A link put at the path after the checks (or while the job ran) is left as it is: the finished
// file is given up rather than written over the link or through it.
TEST(OutputPath, TheFinishedFileNeverReplacesALink) {
  const struct {
    const char* name;
    bool targetExists;
  } cases[] = {{"link to a regular file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string output = dir.file("pano.jpg"), target = dir.file("target.jpg");
    if (c.targetExists) std::ofstream(target) << "someone else's picture";
    {
      OutputFile file(q(output));
      ASSERT_TRUE(file.isOpen());
      std::ofstream(file.path().toStdString()) << "the panorama";
      fs::create_symlink(target, output);
      EXPECT_FALSE(file.commit());
    }
    ASSERT_TRUE(isLink(output));
    EXPECT_EQ(fs::read_symlink(output), target);
    if (c.targetExists) {
      EXPECT_EQ(ksv::test::readFile(target), "someone else's picture");
    }
    EXPECT_EQ(namesIn(dir.path()).size(), c.targetExists ? 2u : 1u) << "the temporary file was left";
  }
}

// Names of 244 to 255 bytes, the longest the file system takes, with the suffixes the writers pick
// their encoders by.
TEST(OutputPath, EveryNameTheFileSystemTakesIsProbedWrittenAndRenamed) {
  TempDir dir;
  for (const std::string& name :
       {std::string(240, 'p') + ".jpg", std::string(240, 'p') + ".png", std::string(240, 'r') + ".dng",
        std::string(240, 'v') + ".mp4", std::string(251, 'p') + ".jpg", std::string(250, 'r') + ".tiff",
        std::string(255, 'n'), "a." + std::string(253, 's')}) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes: ..." + name.substr(name.size() - 8));
    const std::string output = dir.file(name);
    EXPECT_TRUE(isOutputWritable(q(output)));
    {
      OutputFile file(q(output));
      ASSERT_TRUE(file.isOpen());
      const std::string temporary = file.path().toStdString();
      EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(dir.path()));
      // A suffix that a temporary name has room for is kept for the writers.
      const std::string suffix = fs::path(name).extension().string();
      if (suffix.size() <= 8) {
        EXPECT_EQ(fs::path(temporary).extension().string(), suffix);
      }
      std::ofstream(temporary) << "the panorama " << name.size();
      EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(ksv::test::readFile(output), "the panorama " + std::to_string(name.size()));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{name}) << "a probe or temporary file was left";
    fs::remove(output);
  }
}

// A folder path of exactly `bytes` bytes with its last slash, below `base`.
std::string folderOfLength(const std::string& base, size_t bytes) {
  std::string folder = base + "/";
  while (folder.size() < bytes)
    folder += std::string(std::min<size_t>(200, bytes - folder.size() - 1), 'd') + "/";
  return folder;
}

// Found out only at the rename, these would cost the whole job first.
TEST(OutputPath, NamesAndPathsTheFileSystemCannotTakeAreRefusedBeforeAnyWork) {
  TempDir dir;
  const std::string input = dir.file("in.jpg");
  std::ofstream(input) << "the input picture";
  std::string utf8;
  for (int i = 0; i < 126; ++i) utf8 += "\xc3\xa9";  // é, two bytes
  const struct {
    const char* name;
    std::string output;
    std::string why;  // empty: taken
  } cases[] = {
      {"256-byte ASCII name", dir.file(std::string(252, 'p') + ".jpg"),
       "the output name is 256 bytes long, more than the 255 its file system takes"},
      {"256-byte UTF-8 name", dir.file(utf8 + ".jpg"), "the output name is 256 bytes long"},
      {"255-byte name", dir.file(std::string(251, 'p') + ".jpg"), ""},
      {"4096-byte path", folderOfLength(dir.path(), 4088) + "pano.jpg",
       "the output path is 4096 bytes long, more than the 4095 a path may hold"},
      // The target fits, its temporary file ".partial-XXXXXX.jpg" beside it does not.
      {"4090-byte path", folderOfLength(dir.path(), 4085) + "o.jpg",
       "the temporary file beside the output would need a path of 4104 bytes"},
      {"4078-byte path", folderOfLength(dir.path(), 4070) + "pano.jpg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString refusal = outputPathRefusal(photoJob(input, c.output));
    if (c.why.empty()) {
      EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
    } else {
      EXPECT_NE(std::string::npos, refusal.toStdString().find(c.why)) << refusal.toStdString();
    }
  }
}

}  // namespace
