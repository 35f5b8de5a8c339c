// Renderables in a renderer's frame: pass chains feeding textures forward, one target shared by
// several renderables, list handling and the failures a renderable reports.
#include "renderable.h"

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <array>
#include <memory>
#include <vector>

#include "compositerenderable.h"
#include "framebuffertexture.h"
#include "gltestsupport.h"
#include "rendertarget.h"
#include "rendertargetmanager.h"
#include "texture2d.h"

namespace {

using Rgb = std::array<int, 3>;
constexpr int kWidth = 8;
constexpr int kHeight = 4;

// Each pass turns the colour it samples one channel round: (r, g, b) becomes (g, b, r).
const char* const kRotateFragment =
    "uniform sampler2D orb_texture;\n"
    "varying vec2 vUv;\n"
    "void main() { gl_FragColor = texture2D(orb_texture, vUv).gbra; }\n";

std::unique_ptr<orb3d::Texture2D> solidTexture(unsigned char r, unsigned char g, unsigned char b) {
  std::unique_ptr<orb3d::Texture2D> texture(new orb3d::Texture2D(1, 1));
  const unsigned char texel[] = {r, g, b, 255};
  EXPECT_TRUE(texture->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, texel));
  return texture;
}

std::vector<unsigned char> renderFrame(orb3d::OffscreenRenderer& renderer) {
  std::vector<unsigned char> pixels(kWidth * kHeight * 3);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(renderer.render(pixels.data(), GL_RGB, kWidth * 3LL));
  testing::internal::GetCapturedStdout();
  return pixels;
}

Rgb at(const std::vector<unsigned char>& pixels, int x, int y) {
  const unsigned char* p = &pixels[(y * kWidth + x) * 3];
  return {p[0], p[1], p[2]};
}

// One pass of a chain: a renderable with its own single-sample target and scene.
struct Pass {
  explicit Pass(const char* fragment)
      : target(kWidth, kHeight, QOpenGLFramebufferObjectFormat()), scene(kWidth, kHeight, fragment) {
    EXPECT_TRUE(scene.build());
    renderable.setRenderTarget(&target);
    camera = orb3dtest::showScene(renderable, &scene, orb3d::Viewport(0, 0, kWidth, kHeight));
  }
  orb3d::RenderTarget target;
  orb3dtest::QuadScene scene;
  orb3d::Renderable renderable;
  std::unique_ptr<orb3d::OrthographicCamera> camera;
};

// Source (10, 20, 30) through two rotating passes is (30, 10, 20): the second pass sampled the
// first pass's target, and the composite's scene the second's. A pass without a target in between
// is skipped with its log line and changes nothing.
TEST(PassChain, EachPassFeedsTheNext) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  auto source = solidTexture(10, 20, 30);
  Pass first(kRotateFragment);
  Pass second(kRotateFragment);
  orb3d::Renderable targetless;
  orb3dtest::QuadScene scene(kWidth, kHeight, orb3dtest::kSampleFragmentShader, source.get());
  ASSERT_TRUE(scene.build());
  orb3d::CompositeRenderable composite;
  auto camera = orb3dtest::showScene(composite, &scene, orb3d::Viewport(0, 0, kWidth, kHeight));
  composite.appendSubRenderable(&first.renderable);
  composite.appendSubRenderable(&targetless);
  composite.appendSubRenderable(&second.renderable);
  rig.renderer->addRenderable(&composite);

  orb3dtest::LogRecorder log;
  const std::vector<unsigned char> pixels = renderFrame(*rig.renderer);
  EXPECT_TRUE(log.has(QtCriticalMsg, "skip rendering renderable,which has no rendertarget"));
  EXPECT_EQ(at(pixels, 0, 0), (Rgb{30, 10, 20}));
  EXPECT_EQ(at(pixels, kWidth - 1, kHeight - 1), (Rgb{30, 10, 20}));
  EXPECT_EQ(second.scene.texture(), first.target.targetTexture());
  EXPECT_EQ(scene.texture(), second.target.targetTexture());
  EXPECT_NE(first.target.targetTexture()->textureId(), 0u);
}

