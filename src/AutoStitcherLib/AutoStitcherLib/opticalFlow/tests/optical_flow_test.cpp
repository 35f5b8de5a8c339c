/*
 * Tests ksv::OpticalFlow, which computes flow in both directions between a strip pair with PixFlow
 * or DIS, keeps per-slot histories of earlier strips, and derives motion masks. Strips come from
 * the wave texture rendered with an exact shift, so a right strip at shift s gives -s from left to
 * right and +s from right to left. setNums sizes the histories; calcOptFlow treats a pair as
 * still, while calcFrameOptFlow also uses the slot's stored strips and the incoming flow in its
 * output arguments. Calls that do not fit the slot or the strips must end in an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "MaskedDisFlow.h"
#include "OpticalFlow.h"
#include "flow_scene.h"

namespace {

// Strips are 1080 x 60; the interior drops 40 rows at top and bottom and 10 columns at each side,
// leaving 1000 x 40 pixels.
constexpr int kRows = 1080;
constexpr int kCols = 60;
// Flow near the strip ends is extrapolated from the inside; the accuracy promise holds away from them.
const cv::Rect kInterior(10, 40, kCols - 20, kRows - 80);

struct Shift {
  float x;
  float y;
};

// Lets gtest print a parameter as "(x, y)" in failure messages.
void PrintTo(const Shift& s, std::ostream* os) { *os << "(" << s.x << ", " << s.y << ")"; }

// Largest deviation of either component from a constant vector over the interior.
float maxDeviation(const cv::Mat& flow, cv::Vec2f expected) {
  // Every interior pixel is checked, so one stray vector fails the test instead of averaging out.
  float worst = 0.0f;
  for (int y = kInterior.y; y < kInterior.y + kInterior.height; ++y) {
    for (int x = kInterior.x; x < kInterior.x + kInterior.width; ++x) {
      const cv::Vec2f d = flow.at<cv::Vec2f>(y, x) - expected;
      worst = std::max({worst, std::fabs(d[0]), std::fabs(d[1])});
    }
  }
  return worst;
}

class KnownShift : public ::testing::TestWithParam<Shift> {};

// The right strip shows the left strip's content moved by -shift, so a left pixel matches the right
// strip at -shift and a right pixel the left strip at +shift.
TEST_P(KnownShift, PixFlowRecoversItInBothDirections) {
  const Shift s = GetParam();
  const ksv::test::WaveTexture texture(11);
  const cv::Mat left = texture.render(kRows, kCols, 0.0f, 0.0f);
  // Right pixel (x, y) shows the texture at (x + s.x, y + s.y), so the content of left pixel p
  // sits at p - s on the right.
  const cv::Mat right = texture.render(kRows, kCols, s.x, s.y);
  const cv::Mat leftBefore = left.clone();

  ksv::OpticalFlow flow;
  // One history slot; slot 0 is the one used below.
  flow.setNums(1);
  cv::Mat ltor, rtol;
  flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);

  ASSERT_EQ(ltor.type(), CV_32FC2);
  ASSERT_EQ(rtol.type(), CV_32FC2);
  ASSERT_EQ(ltor.size(), left.size());
  ASSERT_EQ(rtol.size(), left.size());
  EXPECT_LE(maxDeviation(ltor, cv::Vec2f(-s.x, -s.y)), 0.25f);
  EXPECT_LE(maxDeviation(rtol, cv::Vec2f(s.x, s.y)), 0.25f);
  // Forward and backward flows should cancel; their sum gets slightly more slack than either flow
  // alone.
  const cv::Mat sum = ltor + rtol;
  EXPECT_LE(maxDeviation(sum, cv::Vec2f(0, 0)), 0.3f);
  // The input strips must come back unchanged.
  EXPECT_EQ(cv::norm(left, leftBefore, cv::NORM_INF), 0.0);
}

// Whole, half and quarter pixels, purely vertical shifts of both signs, and one diagonal shift.
INSTANTIATE_TEST_SUITE_P(WholeAndSubPixel, KnownShift,
                         ::testing::Values(Shift{2.0f, 0.0f}, Shift{3.0f, 0.0f}, Shift{1.5f, 0.0f},
                                           Shift{2.25f, 0.0f}, Shift{0.0f, 1.0f}, Shift{0.0f, -0.5f},
                                           Shift{2.5f, 0.5f}));

TEST(OpticalFlowSlots, HistoriesFollowSetNumsAndHoldOpaqueStrips) {
  const ksv::test::WaveTexture texture(3);
  const cv::Mat left = texture.render(120, 60, 0, 0);
  const cv::Mat right = texture.render(120, 60, 2, 0);
  ksv::OpticalFlow flow;
  // A new object starts with six slots in each history.
  EXPECT_EQ(flow.leftHistory.size(), 6u);
  EXPECT_EQ(flow.rightHistory.size(), 6u);
  flow.setNums(1);
  cv::Mat ltor, rtol;
  flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);

  // Both stored strips are four-channel with every alpha at 255, although the inputs were
  // three-channel.
  for (const cv::Mat* stored : {&flow.leftHistory[0], &flow.rightHistory[0]}) {
    ASSERT_EQ(stored->type(), CV_8UC4);
    cv::Mat alpha;
    cv::extractChannel(*stored, alpha, 3);
    EXPECT_EQ(cv::countNonZero(alpha != 255), 0);
  }
  cv::Mat bgr;
  cv::cvtColor(flow.rightHistory[0], bgr, cv::COLOR_BGRA2BGR);
  // The colour channels of the stored strip equal the input exactly.
  EXPECT_EQ(cv::norm(bgr, right, cv::NORM_INF), 0.0);

  // Growing to three keeps slot 0 and adds empty slots; historyLength still reads 6 afterwards.
  flow.setNums(3);
  ASSERT_EQ(flow.leftHistory.size(), 3u);
  EXPECT_FALSE(flow.leftHistory[0].empty());
  EXPECT_TRUE(flow.leftHistory[1].empty());
  EXPECT_TRUE(flow.rightHistory[2].empty());
  EXPECT_EQ(flow.historyLength, 6);
  // Zero slots empties both histories.
  flow.setNums(0);
  EXPECT_TRUE(flow.leftHistory.empty());
  EXPECT_TRUE(flow.rightHistory.empty());
}

TEST(OpticalFlowSlots, SlotOutsideTheHistoriesThrows) {
  const cv::Mat strip(40, 40, CV_8UC3, cv::Scalar(90, 90, 90));
  ksv::OpticalFlow flow;
  flow.setNums(2);
  cv::Mat ltor, rtol;
  // -1 and 2 lie outside a two-slot history; 6 fits a new object's size but not after setNums(2).
  for (int slot : {-1, 2, 6}) {
    SCOPED_TRACE(slot);
    for (ksv::OPTFLOWTYPE type : {ksv::OPTFLOW_PIXFLOW, ksv::OPTFLOW_DIS}) {
      EXPECT_THROW(flow.calcOptFlow(strip, strip, ltor, rtol, slot, type), std::out_of_range);
      EXPECT_THROW(flow.calcFrameOptFlow(strip, strip, ltor, rtol, slot, type), std::out_of_range);
    }
  }
  // Refused before any work: the output flows and the valid slot stay empty.
  EXPECT_TRUE(ltor.empty());
  EXPECT_TRUE(flow.leftHistory[1].empty());
}

TEST(OpticalFlowSlots, ErrorInsideAFlowThreadReachesTheCallerAndLeavesTheSlot) {
  // Strips that are not BGR give PixFlow no picture; the image library's error is raised on a flow
  // thread and must come back to the caller instead of ending the process.
  const cv::Mat grey(60, 60, CV_8UC1, cv::Scalar(80));
  ksv::OpticalFlow flow;
  flow.setNums(1);
  cv::Mat ltor, rtol;
  // The error crosses back from the worker thread as the library's own exception type.
  EXPECT_THROW(flow.calcOptFlow(grey, grey, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW), cv::Exception);
  // A failed call stores no strips and writes no flow.
  EXPECT_TRUE(flow.leftHistory[0].empty());
  EXPECT_TRUE(ltor.empty());
}

// A frame call on an empty slot must give bit-identical results to a still call, and an unknown
// type value must run PixFlow.
TEST(OpticalFlowFrames, FirstFrameOnEmptySlotEqualsStillAndUnknownTypeRunsPixFlow) {
  const ksv::test::WaveTexture texture(5);
  const cv::Mat left = texture.render(200, 60, 0, 0);
  const cv::Mat right = texture.render(200, 60, 2.5f, 0);

  ksv::OpticalFlow still;
  still.setNums(1);
  cv::Mat stillL, stillR;
  still.calcOptFlow(left, right, stillL, stillR, 0, ksv::OPTFLOW_PIXFLOW);

  // The test treats the value 7 as an unknown type.
  const auto unknown = static_cast<ksv::OPTFLOWTYPE>(7);
  for (bool frameCall : {false, true}) {
    for (ksv::OPTFLOWTYPE type : {ksv::OPTFLOW_PIXFLOW, unknown}) {
      SCOPED_TRACE(::testing::Message() << "frame call " << frameCall << ", type " << type);
      ksv::OpticalFlow flow;
      flow.setNums(1);
      cv::Mat ltor, rtol;
      if (frameCall) {
        flow.calcFrameOptFlow(left, right, ltor, rtol, 0, type);
      } else {
        flow.calcOptFlow(left, right, ltor, rtol, 0, type);
      }
      ASSERT_EQ(ltor.size(), left.size());
      // Exact equality, not a tolerance: on an empty slot there is nothing to lean on, so the
      // frame call has to reduce to the still computation.
      EXPECT_EQ(cv::norm(ltor, stillL, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(rtol, stillR, cv::NORM_INF), 0.0);
      EXPECT_EQ(flow.leftHistory[0].type(), CV_8UC4);
    }
  }
}

TEST(OpticalFlowFrames, NextFrameLeansOnThePreviousStripsOfTheSlot) {
  const ksv::test::WaveTexture texture(8);
  const cv::Mat left = texture.render(300, 60, 0, 0);
  const cv::Mat right = texture.render(300, 60, 2.0f, 0);
  ksv::OpticalFlow flow;
  flow.setNums(1);
  cv::Mat ltor, rtol;
  flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);

  // An unchanged picture keeps 70 % of the previous flow at every level, so a previous flow that is
  // off by one pixel drags the result well away from the fresh estimate.
  cv::Mat offL = ltor + cv::Scalar(1.0, 0.0);
  // The backward flow is pushed the other way, so both previous flows are off by one pixel against
  // the fresh estimate.
  cv::Mat offR = rtol - cv::Scalar(1.0, 0.0);
  // ltor and rtol are in-out: their contents serve as the previous flow and are replaced by the
  // result.
  flow.calcFrameOptFlow(left, right, offL, offR, 0, ksv::OPTFLOW_PIXFLOW);
  const cv::Scalar meanL = cv::mean(offL(kInterior & cv::Rect(0, 0, 60, 300)));
  // The fresh estimate is -2 and the previous about -1; keeping 70 % of it must leave the mean
  // more than 0.4 above -2.
  EXPECT_GT(meanL[0], -2.0 + 0.4);

  // The same previous flow with strips that all changed since then: the new flow stands alone.
  ksv::OpticalFlow fresh;
  fresh.setNums(1);
  // A different texture fills the slot, so every pixel of the next strips differs from the stored
  // ones.
  const cv::Mat otherTexture = ksv::test::WaveTexture(99).render(300, 60, 0, 0);
  fresh.calcOptFlow(otherTexture, otherTexture, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
  // Previous flows one pixel short of the true (-2, 0) and (2, 0).
  cv::Mat prevL = cv::Mat(300, 60, CV_32FC2, cv::Scalar(-1.0, 0.0));
  cv::Mat prevR = cv::Mat(300, 60, CV_32FC2, cv::Scalar(1.0, 0.0));
  fresh.calcFrameOptFlow(left, right, prevL, prevR, 0, ksv::OPTFLOW_PIXFLOW);
  const cv::Scalar freshL = cv::mean(prevL(cv::Rect(10, 40, 40, 220)));
  // With every pixel changed, the result is the fresh -2, not pulled toward the previous -1.
  EXPECT_NEAR(freshL[0], -2.0, 0.25);
  cv::Mat stored;
  // The slot now holds the new left strip, converted back to compare its colour.
  cv::cvtColor(fresh.leftHistory[0], stored, cv::COLOR_BGRA2BGR);
  EXPECT_EQ(cv::norm(stored, left, cv::NORM_INF), 0.0);
}

// ---- DIS path -------------------------------------------------------------------------------------

TEST(OpticalFlowDis, StillPairFindsTheShiftAndStoresGreyStrips) {
  // DIS on slot 2 without setNums uses the six default slots; colour and grey inputs give the same
  // grey history.
  const ksv::test::WaveTexture texture(21);
  const cv::Mat left = texture.render(240, 120, 0, 0);
  const cv::Mat right = texture.render(240, 120, 3.0f, 0);
  cv::Mat greyLeft, greyRight;
  cv::cvtColor(left, greyLeft, cv::COLOR_BGR2GRAY);
  cv::cvtColor(right, greyRight, cv::COLOR_BGR2GRAY);

  for (bool passGrey : {false, true}) {
    SCOPED_TRACE(passGrey ? "grey strips" : "colour strips");
    ksv::OpticalFlow flow;
    cv::Mat ltor, rtol;
    flow.calcOptFlow(passGrey ? greyLeft : left, passGrey ? greyRight : right, ltor, rtol, 2,
                     ksv::OPTFLOW_DIS);
    ASSERT_EQ(ltor.type(), CV_32FC2);
    ASSERT_EQ(ltor.size(), left.size());
    const cv::Rect inner(20, 20, 80, 200);
    EXPECT_NEAR(cv::mean(ltor(inner))[0], -3.0, 0.3);
    EXPECT_NEAR(cv::mean(rtol(inner))[0], 3.0, 0.3);
    // DIS stores single-channel strips, equal to OpenCV's own grey conversion of the input.
    ASSERT_EQ(flow.leftHistory[2].type(), CV_8UC1);
    EXPECT_EQ(cv::norm(flow.leftHistory[2], greyLeft, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(flow.rightHistory[2], greyRight, cv::NORM_INF), 0.0);
    // Only the slot that was named is filled.
    EXPECT_TRUE(flow.leftHistory[0].empty());
  }
}

TEST(OpticalFlowDis, StillFrameKeepsNinetyEightPercentOfTheIncomingFlow) {
  // First frame on an empty slot: each strip is its own background, so nothing moves, and the
  // identical strips pull the fresh estimate toward zero; only 2 % of it may reach the result.
  const cv::Mat strip = ksv::test::WaveTexture(4).render(240, 120, 0, 0);
  ksv::OpticalFlow flow;
  // Incoming flow (3, -1) left to right and its opposite right to left.
  cv::Mat ltor(240, 120, CV_32FC2, cv::Scalar(3.0, -1.0));
  cv::Mat rtol(240, 120, CV_32FC2, cv::Scalar(-3.0, 1.0));
  flow.calcFrameOptFlow(strip, strip, ltor, rtol, 0, ksv::OPTFLOW_DIS);
  ASSERT_EQ(ltor.type(), CV_32FC2);
  cv::Mat channels[2];
  cv::split(ltor, channels);
  double lo, hi;
  cv::minMaxLoc(channels[0], &lo, &hi);
  // If 98 % of 3 is kept, the bound 0.98 x 3 - 0.02 x 3 = 2.88 allows a fresh x estimate down to
  // -3; the upper bound 3 caps it at 3.
  EXPECT_GE(lo, 0.98 * 3.0 - 0.02 * 3.0 - 1e-3);
  EXPECT_LE(hi, 3.0 + 1e-3);
  cv::minMaxLoc(channels[1], &lo, &hi);
  EXPECT_GE(lo, -1.0 - 1e-3);
  // Likewise -0.98 + 0.02 = -0.96 caps the fresh y estimate at 1, and the lower bound -1 holds it
  // at -1 or above.
  EXPECT_LE(hi, -0.98 + 0.02 + 1e-3);

  // The background stays the strip itself: 0.7 x grey + 0.3 x grey.
  cv::Mat grey;
  cv::cvtColor(strip, grey, cv::COLOR_BGR2GRAY);
  // The stored background is the grey strip unchanged.
  EXPECT_EQ(cv::norm(flow.leftHistory[0], grey, cv::NORM_INF), 0.0);
}

TEST(OpticalFlowDis, MovingPixelsTakeTheNewFlow) {
  const ksv::test::WaveTexture texture(4);
  const cv::Mat left = texture.render(240, 120, 0, 0);
  const cv::Mat right = texture.render(240, 120, 3.0f, 0);
  cv::Mat greyLeft, greyRight;
  cv::cvtColor(left, greyLeft, cv::COLOR_BGR2GRAY);
  cv::cvtColor(right, greyRight, cv::COLOR_BGR2GRAY);
  // 255 marks every pixel moving, 0 marks every pixel still.
  cv::Mat moving(240, 120, CV_8UC1, cv::Scalar(255));
  cv::Mat still = cv::Mat::zeros(240, 120, CV_8UC1);
  const cv::Rect inner(20, 20, 80, 200);

  cv::Mat fromZero = cv::Mat::zeros(240, 120, CV_32FC2);
  ksv::flow_detail::calcMaskedDisFlow(greyLeft, greyRight, moving, fromZero);
  // Where all pixels move, the fresh DIS flow replaces the zero start.
  EXPECT_NEAR(cv::mean(fromZero(inner))[0], -3.0, 0.3);

  cv::Mat kept = cv::Mat::zeros(240, 120, CV_32FC2);
  ksv::flow_detail::calcMaskedDisFlow(greyLeft, greyRight, still, kept);
  // Where nothing moves, the zero start is kept up to 2 % of a fresh estimate no larger than 3.5
  // pixels (0.07).
  EXPECT_LE(cv::norm(kept, cv::NORM_INF), 0.02 * 3.5);
}

TEST(OpticalFlowDis, BlendRuleByHand) {
  const cv::Mat level(1, 3, CV_32FC2, cv::Scalar(10.0, -5.0));
  const cv::Mat incoming(1, 3, CV_32FC2, cv::Scalar(1.0, 2.0));
  cv::Mat mask = (cv::Mat_<uchar>(1, 3) << 0, 1, 255);
  cv::Mat out;
  // The mask values 0, 1 and 255 show that any non-zero mask keeps the level flow, while zero
  // takes 98 % of the incoming flow.
  ksv::flow_detail::blendByMotion(level, incoming, mask, out);
  EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(0, 0)[0], 0.02f * 10.0f + 0.98f * 1.0f);
  EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(0, 0)[1], 0.02f * -5.0f + 0.98f * 2.0f);
  EXPECT_EQ(out.at<cv::Vec2f>(0, 1), cv::Vec2f(10.0f, -5.0f));
  EXPECT_EQ(out.at<cv::Vec2f>(0, 2), cv::Vec2f(10.0f, -5.0f));
}

TEST(OpticalFlowDis, BackgroundMovesThirtyPercentTowardTheNewStrip) {
  ksv::OpticalFlow flow;
  flow.setNums(1);
  const cv::Mat first(60, 60, CV_8UC1, cv::Scalar(100));
  const cv::Mat next(60, 60, CV_8UC1, cv::Scalar(111));
  cv::Mat ltor, rtol;
  // The first call on the empty slot stores 100 as background; the second blends in 111.
  flow.calcFrameOptFlow(first, first, ltor, rtol, 0, ksv::OPTFLOW_DIS);
  flow.calcFrameOptFlow(next, next, ltor, rtol, 0, ksv::OPTFLOW_DIS);
  // 0.7 x 100 + 0.3 x 111 = 103.3
  EXPECT_EQ(cv::countNonZero(flow.leftHistory[0] != 103), 0);
  EXPECT_EQ(cv::countNonZero(flow.rightHistory[0] != 103), 0);
}

// ---- calcMotion -----------------------------------------------------------------------------------

class CalcMotion : public ::testing::Test {
 protected:
  ksv::OpticalFlow flow;
  // A flat 40 x 40 grey background of 100, shared by the motion tests.
  cv::Mat background = cv::Mat(40, 40, CV_8UC1, cv::Scalar(100));
};

TEST_F(CalcMotion, IsolatedChangeStaysOneAndThresholdIsInclusive) {
  cv::Mat image = background.clone();
  image.at<uchar>(20, 20) = 110;  // difference 10: changed
  image.at<uchar>(5, 30) = 91;    // difference 9: unchanged
  cv::Mat maskL, maskR;
  // The first image sets maskL and the second maskR; both are compared with backgrounds equal to
  // the fixture.
  flow.calcMotion(image, background, background, background, maskL, maskR);
  ASSERT_EQ(maskL.type(), CV_8UC1);
  // A changed pixel without enough changed neighbours is marked 1, not 255.
  EXPECT_EQ(maskL.at<uchar>(20, 20), 1);
  EXPECT_EQ(maskL.at<uchar>(5, 30), 0);
  EXPECT_EQ(cv::countNonZero(maskL), 1);
  // The second image equals its background, so its mask is empty.
  EXPECT_EQ(cv::countNonZero(maskR), 0);
}

TEST_F(CalcMotion, ChangedRegionMarksItsUnchangedNeighboursMoving) {
  // A 20 x 12 window away from the border holds 240 pixels; the limit is 48 changed ones.
  cv::Mat image = background.clone();
  // The window around a pixel spans rows y - 9 to y + 10 and columns x - 5 to x + 6; at least 48
  // changed pixels in it mark the pixel 255.
  image(cv::Rect(10, 10, 8, 6)).setTo(200);  // 48 changed pixels, rows 10..15, columns 10..17
  cv::Mat maskL, maskR;
  flow.calcMotion(background, image, background, background, maskL, maskR);
  // Pixel (row 19, column 18) is unchanged; its window, rows 10..29 and columns 13..24, holds
  // 6 x 5 = 30 changed pixels: not enough.
  EXPECT_EQ(maskR.at<uchar>(19, 18), 0);
  // Pixel (row 20, column 11): window rows 11..30, columns 6..17 holds 5 x 8 = 40: not enough.
  EXPECT_EQ(maskR.at<uchar>(20, 11), 0);
  // Pixel (row 15, column 20) is unchanged; window rows 6..25, columns 15..26 holds 6 x 3 = 18.
  EXPECT_EQ(maskR.at<uchar>(15, 20), 0);
  // Pixel (row 19, column 13) is unchanged; window rows 10..29, columns 8..19 holds all 48.
  EXPECT_EQ(maskR.at<uchar>(19, 13), 255);
  // A changed pixel inside the region is moving too.
  EXPECT_EQ(maskR.at<uchar>(12, 12), 255);
  EXPECT_EQ(cv::countNonZero(maskL), 0);

  cv::Mat single;
  // The one-mask form yields the same mask as maskR of the two-mask form for these inputs.
  flow.calcMotion(background, image, background, background, single);
  EXPECT_EQ(cv::norm(single, maskR, cv::NORM_INF), 0.0);
}

TEST_F(CalcMotion, SingleRowOrColumnHasEmptyWindows) {
  for (cv::Size size : {cv::Size(15, 1), cv::Size(1, 15)}) {
    SCOPED_TRACE(size);
    const cv::Mat flat(size, CV_8UC1, cv::Scalar(50));
    cv::Mat maskL, maskR;
    flow.calcMotion(flat, flat, flat, flat, maskL, maskR);
    // On a single row or column, every pixel comes out 255 although nothing changed.
    EXPECT_EQ(cv::countNonZero(maskL != 255), 0);
    EXPECT_EQ(cv::countNonZero(maskR != 255), 0);
  }
}

TEST_F(CalcMotion, FloatFormKeepsEarlierMarks) {
  cv::Mat image = background.clone();
  image(cv::Rect(10, 10, 10, 10)).setTo(150);
  cv::Mat mask;
  flow.calcMotion(image, background, mask);
  // This form writes a float mask, 255 where moving.
  ASSERT_EQ(mask.type(), CV_32FC1);
  // Window of pixel (15, 15): rows 5..24, columns 9..20, 240 elements; 100 changed >= 48.
  EXPECT_EQ(mask.at<float>(15, 15), 255.0f);
  // Window of pixel (35, 35): rows 25..39, columns 29..39: no change.
  EXPECT_EQ(mask.at<float>(35, 35), 0.0f);
  const int marked = cv::countNonZero(mask);
  EXPECT_GT(marked, 0);
  // A call with no change keeps every earlier mark, so this form only adds to the mask.
  flow.calcMotion(background, background, mask);
  EXPECT_EQ(cv::countNonZero(mask), marked);
  EXPECT_EQ(mask.at<float>(15, 15), 255.0f);
}

// ---- Mismatched calls ------------------------------------------------------------------------------

// Calls a caller's bug could make: each must end in the image library's error, not in a read past a
// buffer (the sanitizer build would report one).
TEST(OpticalFlowMismatch, CallsThatDoNotFitTheSlotOrTheStripsAreRefused) {
  // Same-size colour, wider colour, grey and four-channel strips for mixing in the calls below.
  const cv::Mat strip(48, 60, CV_8UC3, cv::Scalar(90, 120, 150));
  const cv::Mat wider(48, 72, CV_8UC3, cv::Scalar(90, 120, 150));
  const cv::Mat grey(48, 60, CV_8UC1, cv::Scalar(100));
  const cv::Mat bgra(48, 60, CV_8UC4, cv::Scalar::all(100));
  struct Case {
    const char* name;
    std::function<void(ksv::OpticalFlow&, cv::Mat&, cv::Mat&)> call;
  } cases[] = {
      {"grey strips stored by DIS, then a PixFlow frame",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         // DIS leaves grey strips in slot 0; the PixFlow frame then finds strips of the wrong
         // kind.
         f.calcOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_DIS);
         f.calcFrameOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_PIXFLOW);
       }},
      {"colour strips stored by PixFlow, then a DIS frame",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         f.calcOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_PIXFLOW);
         f.calcFrameOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_DIS);
       }},
      {"DIS background of another size than the strips",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         f.calcOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_DIS);
         // The slot holds a 60-wide background while the new strips are 72 wide.
         f.calcFrameOptFlow(wider, wider, a, b, 0, ksv::OPTFLOW_DIS);
       }},
      {"PixFlow frame with grey strips",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         f.calcFrameOptFlow(grey, grey, a, b, 0, ksv::OPTFLOW_PIXFLOW);
       }},
      {"PixFlow frame with four-channel strips",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         f.calcFrameOptFlow(bgra, bgra, a, b, 0, ksv::OPTFLOW_PIXFLOW);
       }},
      {"PixFlow frame with a previous flow of one channel",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         f.calcOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_PIXFLOW);
         // The previous flow has one channel where two are expected.
         a = cv::Mat(48, 60, CV_32FC1, cv::Scalar(0));
         f.calcFrameOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_PIXFLOW);
       }},
      {"PixFlow frame with a previous flow and no previous strips",
       [&](ksv::OpticalFlow& f, cv::Mat& a, cv::Mat& b) {
         // Unlike an empty previous flow, which makes a still call, a filled one on an empty slot
         // is refused.
         a = cv::Mat(48, 60, CV_32FC2, cv::Scalar(0, 0));
         b = a.clone();
         f.calcFrameOptFlow(strip, strip, a, b, 0, ksv::OPTFLOW_PIXFLOW);
       }},
      {"motion against a background of another size",
       [&](ksv::OpticalFlow& f, cv::Mat&, cv::Mat&) {
         cv::Mat l, r;
         // The first background is cut to 30 x 30 against 60 x 48 strips.
         f.calcMotion(grey, grey, grey(cv::Rect(0, 0, 30, 30)), grey, l, r);
       }},
      {"motion into a mask of another size",
       [&](ksv::OpticalFlow& f, cv::Mat&, cv::Mat&) {
         cv::Mat mask(10, 10, CV_8UC1, cv::Scalar(0));
         // A preallocated mask of the wrong size is refused rather than reallocated.
         f.calcMotion(grey, grey, grey, grey, mask);
       }},
      {"float motion against a previous image of another size",
       [&](ksv::OpticalFlow& f, cv::Mat&, cv::Mat&) {
         cv::Mat mask;
         f.calcMotion(grey, grey(cv::Rect(0, 0, 30, 30)), mask);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::OpticalFlow flow;
    flow.setNums(1);
    cv::Mat ltor, rtol;
    // Each case runs on a new object with one slot, so no case sees another's history.
    EXPECT_THROW(c.call(flow, ltor, rtol), cv::Exception);
  }
}

}  // namespace
