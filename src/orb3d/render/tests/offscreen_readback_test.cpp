// Off-screen frames read back into caller memory: row order, row padding and strides, the
// target's own background, the reused resolve framebuffer and what a caller learns on failure.
#include <gtest/gtest.h>

#include <QOpenGLFramebufferObject>
#include <array>
#include <cstring>
#include <vector>

#include "gltestsupport.h"
#include "offscreenrenderer.h"
#include "renderable.h"
#include "rendertarget.h"
#include "texture2d.h"

namespace {

using orb3dtest::OffscreenRig;
using Rgb = std::array<int, 3>;

constexpr unsigned char kSentinel = 0xCD;
constexpr int kGuard = 64;

// The pixel (x, y) of a BGR read-back, y counted from the bottom row.
Rgb bgrAt(const std::vector<unsigned char>& buffer, long long stride, int x, int y) {
  const unsigned char* p = &buffer[y * stride + x * 3];
  return {p[2], p[1], p[0]};
}

// A 2 x 2 texture whose first row is red, green and second row blue, white.
std::unique_ptr<orb3d::Texture2D> cornerTexture() {
  std::unique_ptr<orb3d::Texture2D> texture(new orb3d::Texture2D(2, 2));
  const unsigned char texels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  EXPECT_TRUE(texture->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, texels));
  return texture;
}

struct ReadbackCase {
  int width;
  long long stride;  // 0: the default, rows padded to 4 bytes
  long long expectedStride;
};

void PrintTo(const ReadbackCase& c, std::ostream* os) {
  *os << c.width;
  if (c.stride) {
    *os << "_stride" << c.stride;
  } else {
    *os << "_defaultStride";
  }
}

class Readback : public testing::TestWithParam<ReadbackCase> {};

// A target cleared to a known colour with a quad of four known colours in its middle: the
// bottom row of the frame comes first, rows sit exactly `stride` bytes apart, the bytes between
// rows and after the last row are not written.
TEST_P(Readback, BottomRowFirstAtTheRowStride) {
  const ReadbackCase c = GetParam();
  const int width = c.width;
  const int height = 16;
  OffscreenRig rig(width, height);
  ASSERT_TRUE(rig.created);
  rig.renderer->renderTarget()->setBackgroundColor(0x336699FF);

  auto texture = cornerTexture();
  const int quadWidth = width / 2;
  orb3dtest::QuadScene scene(quadWidth, 8, orb3dtest::kSampleFragmentShader, texture.get());
  ASSERT_TRUE(scene.build());
  orb3d::Renderable renderable;
  auto camera = orb3dtest::showScene(renderable, &scene, orb3d::Viewport(0, 0, width, height));
  rig.renderer->addRenderable(&renderable);

  std::vector<unsigned char> buffer(c.expectedStride * height + kGuard, kSentinel);
  testing::internal::CaptureStdout();
  const bool ok = c.stride ? rig.renderer->render(buffer.data(), GL_BGR, c.stride)
                           : rig.renderer->render(buffer.data(), GL_BGR);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);

  const Rgb background = {0x33, 0x66, 0x99};
  const double left = width / 2.0 - quadWidth / 2.0;
  const double right = width / 2.0 + quadWidth / 2.0;
  const int innerLeft = int(left) + 3;
  const int innerRight = int(right) - 3;
  // The quad covers rows 4 to 11; the camera mirrors the horizontal axis, so the texture's first
  // column is on the right and its first row at the bottom.
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, 0, 0), background);
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, width - 1, height - 1), background);
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, 0, 5), background);
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerRight, 3), background);
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerRight, 5), (Rgb{255, 0, 0}));
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerLeft, 5), (Rgb{0, 255, 0}));
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerRight, 10), (Rgb{0, 0, 255}));
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerLeft, 10), (Rgb{255, 255, 255}));
  EXPECT_EQ(bgrAt(buffer, c.expectedStride, innerLeft, 12), background);

  for (int y = 0; y < height; ++y) {
    for (long long i = width * 3LL; i < c.expectedStride; ++i)
      ASSERT_EQ(buffer[y * c.expectedStride + i], kSentinel) << "row " << y << " byte " << i;
  }
  for (int i = 0; i < kGuard; ++i) ASSERT_EQ(buffer[c.expectedStride * height + i], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Widths, Readback,
                         testing::Values(ReadbackCase{1280, 0, 3840}, ReadbackCase{1281, 0, 3844},
                                         ReadbackCase{1283, 0, 3852},
                                         // a video frame whose lines are padded to 32 bytes
                                         ReadbackCase{1281, 3872, 3872}, ReadbackCase{1283, 3872, 3872},
                                         // a stride no alignment describes: 3 bytes of padding
                                         ReadbackCase{1283, 3852, 3852}, ReadbackCase{1281, 3846, 3846}),
                         testing::PrintToStringParamName());