// A composite without a scene draws as a plain renderable: it binds, and so clears, its target.
TEST(PassChain, CompositeWithoutSceneOnlyClears) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  Pass pass(kRotateFragment);
  orb3d::CompositeRenderable composite;
  composite.setViewport(orb3d::Viewport(0, 0, kWidth, kHeight));
  composite.appendSubRenderable(&pass.renderable);
  rig.renderer->addRenderable(&composite);
  rig.renderer->renderTarget()->setBackgroundColor(int(0x405060FFu));
  const std::vector<unsigned char> pixels = renderFrame(*rig.renderer);
  EXPECT_EQ(at(pixels, 0, 0), (Rgb{0x40, 0x50, 0x60}));
}

// Two renderables share the renderer's target, each in its half: the target is cleared before
// the first only. In the next frame, with the left one disabled, the target is cleared again and
// the left half shows the background.
TEST(SharedTarget, ClearedOncePerFrame) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  rig.renderer->renderTarget()->setBackgroundColor(int(0x000080FFu));
  auto red = solidTexture(255, 0, 0);
  auto green = solidTexture(0, 255, 0);
  const int half = kWidth / 2;
  orb3dtest::QuadScene redScene(half, kHeight, orb3dtest::kSampleFragmentShader, red.get());
  orb3dtest::QuadScene greenScene(half, kHeight, orb3dtest::kSampleFragmentShader, green.get());
  ASSERT_TRUE(redScene.build());
  ASSERT_TRUE(greenScene.build());
  orb3d::Renderable left, right;
  auto leftCamera = orb3dtest::showScene(left, &redScene, orb3d::Viewport(0, 0, half, kHeight));
  auto rightCamera = orb3dtest::showScene(right, &greenScene, orb3d::Viewport(half, 0, half, kHeight));
  rig.renderer->addRenderable(&left);
  rig.renderer->addRenderable(&right);

  std::vector<unsigned char> pixels = renderFrame(*rig.renderer);
  EXPECT_EQ(at(pixels, 0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(pixels, kWidth - 1, 0), (Rgb{0, 255, 0}));
  left.setEnabled(false);
  pixels = renderFrame(*rig.renderer);
  EXPECT_EQ(at(pixels, 0, 0), (Rgb{0, 0, 0x80}));
  EXPECT_EQ(at(pixels, kWidth - 1, 0), (Rgb{0, 255, 0}));
}

// Viewports reach OpenGL truncated toward zero: a renderable 4.9 pixels wide covers 4 columns.
TEST(SharedTarget, ViewportIsTruncated) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  auto red = solidTexture(255, 0, 0);
  orb3dtest::QuadScene scene(4, kHeight, orb3dtest::kSampleFragmentShader, red.get());
  ASSERT_TRUE(scene.build());
  orb3d::Renderable renderable;
  auto camera = orb3dtest::showScene(renderable, &scene, orb3d::Viewport(0, 0, 4, kHeight));
  renderable.setViewport(orb3d::Viewport(0, 0, 4.9f, kHeight));
  camera->setAspect(4.0f / kHeight);  // the quad still fills exactly the 4 columns drawn
  rig.renderer->addRenderable(&renderable);
  const std::vector<unsigned char> pixels = renderFrame(*rig.renderer);
  EXPECT_EQ(at(pixels, 3, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(pixels, 4, 0), (Rgb{0, 0, 0}));
}

class CountingRenderable : public orb3d::Renderable {
 public:
  void render() override {
    ++draws;
    orb3d::Renderable::render();
  }
  int draws = 0;
};

// Adding twice draws once per frame; removing a renderable that was never added leaves it alone;
// every frame ends with onRenderEnd, with or without renderables.
TEST(RendererList, DuplicatesAndStrangers) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  int ends = 0;
  QObject::connect(rig.renderer.get(), &orb3d::Renderer::onRenderEnd, [&ends] { ++ends; });
  ASSERT_TRUE(rig.renderer->render());
  EXPECT_EQ(ends, 1);

  CountingRenderable renderable;
  rig.renderer->addRenderable(&renderable);
  rig.renderer->addRenderable(&renderable);
  EXPECT_EQ(renderable.renderer(), rig.renderer.get());
  EXPECT_EQ(renderable.renderTarget(), rig.renderer->renderTarget());
  ASSERT_TRUE(rig.renderer->render());
  EXPECT_EQ(renderable.draws, 1);
  EXPECT_EQ(ends, 2);

  CountingRenderable stranger;
  orb3d::OffscreenRenderer other(&rig.surface, 4, 4);
  stranger.setRenderer(&other);
  rig.renderer->removeRenderable(&stranger);
  EXPECT_EQ(stranger.renderer(), &other);
  rig.renderer->removeRenderable(&renderable);
  EXPECT_EQ(renderable.renderer(), nullptr);
  ASSERT_TRUE(rig.renderer->render());
  EXPECT_EQ(renderable.draws, 1);

  orb3d::CompositeRenderable composite;
  composite.appendSubRenderable(&renderable);
  composite.appendSubRenderable(&renderable);
  EXPECT_EQ(composite.subRenderables().size(), 1);
  composite.removeSubRenderable(&stranger);
  EXPECT_EQ(stranger.renderer(), &other);
}

