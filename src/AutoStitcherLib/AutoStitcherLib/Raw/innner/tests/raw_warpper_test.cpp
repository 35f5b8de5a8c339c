// Bayer-mosaic sampling, remaps, blends and hot-pixel removal against values worked out by hand
// and against a plain, one-sample-at-a-time reading of the hot-pixel scan.
#include "raw_warpper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using ksv::raw::rawImageData;
using ksv::raw::uvRawImageData;
using View = rawImageData<unsigned short>;

// The view borrows the matrix's buffer and row step, so the matrix must outlive it and padded rows
// are read correctly.
View viewOf(cv::Mat& m) { return View(m.cols, m.rows, static_cast<int>(m.step[0]), m.data); }

// Every sample holds its row index.
cv::Mat rowIndexMosaic(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  // Row r holds the value r, so a same-colour bilinear read gives the interpolated row position:
  // rows 4 and 6 at weight 0.5 give 5.
  for (int r = 0; r < rows; ++r) m.row(r).setTo(r);
  return m;
}

// Each case is traced by hand: R2(3, 5) rounds down to red site (4, 2) with fx = fy = 0.5, and
// GG2(4, 4) on the grid 100r + c blends 304, 405, 403 and 504 at s = d = 0.5 to give 404.
TEST(BayerSamplers, HandWorkedPositions) {
  cv::Mat rows = rowIndexMosaic(12, 12);
  const View v = viewOf(rows);
  cv::Mat grid(12, 12, CV_16UC1);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c) grid.at<unsigned short>(r, c) = static_cast<unsigned short>(100 * r + c);
  const View g = viewOf(grid);
  // The samplers run when the array is built; SCOPED_TRACE then names whichever case fails.
  const struct {
    const char* name;
    unsigned short got, want;
  } cases[] = {
      {"R2(3, 5) reads rows 4 and 6", v.R2(3.0f, 5.0f), 5},
      {"B2(4, 4) reads rows 3 and 5", v.B2(4.0f, 4.0f), 4},
      {"R2 where the even column + 2 reaches the width", v.R2(10.0f, 4.0f), 0},
      {"R2 at a negative position", v.R2(-1.5f, 4.0f), 0},
      {"B2 where the odd row + 2 reaches the height", v.B2(3.0f, 11.0f), 0},
      {"GG2 at a green site returns it", g.GG2(5.0f, 4.0f), 405},
      {"GG2 at a green site on a blue row", g.GG2(4.0f, 5.0f), 504},
      {"GG2 at a red site: mean of its four greens", g.GG2(4.0f, 4.0f), 404},
      {"GG2 at (0, 1) needs column -1", g.GG2(0.0f, 1.0f), 0},
      {"GG2 whose diamond reaches the last row", g.GG2(5.0f, 10.0f), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A view over unsigned short stores results in 0 to 65535, so a flat 40000 comes back unchanged
// from every colour.
TEST(BayerSamplers, SamplesAbove32767KeepTheirValue) {
  cv::Mat flat(8, 8, CV_16UC1, cv::Scalar(40000));
  const View v = viewOf(flat);
  EXPECT_EQ(v.R2(2.5f, 2.5f), 40000);
  EXPECT_EQ(v.B2(3.5f, 3.5f), 40000);
  EXPECT_EQ(v.GG2(3.0f, 2.0f), 40000);
}

TEST(BayerSamplers, WrapAroundPlanesAndEightBitReading) {
  // The four-row, eight-column mosaic gives a red plane four columns wide and two rows high, with
  // mosaic column 6 as plane column 3.
  cv::Mat m(4, 8, CV_16UC1, cv::Scalar(0));
  // Red plane (every even row and column): plane column 0 holds 100, plane column 3 holds 300.
  for (int r = 0; r < 4; r += 2) {
    m.at<unsigned short>(r, 0) = 100;
    m.at<unsigned short>(r, 6) = 300;
  }
  const uvRawImageData<unsigned short> uv(m.cols, m.rows, static_cast<int>(m.step[0]), m.data);
  // Plane column 3 wraps to column 0, giving (300 + 100) / 2; with fy = 0, row 1 has no effect.
  EXPECT_EQ(uv.R(3.5f, 0.0f), 200);   // plane column 3 blends with plane column 0
  EXPECT_EQ(uv.R(0.0f, -3.0f), 100);  // above the top, both rows are row 0

  const struct {
    unsigned int sample;
    unsigned char redBlue, green;
  } levels[] = {{4079, 254, 127}, {4080, 255, 127}, {8159, 255, 254}, {8160, 255, 255}, {0xFFFF, 255, 255}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.sample);
    EXPECT_EQ(ksv::raw::redBlueTo8(l.sample), l.redBlue);
    EXPECT_EQ(ksv::raw::greenTo8(l.sample), l.green);
  }
}

// remap with a 2 x 3 cell map makes a 4 x 6 mosaic; remap2 reads a full-resolution map in mosaic
// coordinates.
TEST(BayerRemap, CellMapsAndFullResolutionMaps) {
  cv::Mat src = rowIndexMosaic(16, 16);
  cv::Mat map(2, 3, CV_32FC2, cv::Scalar(1.0f, 1.0f));
  map.at<cv::Point2f>(0, 1) = cv::Point2f(-0.5f, 3.0f);  // outside: the cell keeps its value
  cv::Mat dst;
  ksv::raw::remap(src, dst, map);
  // cv::Size is (width, height): six columns for the map's three, four rows for its two.
  ASSERT_EQ(dst.size(), cv::Size(6, 4));
  cv::Mat preset(4, 6, CV_16UC1, cv::Scalar(7));
  ksv::raw::remap(src, preset, map);
  // The outside map element (0, 1) covers output rows 0 to 1, columns 2 to 3, which keep the
  // preset 7.
  EXPECT_EQ(preset.at<unsigned short>(0, 2), 7);
  EXPECT_EQ(preset.at<unsigned short>(1, 3), 7);
  // Cell (1, 1) of the source: rows 2 and 3 for the two rows of each output cell.
  EXPECT_EQ(preset.at<unsigned short>(0, 0), 2);
  EXPECT_EQ(preset.at<unsigned short>(1, 1), 3);
  // Two by two is smaller than the 4 x 6 the map needs, so the call must throw.
  cv::Mat small(2, 2, CV_16UC1);
  EXPECT_THROW(ksv::raw::remap(src, small, map), cv::Exception);

  // Four rows by three columns: the odd width alone triggers the rejection.
  cv::Mat odd(4, 3, CV_32FC2, cv::Scalar(4.0f, 4.0f));
  try {
    cv::Mat out;
    ksv::raw::remap2(src, out, odd);
    FAIL() << "an odd map was accepted";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -10);
    EXPECT_EQ(e.err, "image size should be even");
    EXPECT_EQ(e.func, "remap2");
  }
  cv::Mat even(2, 2, CV_32FC2, cv::Scalar(4.0f, 4.0f));
  // Output site (1, 1) is blue; (100, 5) lies far past the 16-column mosaic.
  even.at<cv::Point2f>(1, 1) = cv::Point2f(100.0f, 5.0f);
  cv::Mat out;
  ksv::raw::remap2(src, out, even);
  EXPECT_EQ(out.at<unsigned short>(0, 0), 4);  // red at (4, 4)
  EXPECT_EQ(out.at<unsigned short>(0, 1), 4);  // green at (4, 4): its four neighbours' mean
  EXPECT_EQ(out.at<unsigned short>(1, 1), 0);  // outside the mosaic
}

