/*
 * Tests of PreBlendFilter, the stage that puts a 120 fps job's frames onto its play rate's time
 * grid and stitches each one. Every test builds a StageRun, which holds a PreBlendFilter made from
 * a job() model and an optional cut start, a Stream that supplies the MediaContext, and a Recorder
 * set as the stage's next_filter_. Init is called before any Filter. Frames come from frameAt at
 * tick times in the 1/90000 time base, and the Recorder keeps what the stage hands on as
 * milliseconds and frames.
 */
#include "PreBlendFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "photo_job_fixture.h"
#include "scene_generator.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using ksv::AVFramePtr;
using ksv::MediaContext;
using ksv::PreBlendFilter;

constexpr int kWidth = 256;
constexpr int kHeight = 128;
// The camera's 120 fps files count time in 1/90000 s; a frame is 750 ticks.
constexpr AVRational kTimeBase{1, 90000};

// What the next stage sees: every frame's time in milliseconds and, when asked, its picture.
class Recorder : public ksv::MediaSink<AVFramePtr> {
 public:
  bool Init(MediaContext*) override { return true; }
  // offered counts the refused frame as well. Because counting starts at 1, the default refuseAt
  // of -1 never refuses. The kept time is rounded into milliseconds, so 750 ticks, which is 8.33
  // ms, is stored as 8.
  bool Filter(MediaContext*, const AVFramePtr& f) override {
    ++offered;
    if (offered == refuseAt) return false;
    ms.push_back(av_rescale_q(f->pts, kTimeBase, AVRational{1, 1000}));
    frames.push_back(f);
    return true;
  }
  void Close(MediaContext*) override {}
  int offered = 0;
  int refuseAt = -1;
  std::vector<long long> ms;
  std::vector<AVFramePtr> frames;
};

// The AVFormatContext exists only to give a stream carrying kTimeBase. The output parameters start
// at the input's kWidth x kHeight, and the tests check whether Init rewrites them.
class Stream {
 public:
  Stream() : format_(avformat_alloc_context(), [](AVFormatContext* f) { avformat_free_context(f); }) {
    AVStream* s = avformat_new_stream(format_.get(), nullptr);
    s->time_base = kTimeBase;
    ctx.input_stream = s;
    ctx.output_stream.codecpar.reset(avcodec_parameters_alloc(),
                                     [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    ctx.output_stream.codecpar->width = kWidth;
    ctx.output_stream.codecpar->height = kHeight;
  }
  MediaContext ctx;

 private:
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format_;
};

// Both the camera and the scene are held in statics, so the scene is rendered once for all the
// tests.
const ksv::test::CameraModel& camera() {
  static const ksv::test::CameraModel c = ksv::test::cameraForSize(kWidth, kHeight);
  return c;
}

const cv::Mat& scenePicture() {
  static const cv::Mat p = ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), camera(), cv::Size(kWidth, kHeight));
  return p;
}

CaptureModel job(const char* playRate, CaptureModel::SubType subType = CaptureModel::fps120) {
  CaptureModel m;
  m.input.subType = subType;
  m.input.width = kWidth;
  m.input.height = kHeight;
  m.input.path = "/nonexistent/clip.mp4";  // no trailer: no rotation
  m.output.playRate = playRate;
  m.model.offset = QString::fromStdString(camera().offset());
  return m;
}

// Rows are copied one at a time because the frame's rows may be padded to 32-byte alignment past
// cols * 3 bytes.
AVFramePtr frameAt(long long ticks, const cv::Mat& picture = scenePicture()) {
  AVFramePtr f = ksv::NewAVFrame(picture.cols, picture.rows, AV_PIX_FMT_BGR24, 32);
  for (int y = 0; y < picture.rows; ++y) std::memcpy(f->data[0] + y * f->linesize[0], picture.ptr(y), picture.cols * 3);
  f->pts = ticks;
  return f;
}

struct StageRun {
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  Stream stream;
  std::unique_ptr<PreBlendFilter> stage;
  explicit StageRun(const CaptureModel& m, float cutStart = 0) : stage(std::make_unique<PreBlendFilter>(m, cutStart)) {
    stage->next_filter_ = sink;
  }
  bool init() { return stage->Init(&stream.ctx); }
  // Whatever the stage prints while the frame runs is captured and then dropped.
  bool feed(long long ticks) {
    testing::internal::CaptureStdout();  // the interpolation's timing lines
    const bool ok = stage->Filter(&stream.ctx, frameAt(ticks));
    testing::internal::GetCapturedStdout();
    return ok;
  }
};

// One millisecond is 90 ticks, so 1000/120 ms gives 750.
long long ticksOfMs(double ms) { return std::llround(ms * 90.0); }

