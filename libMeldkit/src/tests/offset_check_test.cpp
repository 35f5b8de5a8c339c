// The offset check that guards every frame: fields, lens counts and numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CPUBlender.h"

namespace {

std::string lenses(int n) {
  std::string s = std::to_string(n);
  for (int i = 0; i < n; ++i) s += "_150_160_160_0_0_0";
  return s;
}

TEST(OffsetCheck, Table) {
  const std::string two = lenses(2);
  struct Case {
    std::string offset;
    bool valid;
  } cases[] = {
      {two + "_640", false},                      // 14 fields
      {two + "_640_320", true},                   // 15 fields, no type word
      {two + "_640_320_1293", true},              // 16
      {two + "_640_320_1293_5", true},            // more fields are allowed
      {"1" + two.substr(1) + "_640_320", false},  // lens counts 1 and 7
      {"7" + two.substr(1) + "_640_320", false},
      {lenses(3) + "_640", false},     // 6N + 2: the source height is missing
      {lenses(3) + "_640_320", true},  // 6N + 3
      {lenses(6) + "_640", false},
      {lenses(6) + "_640_320_260", true},
      {"-2" + two.substr(1) + "_640_320", false},
      {"2.9" + two.substr(1) + "_640_320", true},  // the count is the integer part
      {two + "_640_7.", true},
      {two + "_640_-0.250", true},
      {two + "_640_1.2.3", false},
      {two + "_640_.5", false},
      {two + "_640_+1", false},
      {two + "_640_1e3", false},
      {two + "_640__320", false},  // an empty field
      {two + "_640_320_", false},
      {two + "_640_ 320", false},
      {"a" + two + "_640_320", false},  // a letter where the count should be
      {"99999999999999999999" + two.substr(1) + "_640_320", false},
      {two + "_640_" + std::string(60, '9'), false},  // no float holds it
      {two + "_640_" + std::string(30, '9'), true},
      {two + "_640_" + std::string(100000, '1') + "5", false},  // a long field does not exhaust the stack
      {"", false},
  };
  CCPUBlender blender(1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.offset.substr(0, 120));
    EXPECT_EQ(blender.isOffsetValid(c.offset), c.valid);
  }
}

TEST(OffsetCheck, SplitKeepsEmptyFields) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a_b", {"a", "b"}}, {"a__b_", {"a", "", "b", ""}}, {"", {""}}, {"_", {"", ""}}, {"abc", {"abc"}}};
  for (Case& c : cases) {
    std::vector<std::string> fields;
    CBaseBlender::splitOffset(c.text, '_', fields);
    EXPECT_EQ(fields, c.fields) << c.text;
  }
}

TEST(OffsetCheck, TextHelpers) {
  EXPECT_EQ(CBaseBlender::trimOffset("  offset: 2_1.5_-3_x"), "2_1.5_-3");
  EXPECT_EQ(CBaseBlender::trimOffset("-x"), "");
  EXPECT_EQ(CBaseBlender::trimOffset("none"), "");
  EXPECT_EQ(CBaseBlender::trimOffset(""), "");
  EXPECT_TRUE(CBaseBlender::isBase64Decoded("2_1"));
  EXPECT_FALSE(CBaseBlender::isBase64Decoded("MjEx"));
  EXPECT_FALSE(CBaseBlender::isBase64Decoded(""));
}

TEST(OffsetCheck, PixelFormatHelpers) {
  unsigned char rgb[7] = {1, 2, 3, 4, 5, 6, 99};
  unsigned char rgba[12];
  std::fill(rgba, rgba + 12, 7);
  CBaseBlender::RGB2RGBA(rgba, rgb, 6);
  const unsigned char expanded[12] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 7, 7, 7};
  EXPECT_TRUE(std::equal(rgba, rgba + 12, expanded));
  // A partial pixel at the end is not read.
  std::fill(rgba, rgba + 12, 7);
  CBaseBlender::RGB2RGBA(rgba, rgb, 7);
  EXPECT_TRUE(std::equal(rgba, rgba + 12, expanded));
  std::fill(rgba, rgba + 12, 7);
  CBaseBlender::RGB2RGBA(rgba, rgb, 0);
  CBaseBlender::RGB2RGBA(nullptr, rgb, 6);
  EXPECT_EQ(rgba[0], 7);

  const unsigned char four[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char three[7] = {0, 0, 0, 0, 0, 0, 0};
  CBaseBlender::RGBA2RGB(three, const_cast<unsigned char*>(four), 8);
  const unsigned char dropped[7] = {1, 2, 3, 5, 6, 7, 0};
  EXPECT_TRUE(std::equal(three, three + 7, dropped));
}

}  // namespace
