// Writing stitched mosaics as DNGs, read back by independent tools: dcraw must see a DNG 1.4 with
// the RG/GB pattern at the new size, dcraw_emu must decode it, exiftool must validate it and find
// the input's camera, colour, EXIF and XMP data, and the samples must come back exactly.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "dngfile.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using ksv::test::TempDir;

// A 200 x 400 stacked input and a 400 x 200 stitched output of the same scene.
const cv::Mat& inputMosaic() {
  // Built once on first call: the 400 x 200 truth is mosaicked as RGGB and then passed through
  // stackLenses, giving the layout the fixture writes as the input DNG.
  static const cv::Mat m = ksv::test::stackLenses(
      ksv::test::mosaicRGGB(ksv::test::renderTruth(ksv::test::Scene::procedural(), 400, 200)));
  return m;
}

const cv::Mat& stitchedMosaic() {
  // These are the expected stitched samples: writeMosaic must store them, and readMosaic must
  // return them unchanged at 400 x 200.
  static const cv::Mat m = ksv::test::renderTruthRaw(ksv::test::Scene::procedural(), 400, 200);
  return m;
}

// exiftool's numeric reading of the given tags, one "name value" per line.
std::map<std::string, std::string> tagsOf(const std::string& path, const std::vector<std::string>& names) {
  // -s -s prints bare tag names, -n prints numeric values instead of printed conversions, and -f
  // makes every requested tag appear, with '-' for a missing one, which the callers test for.
  std::string command = "exiftool -s -s -n -f";
  for (const auto& n : names) command += " -" + n;
  std::string out;
  // The exit status is ignored, so a failing exiftool just yields an empty map; later lookups then
  // find empty strings, or throw from at().
  ksv::test::runCommand(command + " '" + path + "'", &out);
  std::map<std::string, std::string> tags;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting at the first ': ' keeps values whole when they hold a bare ':', as time stamps do.
    const auto colon = line.find(": ");
    if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return tags;
}

// Reads numbers until the first token that does not parse: '1 4 0 0' gives four, while a value
// starting with text gives none.
std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// These tags must survive from input to output: numeric ones within a small relative tolerance,
// and the rest as identical text.
const std::vector<std::string> kCameraAndColourTags = {"Make",
                                                       "Model",
                                                       "UniqueCameraModel",
                                                       "ColorMatrix1",
                                                       "ColorMatrix2",
                                                       "ForwardMatrix1",
                                                       "ForwardMatrix2",
                                                       "CalibrationIlluminant1",
                                                       "CalibrationIlluminant2",
                                                       "AsShotNeutral",
                                                       "AnalogBalance",
                                                       "BaselineExposure",
                                                       "BaselineNoise",
                                                       "BaselineSharpness",
                                                       "LinearResponseLimit",
                                                       "NoiseProfile",
                                                       "WhiteLevel",
                                                       "BlackLevel",
                                                       "BlackLevelRepeatDim",
                                                       "CFAPlaneColor",
                                                       "DefaultScale",
                                                       "ExposureTime",
                                                       "ISO",
                                                       "FNumber",
                                                       "DateTimeOriginal",
                                                       "Description"};

