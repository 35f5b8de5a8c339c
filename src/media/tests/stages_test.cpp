// The export chain's own stages in process: the conversion stage against known colours and
// layouts, the stitching stage's failure handling, set-up and render road (OpenGL on its own
// thread), the probe's frame rate and the exporter's wait for the pipe's outcome.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "BlenderFilter.h"
#include "VideoExporter.h"
#include "VideoUtils.h"
#include "YUVFilter.h"
#include "chartlet_fixture.h"
#include "frame_util.h"
#include "media_clips.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

int qInitResources_shader();

namespace {

// The stitching stage makes an off-screen surface, which needs the GUI application; its render
// road draws with the render engine's shaders.
class GuiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "stages_test";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
    qInitResources_shader();
  }
  void TearDown() override { delete app_; }

 private:
  QGuiApplication* app_ = nullptr;
};
const testing::Environment* const kGui = testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Collects what reaches the end of a chain; may refuse or throw on a chosen frame.
class Collector : public ksv::MediaSink<ksv::AVFramePtr> {
 public:
  bool Init(ksv::MediaContext*) override { return true; }
  bool Filter(ksv::MediaContext*, const ksv::AVFramePtr& frame) override {
    const int n = calls++;
    if (n == throwAt) throw std::runtime_error("stage broke");
    if (n == refuseAt) return false;
    frames.push_back(frame);
    return true;
  }
  void Close(ksv::MediaContext*) override { ++closed; }
  std::atomic<int> calls{0};
  std::atomic<int> closed{0};
  int throwAt = -1;
  int refuseAt = -1;
  std::vector<ksv::AVFramePtr> frames;
};

ksv::AVFramePtr bgrFrame(const cv::Mat& picture) {
  ksv::AVFramePtr f = ksv::NewAVFrame(picture.cols, picture.rows, AV_PIX_FMT_BGR24, 32);
  for (int y = 0; y < picture.rows; ++y) {
    std::memcpy(f->data[0] + y * f->linesize[0], picture.ptr(y), picture.cols * 3);
  }
  return f;
}

cv::Mat viewBGR(const AVFrame* f) {
  return cv::Mat(f->height, f->width, CV_8UC3, f->data[0], static_cast<size_t>(f->linesize[0]));
}

struct ConversionCase {
  int width, height;
  int lineExtra;  // bytes added to the BGR input's line size (an odd line size for 1)
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << ", line extra " << c.lineExtra;
}

class YUVFilterRoundTrip : public testing::TestWithParam<ConversionCase> {};

