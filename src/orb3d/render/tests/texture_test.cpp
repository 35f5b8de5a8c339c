// Textures sampled back through a draw: single and split uploads at strides that are not a
// multiple of 4 bytes, split draws that repeat, and uploads a texture must refuse.
#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <cstdint>
#include <vector>

#include "dualtexture2d.h"
#include "gltestsupport.h"
#include "renderable.h"
#include "rendertarget.h"
#include "texture2d.h"

namespace {

// Shows texel (x, y) of the texture(s) at pixel (x, y): uSize holds the size of one texture and
// whether two halves lie side by side (1) or stacked (0). Sampling at texel centres makes the
// linear filter exact.
const char* const kTexelFragment =
    "uniform sampler2D orb_texture;\n"
    "uniform sampler2D orb_texture2;\n"
    "uniform vec3 uSize;\n"
    "uniform float uDual;\n"
    "void main() {\n"
    "  vec2 p = gl_FragCoord.xy;\n"
    "  if (uDual < 0.5) { gl_FragColor = texture2D(orb_texture, p / uSize.xy); return; }\n"
    "  vec2 q = uSize.z > 0.5 ? p - vec2(uSize.x, 0.0) : p - vec2(0.0, uSize.y);\n"
    "  bool first = uSize.z > 0.5 ? p.x < uSize.x : p.y < uSize.y;\n"
    "  gl_FragColor = first ? texture2D(orb_texture, p / uSize.xy) : texture2D(orb_texture2, q / uSize.xy);\n"
    "}\n";

// Draws `texture` over a whole width x height frame with kTexelFragment and reads it back as
// tightly packed rows of `format`.
std::vector<unsigned char> drawTexels(orb3dtest::OffscreenRig& rig, orb3d::AbstractTextureProxy* texture,
                                      int width, int height, GLenum format, QVector3D size, bool dual,
                                      int frames = 1, std::string* stdoutText = nullptr) {
  orb3dtest::QuadScene scene(width, height, kTexelFragment, texture);
  EXPECT_TRUE(scene.build());
  scene.material().setShaderUniformValue("uSize", size);
  scene.material().setShaderUniformValue("uDual", dual ? 1.0f : 0.0f);
  orb3d::Renderable renderable;
  auto camera = orb3dtest::showScene(renderable, &scene, orb3d::Viewport(0, 0, width, height));
  rig.renderer->addRenderable(&renderable);
  std::vector<unsigned char> pixels(size_t(width) * height * 3);
  testing::internal::CaptureStdout();
  for (int i = 0; i < frames; ++i) EXPECT_TRUE(rig.renderer->render(pixels.data(), format, width * 3LL));
  const std::string out = testing::internal::GetCapturedStdout();
  if (stdoutText) *stdoutText = out;
  rig.renderer->removeRenderable(&renderable);
  return pixels;
}

struct UploadCase {
  const char* name;
  int width, height;
  int stride;  // 0: the call without a stride
  QOpenGLTexture::PixelFormat format;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class SingleUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(SingleUpload, SampledBackEqualsTheSource) {
  const UploadCase c = GetParam();
  const int row = c.width * 3;
  const int stride = c.stride ? c.stride : row;
  const std::vector<unsigned char> source = orb3dtest::noise(size_t(stride) * c.height, 7);
  orb3dtest::OffscreenRig rig(c.width, c.height);
  ASSERT_TRUE(rig.created);
  orb3d::Texture2D texture(c.width, c.height);
  ASSERT_TRUE(c.stride ? texture.setData(c.format, QOpenGLTexture::UInt8, source.data(), c.stride)
                       : texture.setData(c.format, QOpenGLTexture::UInt8, source.data()));
  const GLenum readFormat = c.format == QOpenGLTexture::BGR ? GL_BGR : GL_RGB;
  const std::vector<unsigned char> pixels =
      drawTexels(rig, &texture, c.width, c.height, readFormat, QVector3D(c.width, c.height, 0), false);
  for (int y = 0; y < c.height; ++y) {
    for (int i = 0; i < row; ++i)
      ASSERT_EQ(pixels[size_t(y) * row + i], source[size_t(y) * stride + i]) << "row " << y << " byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strides, SingleUpload,
    testing::Values(UploadCase{"TightRowsNotMultipleOf4", 1281, 3, 0, QOpenGLTexture::RGB},
                    UploadCase{"VideoLinesPaddedTo32", 1281, 3, 3872, QOpenGLTexture::BGR},
                    UploadCase{"ExplicitPaddedTo4", 1283, 3, 3852, QOpenGLTexture::RGB},
                    UploadCase{"OddStride", 5, 3, 17, QOpenGLTexture::RGB}),
    [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

class SplitUpload : public testing::TestWithParam<UploadCase> {};

// Each half holds its half of the source: the left and right lens of a wide frame, the upper and
// lower half of a tall one. An odd last column or row is dropped.
TEST_P(SplitUpload, SampledBackEqualsTheSource) {
  const UploadCase c = GetParam();
  const int sourceRow = c.width * 3;
  const int stride = c.stride ? c.stride : sourceRow;
  const std::vector<unsigned char> source = orb3dtest::noise(size_t(stride) * c.height, 11);
  const bool sideBySide = c.height < c.width;
  const int halfWidth = sideBySide ? c.width / 2 : c.width;
  const int halfHeight = sideBySide ? c.height : c.height / 2;
  const int outWidth = sideBySide ? 2 * halfWidth : halfWidth;
  const int outHeight = sideBySide ? halfHeight : 2 * halfHeight;

  orb3dtest::OffscreenRig rig(outWidth, outHeight);
  ASSERT_TRUE(rig.created);
  orb3d::DualTexture2D texture(c.width, c.height, orb3d::DualTexture2D::Auto);
  EXPECT_EQ(texture.width(), halfWidth);
  EXPECT_EQ(texture.height(), halfHeight);
  ASSERT_TRUE(c.stride ? texture.setData(c.format, QOpenGLTexture::UInt8, source.data(), c.stride)
                       : texture.setData(c.format, QOpenGLTexture::UInt8, source.data()));
  const GLenum readFormat = c.format == QOpenGLTexture::BGR ? GL_BGR : GL_RGB;
  const std::vector<unsigned char> pixels =
      drawTexels(rig, &texture, outWidth, outHeight, readFormat,
                 QVector3D(halfWidth, halfHeight, sideBySide ? 1 : 0), true);
  const int outRow = outWidth * 3;
  for (int y = 0; y < outHeight; ++y) {
    for (int i = 0; i < outRow; ++i)
      ASSERT_EQ(pixels[size_t(y) * outRow + i], source[size_t(y) * stride + i])
          << "row " << y << " byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Halves, SplitUpload,
    testing::Values(UploadCase{"WideOddWidth", 4099, 2, 0, QOpenGLTexture::RGB},
                    UploadCase{"WideVideoLinesPaddedTo32", 4098, 3, 12320, QOpenGLTexture::BGR},
                    UploadCase{"TallOddHeight", 3, 4101, 0, QOpenGLTexture::RGB}),
    [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// Draw after draw the halves stay on units 0 and 1 with unit 0 active, the diagnostics name the
// same units every time, and the last frame still shows the source.
TEST(SplitDraws, KeepTheirUnits) {
  const int width = 16, height = 4;
  const std::vector<unsigned char> source = orb3dtest::noise(size_t(width) * height * 3, 3);
  orb3dtest::OffscreenRig rig(width, height);
  ASSERT_TRUE(rig.created);
  orb3d::DualTexture2D texture(width, height, orb3d::DualTexture2D::Auto);
  ASSERT_TRUE(texture.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, source.data()));
  std::string out;
  const std::vector<unsigned char> pixels =
      drawTexels(rig, &texture, width, height, GL_RGB, QVector3D(width / 2, height, 1), true, 200, &out);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "orb_texture:0\ndual texture0;1\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(pixels, source);
  GLint active = 0;
  QOpenGLContext::currentContext()->functions()->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);
  EXPECT_EQ(texture.boundUnit(), 0);
  EXPECT_EQ(texture.secondHalf()->boundUnit(), 1);
}

TEST(SplitSizes, HalvesAndChannels) {
  orb3dtest::OffscreenRig rig(4, 4);
  ASSERT_TRUE(rig.created);
  const struct {
    orb3d::DualTexture2D::SegmentType segment;
    int width, height, halfWidth, halfHeight;
  } sizes[] = {{orb3d::DualTexture2D::Auto, 5760, 2880, 2880, 2880},
               {orb3d::DualTexture2D::Auto, 2880, 5760, 2880, 2880},
               {orb3d::DualTexture2D::Auto, 100, 100, 100, 50},
               {orb3d::DualTexture2D::LeftRight, 5761, 100, 2880, 100},
               {orb3d::DualTexture2D::TopBottom, 100, 5761, 100, 2880}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " segment " << s.segment);
    orb3d::DualTexture2D texture(4, 4, s.segment);
    int w = 0, h = 0;
    texture.getSegmentedSize(s.width, s.height, w, h);
    EXPECT_EQ(w, s.halfWidth);
    EXPECT_EQ(h, s.halfHeight);
  }
  EXPECT_EQ(orb3d::DualTexture2D::channelOfPixelFormat(QOpenGLTexture::RGB), 3);
  EXPECT_EQ(orb3d::DualTexture2D::channelOfPixelFormat(QOpenGLTexture::BGR), 3);
  EXPECT_EQ(orb3d::DualTexture2D::channelOfPixelFormat(QOpenGLTexture::RGBA), 4);
  EXPECT_EQ(orb3d::DualTexture2D::channelOfPixelFormat(QOpenGLTexture::BGRA), 4);
  EXPECT_EQ(orb3d::DualTexture2D::channelOfPixelFormat(QOpenGLTexture::Red), 3);
}

// Frames the texture cannot take are refused with the log line and a false result: null data,
// storage the driver refused, a texture made without a context, a stride shorter than a row.
TEST(TextureRefusals, ReportedAndNothingUploaded) {
  orb3dtest::OffscreenRig rig(4, 4);
  ASSERT_TRUE(rig.created);
  const std::vector<unsigned char> frame(64 * 4, 200);
  {
    orb3dtest::LogRecorder log;
    orb3d::Texture2D texture(4, 4);
    EXPECT_FALSE(texture.setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, nullptr));
    EXPECT_TRUE(log.has(QtCriticalMsg, "Setting NULL data for QOpenGLTexture"));
    EXPECT_FALSE(texture.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, frame.data(), 11));
    EXPECT_TRUE(log.has(QtCriticalMsg, "Invalid arguments when setting data for QOpenGLTexture."));
  }
  {
    orb3dtest::LogRecorder log;
    orb3d::Texture2D tooWide(40000, 1);
    EXPECT_FALSE(tooWide.isStorageAllocated());
    EXPECT_FALSE(tooWide.setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, frame.data()));
    EXPECT_TRUE(log.has(QtCriticalMsg, "Invalid arguments when setting data for QOpenGLTexture."));
  }
  rig.renderer->context()->doneCurrent();
  {
    orb3dtest::LogRecorder log;
    orb3d::Texture2D texture(4, 4);
    EXPECT_TRUE(log.has(QtCriticalMsg, "create scene failed,no current context"));
    EXPECT_FALSE(texture.setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, frame.data()));
    EXPECT_TRUE(log.has(QtCriticalMsg, "Invalid arguments when setting data for QOpenGLTexture."));
  }
}

}  // namespace