TEST(BayerRemap, StripsAreDemosaicedPerColour) {
  // Red 1600, greens 3200, blue 800: eight-bit 100, 100, 50.
  cv::Mat src(16, 16, CV_16UC1);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      src.at<unsigned short>(r, c) = (r % 2 == 0 && c % 2 == 0) ? 1600 : (r % 2 && c % 2) ? 800 : 3200;
  cv::Mat map(3, 2, CV_32FC2, cv::Scalar(6.3f, 7.7f));
  map.at<cv::Point2f>(2, 1) = cv::Point2f(-3.0f, 4.0f);
  cv::Mat strip;
  ksv::raw::remap_raw2rgb(src, strip, map, cv::Rect(0, 0, 2, 3));
  ASSERT_EQ(strip.type(), CV_8UC3);
  ASSERT_EQ(strip.size(), cv::Size(2, 3));
  // Vec3b holds B, G, R, so blue's 50 comes first.
  EXPECT_EQ(strip.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 100, 100));
  EXPECT_EQ(strip.at<cv::Vec3b>(2, 1), cv::Vec3b(0, 0, 0));
}

// Each case fills its own 2 x 2 cell, column pair 2k to 2k + 1, with one weight element at column
// k.
TEST(BayerAlphaBlend, WeightsPerCellAndSizeChecks) {
  // One cell per case: weights, samples and the worked-out result.
  const struct {
    const char* name;
    int wa, wb;
    unsigned short a, b, expected;
  } cases[] = {
      {"even weights: the mean, rounded down", 128, 128, 1001, 2000, 1500},
      {"255 and 0 scale by 255/256", 255, 0, 1001, 2000, 997},
      {"bright samples with weights past 256 stay white", 255, 255, 60000, 60000, 65535},
      {"the sum just reaching 65535", 255, 1, 65535, 255, 65280},
      {"the sum just past 65535", 200, 200, 42000, 42000, 65535},
  };
  const int n = static_cast<int>(std::size(cases));
  cv::Mat a(2, 2 * n, CV_16UC1), b(2, 2 * n, CV_16UC1), wa(1, n, CV_8UC1), wb(1, n, CV_8UC1);
  for (int k = 0; k < n; ++k) {
    a.colRange(2 * k, 2 * k + 2).setTo(cases[k].a);
    b.colRange(2 * k, 2 * k + 2).setTo(cases[k].b);
    wa.at<unsigned char>(0, k) = static_cast<unsigned char>(cases[k].wa);
    wb.at<unsigned char>(0, k) = static_cast<unsigned char>(cases[k].wb);
  }
  // dst must already exist; it is zeroed so that unwritten cells would show.
  cv::Mat dst(2, 2 * n, CV_16UC1, cv::Scalar(0));
  ksv::raw::raw_alfaBlender(a, b, wa, wb, dst);
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(cases[k].name);
    for (int y = 0; y < 2; ++y)
      for (int x = 2 * k; x < 2 * k + 2; ++x) EXPECT_EQ(dst.at<unsigned short>(y, x), cases[k].expected);
  }
  cv::Mat tooSmall(2, 4, CV_16UC1);
  // Two by four is narrower than the ten columns the five weight elements imply.
  EXPECT_THROW(ksv::raw::raw_alfaBlender(a, b, wa, wb, tooSmall), cv::Exception);
  cv::Mat empty;
  EXPECT_THROW(ksv::raw::raw_alfaBlender(a, b, wa, wb, empty), cv::Exception);
}

