// One off-screen frame of a textured plane at 3840 x 1920 on the current OpenGL (Mesa's software
// rasteriser under Xvfb in CI), split into drawing, the multisample resolve and the read-back.
// Run it under xvfb-run.
#include <benchmark/benchmark.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <vector>

#include "frame_timing.h"
#include "gltestsupport.h"
#include "renderable.h"
#include "rendertarget.h"
#include "texture2d.h"

namespace {

void BM_OffscreenFrame(benchmark::State& state) {
  const int width = 3840, height = 1920;
  orb3dtest::OffscreenRig rig(width, height);
  if (!rig.created) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  std::vector<unsigned char> source(size_t(width) * height * 3);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 11520);
  orb3d::Texture2D texture(width, height);
  texture.setData(QOpenGLTexture::RGB, QOpenGLTexture::UInt8, source.data());
  orb3dtest::QuadScene scene(width, height, orb3dtest::kSampleFragmentShader, &texture);
  if (!scene.build()) {
    state.SkipWithError("shader build failed");
    return;
  }
  orb3d::Renderable renderable;
  auto camera = orb3dtest::showScene(renderable, &scene, orb3d::Viewport(0, 0, width, height));
  rig.renderer->addRenderable(&renderable);
  orb3d::RenderTarget* target = rig.renderer->renderTarget();
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  std::vector<unsigned char> frame(size_t(width) * height * 3);

  double render = 0, resolve = 0, readBack = 0;
  {
    orb3dbench::SilencedStdout silenced;
    for (auto _ : state) {
      orb3dbench::addMs(render, [&] {
        rig.renderer->render();
        f->glFinish();
      });
      orb3dbench::addMs(resolve, [&] {
        target->prepareForRead();
        f->glFinish();
      });
      orb3dbench::addMs(readBack, [&] { target->readAllPixels(GL_BGR, GL_UNSIGNED_BYTE, frame.data()); });
      benchmark::DoNotOptimize(frame.data());
    }
  }
  const double n = double(state.iterations());
  state.counters["render_ms"] = render / n;
  state.counters["resolve_ms"] = resolve / n;
  state.counters["readback_ms"] = readBack / n;
  state.counters["samples"] = target->framebuffer()->format().samples();
  state.SetLabel("3840x1920 BGR");
}
BENCHMARK(BM_OffscreenFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int qInitResources_shader();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // As the program does at start-up: the scenes read their shaders from the collection.
  qInitResources_shader();
  orb3dtest::ensureGuiApplication();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