// Each input layout is written by the fixture, tagged by exiftool, stitched by writeMosaic and
// then checked by four readers; both layouts must give the same output geometry.
TEST(DngWrite, StitchedMosaicIsADngThatIndependentToolsRead) {
  TempDir dir;
  ksv::test::TestDngOptions masked;
  masked.cropOrigin = {4, 6};
  // masked makes the fixture add the masked-area, black-delta and opcode tags that the geometry
  // check below expects the output to drop.
  masked.masked = true;
  const struct {
    const char* name;
    ksv::test::TestDngOptions options;
  } inputs[] = {{"plain", {}}, {"crop origin, masked areas, deltas, opcodes", masked}};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    // Both paths are reused each round; the output and its .tiff sibling are removed at the end of
    // the loop, so the next round starts without them.
    const std::string input = dir.file("in.dng"), output = dir.file("out.dng");
    std::string log;
    ASSERT_TRUE(ksv::test::writeTestDng(inputMosaic(), input, in.options, &log)) << log;
    // The photographer's data, added by another independent writer.
    ASSERT_EQ(
        ksv::test::runCommand("exiftool -q -overwrite_original -ExposureTime=1/250 -ISO=200 -FNumber=2.0 "
                              "'-DateTimeOriginal=2026:12:14 10:11:12' '-XMP-dc:Description=seam test' '" +
                                  input + "'",
                              &log),
        0)
        << log;

    std::string error;
    // The tags compared below must come from input, while the samples read back must equal
    // stitchedMosaic().
    ASSERT_TRUE(ksv::dng::writeMosaic(input, stitchedMosaic(), output, &error)) << error;

    cv::Mat back;
    ASSERT_TRUE(ksv::dng::readMosaic(output, &back, &error)) << error;
    EXPECT_EQ(back.size(), cv::Size(400, 200));
    // NORM_INF of the difference is the largest single sample error, so 0 means every sample is
    // identical.
    EXPECT_EQ(cv::norm(back, stitchedMosaic(), cv::NORM_INF), 0.0);

    std::string info;
    // -i -v only identifies the file and prints its metadata, so this checks the container and
    // tags rather than the decoding.
    ASSERT_EQ(ksv::test::runCommand("dcraw -i -v '" + output + "'", &info), 0) << info;
    EXPECT_NE(info.find("DNG Version: 1.4.0.0"), std::string::npos) << info;
    EXPECT_NE(info.find("Filter pattern: RG/GB"), std::string::npos) << info;
    EXPECT_NE(info.find("Full size:    400 x 200"), std::string::npos) << info;
    EXPECT_NE(info.find("Camera: Kestrova Duo 360"), std::string::npos) << info;
    std::string decoded;
    // dcraw_emu writes its TIFF next to the input as out.dng.tiff, hence the cd into the folder
    // and the existence check on output plus '.tiff'.
    EXPECT_EQ(ksv::test::runCommand("cd '" + dir.path() + "' && dcraw_emu -T -w out.dng", &decoded), 0)
        << decoded;
    EXPECT_TRUE(std::filesystem::exists(output + ".tiff"));

    std::string validation;
    // The exit status is not checked; the verdict is read from the 'Validate' line, and -warning
    // -error -a keep every message for the failure output.
    ksv::test::runCommand("exiftool -validate -warning -error -a '" + output + "'", &validation);
    EXPECT_NE(validation.find("Validate                        : OK"), std::string::npos) << validation;

    auto before = tagsOf(input, kCameraAndColourTags), after = tagsOf(output, kCameraAndColourTags);
    for (const auto& name : kCameraAndColourTags) {
      SCOPED_TRACE(name);
      // With -f, a tag missing from the input reads as '-', so this proves the fixture and
      // exiftool supplied every tag before any comparison.
      ASSERT_NE(before[name], "-") << "the fixture lacks it";
      const auto a = numbers(before[name]), b = numbers(after[name]);
      // Text values are compared whole, and so is the date: numbers() stops at its first ':' and
      // would compare the year alone.
      if (a.empty() || name == "DateTimeOriginal") {
        EXPECT_EQ(after[name], before[name]);
        continue;
      }
      ASSERT_EQ(a.size(), b.size()) << before[name] << " / " << after[name];
      // The tolerance is 1e-6 absolute plus 1e-6 relative; for example, a value of 2.5 may move by
      // 3.5e-6.
      for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i], a[i], 1e-6 + 1e-6 * std::fabs(a[i]));
    }
    const auto geometry = tagsOf(output, {"DefaultCropOrigin", "DefaultCropSize", "ActiveArea", "MaskedAreas",
                                          "BlackLevelDeltaH", "OpcodeList1", "DNGVersion", "Compression"});
    // The stitched output has no crop border: the default crop starts at 0 0 and covers the full
    // 400 x 200.
    EXPECT_EQ(geometry.at("DefaultCropOrigin"), "0 0");
    EXPECT_EQ(geometry.at("DefaultCropSize"), "400 200");
    EXPECT_EQ(geometry.at("DNGVersion"), "1 4 0 0");
    // Compression 1 is uncompressed TIFF data, so readers need no lossless JPEG decoder.
    EXPECT_EQ(geometry.at("Compression"), "1");
    // With -f a tag absent from the file reads as '-', so these checks prove that the input's
    // active area, masked areas, black deltas and opcodes were not carried over.
    for (const char* gone : {"ActiveArea", "MaskedAreas", "BlackLevelDeltaH", "OpcodeList1"})
      EXPECT_EQ(geometry.at(gone), "-") << gone;
    std::filesystem::remove(output);
    std::filesystem::remove(output + ".tiff");
  }
}

