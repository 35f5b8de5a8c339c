// The trailer reader against trailers written by the independent test writer, valid and damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <sstream>

#include "GyroStabilizerWrapper.h"
#include "capturemodel.h"
#include "temp_dir.h"
#include "trailer_writer.h"

using ksv::GyroStabilizerWrapper;
using ksv::test::TrailerRecord;
using ksv::test::TrailerSample;

namespace {

std::vector<TrailerSample> ramp(std::int64_t firstMs, int n, int stepMs = 10) {
  std::vector<TrailerSample> out;
  for (int i = 0; i < n; ++i) {
    TrailerSample s;
    s.stampMs = firstMs + i * stepMs;
    s.acc = {0.1 * i, 0.2, -1.0};
    s.gyro = {0.01, 0.02 * i, 0.03};
    out.push_back(s);
  }
  return out;
}

// The 4096 filler bytes put the trailer at the end of a longer stream, so the reader has to find
// it from the end and not at offset zero.
GyroStabilizerWrapper readBytes(const std::string& bytes) {
  std::istringstream in(std::string(4096, 'v') + bytes);  // the video before the trailer
  GyroStabilizerWrapper w;
  w.getGyroData(in);
  return w;
}

// One table row: the trace name, the bytes after the filler, the expected sample count, whether a
// stabilizer object is expected, and the expected camera word.
struct Expect {
  std::string name;
  std::string bytes;
  size_t samples;
  bool stabilizer;
  std::string cameraWord;
};

std::string gyroPayload(const std::vector<TrailerSample>& s) { return ksv::test::encodeSamples(s); }

TEST(Trailer, ValidAndDamagedTrailersGiveDefinedResults) {
  const std::string meta = ksv::test::metadataMessage("Kestrova Kite");
  const std::string gyro = gyroPayload(ramp(5000, 4));
  // The declared trailer size of 1 << 30 bytes is far beyond the roughly 4 KiB stream.
  std::string bigSize = ksv::test::trailerV3({{3, gyro}}, 1 << 30);
  std::string wrongMarker = ksv::test::trailerV3({{3, gyro}});
  // Changing the last byte spoils the end marker; this is the only case where no stabilizer is
  // expected.
  wrongMarker.back() = 'X';
  // A record whose length reaches before the body: the records after it are kept.
  std::string overlong = ksv::test::trailerV3({{3, gyro}, {3, gyroPayload(ramp(9000, 2))}});
  {
    // The first record's length word sits right after its payload and reserved/type bytes.
    const size_t at = gyro.size() + 2;
    // The expected count of 2 for this case is the second record's ramp(9000, 2); the first
    // record's 4 samples are lost.
    overlong[at] = '\xff';
    overlong[at + 1] = '\xff';
  }
  // Base v2 trailer with 3 samples and a time offset equal to the first stamp; each variant below
  // copies it and changes one field.
  ksv::test::TrailerV2 v2;
  v2.timeOffsetMs = 5000;
  v2.samples = ramp(5000, 3);
  ksv::test::TrailerV2 v2Count = v2;
  // The count claims a million samples where 3 are written; the expected result is still 3, so the
  // count is bounded by the data present.
  v2Count.count = 1000000;
  ksv::test::TrailerV2 v2Length = v2;
  v2Length.lengthOverride = 0x7fffffff;
  ksv::test::TrailerV2 v2NoGyro = v2;
  v2NoGyro.withGyro = false;
  ksv::test::TrailerV2 v2Far = v2;
  // Together with the next variant this sets the edge of the marker search: found 1023 bytes
  // before the end, not found at 1024.
  v2Far.markerEnd = 1023;
  ksv::test::TrailerV2 v2TooFar = v2;
  v2TooFar.markerEnd = 1024;

  // Every row but the spoilt marker expects a stabilizer, even with no samples read, so a
  // stabilizer exists once the marker is found.
  const Expect cases[] = {
      {"no marker", wrongMarker, 0, false, ""},
      {"unknown version", ksv::test::footer(5), 0, true, ""},
      {"v3 empty body", ksv::test::trailerV3({}), 0, true, ""},
      {"v3 records in any order", ksv::test::trailerV3({{1, meta}, {2, "thumbnail"}, {3, gyro}, {0, "all"}}),
       4, true, "Kestrova Kite"},
      {"v3 size below footer", ksv::test::trailerV3({{3, gyro}}, 40), 0, true, ""},
      {"v3 size beyond file", bigSize, 0, true, ""},
      {"v3 record length beyond body", overlong, 2, true, ""},
      {"v3 partial sample dropped", ksv::test::trailerV3({{3, gyro + std::string(20, '\1')}}), 4, true, ""},
      {"v3 gyro record shorter than a sample", ksv::test::trailerV3({{3, std::string(30, '\1')}}), 0, true,
       ""},
      {"v3 metadata that does not parse", ksv::test::trailerV3({{1, "\xff\xff\xff"}}), 0, true, ""},
      {"v2", ksv::test::trailerV2(v2), 3, true, "brio"},
      {"v2 count beyond data", ksv::test::trailerV2(v2Count), 3, true, "brio"},
      {"v2 length beyond file", ksv::test::trailerV2(v2Length), 0, true, ""},
      {"v2 without gyro data", ksv::test::trailerV2(v2NoGyro), 0, true, ""},
      {"v2 marker 1023 bytes before the end", ksv::test::trailerV2(v2Far), 3, true, "brio"},
      {"v2 marker 1024 bytes before the end", ksv::test::trailerV2(v2TooFar), 0, true, ""},
      {"marker after video bytes", "8db42d694ccc418790edff439fe026bf", 0, true, ""},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.name);
    GyroStabilizerWrapper w = readBytes(c.bytes);
    EXPECT_EQ(w.samples.size(), c.samples);
    EXPECT_EQ(w.stabilizer != nullptr, c.stabilizer);
    EXPECT_EQ(w.cameraWord, c.cameraWord);
  }
  // The bare marker as a whole file.
  std::istringstream tiny("8db42d694ccc418790edff439fe026bf");
  // With nothing before the marker there is no room for a footer; only an empty sample list is
  // expected.
  GyroStabilizerWrapper w;
  w.getGyroData(tiny);
  EXPECT_TRUE(w.samples.empty());
}

