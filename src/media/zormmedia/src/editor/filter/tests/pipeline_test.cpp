// Whole pipes on files made by the ffmpeg tool; ffprobe and ffmpeg read the results back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "built_locale.h"
#include "codec_util.h"
#include "decode_filter.h"
#include "encode_filter.h"
#include "ffmpeg_util.h"
#include "file_media_src.h"
#include "frame_util.h"
#include "media_clips.h"
#include "media_pipe.h"
#include "mp4_boxes.h"
#include "mux_sink.h"
#include "packet_util.h"
#include "progress_filter.h"
#include "queue_filter.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

using namespace std::chrono_literals;
using ksv::AVFramePtr;
using ksv::ZORMPacketPtr;

// A frame stage for the failure cases: refuses frame number refuseAt (1-based), can dawdle, and
// counts its closes.
class TestStage : public ksv::MediaFilter<AVFramePtr, AVFramePtr> {
 public:
  // Init and Close pass straight through, so the stage stays invisible to the pipe apart from its
  // counters.
  bool Init(ksv::MediaContext* ctx) override { return next_filter_->Init(ctx); }
  bool Filter(ksv::MediaContext* ctx, const AVFramePtr& f) override {
    // seen counts every frame, including the refused one; the failure test expects exactly 10
    // after refusing frame 10.
    if (++seen == refuseAt) return false;
    if (seen == holdAt) {
      // Signals the test that frame holdAt has arrived, then blocks this thread until the test
      // releases it.
      held.set_value();
      release.wait();
    }
    return next_filter_->Filter(ctx, f);
  }
  void Close(ksv::MediaContext* ctx) override {
    ++closes;
    next_filter_->Close(ctx);
  }
  int refuseAt = -1;
  // Frame number (1-based) at which the stage waits until `releaser` is set, after it set `held`.
  int holdAt = -1;
  std::promise<void> held, releaser;
  // Made from releaser at construction, so the test only has to set releaser's value.
  std::shared_future<void> release = releaser.get_future().share();
  std::atomic<int> seen{0}, closes{0};
};

struct Outcome {
  // Counts per callback, so a test can check that exactly one of them fired.
  int ended = 0, canceled = 0, failed = 0, code = 0;
  std::string out;  // standard output of the run
};

struct ExportOptions {
  bool hardwareDecode = false;
  bool hardwareEncode = false;
  std::string stereo = "mono";
  bool spatialAudio = false;
  bool transcode = true;  // false: video packets go straight into the sink
  long long trimStart = -1, trimEnd = -1;
  uint64_t total = 50;
  std::shared_ptr<TestStage> stage;
  bool cancelAtHold = false;  // cancel while the stage holds its frame, then let it go on
};