TEST(BayerMedians, AgreeWithSorting) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 60000);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<unsigned short> nine(9), eighteen(18);
    // One trial in three draws from 0 to 3 only, so many values repeat and ties are tested.
    for (auto& v : nine) v = static_cast<unsigned short>(trial % 3 ? value(rng) : value(rng) % 4);
    for (auto& v : eighteen) v = static_cast<unsigned short>(trial % 3 ? value(rng) : value(rng) % 4);
    std::vector<unsigned short> sorted9 = nine, sorted18 = eighteen;
    std::sort(sorted9.begin(), sorted9.end());
    std::sort(sorted18.begin(), sorted18.end());
    EXPECT_EQ(ksv::raw::opt_med9(nine.data()), sorted9[4]);
    // With eighteen values, rank (18 - 1) / 2 = 8 is the lower of the two middle values.
    EXPECT_EQ(ksv::raw::quick_select(eighteen.data(), 18), sorted18[8]);  // the lower median
  }
}

// The removal read the plain way: one sample at a time in the scan order, on the mosaic as it is.
void referenceRemoval(cv::Mat& m, double factor) {
  auto at = [&](int r, int c) -> unsigned short& { return m.at<unsigned short>(r, c); };
  // A sample counts as hot only if factor times each of its 24 neighbours in the 5 x 5 window is
  // at most its own value; one brighter neighbour keeps it.
  auto visit = [&](int py, int px, bool green) {
    const double p = at(py, px);
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if ((dy || dx) && factor * at(py + dy, px + dx) > p) return;
    // Nine samples two apart, including the sample itself, are all its own colour.
    std::vector<unsigned short> v;
    for (int dy = -2; dy <= 2; dy += 2)
      for (int dx = -2; dx <= 2; dx += 2) v.push_back(at(py + dy, px + dx));
    // A green sample also takes the nine samples at odd offsets -1, 1 and 3, eighteen in all, so
    // index 8 is the lower median.
    if (green)
      for (int dy = -1; dy <= 3; dy += 2)
        for (int dx = -1; dx <= 3; dx += 2) v.push_back(at(py + dy, px + dx));
    std::sort(v.begin(), v.end());
    // The write is in place, so later visits see repaired values.
    at(py, px) = v[(v.size() - 1) / 2];
  };
  // The margin of 4 keeps the +3 green offset inside: on 16 rows, r runs from 4 to 10, so rows 0
  // to 3 and 12 to 15 are never visited.
  for (int r = 4; r < m.rows - 4; r += 2)
    for (int c = 4; c < m.cols - 4; c += 2) {
      // Within each cell the order is red, the green below it, the green to its right, then blue.
      visit(r, c, false);
      visit(r + 1, c, true);
      visit(r, c + 1, true);
      visit(r + 1, c + 1, false);
    }
}