// Registration ties a target's clearing to the frame; registering twice and unregistering once
// removes it completely, so the next frame leaves its background clean.
TEST(TargetManager, RegistrationFollowsTheFrame) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  orb3d::RenderTargetManager* manager = rig.renderer->renderTargetManager();
  orb3d::RenderTarget target(4, 4, QOpenGLFramebufferObjectFormat());
  manager->registerRenderTarget(nullptr);
  manager->registerRenderTarget(&target);
  manager->registerRenderTarget(&target);
  EXPECT_EQ(manager->targets().size(), 3);  // the renderer's own and this one twice
  target.validateBackground();
  ASSERT_TRUE(rig.renderer->render());
  EXPECT_TRUE(target.backgroundDirty());
  manager->unregisterRenderTarget(&target);
  manager->unregisterRenderTarget(nullptr);
  EXPECT_EQ(manager->targets().size(), 1);
  target.validateBackground();
  ASSERT_TRUE(rig.renderer->render());
  EXPECT_FALSE(target.backgroundDirty());
}

// A single-sample target keeps its framebuffer for the same size; a new size makes a new one and
// the target texture then names the new framebuffer's texture.
TEST(TargetResize, TextureFollowsTheFramebuffer) {
  orb3dtest::OffscreenRig rig(kWidth, kHeight);
  ASSERT_TRUE(rig.created);
  orb3d::RenderTarget target(4, 4, QOpenGLFramebufferObjectFormat());
  QOpenGLFramebufferObject* framebuffer = target.framebuffer();
  const GLuint texture = target.targetTexture()->textureId();
  EXPECT_EQ(texture, framebuffer->texture());
  target.setSize(4, 4);
  EXPECT_EQ(target.framebuffer(), framebuffer);
  EXPECT_EQ(target.targetTexture()->textureId(), texture);
  target.setSize(16, 8);
  EXPECT_EQ(target.size(), QSize(16, 8));
  EXPECT_EQ(target.targetTexture()->textureId(), target.framebuffer()->texture());
  EXPECT_NE(target.targetTexture()->textureId(), 0u);
  // A multisampled framebuffer has no texture to lend.
  EXPECT_EQ(rig.renderer->renderTarget()->targetTexture()->textureId(), 0u);
}

// Setters that touch the camera; failures that need no frame.
TEST(RenderableSetup, CameraAspectAndReportedMisuse) {
  orb3dtest::ensureGuiApplication();
  orb3d::Renderable renderable;
  orb3d::PerspectiveCamera camera(90, 1, 0.1f, 5000);
  renderable.setCamera(&camera);
  EXPECT_FLOAT_EQ(camera.aspect(), 1280.0f / 720.0f);
  renderable.setViewport(orb3d::Viewport(0, 0, 300, 100));
  EXPECT_FLOAT_EQ(camera.aspect(), 3.0f);
  renderable.setCamera(nullptr);
  EXPECT_EQ(renderable.camera(), nullptr);
  renderable.setViewport(orb3d::Viewport(0, 0, 100, 100));  // no camera, nothing to update
  EXPECT_FLOAT_EQ(camera.aspect(), 3.0f);

  if (QOpenGLContext::currentContext()) QOpenGLContext::currentContext()->doneCurrent();
  orb3dtest::LogRecorder log;
  renderable.setTexture(nullptr);
  EXPECT_TRUE(log.has(QtCriticalMsg, "set texture with no scene attached"));
  renderable.initOpenGL();
  EXPECT_TRUE(log.has(QtCriticalMsg, "init renderable with no context"));
  renderable.render();  // without functions it must not draw
}

}  // namespace