// BGR to I420 (or NV12) and back keeps a known picture, whatever the width and line size.
TEST_P(YUVFilterRoundTrip, KeepsColoursAndRowLayout) {
  const ConversionCase c = GetParam();
  cv::Mat picture(c.height, c.width, CV_8UC3);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(40 + x % 64, 200 - y % 64, 120);
  // The input with rows lineExtra bytes longer than the aligned ones.
  std::vector<uint8_t> storage((c.width * 3 + c.lineExtra) * c.height + 64);
  ksv::AVFramePtr in = ksv::NewAVFrame();
  in->width = c.width;
  in->height = c.height;
  in->format = AV_PIX_FMT_BGR24;
  in->data[0] = storage.data();
  in->linesize[0] = c.width * 3 + c.lineExtra;
  for (int y = 0; y < c.height; ++y)
    std::memcpy(in->data[0] + y * in->linesize[0], picture.ptr(y), c.width * 3);
  in->pts = 1234;

  for (AVPixelFormat target : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
    SCOPED_TRACE(target);
    auto toYUV = std::make_shared<ksv::YUVFilter>(c.width, c.height, target, false);
    // The decoder side asked for hardware frames but gets software ones: read by their format.
    auto toBGR = std::make_shared<ksv::YUVFilter>(c.width, c.height, AV_PIX_FMT_BGR24, true);
    auto sink = std::make_shared<Collector>();
    toYUV->next_filter_ = toBGR;
    toBGR->next_filter_ = sink;
    ksv::MediaContext ctx;
    ASSERT_TRUE(toYUV->Filter(&ctx, in));
    ASSERT_EQ(1u, sink->frames.size());
    const AVFrame* out = sink->frames[0].get();
    EXPECT_EQ(AV_PIX_FMT_BGR24, out->format);
    EXPECT_EQ(1234, out->pts);
    EXPECT_EQ(0, out->linesize[0] % 32);
    cv::Mat diff;
    cv::absdiff(viewBGR(out), picture, diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 12) << "chroma is subsampled, so only a small error is allowed";
    EXPECT_LT(cv::mean(diff)[0], 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, YUVFilterRoundTrip,
                         testing::Values(ConversionCase{64, 32, 0}, ConversionCase{70, 31, 0},
                                         ConversionCase{70, 30, 1}, ConversionCase{33, 17, 5}),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                           const ConversionCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_extra" +
                                  std::to_string(c.lineExtra);
                         });

// Frames the stage cannot read as they are set up are refused, and nothing goes on.
TEST(YUVFilter, RefusesFramesItCannotRead) {
  auto sink = std::make_shared<Collector>();
  ksv::MediaContext ctx;
  struct Case {
    const char* name;
    int stageWidth;
    AVPixelFormat target;
    ksv::AVFramePtr frame;
  };
  const Case cases[] = {
      {"smaller frame than the stage", 66, AV_PIX_FMT_BGR24, ksv::NewAVFrame(64, 32, AV_PIX_FMT_YUV420P, 32)},
      {"larger frame than the stage", 62, AV_PIX_FMT_YUV420P, ksv::NewAVFrame(64, 32, AV_PIX_FMT_BGR24, 32)},
      {"4:2:2 input to BGR", 64, AV_PIX_FMT_BGR24, ksv::NewAVFrame(64, 32, AV_PIX_FMT_YUV422P, 32)},
      {"YUV input to YUV", 64, AV_PIX_FMT_NV12, ksv::NewAVFrame(64, 32, AV_PIX_FMT_YUV420P, 32)},
      {"unsupported target", 64, AV_PIX_FMT_RGB24, ksv::NewAVFrame(64, 32, AV_PIX_FMT_BGR24, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::YUVFilter stage(c.stageWidth, 32, c.target, true);
    stage.next_filter_ = sink;
    EXPECT_FALSE(stage.Filter(&ctx, c.frame));
  }
  EXPECT_EQ(0, sink->calls);
}

// A stream context whose input stream has a 1/30 s time base.
struct StreamFixture {
  StreamFixture() {
    fmt = avformat_alloc_context();
    stream = avformat_new_stream(fmt, nullptr);
    stream->time_base = AVRational{1, 30};
    ctx.input_stream = stream;
    ctx.output_stream.codecpar.reset(avcodec_parameters_alloc(),
                                     [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
  }
  ~StreamFixture() { avformat_free_context(fmt); }
  AVFormatContext* fmt;
  AVStream* stream;
  ksv::MediaContext ctx;
};

CaptureModel stitchJob(int inW, int inH, int outW, int outH) {
  CaptureModel job;
  job.input.width = inW;
  job.input.height = inH;
  job.output.width = outW;
  job.output.height = outH;
  job.output.useOpticalFlow = true;
  job.model.offset = QString::fromStdString(ksv::test::cameraForSize(inW, inH).offset());
  return job;
}

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// An exception in the stages behind the stitching thread fails the stage instead of ending the
// process: frames are refused, a flush returns, the stream is marked failed, Close returns.
TEST(BlenderFilter, ExceptionOnItsThreadFailsTheStage) {
  StreamFixture s;
  const cv::Mat picture =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(640, 320));
  auto sink = std::make_shared<Collector>();
  sink->throwAt = 1;
  auto stage = std::make_shared<ksv::BlenderFilter>(stitchJob(640, 320, 320, 160), 0.f, 0.f);
  stage->next_filter_ = sink;
  ASSERT_TRUE(stage->Init(&s.ctx));
  bool refused = false;
  for (int k = 0; k < 30 && !refused; ++k) {
    ksv::AVFramePtr f = bgrFrame(picture);
    f->pts = k;
    refused = !stage->Filter(&s.ctx, f);
  }
  ASSERT_TRUE(waitFor([&] { return stage->failed(); }));
  EXPECT_FALSE(stage->Filter(&s.ctx, bgrFrame(picture)));
  EXPECT_TRUE(s.ctx.failed);
  stage->Notify(&s.ctx, ksv::MediaNotify{ksv::kMediaNotifyFlush, ksv::any()});
  stage->Close(&s.ctx);
  EXPECT_EQ(2, sink->calls) << "nothing is passed on after the failure";
  EXPECT_EQ(1, sink->closed);
}

// Each stitching stage sets its blender up for its own job, even when another stage in the same
// process stitched before it.
TEST(BlenderFilter, EachStageSetsUpItsOwnBlender) {
  const cv::Mat picture =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(640, 320));
  for (cv::Size out : {cv::Size(320, 160), cv::Size(256, 128)}) {
    SCOPED_TRACE(out);
    StreamFixture s;
    auto sink = std::make_shared<Collector>();
    auto stage = std::make_shared<ksv::BlenderFilter>(stitchJob(640, 320, out.width, out.height), 0.f, 0.f);
    stage->next_filter_ = sink;
    ASSERT_TRUE(stage->Init(&s.ctx));
    ksv::AVFramePtr frame = bgrFrame(picture);
    frame->pts = 0;
    ASSERT_TRUE(stage->Filter(&s.ctx, frame));
    stage->Notify(&s.ctx, ksv::MediaNotify{ksv::kMediaNotifyFlush, ksv::any()});
    stage->Close(&s.ctx);
    EXPECT_FALSE(stage->failed());
    ASSERT_EQ(1u, sink->frames.size());
    const cv::Mat truth = ksv::test::renderTruth(ksv::test::Scene::procedural(), out.width, out.height);
    EXPECT_GE(ksv::test::psnrAwayFromPoles(viewBGR(sink->frames[0].get()).clone(), truth, 30), 24.0);
  }
}

// A frame before the cut start is dropped; frames at and after it are stitched.
TEST(BlenderFilter, DropsFramesBeforeTheCutStart) {
  StreamFixture s;
  const cv::Mat picture =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(640, 320));
  auto sink = std::make_shared<Collector>();
  auto stage = std::make_shared<ksv::BlenderFilter>(stitchJob(640, 320, 128, 64), 2.0f, 3.0f);
  stage->next_filter_ = sink;
  ASSERT_TRUE(stage->Init(&s.ctx));
  for (int pts : {58, 59, 60, 61}) {  // 1.933, 1.967, 2.0, 2.033 s
    ksv::AVFramePtr f = bgrFrame(picture);
    f->pts = pts;
    ASSERT_TRUE(stage->Filter(&s.ctx, f));
  }
  stage->Notify(&s.ctx, ksv::MediaNotify{ksv::kMediaNotifyFlush, ksv::any()});
  stage->Close(&s.ctx);
  ASSERT_EQ(2u, sink->frames.size());
  EXPECT_EQ(60, sink->frames[0]->pts);
}

// A 120 fps job's frames come cut, rotated and stitched from the slow-motion stage, stamped on the
// retimed grid: the stitching stage neither tests them against the cut again nor turns them by the
// job's pre-rotation; it only brings the panorama to the output size.
TEST(BlenderFilter, PassesPreStitchedSlowMotionFramesOnWhole) {
  StreamFixture s;
  const cv::Mat panorama = ksv::test::renderTruth(ksv::test::Scene::procedural(), 640, 320);
  CaptureModel job = stitchJob(640, 160, 320, 160);
  job.input.subType = CaptureModel::fps120;
  job.model.preRotation = QQuaternion::fromAxisAndAngle(0, 0, 1, 90);
  auto sink = std::make_shared<Collector>();
  auto stage = std::make_shared<ksv::BlenderFilter>(job, 2.0f, 3.0f);
  stage->next_filter_ = sink;
  ASSERT_TRUE(stage->Init(&s.ctx));
  for (int pts : {1, 2, 3}) {  // 0.033 to 0.1 s on the output grid, before the cut start
    ksv::AVFramePtr f = bgrFrame(panorama);
    f->pts = pts;
    ASSERT_TRUE(stage->Filter(&s.ctx, f));
  }
  stage->Notify(&s.ctx, ksv::MediaNotify{ksv::kMediaNotifyFlush, ksv::any()});
  stage->Close(&s.ctx);
  EXPECT_FALSE(stage->failed());
  ASSERT_EQ(3u, sink->frames.size());
  EXPECT_EQ(1, sink->frames[0]->pts);
  cv::Mat expected;
  cv::resize(panorama, expected, cv::Size(320, 160), 0, 0, cv::INTER_AREA);
  EXPECT_GE(cv::PSNR(viewBGR(sink->frames[0].get()), expected), 40.0);
}

// What a stitching stage made of the frames it was given, and what it printed meanwhile.
struct StageRun {
  std::vector<ksv::AVFramePtr> frames;
  bool failed = false;
  std::string printed;
};

// Runs the frames (stamped 0, 1, ...) through a stage for the job, flushes and closes it.
StageRun runStage(const CaptureModel& job, const std::vector<cv::Mat>& pictures) {
  StageRun result;
  StreamFixture s;
  auto sink = std::make_shared<Collector>();
  auto stage = std::make_shared<ksv::BlenderFilter>(job, 0.f, 10.f);
  stage->next_filter_ = sink;
  testing::internal::CaptureStdout();
  if (stage->Init(&s.ctx)) {
    for (size_t k = 0; k < pictures.size(); ++k) {
      ksv::AVFramePtr f = bgrFrame(pictures[k]);
      f->pts = static_cast<int64_t>(k);
      if (!stage->Filter(&s.ctx, f)) break;
    }
    stage->Notify(&s.ctx, ksv::MediaNotify{ksv::kMediaNotifyFlush, ksv::any()});
    stage->Close(&s.ctx);
  }
  result.printed = testing::internal::GetCapturedStdout();
  result.failed = stage->failed() || s.ctx.failed;
  result.frames = sink->frames;
  return result;
}

// The render road (no optical flow) draws the camera's frame on the stage's own OpenGL context:
// the plane model shows the scene.
TEST(BlenderFilterRenderRoad, PlaneModelShowsTheScene) {
  const cv::Mat picture =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(640, 320));
  CaptureModel job = stitchJob(640, 320, 320, 160);
  job.output.useOpticalFlow = false;
  job.model.needStitch = true;
  const StageRun run = runStage(job, {picture, picture});
  ASSERT_FALSE(run.failed) << run.printed;
  ASSERT_EQ(2u, run.frames.size());
  EXPECT_EQ(1, run.frames[1]->pts);
  const cv::Mat truth = ksv::test::renderTruth(ksv::test::Scene::procedural(), 320, 160);
  for (const auto& frame : run.frames) {
    EXPECT_GE(ksv::test::psnrAwayFromPoles(viewBGR(frame.get()).clone(), truth, 30), 20.0);
  }
}

// A 120 fps frame comes stitched; a stereo model has no second viewpoint to draw, so the one eye
// drawn is copied into both halves of the output: each half holds the whole panorama at the eye's
// size. The plane model draws the panorama over the whole output.
TEST(BlenderFilterRenderRoad, SlowMotionPanoramaFillsEachEye) {
  const cv::Mat panorama = ksv::test::renderTruth(ksv::test::Scene::procedural(), 640, 320);
  struct Case {
    const char* name;
    CaptureModel::StereoModelType type;
    cv::Rect eyes[2];
  };
  const Case cases[] = {
      {"plane", CaptureModel::plane, {cv::Rect(0, 0, 320, 160), cv::Rect(0, 0, 320, 160)}},
      {"stereo_tb", CaptureModel::stereo_tb, {cv::Rect(0, 0, 320, 80), cv::Rect(0, 80, 320, 80)}},
      {"stereo_sbs", CaptureModel::stereo_sbs, {cv::Rect(0, 0, 160, 160), cv::Rect(160, 0, 160, 160)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureModel job = stitchJob(640, 160, 320, 160);
    job.input.subType = CaptureModel::fps120;
    job.output.useOpticalFlow = false;
    job.model.needStitch = true;
    job.model.type = c.type;
    const StageRun run = runStage(job, {panorama});
    ASSERT_FALSE(run.failed) << run.printed;
    ASSERT_EQ(1u, run.frames.size());
    const cv::Mat out = viewBGR(run.frames[0].get());
    cv::Mat eyeTruth;
    cv::resize(panorama, eyeTruth, c.eyes[0].size(), 0, 0, cv::INTER_AREA);
    for (const cv::Rect& eye : c.eyes) {
      SCOPED_TRACE(eye);
      EXPECT_GE(ksv::test::psnrAwayFromPoles(out(eye).clone(), eyeTruth, 30), 24.0);
    }
    EXPECT_GE(cv::PSNR(out(c.eyes[0]), out(c.eyes[1])), 40.0) << "the eyes differ";
  }
}

// A chartlet picture the driver cannot hold as a texture (wider than the software renderer's
// 16384) fails the stage on its thread with an "error;" line, before any frame goes on.
TEST(BlenderFilterRenderRoad, ChartletTheDriverRefusesFailsTheStage) {
  ksv::test::TempDir dir;
  const std::string wide = dir.file("wide-logo.png");
  ASSERT_TRUE(ksv::test::writeSolidPng(wide, 16400, 16, QColor(200, 60, 30)));
  const cv::Mat picture =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(640, 320));
  CaptureModel job = stitchJob(640, 320, 320, 160);
  job.output.useOpticalFlow = false;
  job.model.needStitch = true;
  CaptureModel::Chartlet chartlet;
  chartlet.source = QString::fromStdString(wide);
  chartlet.angle = 20;
  job.chartlets.append(chartlet);
  const StageRun run = runStage(job, {picture, picture, picture});
  EXPECT_TRUE(run.failed);
  EXPECT_TRUE(run.frames.empty());
  EXPECT_NE(std::string::npos, run.printed.find("error;25;")) << run.printed;
  EXPECT_NE(std::string::npos, run.printed.find("wide-logo.png")) << run.printed;
}

// The expected number of output frames (the progress total) of a cut, and the offset a 120 fps job
// stitches with: the normal-mode offset of the job turned into the 120 fps sensor's geometry.
class ExporterOf120fpsClip : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ksv::test::TempDir;
    clip_ = dir_->file("clip120.mp4");
    ASSERT_EQ("", ksv::test::makeClip("-f lavfi -i testsrc=size=128x32:rate=120:duration=0.5 -c:v libx264 "
                                      "-preset ultrafast",
                                      clip_));
  }
  static void TearDownTestSuite() { delete dir_; }
  static ksv::test::TempDir* dir_;
  static std::string clip_;
};
ksv::test::TempDir* ExporterOf120fpsClip::dir_ = nullptr;
std::string ExporterOf120fpsClip::clip_;