// Builds file source -> decode -> [stage] -> queue -> encode -> progress -> mux sink, audio -> mux
// sink, runs it in a pipe to its outcome (bounded) and releases it.
Outcome Export(const std::string& in, const std::string& out, const ExportOptions& o) {
  // The sink ends both chains. Without transcoding it receives the source's video packets
  // directly.
  auto src = std::make_shared<ksv::FileMediaSrc>(in);
  auto sink = std::make_shared<ksv::MuxSink>("mp4", out);
  sink->projection_ = "equirectangular";
  sink->stereo_mode_ = o.stereo;
  sink->spatial_audio_ = o.spatialAudio;
  if (o.transcode) {
    auto decode = std::make_shared<ksv::DecodeFilter>(o.hardwareDecode, o.hardwareDecode, 2);
    auto queue = std::make_shared<ksv::QueueFilter<AVFramePtr>>(10);
    auto encode = std::make_shared<ksv::EncodeFilter>();
    encode->hardware_ = o.hardwareEncode;
    encode->realtime_ = true;
    encode->preset_ = "ultrafast";
    encode->thread_count_ = 2;
    encode->gop_size_ = 25;
    // Counts encoded packets, one progress line per packet, with o.total as the denominator.
    auto progress = std::make_shared<ksv::ProgressFilter<ZORMPacketPtr>>(0, o.total);
    if (o.stage) {
      decode->next_filter_ = o.stage;
      o.stage->next_filter_ = queue;
    } else {
      decode->next_filter_ = queue;
    }
    queue->next_filter_ = encode;
    encode->next_filter_ = progress;
    progress->next_filter_ = sink;
    src->video_chain_ = decode;
  } else {
    src->video_chain_ = sink;
  }
  src->audio_chain_ = sink;
  // trimEnd is passed as given, even when it is -1.
  if (o.trimStart >= 0) src->set_trim_range(o.trimStart, o.trimEnd);

  Outcome result;
  std::promise<void> done;
  std::atomic<bool> signaled{false};
  auto signal = [&] {
    // exchange allows only the first callback to set the promise; a second set_value on it would
    // throw.
    if (!signaled.exchange(true)) done.set_value();
  };
  auto pipe = std::make_shared<ksv::MediaPipe>();
  pipe->on_end_ = [&] {
    ++result.ended;
    signal();
  };
  pipe->on_canceled_ = [&] {
    ++result.canceled;
    signal();
  };
  pipe->on_error_ = [&](int code) {
    ++result.failed;
    result.code = code;
    signal();
  };
  pipe->AddMediaSrc(src);
  // Captures stdout so that the progress lines and log lines can be checked afterwards.
  testing::internal::CaptureStdout();
  if (!pipe->Prepare()) {
    result.out = testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "prepare failed";
    return result;
  }
  pipe->Run();
  if (o.cancelAtHold) {
    // Cancels while frame 10 is held in TestStage, then releases it so that the stage's thread can
    // see the cancel.
    EXPECT_EQ(std::future_status::ready, o.stage->held.get_future().wait_for(120s)) << "never held";
    pipe->Cancel();
    o.stage->releaser.set_value();
  }
  // Both this wait and the hold wait are bounded, so a hung pipe fails the test instead of
  // blocking it.
  const bool finished = done.get_future().wait_for(120s) == std::future_status::ready;
  std::this_thread::sleep_for(20ms);  // late reports, which the pipe must ignore
  pipe->Release();
  result.out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(finished) << "the pipe hung";
  return result;
}

// Keeps only the text after the 14-character prefix "info;progress;", for example "0.02".
std::vector<std::string> ProgressLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : ksv::test::splitLines(out)) {
    if (l.rfind("info;progress;", 0) == 0) lines.push_back(l.substr(14));
  }
  return lines;
}

double ProbeDouble(const std::string& path, const std::string& stream, const std::string& entry) {
  const std::string v = ksv::test::probeStream(path, stream, entry);
  // -1 stands for a missing entry, which no expected duration matches.
  return v.empty() ? -1 : std::stod(v);
}

std::string AudioMd5(const std::string& path) {
  std::string out;
  // Stream-copies the audio to an md5 of its packets, so identical output means the packets were
  // copied bit for bit.
  ksv::test::runCommand("ffmpeg -v error -i '" + path + "' -map 0:a -c copy -f md5 - 2>/dev/null", &out);
  return out;
}

// An independent walk of the file's boxes: every box with its path ("moov/trak[1]/mdia"), offset
// and size; children of containers must fill their parent exactly.
struct BoxInfo {
  std::string type;
  size_t offset, size;
  std::vector<BoxInfo> children;
};

uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// kOpen gives, for each container, the number of fixed bytes after its 8-byte header that precede
// its first child. All other boxes are recorded as leaves.
std::vector<BoxInfo> Walk(const std::string& b, size_t from, size_t to) {
  static const std::map<std::string, size_t> kOpen = {{"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0},
                                                      {"stbl", 0}, {"stsd", 8}, {"mp4a", 28}};
  std::vector<BoxInfo> boxes;
  size_t at = from;
  while (at + 8 <= to) {
    BoxInfo box{b.substr(at + 4, 4), at, Be32(b, at), {}};
    // A size of 1 means a 64-bit size follows the type, in bytes 8 to 15 of the box.
    if (box.size == 1) box.size = (size_t(Be32(b, at + 8)) << 32) | Be32(b, at + 12);
    EXPECT_GE(box.size, 8u);
    EXPECT_LE(at + box.size, to) << box.type << " runs past its parent";
    // Walking stops at the first malformed box. That is already reported, and continuing could
    // loop or read past the end.
    if (box.size < 8 || at + box.size > to) break;
    const auto open = kOpen.find(box.type);
    if (open != kOpen.end()) box.children = Walk(b, at + 8 + open->second, at + box.size);
    boxes.push_back(box);
    at += box.size;
  }
  EXPECT_EQ(to, at) << "boxes do not fill their parent";
  return boxes;
}

const BoxInfo* Find(const std::vector<BoxInfo>& boxes, const std::string& type, int nth = 0) {
  for (const BoxInfo& b : boxes) {
    // nth counts down over boxes of the matching type only, so nth 1 gives the second "trak".
    if (b.type == type && nth-- == 0) return &b;
  }
  return nullptr;
}

std::string HandlerOf(const std::string& file, const BoxInfo& trak) {
  const BoxInfo* mdia = Find(trak.children, "mdia");
  if (!mdia) return "";
  // Walks the children of mdia by their sizes. In hdlr the handler type sits 16 bytes in, after
  // the size, the type, version and flags, and a predefined field.
  for (size_t at = mdia->offset + 8; at + 24 <= mdia->offset + mdia->size; at += Be32(file, at)) {
    if (file.substr(at + 4, 4) == "hdlr") return file.substr(at + 16, 4);
    // A size below 8 would make the walk stand still or go backwards.
    if (Be32(file, at) < 8) break;
  }
  return "";
}

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ksv::InitFFmpeg();
    // One temporary directory serves the whole suite, so clips made once are shared between tests.
    dir_ = new ksv::test::TempDir;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return dir_->file(name); }
  // The input clips, each made by the ffmpeg tool the first time a test asks for it.
  static std::string Clip(const std::string& name) {
    // keyint 25 with scenecut off at 25 fps puts a key frame exactly every second; the trim test
    // relies on this.
    static const std::string h264 =
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params keyint=25:min-keyint=25:scenecut=0 ";
    static const std::map<std::string, std::string> recipes = {
        {"av.mp4",
         "-f lavfi -i testsrc=size=192x96:rate=25:duration=2 -f lavfi -i "
         "sine=frequency=440:sample_rate=48000:duration=2 " +
             h264 + "-c:a aac"},
        {"long.mp4",
         "-f lavfi -i testsrc=size=128x64:rate=25:duration=7 -f lavfi -i "
         "sine=sample_rate=48000:duration=7 " +
             h264 + "-c:a aac"},
        {"raw.h264", "-f lavfi -i testsrc=size=128x64:rate=25:duration=1 " + h264 + "-f h264"},
    };
    const std::string path = Path(name);
    // Each clip is made once per suite run; an error from the tool fails the test that first asked
    // for it.
    if (!std::filesystem::exists(path)) {
      EXPECT_EQ("", ksv::test::makeClip(recipes.at(name), path));
    }
    return path;
  }
  static ksv::test::TempDir* dir_;
};

ksv::test::TempDir* PipelineTest::dir_ = nullptr;

class WholePipe : public PipelineTest, public testing::WithParamInterface<bool> {};

TEST_P(WholePipe, WritesAPlayableSphericalMp4WithTheAudioCopied) {
  // The parameter turns on hardware decoding and hardware encoding together.
  const bool hardware = GetParam();
  const std::string in = Clip("av.mp4");
  const std::string out = Path(hardware ? "hw.mp4" : "sw.mp4");
  // nb_read_frames comes from ffprobe actually reading the frames, not from the container's
  // header.
  const int frames = std::stoi(ksv::test::probeStream(in, "v:0", "nb_read_frames"));
  ExportOptions o;
  o.hardwareDecode = o.hardwareEncode = hardware;
  o.total = static_cast<uint64_t>(frames);
  const Outcome r = Export(in, out, o);
  ASSERT_EQ(1, r.ended) << r.out;
  EXPECT_EQ(0, r.canceled + r.failed);
  if (hardware) {
    EXPECT_NE(std::string::npos, r.out.find("use videotoolbox decode.")) << r.out;
  }

  EXPECT_EQ(frames, std::stoi(ksv::test::probeStream(out, "v:0", "nb_read_frames")));
  EXPECT_EQ("h264", ksv::test::probeStream(out, "v:0", "codec_name"));
  // Tolerance of one frame at 25 fps (0.04 s).
  EXPECT_NEAR(ProbeDouble(in, "v:0", "duration"), ProbeDouble(out, "v:0", "duration"), 0.04 + 1e-6);
  const std::string md5 = AudioMd5(in);
  EXPECT_FALSE(md5.empty());
  EXPECT_EQ(md5, AudioMd5(out)) << "audio packets are copied bit for bit";

  const std::vector<std::string> lines = ProgressLines(r.out);
  // One line per encoded packet plus the line printed at flush. For the 50-frame clip, that is
  // 1/50 = "0.02" first, then 50/50 capped to "0.99", then ceil(1) = "1".
  ASSERT_EQ(static_cast<size_t>(frames) + 1, lines.size());
  EXPECT_EQ("0.02", lines[0]);
  EXPECT_EQ("0.99", lines[frames - 1]);
  EXPECT_EQ("1", lines.back());
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LE(std::stod(lines[i - 1]), std::stod(lines[i]));

  EXPECT_EQ("Stereo 3D\nSpherical Mapping",
            ksv::test::ffprobe(
                "-select_streams v:0 -show_entries stream_side_data=side_data_type -of default=nw=1:nk=1 '" +
                out + "'"));
  // Decoding the whole output must produce no warning at all.
  std::string warnings;
  ksv::test::runCommand("ffmpeg -v warning -i '" + out + "' -f null - 2>&1", &warnings);
  EXPECT_EQ("", warnings);
  // Nothing left beside the output.
  size_t entries = 0;
  // Counts files named as the output plus a dot and a suffix; none may remain after the run.
  for (const auto& e : std::filesystem::directory_iterator(dir_->path()))
    entries += e.path().string().find(out + ".") == 0;
  EXPECT_EQ(0u, entries);
}