TEST(PreBlendFilter, RetimesAClipOntoEachPlayRatesGrid) {
  struct Case {
    const char* rate;
    int frames;
    double stepMs;
  };
  // All cases feed 24 frames spaced 750 ticks apart. Rate 0.125 gives 47 = 2 * 24 - 1 frames,
  // because a made frame goes before each input frame after the first.
  const Case cases[] = {{"1", 24, 1000.0 / 120}, {"1.0", 24, 1000.0 / 120}, {"0.5", 24, 1000.0 / 60},
                        {"0.25", 24, 1000.0 / 30}, {"0.125", 47, 1000.0 / 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    StageRun run(job(c.rate));
    ASSERT_TRUE(run.init());
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(run.feed(750LL * i));
    ASSERT_EQ(static_cast<int>(run.sink->ms.size()), c.frames);
    for (int k = 0; k < c.frames; ++k) {
      // The grid starts one step in and is truncated: at rate 0.25 the frames fall at 33, 66, 100
      // ms.
      ASSERT_EQ(run.sink->ms[k], static_cast<long long>(c.stepMs * (k + 1))) << "frame " << k;
    }
    EXPECT_EQ(run.sink->frames.front()->width, kWidth);
    EXPECT_EQ(run.sink->frames.front()->height, kWidth / 2);
  }
}

TEST(PreBlendFilter, RefillsGapsAndDropsFramesThatComeTooEarly) {
  struct Case {
    const char* name;
    std::vector<double> inputMs;
    int expectedFrames;
  };
  std::vector<double> every10thMissing;
  for (int i = 0; i < 60; ++i) {
    if (i % 10 != 9) every10thMissing.push_back(i * 1000.0 / 120);
  }
  // Frame counts may differ by one from these values, as the EXPECT_NEAR below allows.
  const Case cases[] = {
      // two midpoint frames refill the gap before 45 ms, then the frame itself passes
      {"gap", {0, 1000.0 / 120, 2000.0 / 120, 45}, 6},
      {"too early", {0, 4, 8}, 2},
      {"same time three times", {0, 0, 0}, 2},
      // within one frame of the full clip
      {"every 10th frame missing", every10thMissing, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageRun run(job("1"));
    ASSERT_TRUE(run.init());
    for (double ms : c.inputMs) ASSERT_TRUE(run.feed(ticksOfMs(ms)));
    EXPECT_NEAR(static_cast<int>(run.sink->ms.size()), c.expectedFrames, 1);
  }
}

TEST(PreBlendFilter, GapTimestampsAndFramesOfTheGapCase) {
  StageRun run(job("1"));
  ASSERT_TRUE(run.init());
  for (double ms : {0.0, 1000.0 / 120, 2000.0 / 120, 45.0}) ASSERT_TRUE(run.feed(ticksOfMs(ms)));
  // The 45 ms input does not keep its own time; it lands on the 120 fps grid at 50 ms, after the
  // refills at 33 and 41.
  const std::vector<long long> expected = {8, 16, 25, 33, 41, 50};
  EXPECT_EQ(run.sink->ms, expected);
}

TEST(PreBlendFilter, StitchesEachFrameToTheScenesPanorama) {
  // Large enough for the scene's finer texture to survive the lenses.
  const int width = 1536, height = 768;
  const ksv::test::CameraModel cam = ksv::test::cameraForSize(width, height);
  const ksv::test::Scene scene = ksv::test::Scene::procedural();
  CaptureModel m = job("1");
  m.input.width = width;
  m.input.height = height;
  m.model.offset = QString::fromStdString(cam.offset());
  StageRun run(m);
  ASSERT_TRUE(run.init());
  // Init rewrites the output height to half the width, the panorama's height.
  EXPECT_EQ(run.stream.ctx.output_stream.codecpar->height, width / 2);
  ASSERT_TRUE(run.stage->Filter(&run.stream.ctx, frameAt(0, ksv::test::renderDualFisheye(scene, cam, cv::Size(width, height)))));
  ASSERT_EQ(run.sink->frames.size(), 1u);
  const cv::Mat out = PreBlendFilter::avFrameToCVMat(run.sink->frames[0]);
  ASSERT_EQ(out.size(), cv::Size(width, width / 2));
  // The stitched frame is compared with the scene's true panorama, leaving out 5 degrees at each
  // pole.
  EXPECT_GE(ksv::test::psnrAwayFromPoles(out, ksv::test::renderTruth(scene, width, width / 2), 5.0), 30.0);
}

TEST(PreBlendFilter, SkipsFramesBeforeTheCutStartAndKeepsTheFrameAtIt) {
  StageRun run(job("1"), 1.0f);
  ASSERT_TRUE(run.init());
  // The frame at 991.67 ms, just before the one-second cut, passes nothing on.
  ASSERT_TRUE(run.feed(ticksOfMs(1000 - 1000.0 / 120)));
  EXPECT_TRUE(run.sink->ms.empty());
  ASSERT_TRUE(run.feed(ticksOfMs(1000)));
  ASSERT_TRUE(run.feed(ticksOfMs(1000 + 1000.0 / 120)));
  // The grid counts from the cut's first frame, where the sound copied beside it is.
  EXPECT_EQ(run.sink->ms, (std::vector<long long>{1008, 1016}));
}

TEST(PreBlendFilter, OtherJobsPassFramesThroughUntouched) {
  for (auto subType : {CaptureModel::ksvp, CaptureModel::dng}) {
    // For these sub types the play rate "7" is accepted, although rate jobs refuse it at Init.
    StageRun run(job("7", subType));  // no play rate matters here
    ASSERT_TRUE(run.init());
    const AVFramePtr f = frameAt(12345);
    ASSERT_TRUE(run.stage->Filter(&run.stream.ctx, f));
    ASSERT_EQ(run.sink->frames.size(), 1u);
    // The same frame object reaches the sink with its pts unchanged, and the output height stays
    // the input's.
    EXPECT_EQ(run.sink->frames[0], f);
    EXPECT_EQ(run.sink->frames[0]->pts, 12345);
    EXPECT_EQ(run.stream.ctx.output_stream.codecpar->height, kHeight);
  }
}

TEST(PreBlendFilter, RefusesPlayRatesOutsideTheTableAtSetUp) {
  // "0.50" is refused even though "0.5" and "1.0" are accepted in the grid test above.
  for (const char* rate : {"2", "0", "0.50", "", "abc", "-1", "nan"}) {
    SCOPED_TRACE(rate);
    StageRun run(job(rate));
    EXPECT_FALSE(run.init());
  }
}

TEST(PreBlendFilter, RefusesFramesThatAreNotTheBgrInput) {
  StageRun run(job("1"));
  ASSERT_TRUE(run.init());
  // A BGR frame two pixels too narrow and a YUV frame of the right size are both refused, and
  // neither reaches the sink.
  const cv::Mat small(kHeight, kWidth - 2, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_FALSE(run.stage->Filter(&run.stream.ctx, frameAt(0, small)));
  AVFramePtr yuv = ksv::NewAVFrame(kWidth, kHeight, AV_PIX_FMT_YUV420P, 32);
  yuv->pts = 0;
  EXPECT_FALSE(run.stage->Filter(&run.stream.ctx, yuv));
  EXPECT_TRUE(run.sink->frames.empty());
}

TEST(PreBlendFilter, StopsAtOnceWhenTheNextStageRefusesAMadeFrame) {
  struct Case {
    const char* rate;
    std::vector<double> inputMs;
    int refuseAt;  // the next stage's n-th offered frame, a made one
  };
  const Case cases[] = {
      {"1", {0, 45}, 2},        // the first midpoint frame of the gap
      {"0.125", {0, 1000.0 / 120}, 2},  // the extra frame before the second input frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    StageRun run(job(c.rate));
    run.sink->refuseAt = c.refuseAt;
    ASSERT_TRUE(run.init());
    ASSERT_TRUE(run.feed(ticksOfMs(c.inputMs[0])));
    EXPECT_FALSE(run.feed(ticksOfMs(c.inputMs[1])));
    // offered equals refuseAt, so nothing is offered after the refusal and the input frame after
    // the gap is not passed on.
    EXPECT_EQ(run.sink->offered, c.refuseAt);
  }
}

TEST(PreBlendFilter, ADamagedTimestampGapFailsInsteadOfFillingWithoutEnd) {
  StageRun run(job("1"));
  ASSERT_TRUE(run.init());
  ASSERT_TRUE(run.feed(0));
  // 90000 * 3600 * 24 ticks is one day after the first frame.
  EXPECT_FALSE(run.feed(90000LL * 3600 * 24));
  // A day's gap is known for damaged at once: none of it is filled.
  EXPECT_EQ(run.sink->offered, 1);
}

// The feeds of the two stages are interleaved; each keeps its own grid, 8.33 ms against 33.3 ms.
TEST(PreBlendFilter, TwoStagesKeepTheirOwnPlayRates) {
  StageRun fast(job("1"));
  StageRun slow(job("0.25"));
  ASSERT_TRUE(fast.init());
  ASSERT_TRUE(slow.init());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slow.feed(750LL * i));
    ASSERT_TRUE(fast.feed(750LL * i));
  }
  EXPECT_EQ(fast.sink->ms, (std::vector<long long>{8, 16, 25, 33}));
  EXPECT_EQ(slow.sink->ms, (std::vector<long long>{33, 66, 100, 133}));
}

}  // namespace