TEST_F(ExporterOf120fpsClip, CountsTheFramesOfEachPlayRate) {
  struct Case {
    CaptureModel::SubType subType;
    const char* playRate;
    double seconds;
    uint64_t frames;
  };
  const Case cases[] = {
      {CaptureModel::fps120, "1", 10, 1200},   {CaptureModel::fps120, "0.5", 10, 1200},
      {CaptureModel::fps120, "0.25", 10, 1200}, {CaptureModel::fps120, "0.125", 10, 2400},
      {CaptureModel::fps120, "1.0", 2.5, 300},  {CaptureModel::ksvp, "0.125", 10, 1200},
      {CaptureModel::fps120, "0.125", 0, 0},
  };
  ksv::VideoUtils probe(clip_);
  ASSERT_TRUE(probe.initParser());
  ASSERT_FLOAT_EQ(120.f, probe.getFPS());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.playRate) + " for " + std::to_string(c.seconds) + " s");
    CaptureModel job;
    job.input.subType = c.subType;
    job.output.playRate = c.playRate;
    ksv::VideoExporter exporter(job);
    EXPECT_EQ(c.frames, exporter.calculateFrames(probe, c.seconds));
  }
}

TEST_F(ExporterOf120fpsClip, TurnsTheOffsetIntoThe120fpsGeometry) {
  const ksv::test::CameraModel normal = ksv::test::cameraForSize(3040, 1520);
  for (auto subType : {CaptureModel::fps120, CaptureModel::ksvp}) {
    CaptureModel job;
    job.input.subType = subType;
    job.input.path = QString::fromStdString(clip_);
    job.model.offset = QString::fromStdString(normal.offset());
    ksv::VideoExporter exporter(job);
    exporter.calibrateOffset();
    const ksv::test::CameraModel got = ksv::test::parseOffset(exporter.job().model.offset.toStdString());
    // The 120 fps sensor reads half the rows; the circles' centres sit 3040 / 48 + 0.5 rows below
    // the top of that band.
    const bool converted = subType == CaptureModel::fps120;
    EXPECT_EQ(converted ? 760 : 1520, got.height);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(normal.lens[i].cy + (converted ? 3040 / 48.0 + 0.5 - 760 : 0), got.lens[i].cy, 0.002) << i;
      EXPECT_NEAR(normal.lens[i].cx, got.lens[i].cx, 0.002) << i;
      EXPECT_NEAR(normal.lens[i].radius, got.lens[i].radius, 0.002) << i;
    }
  }
}

