// What a video job writes: one MP4 file at the output path and nothing else, holding exactly the
// frames presented inside the cut, or, when the cut holds no video frame, nothing at all and a
// failed job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ksv::test;

ClipSpec tinyClip() {
  ClipSpec spec;
  spec.width = 320;
  spec.height = 160;
  spec.seconds = 0.5;
  return spec;
}

VideoJob tinyJob(const std::string& input, const std::string& output) {
  VideoJob job;
  job.input = input;
  job.output = output;
  job.outWidth = 320;
  job.outHeight = 160;
  job.offset = cameraForSize(320, 160).offset();
  job.cutTo = 10;
  return job;
}

// The files in the folder, without the job's own (its job file and application data).
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(folder)) {
    if (name != "data" && name != "video-job.xml") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool hasLine(const std::string& output, const std::string& prefix) {
  for (const std::string& line : splitLines(output)) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(VideoOutput, OnlyAnMp4FileAtTheOutputPath) {
  TempDir dir;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(tinyClip(), input), "");
  const std::string before = readFile(input);

  struct Case {
    const char* name;
    std::string format;
    std::string path;     // relative to the folder the job runs in
    std::string written;  // the file the job writes there; empty: the job is refused
  };
  const Case cases[] = {
      {"tee over the input", "tee", "clip.mp4|copy.mp4", ""},
      {"null", "null", "out.mp4", ""},
      {"hls", "hls", "out.m3u8", ""},
      {"image2", "image2", "out.mp4", ""},
      {"unknown", "no-such-format", "out.mp4", ""},
      {"empty", "", "out.mp4", ""},
      // An MP4 at a path that reads like a protocol is the local file of that name.
      {"pipe: path", "mp4", "pipe:out.mkv", "pipe:out.mkv"},
      {"file: path naming the input", "mp4", "file:clip.mp4", "file:clip.mp4"},
      {"| path naming the input", "MP4", "clip.mp4|copy.mp4", "clip.mp4|copy.mp4"},
      // The longest name the file system takes.
      {"255-byte name", "mp4", std::string(251, 'v') + ".mp4", std::string(251, 'v') + ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> namesBefore = sortedNames(dir.path());
    VideoJob job = tinyJob("clip.mp4", c.path);
    job.format = c.format;
    const RunResult run = runVideoJob(dir, job, "cd '" + dir.path() + "' &&");
    EXPECT_EQ(before, readFile(input)) << "the input changed";
    // Standard output carries the program's lines only, never media data.
    EXPECT_EQ(run.output.find("ftyp"), std::string::npos);
    std::vector<std::string> expected = namesBefore;
    if (c.written.empty()) {
      EXPECT_EQ(8, run.status) << run.output;
      EXPECT_TRUE(hasLine(run.output, "error;1005;")) << run.output;
    } else {
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_FALSE(hasErrorLine(run.output)) << run.output;
      const std::string written = dir.file(c.written);
      EXPECT_EQ("mov,mp4,m4a,3gp,3g2,mj2",
                ffprobe("-show_entries format=format_name -of default=nw=1:nk=1 'file:" + written + "'"));
      EXPECT_EQ("15", probeStream("file:" + written, "v:0", "nb_read_packets"));
      expected.push_back(c.written);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(expected, sortedNames(dir.path()));
    if (!c.written.empty()) fs::remove(dir.file(c.written));
  }
}

// A video the job replaces keeps its mode: a private one stays private.
TEST(VideoOutput, AReplacedVideoKeepsItsMode) {
  TempDir dir;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(tinyClip(), input), "");
  const VideoJob job = tinyJob(input, dir.file("pano.mp4"));
  std::ofstream(job.output) << "an earlier video";
  fs::permissions(job.output, fs::perms(0600));
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(0600, static_cast<int>(fs::status(job.output).permissions()));
  EXPECT_EQ("15", probeStream(job.output, "v:0", "nb_read_packets"));
}

// The file's bytes with every box of the given type passed to `patch` (its payload after the size
// and type); false when there is none.
bool patchBoxes(const std::string& path, const char* type,
                const std::function<void(uint8_t*, size_t)>& patch) {
  std::string bytes = readFile(path);
  bool found = false;
  for (size_t at = bytes.find(type, 4); at != std::string::npos; at = bytes.find(type, at + 4)) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at - 4;
    const size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (size < 8 || at - 4 + size > bytes.size()) continue;
    patch(reinterpret_cast<uint8_t*>(&bytes[at + 4]), size - 8);
    found = true;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return found;
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Sets every entry of a table box (version/flags, [fixed fields], count, entries of `entrySize`
// bytes) to `value` in its first four bytes.
std::function<void(uint8_t*, size_t)> everyEntry(size_t fixed, size_t entrySize, uint32_t value) {
  return [=](uint8_t* p, size_t size) {
    if (size < 8 + fixed) return;
    const uint32_t count = get32(p + 4 + fixed);
    for (uint32_t i = 0; i < count && 8 + fixed + (i + 1) * entrySize <= size; ++i)
      put32(p + 8 + fixed + i * entrySize, value);
  };
}

// The encoder writes its settings into the stream: the job's rate in kbit/s, or, for a rate of 0,
// its own constant-quality control.
TEST(VideoOutput, BitRateZeroLeavesTheRateToTheEncoder) {
  TempDir dir;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(tinyClip(), input), "");
  const struct {
    double bitrate;
    const char* settings;
  } cases[] = {{0, " rc=crf "}, {2, " bitrate=2000 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    VideoJob job = tinyJob(input, dir.file("out.mp4"));
    job.bitrate = c.bitrate;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    const std::string written = readFile(job.output);
    const size_t options = written.find("x264 - core");
    ASSERT_NE(options, std::string::npos);
    EXPECT_NE(written.find(c.settings, options), std::string::npos)
        << written.substr(options, written.find('\0', options) - options);
  }
}

TEST(VideoOutput, ACutWithoutAVideoFrameFailsAndLeavesNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    bool audio;
    double cutFrom;
    const char* box;  // patched in the clip; null: none
    std::function<void(uint8_t*, size_t)> patch;
  };
  const Case cases[] = {
      // 15 frames, the last at 0.467 s: none lies in [0.48, 0.5).
      {"cut after the last frame", false, 0.48, nullptr, nullptr},
      {"cut after the last frame, with sound in it", true, 0.48, nullptr, nullptr},
      // stsz: version/flags, sample size, count, sizes.
      {"every sample 0 bytes", false, 0, "stsz",
       [](uint8_t* p, size_t size) {
         if (size >= 8) put32(p + 4, 0);
         everyEntry(4, 4, 0)(p, size);
       }},
      {"every sample huge", false, 0, "stsz",
       [](uint8_t* p, size_t size) {
         if (size >= 8) put32(p + 4, 0);
         everyEntry(4, 4, 0x7ffffff0u)(p, size);
       }},
      {"chunks past the end of the file", false, 0, "stco", everyEntry(0, 4, 0x7fff0000u)},
      // elst, version 0: segment duration, media time, rate.
      {"edit list far past the media", false, 0, "elst",
       [](uint8_t* p, size_t size) {
         if (size >= 20) put32(p + 12, 0x7fff0000u);
       }},
      {"edit list of an empty edit only", false, 0, "elst",
       [](uint8_t* p, size_t size) {
         if (size >= 20) put32(p + 12, 0xffffffffu);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file("clip.mp4");
    ClipSpec spec = tinyClip();
    if (!c.audio) spec.audio.clear();
    spec.audioSeconds = spec.seconds;
    spec.extraArgs = "-use_editlist 1";
    ASSERT_EQ(makeCameraClip(spec, input), "");
    if (c.box) {
      ASSERT_TRUE(patchBoxes(input, c.box, c.patch)) << "no " << c.box << " box";
    }
    const std::string out = dir.file("out");
    fs::create_directory(out);
    VideoJob job = tinyJob(input, out + "/pano.mp4");
    job.cutFrom = c.cutFrom;
    const RunResult run = runVideoJob(dir, job);
    // Known before the run (5), only at its end (10), or an input the probe cannot read (3).
    EXPECT_TRUE(run.status == 5 || run.status == 10 || run.status == 3) << run.status << "\n" << run.output;
    if (run.status != 3) {
      EXPECT_TRUE(hasErrorLine(run.output)) << run.output;
    }
    EXPECT_EQ(sortedNames(out), std::vector<std::string>()) << run.output;
    fs::remove_all(out);
    fs::remove(input);
  }
}

// x264's "medium" stores B-frames after the frames they refer to, so decoding order runs ahead of
// presentation order near the cut's end.
TEST(VideoOutput, KeepsExactlyTheFramesPresentedInsideTheCut) {
  TempDir dir;
  const std::string input = dir.file("clip.mp4");
  ClipSpec spec = tinyClip();
  spec.seconds = 1.5;
  spec.audio.clear();
  spec.extraArgs = "-preset medium -bf 3";
  ASSERT_EQ(makeCameraClip(spec, input), "");
  ASSERT_NE(
      ffprobe("-select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + input + "'").find('B'),
      std::string::npos)
      << "the clip has no B-frames";
  struct Case {
    double from, to;
    const char* frames;  // frames k with k / 30 in [from, to)
  };
  // A cut from before the start is taken from 0.
  for (const Case& c : {Case{0, 1, "30"}, Case{0.55, 1.01, "14"}, Case{-3, 0.5, "15"}}) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    VideoJob job = tinyJob(input, dir.file("pano.mp4"));
    job.cutFrom = c.from;
    job.cutTo = c.to;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ(c.frames, probeStream(job.output, "v:0", "nb_read_frames"));
  }
}

}  // namespace