INSTANTIATE_TEST_SUITE_P(Decoders, WholePipe, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Hardware" : "Software";
                         });

// The boxes of the spatial-media formats land where players look for them, with every enclosing
// size fixed. The video is copied, not re-encoded: the boxes are what is tested here.
TEST_F(PipelineTest, SphericalAndSpatialAudioBoxesInPlace) {
  struct Case {
    std::string stereo;
    bool spatial;
  };
  for (const Case& c :
       {Case{"mono", true}, Case{"top-bottom", false}, Case{"left-right", false}, Case{"", true}}) {
    SCOPED_TRACE(c.stereo);
    const std::string out = Path("boxes-" + c.stereo + ".mp4");
    ExportOptions o;
    // Video packets go straight to the sink, so the boxes are tested without an encoder in the
    // way.
    o.transcode = false;
    o.stereo = c.stereo;
    o.spatialAudio = c.spatial;
    const Outcome r = Export(Clip("av.mp4"), out, o);
    ASSERT_EQ(1, r.ended) << r.out;

    const std::string file = ksv::test::readFile(out);
    const std::vector<BoxInfo> top = Walk(file, 0, file.size());
    const BoxInfo* moov = Find(top, "moov");
    ASSERT_NE(nullptr, moov);
    const BoxInfo* videoTrak = nullptr;
    const BoxInfo* audioTrak = nullptr;
    // Each track is sorted by its handler type: "vide" is the video track, and anything else
    // counts as audio.
    for (int i = 0; const BoxInfo* t = Find(moov->children, "trak", i); ++i) {
      (HandlerOf(file, *t) == "vide" ? videoTrak : audioTrak) = t;
    }
    ASSERT_NE(nullptr, videoTrak);
    ASSERT_NE(nullptr, audioTrak);
    // The spherical uuid box has to be the video track's last child.
    const BoxInfo& last = videoTrak->children.back();
    const std::string sideData = ksv::test::ffprobe(
        "-select_streams v:0 -show_entries stream_side_data=side_data_type,projection,type -of default=nw=1 "
        "'" +
        out + "'");
    if (c.stereo.empty()) {
      EXPECT_NE("uuid", last.type);
      EXPECT_EQ("", sideData);
    } else {
      ASSERT_EQ("uuid", last.type);
      const std::string expect =
          std::string("\xFF\xCC\x82\x63\xF8\x55\x4A\x93\x88\x14\x58\x7A\x02\x52\x1F\xDD", 16) +
          ksv::mp4::SphericalXml("equirectangular", c.stereo);
      // The box is 8 bytes of header plus the 16-byte identifier plus the XML; expect already
      // holds the identifier, hence 24 + size - 16.
      EXPECT_EQ(24 + expect.size() - 16, last.size);
      EXPECT_EQ(expect, file.substr(last.offset + 8, last.size - 8));
      EXPECT_NE(std::string::npos,
                file.find("<GSpherical:StereoMode>" + c.stereo + "</GSpherical:StereoMode>"));
      EXPECT_EQ("side_data_type=Stereo 3D\ntype=" +
                    std::string(c.stereo == "mono"         ? "2D"
                                : c.stereo == "top-bottom" ? "top and bottom"
                                                           : "side by side") +
                    "\nside_data_type=Spherical Mapping\nprojection=equirectangular",
                sideData);
    }
    const BoxInfo* mp4a = audioTrak;
    for (const char* t : {"mdia", "minf", "stbl", "stsd", "mp4a"}) {
      mp4a = Find(mp4a->children, t);
      ASSERT_NE(nullptr, mp4a) << t;
    }
    std::vector<std::string> entryChildren;
    for (const BoxInfo& b : mp4a->children) entryChildren.push_back(b.type);
    if (c.spatial) {
      // SA3D has to follow esds directly, as the second child of the mp4a entry.
      ASSERT_EQ((std::vector<std::string>{"esds", "SA3D"}),
                std::vector<std::string>(entryChildren.begin(), entryChildren.begin() + 2));
      const BoxInfo* sa3d = Find(mp4a->children, "SA3D");
      EXPECT_EQ(36u, sa3d->size);
      const std::vector<uint8_t> want = ksv::mp4::SpatialAudioBox();
      EXPECT_EQ(std::string(want.begin(), want.end()), file.substr(sa3d->offset, 36));
    } else {
      EXPECT_EQ(nullptr, Find(mp4a->children, "SA3D"));
    }
    std::vector<bool> spatial;
    ASSERT_EQ(0, ksv::mp4::ReadSpatialAudioTracksFromFile(out, &spatial));
    // The video track comes first and is never spatial; only the audio track carries the case's
    // flag.
    EXPECT_EQ((std::vector<bool>{false, c.spatial}), spatial);

    EXPECT_EQ(ksv::test::probeStream(Clip("av.mp4"), "v:0", "nb_read_frames"),
              ksv::test::probeStream(out, "v:0", "nb_read_frames"));
    std::string warnings;
    ksv::test::runCommand("ffmpeg -v warning -i '" + out + "' -f null - 2>&1", &warnings);
    EXPECT_EQ("", warnings);
  }
}