TEST(VideoUtils, FrameRateFallsBackFromAMissingAverage) {
  struct Case {
    AVRational avg, real, expect;
  };
  const Case cases[] = {{{30000, 1001}, {30, 1}, {30000, 1001}},
                        {{0, 0}, {25, 1}, {25, 1}},
                        {{0, 1}, {24, 1}, {24, 1}},
                        {{0, 0}, {0, 0}, {0, 1}},
                        {{-30, 1}, {0, 0}, {0, 1}}};
  AVFormatContext* fmt = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(fmt, nullptr);
  for (const Case& c : cases) {
    stream->avg_frame_rate = c.avg;
    stream->r_frame_rate = c.real;
    const AVRational r = ksv::StreamFrameRate(stream);
    EXPECT_EQ(0, av_cmp_q(r, c.expect)) << c.avg.num << "/" << c.avg.den;
  }
  avformat_free_context(fmt);
}

// The wait ends once a report was made, even one made before the wait began; the first report
// is the outcome.
TEST(RunOutcome, WaitEndsExactlyOnTheFirstReport) {
  {
    ksv::RunOutcome outcome;
    outcome.report(ksv::RunOutcome::kEnded);
    outcome.report(ksv::RunOutcome::kCanceled);
    EXPECT_EQ(ksv::RunOutcome::kEnded, outcome.wait());
  }
  ksv::RunOutcome outcome;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(ksv::RunOutcome::kFailed, outcome.wait());
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  outcome.report(ksv::RunOutcome::kFailed);
  waiter.join();
  EXPECT_TRUE(returned);
}

}  // namespace