// Colours given as 0xRRGGBBAA: the target clears to the decoded colour, alpha included, and the
// renderer keeps the same decoding.
TEST(TargetBackground, DecodesRgbaIntegers) {
  OffscreenRig rig(8, 4);
  ASSERT_TRUE(rig.created);
  // A renderable without a scene only binds, and so clears, the target.
  orb3d::Renderable clearer;
  rig.renderer->addRenderable(&clearer);
  const struct {
    unsigned rgba;
    std::array<int, 4> expected;
  } cases[] = {{0xFF000080u, {255, 0, 0, 128}},
               {0x336699FFu, {0x33, 0x66, 0x99, 255}},
               {0x00FF00FFu, {0, 255, 0, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgba);
    rig.renderer->renderTarget()->setBackgroundColor(int(c.rgba));
    std::vector<unsigned char> pixels(8 * 4 * 4);
    ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGBA));
    EXPECT_EQ((std::array<int, 4>{pixels[0], pixels[1], pixels[2], pixels[3]}), c.expected);
    rig.renderer->setBackgroundColor(int(c.rgba));
    const QColor colour = rig.renderer->backgroundColor();
    EXPECT_EQ((std::array<int, 4>{colour.red(), colour.green(), colour.blue(), colour.alpha()}), c.expected);
  }
}

// The resolve framebuffer is kept from frame to frame, yet every read shows the frame just drawn;
// a new size takes effect at the next render and gets a resolve framebuffer of its own size.
TEST(ResolveFramebuffer, ReusedAcrossFramesAndRenewedOnResize) {
  OffscreenRig rig(6, 4);
  ASSERT_TRUE(rig.created);
  orb3d::Renderable clearer;
  rig.renderer->addRenderable(&clearer);
  orb3d::RenderTarget* target = rig.renderer->renderTarget();
  std::vector<unsigned char> pixels(6 * 4 * 4 * 4);

  target->setBackgroundColor(int(0x102030FFu));
  ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGBA));
  EXPECT_EQ((std::array<int, 3>{pixels[0], pixels[1], pixels[2]}), (std::array<int, 3>{0x10, 0x20, 0x30}));
  QOpenGLFramebufferObject* resolve = target->resolveFramebuffer();
  ASSERT_NE(resolve, nullptr);

  target->setBackgroundColor(int(0xA0B0C0FFu));
  ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGBA));
  EXPECT_EQ((std::array<int, 3>{pixels[0], pixels[1], pixels[2]}), (std::array<int, 3>{0xA0, 0xB0, 0xC0}));
  EXPECT_EQ(target->resolveFramebuffer(), resolve);

  // The same size again keeps the framebuffer; a new one waits for the next render.
  QOpenGLFramebufferObject* framebuffer = target->framebuffer();
  rig.renderer->setViewport(0, 0, 6, 4);
  ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGBA));
  EXPECT_EQ(target->framebuffer(), framebuffer);
  rig.renderer->setViewport(0, 0, 12, 8);
  clearer.setViewport(orb3d::Viewport(0, 0, 12, 8));
  EXPECT_EQ(target->size(), QSize(6, 4));
  target->setBackgroundColor(int(0x0000FFFFu));
  ASSERT_TRUE(rig.renderer->render(pixels.data(), GL_RGBA));
  EXPECT_EQ(target->size(), QSize(12, 8));
  ASSERT_NE(target->resolveFramebuffer(), nullptr);
  EXPECT_EQ(target->resolveFramebuffer()->size(), QSize(12, 8));
  const int last = (12 * 8 - 1) * 4;
  EXPECT_EQ((std::array<int, 3>{pixels[last], pixels[last + 1], pixels[last + 2]}),
            (std::array<int, 3>{0, 0, 255}));
}

// A renderer without a context, or with a framebuffer the driver refused, says so and never
// hands back a picture: the caller's buffer stays as it was.
TEST(OffscreenFailure, ReportedToTheCaller) {
  orb3dtest::ensureGuiApplication();
  std::vector<unsigned char> pixels(64 * 4, kSentinel);
  {
    QOffscreenSurface neverCreated;
    orb3d::OffscreenRenderer renderer(&neverCreated, 8, 8);
    orb3dtest::LogRecorder log;
    EXPECT_FALSE(renderer.create());
    EXPECT_TRUE(log.has(QtCriticalMsg, "failed to make current"));
    EXPECT_EQ(renderer.renderTarget(), nullptr);
    EXPECT_FALSE(renderer.render());
    EXPECT_FALSE(renderer.render(pixels.data(), GL_BGR));
  }
  {
    orb3dtest::LogRecorder log;
    OffscreenRig rig(40000, 1);
    EXPECT_FALSE(rig.created);
    EXPECT_FALSE(rig.renderer->render(pixels.data(), GL_BGR));
  }
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), kSentinel), long(pixels.size()));
}

}  // namespace
