// The feature matcher: its reading of offset texts, what it pools from a generated picture, and the
// offset it writes when there is nothing to solve.
#include "Matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <thread>

#include "MatcherImpl.h"
#include "built_locale.h"
#include "calibration_truth.h"

namespace {

using namespace ksv;
using namespace ksv::test;

TEST(Matcher, ReadsOffsetTextsAndRefusesOnesThatCannotDescribeTheirLenses) {
  struct Case {
    const char* name;
    std::string text;
    int ok;
    int count, type, width, height;
  };
  const std::string lens = "728.5_760_760_0.5_-1_90_";
  const Case cases[] = {
      {"own type word", "2_" + lens + lens + "3040_1520_1284", 1, 2, 1284, 3040, 1520},
      {"no type word", "2_" + lens + lens + "3040_1520", 1, 2, 260, 3040, 1520},
      {"runs of separators", "2__" + lens + "_" + lens + "3040__1520_1284__", 1, 2, 1284, 3040, 1520},
      {"short", "2_" + lens + "3040_1520_1284", 0, 0, 0, 0, 0},
      {"empty", "", 0, 0, 0, 0, 0},
      {"leading separator", "_2_" + lens + lens + "3040_1520_1284", 0, 0, 0, 0, 0},
      {"no lens", "0_3040_1520_4", 0, 0, 0, 0, 0},
      {"seven lenses", "7_" + lens + lens + lens + lens + lens + lens + lens + "1_1_4", 0, 0, 0, 0, 0},
      {"huge count", "99999999999_1_1", 0, 0, 0, 0, 0},
      {"not a number", "2_" + lens + "nan_760_760_0_0_90_3040_1520_1284", 0, 0, 0, 0, 0},
      {"zero width", "2_" + lens + lens + "0_1520_1284", 0, 0, 0, 0, 0},
      {"second lens cut by a NUL",
       "2_" + lens + std::string("728.5\0_760_760_0_0_90_", 22) + "3040_1520_1284", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x, y, r, roll, pitch, yaw;
    int count = -1, type = -1, width = -1, height = -1;
    EXPECT_EQ(c.ok, MatcherImpl::parseOffset(c.text, x, y, r, roll, pitch, yaw, count, type, width, height));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.height, height);
    if (!c.ok) {
      EXPECT_TRUE(x.empty() && r.empty() && yaw.empty()) << "a refused text leaves no lens";
    }
    if (c.ok) {
      EXPECT_EQ(std::vector<float>({728.5f, 728.5f}), r);
      EXPECT_EQ(std::vector<float>({0.5f, 0.5f}), yaw);
      EXPECT_EQ(std::vector<float>({-1.f, -1.f}), pitch);
    }
  }
}

TEST(Matcher, GivesNoOffsetWithoutAUsableInit) {
  struct Case {
    const char* name;
    void (*setUp)(Matcher&);
  };
  const Case cases[] = {
      {"no init", [](Matcher&) {}},
      {"short offset", [](Matcher& m) { m.init("2_728_760_760_0_0_90_3040_1520_1284", nullptr); }},
      {"three lenses for version 5",
       [](Matcher& m) {
         std::vector<float> v{100, 300, 500};
         m.setType(4, 5);
         m.init(v, v, v, 640, 320, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matcher matcher;
    c.setUp(matcher);
    matcher.addImage(cv::Mat::zeros(320, 640, CV_8UC3));
    std::string offset = "stale";
    EXPECT_EQ(-1, matcher.getOffset(offset));
    EXPECT_EQ("", offset);
  }
}

// A featureless picture gives no pairs: the offset is the circles given to init with the
// version's starting angles and the type word of setType.
TEST(Matcher, WithoutPairsWritesTheCirclesAndStartingAngles) {
  Matcher matcher;
  matcher.setType(3, 3);
  std::vector<float> x{160, 480}, y{160, 161}, r{150, 151.25f};
  matcher.init(x, y, r, 640, 320, nullptr);
  matcher.addImage(cv::Mat::zeros(320, 640, CV_8UC3));
  matcher.addImage(cv::Mat::zeros(320, 640, CV_8UC2));  // ignored
  std::string offset;
  EXPECT_EQ(0, matcher.getOffset(offset));
  EXPECT_EQ(
      "2_150.000_160.000_160.000_0.000_0.000_0.000_151.250_480.000_161.000_0.000_0.000_180.000_640_320_771",
      offset);
  EXPECT_EQ(12u, matcher.impl()->poolA().size());
  matcher.clearMatchPoints();
  EXPECT_EQ(12u, matcher.impl()->poolA().size());
}

// The same in a locale whose decimal point is not '.', as a host program may set: the offset is
// the C locale's text, which every reader of an offset expects.
TEST(Matcher, WritesItsOffsetAsTheCLocaleDoesInAnyLocale) {
  std::string error;
  const std::string& folder = commaLocaleFolder(&error);
  ASSERT_TRUE(error.empty()) << error;
  for (const CommaLocale& locale : commaLocales()) {
    SCOPED_TRACE(locale.name);
    const ScopedLocale scoped(folder, locale.name);
    ASSERT_TRUE(scoped.ok()) << scoped.error();
    ASSERT_STREQ(locale.decimalPoint, std::localeconv()->decimal_point);
    Matcher matcher;
    matcher.setType(3, 3);
    std::vector<float> x{160.0625f, 480}, y{160, 161.5f}, r{150, 151.25f};
    matcher.init(x, y, r, 640, 320, nullptr);
    matcher.addImage(cv::Mat::zeros(320, 640, CV_8UC3));
    std::string offset;
    EXPECT_EQ(0, matcher.getOffset(offset));
    EXPECT_EQ(
        "2_150.000_160.062_160.000_0.000_0.000_0.000_151.250_480.000_161.500_0.000_0.000_180.000_640_320_771",
        offset);
  }
}

// Every pooled pair is one scene point: where the generator's camera sees lens A's point, it sees
// the same direction at lens B's point.
TEST(Matcher, PoolsPairsThatSeeTheSameDirection) {
  CameraModel camera = truthCamera();
  const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera);
  // The worker reports after it has marked the picture done, so the report may come after
  // getEuler has returned; declared before the matcher, so that it outlives the workers.
  std::atomic<int> reported{-1};
  Matcher matcher;
  matcher.setType(camera.lensType(), camera.version());
  std::vector<float> x{float(camera.lens[0].cx), float(camera.lens[1].cx)};
  std::vector<float> y{float(camera.lens[0].cy), float(camera.lens[1].cy)};
  std::vector<float> r{float(camera.lens[0].radius), float(camera.lens[1].radius)};
  matcher.init(x, y, r, camera.width, camera.height, [&](void*, int pairs) { reported = pairs; });
  matcher.addImage(picture);
  std::vector<float> cx, cy, rr, roll, pitch, yaw;
  matcher.getEuler(cx, cy, rr, roll, pitch, yaw);
  EXPECT_EQ(x, cx);
  EXPECT_EQ(std::vector<float>({90, 90}), roll);

  const auto& a = matcher.impl()->poolA();
  const auto& b = matcher.impl()->poolB();
  const auto& views = matcher.impl()->viewRecords();
  ASSERT_EQ(12u, a.size());
  size_t pairs = 0, far = 0;
  for (size_t v = 0; v < a.size(); ++v) {
    ASSERT_EQ(a[v].size(), b[v].size());
    for (size_t k = 0; k < a[v].size(); ++k) {
      cv::Vec3d dir;
      cv::Point2d expected;
      ASSERT_TRUE(fisheyeToDirection(camera, views[v].lensA, a[v][k], &dir));
      ASSERT_TRUE(projectToFisheye(camera, views[v].lensB, dir, &expected));
      if (cv::norm(expected - cv::Point2d(b[v][k])) > 1.5) ++far;
      ++pairs;
    }
  }
  for (int waited = 0; reported < 0 && waited < 10000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(int(pairs), reported.load());
  EXPECT_GE(pairs, 200u);
  EXPECT_LE(far, pairs / 50) << far << " of " << pairs << " pairs off by more than 1.5 px";
}

}  // namespace