TEST_F(PipelineTest, TrimCutsFromTheKeyFrameAtTheStartToTheEnd) {
  const std::string out = Path("trim.mp4");
  // Key frames at every whole second, so a cut starting at 2000 ms starts on a key frame.
  ASSERT_EQ((std::vector<long long>{0, 1000, 2000, 3000, 4000, 5000, 6000}),
            ksv::test::keyFrameTimesMs(Clip("long.mp4")));
  ExportOptions o;
  o.trimStart = 2000;
  o.trimEnd = 5000;
  o.total = 75;
  const Outcome r = Export(Clip("long.mp4"), out, o);
  ASSERT_EQ(1, r.ended) << r.out;
  EXPECT_NEAR(3.0, ProbeDouble(out, "v:0", "duration"), 0.04 + 1e-6);
  // 3 s at 25 fps is 75 frames; one frame either way is allowed.
  EXPECT_NEAR(75, std::stoi(ksv::test::probeStream(out, "v:0", "nb_read_frames")), 1);
  // The audio is cut to the same 3 s, with a looser tolerance.
  EXPECT_NEAR(3.0, ProbeDouble(out, "a:0", "duration"), 0.05);
  EXPECT_EQ("1", ProgressLines(r.out).back());
}

TEST_F(PipelineTest, FailuresEndTheJobFailedAndCancelEndsItCanceled) {
  {
    SCOPED_TRACE("a stage refuses frame 10");
    ExportOptions o;
    o.stage = std::make_shared<TestStage>();
    o.stage->refuseAt = 10;
    const Outcome r = Export(Clip("av.mp4"), Path("refused.mp4"), o);
    EXPECT_EQ(1, r.failed);
    EXPECT_EQ(0, r.ended + r.canceled);
    // A refusal with no reason set reaches on_error_ as -1.
    EXPECT_EQ(-1, r.code) << "the stage gave no reason";
    // Close reaches the stage exactly once even though the job failed.
    EXPECT_EQ(1, o.stage->closes);
    EXPECT_EQ(10, o.stage->seen);
    // A failed job leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(Path("refused.mp4")));
  }
  {
    SCOPED_TRACE("cancel");
    ExportOptions o;
    o.stage = std::make_shared<TestStage>();
    o.stage->holdAt = 10;
    o.cancelAtHold = true;
    const Outcome r = Export(Clip("av.mp4"), Path("canceled.mp4"), o);
    EXPECT_EQ(1, r.canceled);
    EXPECT_EQ(0, r.ended + r.failed);
    EXPECT_EQ(1, o.stage->closes);
    // The cancel has to stop the source before all 50 frames have reached the stage.
    EXPECT_LT(o.stage->seen, 50);
    EXPECT_FALSE(std::filesystem::exists(Path("canceled.mp4")));
  }
  {
    SCOPED_TRACE("a cut whose start cannot be sought");
    ExportOptions o;
    o.trimStart = 500;
    o.trimEnd = 900;
    // The raw stream has no index, so the cut cannot start there, and the pipe reports code 1.
    const Outcome r = Export(Clip("raw.h264"), Path("unsought.mp4"), o);
    EXPECT_EQ(1, r.failed);
    EXPECT_EQ(1, r.code);
  }
  {
    SCOPED_TRACE("an output that cannot be opened");
    const Outcome r = Export(Clip("av.mp4"), Path("missing-folder/out.mp4"), ExportOptions{});
    EXPECT_EQ(1, r.failed);
    // The muxer's open error is logged to stdout, which Export captured.
    EXPECT_NE(std::string::npos, r.out.find("avio open error:")) << r.out;
  }
}

