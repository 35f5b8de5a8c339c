// Decode -> encode -> mux of a 3840 x 1920 H.264 clip with libx264 preset medium: the pipe
// beside the ffmpeg tool doing the same work in the same run. Prints frames per second of both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>

#include "decode_filter.h"
#include "encode_filter.h"
#include "ffmpeg_util.h"
#include "file_media_src.h"
#include "media_clips.h"
#include "media_pipe.h"
#include "mux_sink.h"
#include "progress_filter.h"
#include "queue_filter.h"
#include "temp_dir.h"

namespace {

// Each iteration transcodes kFrames frames, and the fps counter divides kFrames times the
// iteration count by real time: 2 iterations taking 8 s in all give 120 / 8 = 15 fps. kThreads
// goes to the pipe's decoder and encoder and to both -threads flags of the tool, so each side gets
// the same thread count.
constexpr int kWidth = 3840, kHeight = 1920, kFrames = 60, kThreads = 8;

// Builds the input once, with the fast ultrafast preset so that setup stays cheap. -frames:v caps
// the video at kFrames and -t 2 bounds the sine audio. A failed build is only printed to stderr.
struct Clip {
  Clip() {
    ksv::InitFFmpeg();
    ksv::Configuration::getInstance().level = ksv::LOG_ERROR;  // per-packet log lines are not the work
    path = dir.file("clip.mp4");
    const std::string err = ksv::test::makeClip(
        "-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
            ":rate=30 -f lavfi -i sine=sample_rate=48000 -frames:v " + std::to_string(kFrames) +
            " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac",
        path);
    if (!err.empty()) std::cerr << err << "\n";
  }
  ksv::test::TempDir dir;
  std::string path;
};

// A function-local static, so the clip is made by whichever benchmark runs first and both
// transcode the same file. Its temp dir lives until the program exits.
Clip& TheClip() {
  static Clip clip;
  return clip;
}

// Video takes src → decode → queue → encode → progress → sink, while audio packets go from the
// source straight to the sink. Both on_end_ and on_error_ fulfil the promise, so the wait returns
// either way. A failed Prepare returns before anything runs.
void RunPipe(const std::string& in, const std::string& out) {
  auto src = std::make_shared<ksv::FileMediaSrc>(in);
  auto sink = std::make_shared<ksv::MuxSink>("mp4", out);
  sink->projection_ = "equirectangular";
  sink->stereo_mode_ = "mono";
  // Software decoding with kThreads threads.
  auto decode = std::make_shared<ksv::DecodeFilter>(false, false, kThreads);
  // Holds at most 10 decoded frames between decoder and encoder.
  auto queue = std::make_shared<ksv::QueueFilter<ksv::AVFramePtr>>(10);
  auto encode = std::make_shared<ksv::EncodeFilter>();
  encode->preset_ = "medium";
  encode->thread_count_ = kThreads;
  auto progress = std::make_shared<ksv::ProgressFilter<ksv::ZORMPacketPtr>>(0, kFrames);
  decode->next_filter_ = queue;
  queue->next_filter_ = encode;
  encode->next_filter_ = progress;
  progress->next_filter_ = sink;
  src->video_chain_ = decode;
  src->audio_chain_ = sink;
  auto pipe = std::make_shared<ksv::MediaPipe>();
  std::promise<void> done;
  pipe->on_end_ = [&] { done.set_value(); };
  pipe->on_error_ = [&](int) { done.set_value(); };
  pipe->AddMediaSrc(src);
  if (!pipe->Prepare()) return;
  pipe->Run();
  done.get_future().wait();
  pipe->Release();
}

void BM_PipeTranscode(benchmark::State& state) {
  Clip& clip = TheClip();
  const std::string out = clip.dir.file("pipe.mp4");
  // The progress lines go to the descriptor: it is pointed at /dev/null meanwhile.
  std::fflush(stdout);
  // The real stdout is saved so that it can be restored after the loop. If /dev/null cannot be
  // opened, output stays on the terminal.
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) RunPipe(clip.path, out);
  if (saved >= 0) ::dup2(saved, STDOUT_FILENO);
  for (const int fd : {null, saved})
    if (fd >= 0) ::close(fd);
  state.counters["fps"] = benchmark::Counter(kFrames * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) + " " + std::to_string(kFrames) +
                 " frames, libx264 medium, " + std::to_string(kThreads) + " threads");
}

void BM_FfmpegToolTranscode(benchmark::State& state) {
  Clip& clip = TheClip();
  const std::string out = clip.dir.file("tool.mp4");
  const std::string threads = std::to_string(kThreads);
  for (auto _ : state) {
    ksv::test::makeClip("-threads " + threads + " -i '" + clip.path +
                            "' -c:v libx264 -preset medium -threads " + threads + " -c:a copy",
                        out);
  }
  state.counters["fps"] = benchmark::Counter(kFrames * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel("ffmpeg -c:v libx264 -preset medium, same clip");
}

// Real time, because both sides encode on several threads and the main thread's CPU time would not
// show the work. Two fixed iterations per side keep the run short.
BENCHMARK(BM_FfmpegToolTranscode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PipeTranscode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