TEST(Trailer, SampleValuesAndTimeBase) {
  const auto s = ramp(5000, 3);
  GyroStabilizerWrapper w = readBytes(ksv::test::trailerV3({{3, gyroPayload(s)}}));
  ASSERT_EQ(w.samples.size(), 3u);
  // firstTime is the first stamp in seconds (5000 ms gives 5.0), and sample times count from it:
  // 5010 ms gives 0.01.
  EXPECT_DOUBLE_EQ(w.firstTime, 5.0);
  EXPECT_NEAR(w.samples[0].time, 0.0, 1e-12);
  EXPECT_NEAR(w.samples[1].time, 0.01, 1e-9);
  EXPECT_DOUBLE_EQ(w.samples[2].acceleration.x, 0.2);
  EXPECT_DOUBLE_EQ(w.samples[2].rotationRate.y, 0.04);
  // The trailer fills only acceleration and rotation rate, so the third vector stays zero.
  EXPECT_EQ(w.samples[2].third.length(), 0);

  ksv::test::TrailerV2 v2;
  v2.timeOffsetMs = 5000;
  v2.samples = s;
  GyroStabilizerWrapper w2 = readBytes(ksv::test::trailerV2(v2));
  ASSERT_EQ(w2.samples.size(), 3u);
  EXPECT_NEAR(w2.samples[0].time, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(w2.samples[1].rotationRate.y, 0.02);
}

TEST(Trailer, SeveralGyroRecordsShareOneTimeBaseInFileOrder) {
  // Stamps 1000 and 1010 then 1020 and 1030 ms, with a thumbnail record between; all four times
  // count from the first stamp, 1.0 s, giving 0, 0.01, 0.02 and 0.03.
  GyroStabilizerWrapper w = readBytes(
      ksv::test::trailerV3({{3, gyroPayload(ramp(1000, 2))}, {2, "thumb"}, {3, gyroPayload(ramp(1020, 2))}}));
  ASSERT_EQ(w.samples.size(), 4u);
  EXPECT_DOUBLE_EQ(w.firstTime, 1.0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(w.samples[i].time, 0.01 * i, 1e-9) << i;
}

TEST(Trailer, CameraWords) {
  struct Case {
    std::string written, word;
    int type;
  } v2Words[] = {
      {"xxbrioyy", "brio", 1}, {"wisp2cam", "wisp", 2}, {"wispbrio", "brio", 1}, {"other", "unknown", 1}};
  for (const Case& c : v2Words) {
    SCOPED_TRACE(c.written);
    ksv::test::TrailerV2 v2;
    v2.samples = ramp(0, 1);
    v2.cameraWord = c.written;
    GyroStabilizerWrapper w = readBytes(ksv::test::trailerV2(v2));
    EXPECT_EQ(w.cameraWord, c.word);
    EXPECT_EQ(GyroStabilizerWrapper::gyroTypeOf(w.cameraWord), c.type);
  }
  const std::pair<std::string, int> v3Types[] = {
      {"wisp", 2}, {"Kestrova Kite", 0}, {"kestrova kite", 1}, {"unknown", 1}, {"", 1}, {"brio", 1}};
  for (const auto& [word, type] : v3Types) EXPECT_EQ(GyroStabilizerWrapper::gyroTypeOf(word), type) << word;
}

TEST(Trailer, UnreadableInputFileIsReported) {
  // A FIFO is reported at once instead of holding the open until a writer comes.
  ksv::test::TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.mp4").c_str(), 0600));
  // A missing path, a FIFO and a folder each have to fail with the same stderr line.
  for (const std::string& path : {std::string("/nonexistent/clip.mp4"), dir.file("fifo.mp4"), dir.path()}) {
    SCOPED_TRACE(path);
    CaptureModel model;
    model.input.path = QString::fromStdString(path);
    GyroStabilizerWrapper w;
    testing::internal::CaptureStderr();
    // Reading on another thread lets the 20-second wait turn a blocking open into a failed
    // assertion instead of a hung test.
    auto read = std::async(std::launch::async, [&] { w.getGyroData(model); });
    ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open source video file.\n");
    EXPECT_FALSE(w.stabilizer);
  }
}

}  // namespace

TEST(Trailer, NonFiniteSamplesAreDroppedAndTheFilterStaysFinite) {
  // A camera at rest for two seconds whose samples include a NaN and an infinite value.
  auto rest = ksv::test::constantRotationSamples({0, 0, 0}, 2.0, 100, 1, 1000);
  const size_t n = rest.size();
  rest[50].acc[2] = std::nan("");
  rest[80].gyro[0] = std::numeric_limits<double>::infinity();
  ksv::test::TrailerV2 v2;
  v2.timeOffsetMs = 1000;
  v2.samples = rest;
  for (const std::string& bytes :
       {ksv::test::trailerV3({{3, gyroPayload(rest)}}), ksv::test::trailerV2(v2)}) {
    GyroStabilizerWrapper w = readBytes(bytes);
    // Exactly the two damaged samples, one NaN acceleration and one infinite rotation rate, are
    // dropped in both trailer versions.
    ASSERT_EQ(w.samples.size(), n - 2);
    for (const auto& s : w.samples) {
      ASSERT_TRUE(std::isfinite(s.acceleration.length()) && std::isfinite(s.rotationRate.length()));
    }
    // At rest the smoothed rotation stays the identity after the damaged samples.
    const cv::Mat m = w.getPredictDataMat3x3(1.5);
    // The largest absolute difference from the identity, over all nine entries, has to stay below
    // 0.05 at 1.5 s, after both damaged samples.
    EXPECT_LT(cv::norm(m, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0.05) << m;
  }
}
