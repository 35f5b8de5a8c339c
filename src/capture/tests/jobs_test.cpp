// How a run ends when its job throws: the shader failure and every other exception.
#include "jobs.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_writes.h"
#include "shader_error.h"

namespace {

// Holds the text of the latest critical message; each case clears it first, so a message left from
// an earlier case cannot make a check pass.
QString gLastCritical;
// Installed as Qt's message handler, it keeps only critical messages and passes nothing on to the
// handler it replaced.
void keepCritical(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg) gLastCritical = message;
}

// The line goes out in one write: an interruption's line, written from another thread, cannot
// land inside it.
TEST(JobGuards, ShaderFailureEndsTheJobWithSeven) {
  int status = 0;
  const std::vector<std::string> writes = ksv::test::outputWritesOf([&] {
    status = runCatchingShaderError(
        []() -> int { throw orb3d::shader_error("Creating material failed.", "planescene.cpp", 42); });
  });
  EXPECT_EQ(status, 7);
  // A single-element vector shows the whole line, newline included, went out in one write rather
  // than in pieces.
  EXPECT_EQ(writes,
            std::vector<std::string>{
                "shader runtime error: Creating material failed. file name: planescene.cpp line: 42\n"});
}

TEST(JobGuards, ResultsAndOtherExceptionsPassTheShaderGuard) {
  EXPECT_EQ(runCatchingShaderError([] { return 2; }), 2);
  // Exceptions other than the shader error leave the guard unchanged, for an outer guard to catch.
  EXPECT_THROW(runCatchingShaderError([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(JobGuards, AnyOtherExceptionGivesTenWithAnErrorLine) {
  // Saved so it is restored after the loop; the loop uses only EXPECT checks, so that restore is
  // always reached.
  const QtMessageHandler previous = qInstallMessageHandler(keepCritical);
  struct Case {
    const char* name;
    // A plain function pointer, so only captureless lambdas fit.
    int (*mode)();
    const char* line;
    const char* critical;
  };
  const Case cases[] = {
      {"standard", []() -> int { throw std::out_of_range("index 9"); },
       "error;10;unexpected exception: index 9\n", "unexpected exception: index 9"},
      {"not standard", []() -> int { throw 42; }, "error;10;unexpected exception\n", "unexpected exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gLastCritical.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runCatchingUnexpected(c.mode), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(gLastCritical, c.critical);
  }
  qInstallMessageHandler(previous);
  // After the handler is restored, a normal result passes through: 0 in, 0 out.
  EXPECT_EQ(runCatchingUnexpected([] { return 0; }), 0);
}

}  // namespace
