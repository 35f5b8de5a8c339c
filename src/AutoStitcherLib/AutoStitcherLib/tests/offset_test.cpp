#include "Offset.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Vector3d.h"
#include "built_locale.h"
#include "impl/fixed_text.h"
#include "offsettoken.h"

namespace {

using F = std::vector<float>;
using I = std::vector<int>;

// Per-lens values as the text orders them within a lens.
struct LensValues {
  F radius, cx, cy, yaw, pitch, roll;
};

// The two lenses of a text whose lens tokens count 1 to 12.
const LensValues kCountingLenses = {{1, 7}, {2, 8}, {3, 9}, {4, 10}, {5, 11}, {6, 12}};

struct ParseCase {
  const char* name;
  std::string text;
  int count;
  int version;
  I type, width, height;
  LensValues lens;
  std::string formatted;
};

const std::string kCanonical =
    "2_1520.000_760.000_760.000_0.000_0.000_0.000_1500.500_2280.250_758.125_180.000_-1.500_0.250_3040_1520_"
    "1293";

const ParseCase kParseCases[] = {
    {"canonical two-lens",
     kCanonical,
     2,
     5,
     {13, 13},
     {3040, 3040},
     {1520, 1520},
     {{1520, 1500.5f}, {760, 2280.25f}, {760, 758.125f}, {0, 180}, {0, -1.5f}, {0, 0.25f}},
     kCanonical},
    {"two-lens with 17 tokens takes its type word from the last token",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_640_480_999_1284",
     2,
     5,
     {4, 4},
     {640, 640},
     {480, 480},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_640_480_1284"},
    {"two-lens without type word (15 tokens) is lens type 4, version 1",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_3040_1520",
     2,
     1,
     {4, 4},
     {3040, 3040},
     {1520, 1520},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_3040_1520_260"},
    {"short two-lens text: missing tokens read 0",
     "2_1500_760_760",
     2,
     1,
     {4, 4},
     {0, 0},
     {0, 0},
     {{1500, 0}, {760, 0}, {760, 0}, {0, 0}, {0, 0}, {0, 0}},
     "2_1500.000_760.000_760.000_0.000_0.000_0.000_0.000_0.000_0.000_0.000_0.000_0.000_0_0_260"},
    {"empty tokens, numeric prefixes and a tiny negative",
     "2_ 12.5px__-0.0001_1e2_abc_+3_7_8_9_10_11_12_640_480.9_1028",
     2,
     4,
     {4, 4},
     {640, 640},
     {480, 480},
     {{12.5f, 7}, {0, 8}, {-0.0001f, 9}, {100, 10}, {0, 11}, {3, 12}},
     "2_12.500_0.000_-0.000_100.000_0.000_3.000_7.000_8.000_9.000_10.000_11.000_12.000_640_480_1028"},
    {"count 2 always selects the two-lens form",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_13_14_15_16_17_18_19",
     2,
     0,
     {19, 19},
     {13, 13},
     {14, 14},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_13_14_19"},
    // A type word is two bytes: anything else reads as absent, and no version is negative.
    {"two-lens type word -1 reads as absent",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_640_480_-1",
     2,
     1,
     {4, 4},
     {640, 640},
     {480, 480},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_640_480_260"},
    {"two-lens type word 2147483648 reads as absent",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_640_480_2147483648",
     2,
     1,
     {4, 4},
     {640, 640},
     {480, 480},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_640_480_260"},
    {"two-lens type word 65535 is version 255 and type 255, the largest",
     "2_1_2_3_4_5_6_7_8_9_10_11_12_640_480_65535",
     2,
     255,
     {255, 255},
     {640, 640},
     {480, 480},
     kCountingLenses,
     "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_640_480_65535"},
    {"N-lens type word and version -2147483648 read as 0",
     "1_800_960_961.5_-2_0.5_90_1920_1920_-2147483648_-2147483648",
     1,
     0,
     {0},
     {1920},
     {1920},
     {{800}, {960}, {961.5f}, {-2}, {0.5f}, {90}},
     "1_800.000_960.000_961.500_-2.000_0.500_90.000_1920_1920_0_0"},
    {"one lens, N-lens form",
     "1_800.000_960.000_961.500_-2.000_0.500_90.000_1920_1920_1293_3",
     1,
     3,
     {1293},
     {1920},
     {1920},
     {{800}, {960}, {961.5f}, {-2}, {0.5f}, {90}},
     "1_800.000_960.000_961.500_-2.000_0.500_90.000_1920_1920_1293_3"},
    {"three lenses, N-lens form",
     "3_1_2_3_4_5_6_100_200_7_11_12_13_14_15_16_300_400_8_21_22_23_24_25_26_500_600_9_6",
     3,
     6,
     {7, 8, 9},
     {100, 300, 500},
     {200, 400, 600},
     {{1, 11, 21}, {2, 12, 22}, {3, 13, 23}, {4, 14, 24}, {5, 15, 25}, {6, 16, 26}},
     "3_1.000_2.000_3.000_4.000_5.000_6.000_100_200_7_11.000_12.000_13.000_14.000_15.000_16.000_300_400_8_"
     "21.000_22.000_23.000_24.000_25.000_26.000_500_600_9_6"},
    {"short N-lens text: only lenses with tokens are held, missing values read 0, the last token is the "
     "version (and a lens value where it stands)",
     "3_1_2_3_4_5_6_7_8_9_10_11",
     3,
     11,
     {9, 0},
     {7, 0},
     {8, 0},
     {{1, 10}, {2, 11}, {3, 0}, {4, 0}, {5, 0}, {6, 0}},
     "3_1.000_2.000_3.000_4.000_5.000_6.000_7_8_9_10.000_11.000_0.000_0.000_0.000_0.000_0_0_0_11"},
    // A count is only a claim: tables are sized by the tokens, whatever the count says.
    {"count beyond int, three tokens",
     "99999999999_1_2",
     INT_MAX,
     2,
     {0},
     {0},
     {0},
     {{1}, {2}, {0}, {0}, {0}, {0}},
     "2147483647_1.000_2.000_0.000_0.000_0.000_0.000_0_0_0_2"},
    {"count of a hundred million, three tokens",
     "100000000_1_2",
     100000000,
     2,
     {0},
     {0},
     {0},
     {{1}, {2}, {0}, {0}, {0}, {0}},
     "100000000_1.000_2.000_0.000_0.000_0.000_0.000_0_0_0_2"},
    {"count without any lens token", "7", 7, 7, {}, {}, {}, {}, "7_7"},
    {"empty text", "", 0, 0, {}, {}, {}, {}, "0_0"},
    {"negative count reads as no lens", "-3_1_2_7", 0, 7, {}, {}, {}, {}, "0_7"},
    {"garbage", "abc_def", 0, 0, {}, {}, {}, {}, "0_0"},
};

TEST(Offset, ParseAndFormatTable) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    ksv::Offset o;
    o.setOffset(c.text);
    EXPECT_EQ(o.text, c.text);

    int n = -1;
    ksv::Lens::LENSVER v = -1;
    std::vector<ksv::Lens::LENSTYPE> type;
    I w, h;
    F x, y, r, roll, pitch, yaw;
    EXPECT_EQ(o.getCircleNum(n), 1);
    EXPECT_EQ(o.getVersion(v), 1);
    EXPECT_EQ(o.getLensType(type), 1);
    EXPECT_EQ(o.getWidthAndHeight(w, h), 1);
    EXPECT_EQ(o.getCircle(x, y, r), 1);
    EXPECT_EQ(o.getEuler(roll, pitch, yaw), 1);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(r, c.lens.radius);
    EXPECT_EQ(x, c.lens.cx);
    EXPECT_EQ(y, c.lens.cy);
    EXPECT_EQ(yaw, c.lens.yaw);
    EXPECT_EQ(pitch, c.lens.pitch);
    EXPECT_EQ(roll, c.lens.roll);

    std::string out;
    EXPECT_EQ(o.getOffset(out), 1);
    EXPECT_EQ(out, c.formatted);
    EXPECT_EQ(o.text, c.formatted);
  }
}

TEST(Offset, ReparsingResizesToTheNewCount) {
  ksv::Offset o;
  o.setOffset("3_1_2_3_4_5_6_100_200_7_11_12_13_14_15_16_300_400_8_21_22_23_24_25_26_500_600_9_6");
  o.parseOffset(kCanonical);
  EXPECT_EQ(o.circleNum, 2);
  EXPECT_EQ(o.radius, (F{1520, 1500.5f}));
  EXPECT_EQ(o.lensType, (I{13, 13}));
  // parseOffset alone leaves the text of the last setOffset.
  EXPECT_EQ(o.text.substr(0, 2), "3_");
}

TEST(Offset, ReplacedLensTypeIsWrittenWithTheVersion) {
  ksv::Offset o;
  o.setOffset(kCanonical);
  o.setLensType({17});  // a waterproof housing on a version-5 camera
  std::string out;
  o.getOffset(out);
  EXPECT_EQ(out.substr(out.rfind('_') + 1), "1297");  // 5 * 256 + 17
  EXPECT_EQ(o.circleNum, 2);
}

TEST(Offset, SettersTouchOnlyWhatTheyName) {
  ksv::Offset o;
  o.setOffset(kCanonical);
  o.setCircle({1, 2}, {3, 4}, {5, 6});
  o.setEuler({7, 8}, {9, 10}, {11, 12});
  o.setSize({100, 100}, {50, 50});
  o.setVersion(2);
  EXPECT_EQ(o.text, kCanonical);
  EXPECT_EQ(o.circleNum, 2);
  EXPECT_EQ(o.lensType, (I{13, 13}));
  std::string out;
  o.getOffset(out);
  EXPECT_EQ(out, "2_5.000_1.000_3.000_11.000_9.000_7.000_6.000_2.000_4.000_12.000_10.000_8.000_100_50_525");
  o.setCircleNum(1);
  o.getOffset(out);
  EXPECT_EQ(out, "1_5.000_1.000_3.000_11.000_9.000_7.000_100_50_13_2");
}

// A 3040 x 1520 side-by-side offset with lens 1 centred in the right half.
const std::string kNormal =
    "2_760.000_760.000_755.500_0.000_0.000_0.000_750.000_2280.000_761.000_180.000_0.500_-0.500_3040_1520_"
    "1293";

TEST(Offset, SensorModeConversionsAreInverses) {
  // d = 3040 * 24 / 1152 + 0.5 = 63.8333; the 120 fps frame keeps 760 rows and each centre moves
  // by d - 760.
  const std::string kite =
      "2_760.000_760.000_59.333_0.000_0.000_0.000_750.000_2280.000_64.833_180.000_0.500_-0.500_3040_760_1293";
  std::string out, back;
  ksv::Offset::normal2Kite120fps(kNormal, out);
  EXPECT_EQ(out, kite);
  ksv::Offset::kite120fps2Normal(out, back);
  EXPECT_EQ(back, kNormal);
  ksv::Offset::kite120fps2Normal(kite, back);
  EXPECT_EQ(back, kNormal);
}

TEST(Offset, LayoutConversionsAreInverses) {
  // The raw frame stacks the two halves: 1520 x 3040, lens 1 moved left by 1520 and down by 1520.
  const std::string raw =
      "2_760.000_760.000_755.500_0.000_0.000_0.000_750.000_760.000_2281.000_180.000_0.500_-0.500_1520_3040_"
      "1293";
  std::string out, back;
  ksv::Offset::cvtOffsetRgb2Raw(kNormal, out);
  EXPECT_EQ(out, raw);
  ksv::Offset::cvtOffsetRaw2Rgb(out, back);
  EXPECT_EQ(back, kNormal);
}

TEST(Offset, NonFiniteNumbersAreReadAsTheyAre) {
  // The record keeps them so that its readers can refuse the text; nothing here turns them into
  // plausible numbers.
  ksv::Offset o;
  o.setOffset("2_nan_760_inf_0_-inf_0_1e40_2280_760_180_0_0_3040_1520_1284");
  ASSERT_EQ(o.radius.size(), 2u);
  EXPECT_TRUE(std::isnan(o.radius[0]));
  EXPECT_EQ(o.cy[0], INFINITY);
  EXPECT_EQ(o.pitch[0], -INFINITY);
  EXPECT_EQ(o.radius[1], INFINITY);  // beyond float
}

// An offset is numbers only: a token that is not wholly one would read as 0, and as the last token
// it would make the lens type 0. Extra numeric tokens are the grammar's to read.
TEST(Offset, TokensThatAreNotNumbersAreNamed) {
  const std::string good =
      "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_"
      "90.000_3040_1520_1284";
  const struct {
    const char* name;
    std::string text;
    const char* problem;  // what the problem says, or nullptr when there is none
  } cases[] = {
      {"a camera's offset", good, nullptr},
      {"an extra numeric token", good + "_7", nullptr},
      {"signs and an exponent", "2_+1_-0.000_1e3_.5_7.", nullptr},
      {"a word after the type word", good + "_abc", "token 17 of 17 is not a finite number"},
      {"nan after the type word", good + "_nan", "token 17 of 17 is not a finite number"},
      {"inf for a radius", "2_inf_760", "token 2 of 3 is not a finite number"},
      {"beyond a double", "2_1e400", "token 2 of 2 is not a finite number"},
      {"a mebibyte of zeros", good + "_" + std::string(1 << 20, '0'),
       "token 17 of 17 is 1048576 characters long, longer than any number"},
      {"65 digits", "2_" + std::string(65, '1'), "token 2 of 2 is 65 characters long"},
      {"64 digits", "2_" + std::string(64, '1'), nullptr},
      {"a unit", "2_760px", "token 2 of 2 is not a finite number"},
      {"hexadecimal", "2_0x10", "token 2 of 2 is not a finite number"},
      {"blanks around numbers", "2_ 760_760 \n", nullptr},
      {"only blanks", "2_ \t_760", "token 2 of 3 is not a finite number"},
      {"a blank inside a number", "2_7 60", "token 2 of 2 is not a finite number"},
      {"an empty token", "2__760", "token 2 of 3 is not a finite number"},
      {"a trailing separator", "2_760_", "token 3 of 3 is not a finite number"},
      {"the empty text", "", "token 1 of 1 is not a finite number"},
      {"a line break", "2_760\nerror;0;x", "token 2 of 2 is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = ksv::Offset::tokenProblem(c.text);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
  }
}

TEST(Offset, FormattingNeverReadsPastItsVectors) {
  struct Case {
    const char* name;
    std::function<void(ksv::Offset&)> change;
    std::string formatted;
  } cases[] = {
      {"count raised above the lenses held", [](ksv::Offset& o) { o.setCircleNum(5); },
       "5_1520.000_760.000_760.000_0.000_0.000_0.000_3040_1520_13_1500.500_2280.250_758.125_180.000_-1.500_"
       "0.250_3040_1520_13_5"},
      {"no lens types", [](ksv::Offset& o) { o.setLensType({}); },
       "2_1520.000_760.000_760.000_0.000_0.000_0.000_1500.500_2280.250_758.125_180.000_-1.500_0.250_3040_"
       "1520_"
       "1280"},
      {"one circle and no sizes",
       [](ksv::Offset& o) {
         o.setCircle({1}, {2}, {3});
         o.setSize({}, {});
       },
       "2_3.000_1.000_2.000_0.000_0.000_0.000_0.000_0.000_0.000_180.000_-1.500_0.250_0_0_1293"},
      {"count raised, all emptied",
       [](ksv::Offset& o) {
         o.setCircleNum(1000000000);
         o.setCircle({}, {}, {});
         o.setEuler({}, {}, {});
         o.setSize({}, {});
         o.setLensType({});
       },
       "1000000000_5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::Offset o;
    o.setOffset(kCanonical);
    c.change(o);
    std::string out;
    EXPECT_EQ(o.getOffset(out), 1);
    EXPECT_EQ(out, c.formatted);
  }
}

TEST(Offset, ConversionsGiveTheEmptyTextForWhatTheyCannotConvert) {
  using Conversion = void (*)(const std::string&, std::string&);
  const Conversion conversions[] = {ksv::Offset::normal2Kite120fps, ksv::Offset::kite120fps2Normal,
                                    ksv::Offset::cvtOffsetRgb2Raw, ksv::Offset::cvtOffsetRaw2Rgb};
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one lens", "1_800_960_961.5_-2_0.5_90_1920_1920_1293_3"},
      {"huge count, one lens of tokens", "99999999999_1_2"},
      {"negative count", "-2_1_2_3_4_5_6_7_8_9_10_11_12_3040_1520_1293"},
      {"width that overflows when scaled", "2_1_2_3_4_5_6_7_8_9_10_11_12_2000000000_1520_1293"},
      {"height that overflows when doubled", "2_1_2_3_4_5_6_7_8_9_10_11_12_3040_-2000000000_1293"},
  };
  for (const auto& c : cases) {
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << c.name << ", conversion " << k);
      std::string out = "left over";
      conversions[k](c.text, out);
      EXPECT_EQ(out, "");
    }
  }
  // Three lenses hold lens 0 and lens 1, so they convert.
  std::string out;
  ksv::Offset::cvtOffsetRgb2Raw(
      "3_1_2_3_4_5_6_100_200_7_11_12_13_14_15_16_300_400_8_21_22_23_24_25_26_500_600_9_6", out);
  EXPECT_EQ(
      out,
      "3_1.000_2.000_3.000_4.000_5.000_6.000_50_400_7_11.000_-138.000_413.000_14.000_15.000_16.000_150_800_8_"
      "21.000_22.000_23.000_24.000_25.000_26.000_500_600_9_6");
}

}  // namespace

// The one reader of offset tokens, by the field a token stands in. A lens value takes any finite
// number (one too small for a float reads 0, one too large an infinity that the lens check
// refuses); an integer field takes a number only when
// the grammar's integer reading (atoi's, worked by hand below) is that number without its fraction.
TEST(OffsetToken, ReadingsAndVerdictsByKind) {
  using ksv::offsettoken::Kind;
  const double inf = INFINITY;
  const struct {
    const char* token;
    Kind kind;
    bool taken;
    double reads;  // readInt for an integer field, readReal for the others
  } cases[] = {
      {"2", Kind::integer, true, 2},
      {"2.0", Kind::integer, true, 2},
      {"2e0", Kind::integer, true, 2},
      {" +2 ", Kind::integer, true, 2},
      {"960.0", Kind::integer, true, 960},
      {"960.5", Kind::integer, true, 960},
      {"-0.5", Kind::integer, true, 0},
      {"2147483647", Kind::integer, true, INT_MAX},
      {"-2147483648", Kind::integer, true, INT_MIN},
      {"9.6e2", Kind::integer, false, 9},
      {"1.284e3", Kind::integer, false, 1},
      {"20e-1", Kind::integer, false, 20},
      {"2147483648", Kind::integer, false, INT_MAX},
      {"99999999999", Kind::integer, false, INT_MAX},
      {"0x10", Kind::integer, false, 0},
      {"9.6e2", Kind::real, true, 960},
      {"1e-50", Kind::real, true, 0},
      {"1e-320", Kind::real, true, 0},
      {"-1e-50", Kind::real, true, 0},
      {"3.4e38", Kind::real, true, 3.4e38f},
      {"1e39", Kind::real, true, inf},
      {"-1e39", Kind::real, true, -inf},
      {"1e400", Kind::real, false, inf},
      {"12.5px", Kind::real, false, 12.5},
      {"", Kind::real, false, 0},
      {"+-1", Kind::real, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.token << "\" as kind " << static_cast<int>(c.kind));
    const std::string problem = ksv::offsettoken::problem(c.token, c.kind);
    EXPECT_EQ(problem.empty(), c.taken) << problem;
    if (c.kind == Kind::integer)
      EXPECT_EQ(ksv::offsettoken::readInt(c.token), static_cast<int>(c.reads));
    else
      EXPECT_EQ(ksv::offsettoken::readReal(c.token), static_cast<float>(c.reads));
  }
  EXPECT_NE(ksv::offsettoken::problem("9.6e2", Kind::integer).find("it would read as 9"), std::string::npos);
}

// Whole texts: each token is judged by its place in the grammar, so one text has one verdict
// whatever reads it. A refused text names its first token at fault.
TEST(Offset, TokensAreJudgedByTheirPlace) {
  const std::string good =
      "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_"
      "90.000_3040_1520_1284";
  auto with = [&](size_t i, const std::string& token) {
    std::vector<std::string> t;
    size_t start = 0;
    for (size_t pos; (pos = good.find('_', start)) != std::string::npos; start = pos + 1)
      t.push_back(good.substr(start, pos - start));
    t.push_back(good.substr(start));
    t[i] = token;
    std::string text = t[0];
    for (size_t k = 1; k < t.size(); ++k) text += "_" + t[k];
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    const char* problem;  // the start of the problem, or nullptr when the text is taken
    int count, width;
    float pitch0, yaw1;
  } cases[] = {
      {"a count written 2.0", with(0, "2.0"), nullptr, 2, 3040, 0, 0},
      {"a count written 2e0", with(0, "2e0"), nullptr, 2, 3040, 0, 0},
      {"a frame width written 3040.0", with(13, "3040.0"), nullptr, 2, 3040, 0, 0},
      {"a lens value of 1e-50", with(5, "1e-50"), nullptr, 2, 3040, 0, 0},
      {"a lens value of 1e-320", with(10, "1e-320"), nullptr, 2, 3040, 0, 0},
      {"a frame width written 3.04e3", with(13, "3.04e3"),
       "token 14 of 16 is not an integer as the offset reads one: it would read as 3", 2, 3, 0, 0},
      {"a type word written 1.284e3", with(15, "1.284e3"), "token 16 of 16 is not an integer", 2, 3040, 0, 0},
      {"a lens count beyond an int", with(0, "99999999999"), "token 1 of 16 is beyond the range of an int",
       INT_MAX, 0, 0, 0},
      {"an extra token of 1e39 before the type word", good.substr(0, good.rfind('_')) + "_1e39_1284", nullptr,
       2, 3040, 0, 0},
      {"an N-lens frame size written 1.92e3", "1_800_960_961.5_-2_0.5_90_1.92e3_1920_1293_3",
       "token 8 of 11 is not an integer", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = ksv::Offset::tokenProblem(c.text);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
    ksv::Offset o;
    o.setOffset(c.text);
    EXPECT_EQ(o.circleNum, c.count);
    if (c.count != 2) continue;
    EXPECT_EQ(o.width[0], c.width);
    EXPECT_EQ(o.pitch[0], c.pitch0);
    if (o.yaw.size() > 1) {
      EXPECT_EQ(o.yaw[1], c.yaw1);
    }
  }
}

// Offsets the program writes itself (the calibration's, the conversions', the waterproof
// adjustment's) read back to what they were and are written again byte for byte, and no reader
// refuses them: the formatting of "%0.3f" and "%d" meets the reader's grammar exactly.
TEST(Offset, WrittenOffsetsReadBackAndAreWrittenAgainAlike) {
  const float values[] = {0.0f,      -0.0f,       1e-45f,  -0.0004f,  0.0005f,   1.0f,     -1.5f,
                          728.4999f, 3039.99f,    8191.5f, 12345.67f, -179.999f, 90.001f,  65535.0f,
                          1e7f,      16777216.0f, -3e38f,  3e38f,     0.001f,    359.9995f};
  const int sizes[] = {2, 3040, 1520, 65536, 1, 0};
  const int typeWords[] = {0, 260, 1284, 1293, 1297, 65535};
  const size_t nv = sizeof values / sizeof values[0];
  for (size_t k = 0; k < nv; ++k) {
    ksv::Offset o;
    o.setOffset("2_1_2_3_4_5_6_7_8_9_10_11_12_3040_1520_1284");
    auto v = [&](size_t j) { return values[(k + j) % nv]; };
    o.setCircle({v(0), v(1)}, {v(2), v(3)}, {v(4), v(5)});
    o.setEuler({v(6), v(7)}, {v(8), v(9)}, {v(10), v(11)});
    const int w = sizes[k % 6], h = sizes[(k + 1) % 6];
    o.setSize({w, w}, {h, h});
    const int word = typeWords[k % 6];
    o.setVersion(word >> 8);
    o.setLensType({word & 0xFF, word & 0xFF});
    std::string written;
    o.getOffset(written);
    SCOPED_TRACE(written);
    EXPECT_EQ(ksv::Offset::tokenProblem(written), "");
    ksv::Offset back;
    back.setOffset(written);
    std::string again;
    back.getOffset(again);
    EXPECT_EQ(again, written);
    EXPECT_EQ(back.width[0], w);
    EXPECT_EQ(back.height[0], h);
    EXPECT_EQ(back.version, word >> 8);
    EXPECT_EQ(back.lensType[0], word & 0xFF);
  }
}

// ---------------------------------------------------------------------------------------------
// A user's locale, or a host program's, whose decimal point is not '.'

namespace {

// printf's "%.<decimals>f" of the C locale, set for this thread alone.
std::string cLocalePrintf(double v, int decimals) {
  const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t before = uselocale(c);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  uselocale(before);
  freelocale(c);
  return buf;
}

// Runs `body` once in each locale whose decimal point is not '.', that locale set for the whole
// process as a program does that takes it from the environment.
void inEachCommaLocale(const std::function<void()>& body) {
  std::string error;
  const std::string& folder = ksv::test::commaLocaleFolder(&error);
  ASSERT_TRUE(error.empty()) << error;
  for (const ksv::test::CommaLocale& locale : ksv::test::commaLocales()) {
    SCOPED_TRACE(locale.name);
    const ksv::test::ScopedLocale scoped(folder, locale.name);
    ASSERT_TRUE(scoped.ok()) << scoped.error();
    // The locale is in force: the C library itself would write this decimal point.
    ASSERT_STREQ(locale.decimalPoint, std::localeconv()->decimal_point);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.1f", 0.5);
    ASSERT_EQ(std::string("0") + locale.decimalPoint + "5", shown);
    body();
  }
}

}  // namespace

TEST(Offset, TextIsTheCLocalesInALocaleWithAnotherDecimalPoint) {
  inEachCommaLocale([] {
    for (const ParseCase& c : kParseCases) {
      SCOPED_TRACE(c.name);
      ksv::Offset o;
      o.setOffset(c.text);
      std::string out;
      o.getOffset(out);
      EXPECT_EQ(out, c.formatted);
    }
    // Negative zeros and tiny negatives keep their sign, halves round to even as printf rounds the
    // float's exact value, and the largest float is written in full.
    ksv::Offset o;
    o.setCircleNum(2);
    o.setCircle({-0.0f, 2280.25f}, {-0.0004f, 0.1875f}, {230.053f, 0.0005f});
    o.setEuler({-179.9995f, 0.0625f}, {-1e-7f, std::numeric_limits<float>::max()}, {90.0f, -720.5f});
    o.setWidthAndHeight({3040, 3040}, {1520, 1520});
    o.setVersion(5);
    o.setLensType({4, 4});
    std::string out;
    o.getOffset(out);
    EXPECT_EQ(out,
              "2_230.053_-0.000_-0.000_90.000_-0.000_-179.999_0.001_2280.250_0.188_-720.500_"
              "340282346638528859811704183484516925440.000_0.062_3040_1520_1284");
    o.setCircleNum(1);
    o.getOffset(out);
    EXPECT_EQ(out, "1_230.053_-0.000_-0.000_90.000_-0.000_-179.999_3040_1520_4_5");
    // The conversions write through the same formatter.
    const std::string kite =
        "2_760.000_760.000_59.333_0.000_0.000_0.000_750.000_2280.000_64.833_180.000_0.500_-0.500_3040_760_"
        "1293";
    ksv::Offset::normal2Kite120fps(kNormal, out);
    EXPECT_EQ(out, kite);
    ksv::Offset::kite120fps2Normal(kite, out);
    EXPECT_EQ(out, kNormal);
    ksv::Offset::cvtOffsetRgb2Raw(kNormal, out);
    EXPECT_EQ(
        out,
        "2_760.000_760.000_755.500_0.000_0.000_0.000_750.000_760.000_2281.000_180.000_0.500_-0.500_1520_"
        "3040_1293");
    EXPECT_EQ(ksv::Vector3d(1, -2.5, 1.0 / 3).toString(),
              "Vector3d(x,y,z) = {1.000000_-2.500000_0.333333}\n");
  });
}

// Every kind of float an offset holds (both signs, subnormals, every exponent, the infinities and
// NaNs), widened to double, is written as the C locale's printf writes it, with three decimals and
// with six.
TEST(Offset, NumbersAreWrittenAsTheCLocalesPrintfInAnyLocale) {
  inEachCommaLocale([] {
    std::vector<std::uint32_t> patterns = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000,
                                           0xFFC00000, 0x00000001, 0x80000001, 0x7F7FFFFF, 0xFF7FFFFF};
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 0x10001)
      patterns.push_back(std::uint32_t(bits));
    int differing = 0;
    for (const std::uint32_t b : patterns) {
      float f;
      std::memcpy(&f, &b, sizeof f);
      for (const int decimals : {3, 6}) {
        const std::string ours = ksv::detail::fixedText(double(f), decimals);
        const std::string truth = cLocalePrintf(double(f), decimals);
        if (ours != truth && ++differing <= 10)
          ADD_FAILURE() << "bits " << std::hex << b << ": " << ours << " where printf writes " << truth;
      }
    }
    EXPECT_EQ(0, differing);
  });
}