// How the encode stage sets up its encoder, read back from the opened encoder's options.
TEST_F(PipelineTest, EncoderSettings) {
  // The demuxer provides a real video stream whose time base and 25 fps rate the encoder should
  // take on.
  ksv::Demuxer demuxer(Clip("av.mp4"));
  ASSERT_EQ(0, demuxer.Open(nullptr));
  AVStream* video = demuxer.video_stream();
  struct Case {
    bool hardware;
    int bitRate;
    AVPixelFormat input;
    std::string x264params;
    AVPixelFormat opened;
    int kind;
  };
  const Case cases[] = {
      {false, 20000000, AV_PIX_FMT_YUV420P, "force-cfr=1", AV_PIX_FMT_YUV420P, ksv::EncodeFilter::kLibx264},
      {false, -1, AV_PIX_FMT_YUV420P, "", AV_PIX_FMT_YUV420P, ksv::EncodeFilter::kLibx264},
      {false, -1, AV_PIX_FMT_VIDEOTOOLBOX, "", AV_PIX_FMT_NV12, ksv::EncodeFilter::kLibx264},
      {true, -1, AV_PIX_FMT_VIDEOTOOLBOX, "", AV_PIX_FMT_NV12, ksv::EncodeFilter::kH264VideoToolbox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hardware << " " << c.bitRate << " " << c.input);
    ksv::MediaContext ctx;
    ctx.input_stream = video;
    ctx.output_stream.codecpar = ksv::NewAVCodecParameters();
    avcodec_parameters_copy(ctx.output_stream.codecpar.get(), video->codecpar);
    // Only the pixel format differs from the clip's own parameters.
    ctx.output_stream.codecpar->format = c.input;
    ksv::EncodeFilter encode;
    encode.hardware_ = c.hardware;
    encode.bit_rate_ = c.bitRate;
    encode.preset_ = "veryfast";
    encode.tune_ = "film";
    // Init has to reach a next stage; the sink is never opened, so no file is written.
    auto sink = std::make_shared<ksv::MuxSink>("mp4", Path("unused.mp4"));
    encode.next_filter_ = sink;
    ASSERT_TRUE(encode.Init(&ctx));
    AVCodecContext* enc = encode.context();
    EXPECT_EQ(c.kind, encode.encoder_kind());
    EXPECT_EQ(c.opened, enc->pix_fmt);
    EXPECT_TRUE(enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    EXPECT_EQ(0, av_cmp_q(video->time_base, enc->time_base)) << "the input's own time base";
    EXPECT_EQ(0, av_cmp_q(AVRational{25, 1}, enc->framerate));
    uint8_t* value = nullptr;
    if (c.kind == ksv::EncodeFilter::kLibx264) {
      ASSERT_EQ(0, av_opt_get(enc->priv_data, "preset", 0, &value));
      EXPECT_STREQ("veryfast", reinterpret_cast<char*>(value));
      av_freep(&value);
      ASSERT_EQ(0, av_opt_get(enc->priv_data, "x264-params", 0, &value));
      EXPECT_EQ(c.x264params, value ? reinterpret_cast<char*>(value) : "");
      av_freep(&value);
    }
    if (c.bitRate > 0) {
      EXPECT_EQ(c.bitRate, enc->bit_rate);
    }
    // Init copied the opened encoder's parameters back, including the extradata of the global
    // header.
    EXPECT_GT(ctx.output_stream.codecpar->extradata_size, 0) << "global headers for the MP4 writer";
  }
}

// The software encoder's preset and tune words in any letter case, in a Turkish locale, whose case
// rules do not fold "I" to "i": the encoder opens and encodes as the lower-case words make it do in
// C (its headers and first packet, which carries its settings as text, are the same).
TEST_F(PipelineTest, EncoderWordsInAnyCaseEncodeAsInCInATurkishLocale) {
  ksv::test::TempDir locales;
  // Builds a Turkish locale into a directory of its own.
  ASSERT_EQ("", ksv::test::buildLocale(locales.path(), "tr_TR.UTF-8", ","));
  ksv::Demuxer demuxer(Clip("av.mp4"));
  ASSERT_EQ(0, demuxer.Open(nullptr));
  AVStream* video = demuxer.video_stream();
  // The encoder's global headers and the packet of one grey frame, or "refused".
  const auto encoded = [video](const std::string& preset, const std::string& tune) {
    ksv::MediaContext ctx;
    ctx.input_stream = video;
    ctx.output_stream.codecpar = ksv::NewAVCodecParameters();
    avcodec_parameters_copy(ctx.output_stream.codecpar.get(), video->codecpar);
    ctx.output_stream.codecpar->format = AV_PIX_FMT_YUV420P;
    ksv::EncodeFilter encode;
    encode.hardware_ = false;
    encode.bit_rate_ = 4000000;
    encode.thread_count_ = 1;
    encode.preset_ = preset;
    encode.tune_ = tune;
    encode.next_filter_ = std::make_shared<ksv::MuxSink>("mp4", Path("unused.mp4"));
    if (!encode.Init(&ctx)) return std::string("refused");
    const AVCodecParameters* par = ctx.output_stream.codecpar.get();
    std::string out(reinterpret_cast<const char*>(par->extradata), par->extradata_size);
    const AVFramePtr frame = ksv::NewAVFrame(par->width, par->height, AV_PIX_FMT_YUV420P, 32);
    for (int p = 0; p < 3; ++p)
      std::memset(frame->data[p], 128, frame->linesize[p] * (p ? (par->height + 1) / 2 : par->height));
    frame->pts = 0;
    ZORMPacketPtr packet;
    if (!encode.Test(&ctx, frame, &packet)) return std::string("refused");
    return out + std::string(reinterpret_cast<const char*>(packet->packet->data), packet->packet->size);
  };
  const struct {
    const char* preset;
    const char* tune;
    const char* lowerPreset;
    const char* lowerTune;
  } cases[] = {
      {"MEDIUM", "zerolatency", "medium", "zerolatency"},
      {"veryfast", "FILM", "veryfast", "film"},
      {"SuperFast", "StillImage", "superfast", "stillimage"},
      {"ULTRAFAST", "ZEROLATENCY+GRAIN", "ultrafast", "zerolatency+grain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preset << " " << c.tune);
    // Reference result: the lower-case words, encoded under the locale the test started with.
    const std::string inC = encoded(c.lowerPreset, c.lowerTune);
    ASSERT_NE("refused", inC);
    ksv::test::ScopedLocale turkish(locales.path(), "tr_TR.UTF-8");
    ASSERT_TRUE(turkish.ok()) << turkish.error();
    // Only LC_NUMERIC goes back to C, so numbers in the encoder's settings text are printed as in
    // C while case folding stays Turkish.
    std::setlocale(LC_NUMERIC, "C");  // as meridex keeps it; the encoder writes its settings with printf
    const std::string inTurkish = encoded(c.preset, c.tune);
    EXPECT_NE("refused", inTurkish);
    // Compared with == rather than EXPECT_EQ, so binary bytes do not end up in the failure
    // message.
    EXPECT_TRUE(inC == inTurkish) << "the encoder's output differs from C's";
  }
}

}  // namespace
