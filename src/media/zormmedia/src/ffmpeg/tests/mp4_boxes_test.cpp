/*
 * Tests the MP4 box helpers: the spherical-video XML and the uuid box that wraps it, the spatial
 * audio box writer and reader, and RewriteMovieBox's handling of damaged input. Sizes and byte
 * layouts are fixed in the test, so any change to the bytes written shows up as a failure.
 */
#include "mp4_boxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_clips.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Big-endian 32-bit encoding, as MP4 box sizes are written; for example, Be32(526) gives 00 00 02
// 0E.
std::vector<uint8_t> Be32(uint32_t x) {
  return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8),
          static_cast<uint8_t>(x)};
}

TEST(SphericalBox, TextAndBoxAsTheFormatDefines) {
  const std::string xml = ksv::mp4::SphericalXml("equirectangular", "mono");
  // The default text is 502 bytes in eight newline-ended lines.
  EXPECT_EQ(502u, xml.size());
  const std::vector<std::string> lines = ksv::test::splitLines(xml);
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ('\n', xml.back());
  EXPECT_EQ("<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>", lines[4]);
  EXPECT_EQ(
      "<GSpherical:StereoMode>mono</GSpherical:StereoMode>"
      "<GSpherical:StitchingSoftware>Kestrova</GSpherical:StitchingSoftware>",
      lines[5]);
  EXPECT_EQ("<GSpherical:SourceCount>2</GSpherical:SourceCount>", lines[6]);
  EXPECT_EQ("</rdf:SphericalVideo>", lines[7]);

  const std::vector<uint8_t> box = ksv::mp4::SphericalUuidBox("equirectangular", "mono");
  // 526 bytes = 4 for the size, 4 for the "uuid" type, 16 for the identifier and 502 for the XML
  // text.
  ASSERT_EQ(526u, box.size());
  EXPECT_EQ(Be32(526), std::vector<uint8_t>(box.begin(), box.begin() + 4));
  EXPECT_EQ("uuid", std::string(box.begin() + 4, box.begin() + 8));
  // The 16-byte identifier follows the type field and comes before the XML.
  const std::vector<uint8_t> id = {0xFF, 0xCC, 0x82, 0x63, 0xF8, 0x55, 0x4A, 0x93,
                                   0x88, 0x14, 0x58, 0x7A, 0x02, 0x52, 0x1F, 0xDD};
  EXPECT_EQ(id, std::vector<uint8_t>(box.begin() + 8, box.begin() + 24));
  EXPECT_EQ(xml, std::string(box.begin() + 24, box.end()));

  // Over-long values are cut at 1023 bytes of text.
  EXPECT_EQ(1023u, ksv::mp4::SphericalXml(std::string(2000, 'x'), "mono").size());
}

TEST(SpatialAudioBox, ReaderAcceptsTheFormatAndRefusesViolations) {
  const std::vector<uint8_t> good = ksv::mp4::SpatialAudioBox();
  // The reader decodes what the writer made: order 1, four channels and the identity channel map.
  ASSERT_EQ(36u, good.size());
  ksv::mp4::SpatialAudio sa;
  ASSERT_EQ(0, ksv::mp4::ReadSpatialAudioBox(good.data(), good.size(), &sa));
  EXPECT_EQ(1u, sa.ambisonicOrder);
  EXPECT_EQ(4u, sa.channels);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), sa.channelMap);

  struct Case {
    const char* what;
    size_t at;  // byte to change, or the size to cut to
    uint8_t value;
    bool cut;
  };
  // Changes that break the agreement between order and channel count are refused, as are a wrong
  // version and any truncation.
  const Case cases[] = {
      {"version 1", 8, 1, false},
      {"5 channels for order 1", 19, 5, false},
      {"order 2 with 4 channels", 13, 2, false},
      {"header only", 8, 0, true},
      {"fields cut", 19, 0, true},
      {"channel map cut", 32, 0, true},
      {"shorter than a header", 7, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    if (c.cut) {
      bad.resize(c.at);
      // After cutting, the size field is rewritten to the new length, so refusal comes from
      // missing fields rather than a size mismatch. A cut below 4 bytes leaves no size field to
      // rewrite.
      if (bad.size() >= 4) {
        const std::vector<uint8_t> size = Be32(static_cast<uint32_t>(bad.size()));
        std::copy(size.begin(), size.end(), bad.begin());
      }
    } else {
      bad[c.at] = c.value;
    }
    EXPECT_EQ(AVERROR_INVALIDDATA, ksv::mp4::ReadSpatialAudioBox(bad.data(), bad.size(), &sa));
  }
  // A size field claiming more than there is.
  EXPECT_EQ(AVERROR_INVALIDDATA, ksv::mp4::ReadSpatialAudioBox(good.data(), 30, &sa));
}

TEST(MovieBox, DamagedBoxesAreRefused) {
  // Prefilled so the test can show that a failing rewrite leaves the output untouched.
  std::vector<uint8_t> out = {1, 2, 3};
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0, 0, 0, 8, 'f', 'r', 'e', 'e'},                                   // not a movie box
      {0, 0, 0, 16, 'm', 'o', 'o', 'v', 0, 0, 0, 9, 't', 'r', 'a', 'k'},  // child runs past the end
      {0, 0, 0, 20, 'm', 'o', 'o', 'v', 0, 0, 0, 4},                      // size beyond the data
      {0, 0, 0, 16, 'm', 'o', 'o', 'v', 0, 0, 0, 1, 't', 'r', 'a', 'k'},  // 64-bit size missing
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AVERROR_INVALIDDATA, ksv::mp4::RewriteMovieBox(bad[i], {}, &out));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), out) << "nothing written on failure";
  }
  // A well-formed empty movie box comes back the same.
  const std::vector<uint8_t> empty = {0, 0, 0, 8, 'm', 'o', 'o', 'v'};
  // The second argument is left empty, and an 8-byte movie box with no children comes back byte
  // for byte.
  ASSERT_EQ(0, ksv::mp4::RewriteMovieBox(empty, {}, &out));
  EXPECT_EQ(empty, out);
}

}  // namespace
