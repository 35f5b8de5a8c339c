/*
 * Tests three things: FFmpegErrorToString, the FFmpeg log callback that InitFFmpeg installs, and
 * InitFFmpeg's once-only setup. The log tests send a message through av_vlog and capture stdout,
 * where the callback writes, so they see exactly what the callback prints for each level and
 * length.
 */
#include "ffmpeg_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FFmpegErrorToString, GivesFFmpegsTexts) {
  struct Case {
    int code;
    std::string text;
  };
  // Unknown codes fall back to FFmpeg's generic "Error number ... occurred" text.
  const Case cases[] = {
      {AVERROR_EOF, "End of file"},
      {AVERROR(EAGAIN), std::strerror(EAGAIN)},
      {AVERROR(ENOENT), "No such file or directory"},
      {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
      {-123456, "Error number -123456 occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.text, ksv::FFmpegErrorToString(c.code));
  }
  EXPECT_EQ(-541478725, AVERROR_EOF);
}

// Logs through FFmpeg itself, so the callback sees what FFmpeg hands it.
std::string LogThroughFFmpeg(int level, const char* fmt, ...) {
  // Repeated calls are harmless because setup runs only once, so every log test can call this.
  ksv::InitFFmpeg();
  testing::internal::CaptureStdout();
  va_list args;
  va_start(args, fmt);
  // A null context means the message carries no class name; the level alone decides whether it is
  // printed.
  av_vlog(nullptr, level, fmt, args);
  va_end(args);
  return testing::internal::GetCapturedStdout();
}

TEST(FFmpegLogCallback, PassesErrorsAndAboveOnly) {
  struct Case {
    int level;
    bool logged;
  };
  // ERROR and the more severe levels are printed; WARNING and anything less severe print nothing.
  const Case cases[] = {{AV_LOG_PANIC, true},    {AV_LOG_FATAL, true}, {AV_LOG_ERROR, true},
                        {AV_LOG_WARNING, false}, {AV_LOG_INFO, false}, {AV_LOG_VERBOSE, false},
                        {AV_LOG_DEBUG, false},   {AV_LOG_TRACE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string out = LogThroughFFmpeg(c.level, "decoder said %d\n", 7);
    if (c.logged) {
      // FFmpeg's own newline gives way to the logger's: one line, no empty one after it.
      EXPECT_EQ(1, CountOf(out, "[ERROR ")) << out;
      EXPECT_EQ(1, CountOf(out, "\n")) << out;
      EXPECT_NE(std::string::npos, out.find("]FFmpeg Log:decoder said 7\n")) << out;
    } else {
      EXPECT_EQ("", out);
    }
  }
}

TEST(FFmpegLogCallback, LongMessagesAreCutToTheLoggersBound) {
  const std::string longText(2000, 'x');
  // The text goes through "%s", so it is never read as a format string.
  const std::string out = LogThroughFFmpeg(AV_LOG_ERROR, "%s", longText.c_str());
  const size_t at = out.find("FFmpeg Log:");
  ASSERT_NE(std::string::npos, at);
  // 1024 characters with the prefix's 11 and the 5 of the cut marker.
  EXPECT_EQ(std::string(1024 - 11 - 5, 'x') + "[...]\n", out.substr(at + std::strlen("FFmpeg Log:")));
}

TEST(InitFFmpeg, RunsOnceAcrossThreadsAndInstallsTheCallback) {
  // The once-flag lives for the process, so this runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. It exits 0 only if "ffmpeg init" appeared once at INFO
  // level across five calls from four threads plus the main one, and an error logged afterwards
  // went through the callback.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([] { ksv::InitFFmpeg(); });
        for (auto& t : threads) t.join();
        ksv::InitFFmpeg();
        av_log(nullptr, AV_LOG_ERROR, "after init\n");
        const std::string out = testing::internal::GetCapturedStdout();
        const bool once = CountOf(out, "ffmpeg init") == 1 && out.find("[INFO ") != std::string::npos;
        const bool routed = out.find("FFmpeg Log:after init") != std::string::npos;
        std::exit(once && routed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