// Each case must fail with a message and leave nothing at its output path; the directory count at
// the end shows that no other file was left in dir either.
TEST(DngWrite, RefusalsLeaveNoFile) {
  TempDir dir;
  const std::string input = dir.file("in.dng");
  ASSERT_TRUE(ksv::test::writeTestDng(inputMosaic(), input));
  const std::string notDng = dir.file("not.dng");
  ASSERT_EQ(ksv::test::runCommand("echo 'plain text' > '" + notDng + "'"), 0);
  // A negative black level has no unsigned rational to be written as.
  const std::string negativeBlack = dir.file("negative_black.dng");
  ksv::test::TestDngOptions negative;
  negative.blackLevel = -64;
  ASSERT_TRUE(ksv::test::writeTestDng(inputMosaic(), negativeBlack, negative));
  cv::Mat eightBit;
  // convertTo saturates, so most samples clip at 255; only the 8-bit type matters for this case.
  stitchedMosaic().convertTo(eightBit, CV_8U);
  const struct {
    const char* name;
    std::string input;
    cv::Mat mosaic;
    std::string output;
  } cases[] = {
      {"odd width", input, stitchedMosaic()(cv::Rect(0, 0, 399, 200)), dir.file("odd.dng")},
      {"8-bit mosaic", input, eightBit, dir.file("byte.dng")},
      {"input not a DNG", notDng, stitchedMosaic(), dir.file("fromtext.dng")},
      {"missing input", dir.file("none.dng"), stitchedMosaic(), dir.file("fromnothing.dng")},
      {"folder not writable (even for root)", input, stitchedMosaic(), "/proc/out.dng"},
      {"folder missing", input, stitchedMosaic(), dir.file("nowhere/out.dng")},
      {"input with a negative black level", negativeBlack, stitchedMosaic(), dir.file("black.dng")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ksv::dng::writeMosaic(c.input, c.mosaic, c.output, &error));
    EXPECT_FALSE(error.empty());
    // A refused write must not leave even an empty or partial file at the requested path.
    EXPECT_FALSE(std::filesystem::exists(c.output));
  }
  // Nothing but the two inputs is left behind.
  int entries = 0;
  // Only the three inputs may be listed: a created 'nowhere' folder or any leftover file would
  // raise the count, and the /proc case lies outside dir.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_TRUE(e.path() == input || e.path() == notDng || e.path() == negativeBlack) << e.path();
  }
  EXPECT_EQ(entries, 3);
}

// The caller (the photo job) hands the writer its own temporary file, the one its interruption
// clean-up removes. The writer writes that file in place and makes no other in the folder: one it
// made there would be left behind by a process ended in the middle of the write.
TEST(DngWrite, WritesTheFileItIsGivenAndMakesNoOther) {
  TempDir dir;
  const std::string plain = dir.file("plain.dng"), tagged = dir.file("tagged.dng");
  ASSERT_TRUE(ksv::test::writeTestDng(inputMosaic(), plain));
  ASSERT_TRUE(ksv::test::writeTestDng(inputMosaic(), tagged));
  // With EXIF and XMP data to carry over, exiv2 rewrites the file as well.
  std::string log;
  ASSERT_EQ(
      ksv::test::runCommand(
          "exiftool -q -overwrite_original -ISO=200 '-XMP-dc:Description=seam test' '" + tagged + "'", &log),
      0)
      << log;
  for (const std::string& input : {plain, tagged}) {
    SCOPED_TRACE(input);
    const std::string folder = dir.file("out");
    std::filesystem::create_directory(folder);
    // The file is created empty before the watch starts, so its own creation raises no event, and
    // writeMosaic must write into a file that already exists.
    const std::string given = folder + "/.partial-Ab12Cd.dng";
    std::ofstream(given).close();
    // IN_NONBLOCK lets the drain loop below stop when no event is pending instead of blocking. The
    // mask covers creation, renames in and out, and deletion, so writing to another name and
    // renaming it would show up.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
              0);
    std::string error;
    // The watch is in place before the call, so every file writeMosaic creates, renames or deletes
    // in the folder is queued and read afterwards.
    const bool written = ksv::dng::writeMosaic(input, stitchedMosaic(), given, &error);
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[64 * 1024];
    // read fails with EAGAIN once the queue is empty, which ends the loop; one read may return
    // several variable-length events.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        events.push_back(std::string(e->len ? e->name : "") + " (mask " + std::to_string(e->mask) + ")");
        // Each event is followed by len bytes of name, so the next event starts
        // sizeof(inotify_event) + len bytes further on.
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    ASSERT_TRUE(written) << error;
    // Writing the given file in place only modifies it, which raises none of the watched events.
    EXPECT_TRUE(events.empty()) << events.size() << " event(s), the first: " << events[0];
    cv::Mat back;
    // Reading the given path back proves the samples landed in that very file.
    ASSERT_TRUE(ksv::dng::readMosaic(given, &back, &error)) << error;
    EXPECT_EQ(cv::norm(back, stitchedMosaic(), cv::NORM_INF), 0.0);
    // Removing the folder gives the next input a fresh folder and a fresh watch.
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