TEST(BayerHotPixels, SmallMosaics) {
  struct Case {
    std::string name;
    std::vector<std::pair<cv::Point, int>> set;   // (column, row) -> value
    std::vector<std::pair<cv::Point, int>> want;  // after the removal
    int fill = 100;
  };
  const std::vector<Case> cases = {
      {"isolated hot red replaced by its colour's median", {{{6, 6}, 1000}}, {{{6, 6}, 100}}},
      {"isolated hot blue", {{{7, 7}, 5000}}, {{{7, 7}, 100}}},
      {"hot green on a blue row", {{{6, 7}, 900}}, {{{6, 7}, 100}}},
      {"two bright neighbours are an edge, both kept",
       {{{6, 6}, 1000}, {{7, 6}, 900}},
       {{{6, 6}, 1000}, {{7, 6}, 900}}},
      {"within a factor 1.6 of a neighbour: kept", {{{8, 8}, 159}}, {{{8, 8}, 159}}},
      {"margin rows and columns untouched",
       {{{2, 6}, 1000}, {{6, 3}, 1000}, {{13, 6}, 1000}},
       {{{2, 6}, 1000}, {{6, 3}, 1000}, {{13, 6}, 1000}}},
      {"flat zeros stay zeros", {}, {{{6, 6}, 0}, {{9, 9}, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat m(16, 16, CV_16UC1, cv::Scalar(c.fill));
    // cv::Point is (column, row), so (6, 7) is row 7, column 6: a green on a blue row.
    for (const auto& s : c.set) m.at<unsigned short>(s.first) = static_cast<unsigned short>(s.second);
    ksv::raw::removeBadPixels(m, 1.6);
    for (const auto& w : c.want) EXPECT_EQ(m.at<unsigned short>(w.first), w.second) << w.first;
  }

  // A hot red repaired first changes the median of the hot green after it in the scan.
  cv::Mat m(16, 16, CV_16UC1, cv::Scalar(100));
  m.at<unsigned short>(6, 6) = 1000;  // red, repaired to 100
  m.at<unsigned short>(6, 7) = 300;   // green on the red row: hot, but hides the red until it is gone
  cv::Mat reference = m.clone();
  ksv::raw::removeBadPixels(m, 1.6);
  referenceRemoval(reference, 1.6);
  // Checked against the unrepaired red, the green is kept because 1.6 x 1000 > 300; once the red
  // is 100, 160 < 300 makes it hot, so 100 at both shows that the red was visited first.
  EXPECT_EQ(m.at<unsigned short>(6, 6), 100);
  EXPECT_EQ(m.at<unsigned short>(6, 7), 100);
  // An infinity norm of zero means every sample matches the reference scan.
  EXPECT_EQ(cv::norm(m, reference, cv::NORM_INF), 0.0);
}

TEST(BayerHotPixels, BandedRemovalEqualsTheScanOnAFullMosaic) {
  // Noise, clusters and isolated hot samples above 32767, on a mosaic tall enough for every band.
  std::mt19937 rng(11);
  cv::Mat m(400, 300, CV_16UC1);
  // The upper bound is exclusive; the noise ratio 1100 / 900 is under 1.6, so noise alone is never
  // hot.
  cv::randu(m, 900, 1100);
  std::uniform_int_distribution<int> row(0, 399), col(0, 299), level(2000, 65535);
  for (int i = 0; i < 3000; ++i) {
    const int r = row(rng), c = col(rng), v = level(rng);
    m.at<unsigned short>(r, c) = static_cast<unsigned short>(v);
    // Every fifth hot value is copied to the row below, making vertical pairs that the neighbour
    // check keeps.
    if (i % 5 == 0 && r + 1 < 400) m.at<unsigned short>(r + 1, c) = static_cast<unsigned short>(v);
  }
  cv::Mat reference = m.clone();
  const cv::Mat before = m.clone();
  ksv::raw::removeBadPixels(m, 1.6);
  referenceRemoval(reference, 1.6);
  // More than a thousand changed samples show the removal acted.
  EXPECT_GT(cv::countNonZero(m != before), 1000);
  EXPECT_EQ(cv::countNonZero(m != reference), 0);
}

}  // namespace
