// The stitching scene on the current OpenGL (Mesa's software rasteriser under Xvfb in CI): one
// 3840 x 1920 plane stitch of a 3040 x 1520 BGR source per iteration, split into the upload, the
// draw and the read-back; and the CPU time to recompute both lenses' coordinates of the fisheye
// mesh after a transform change. BM_OffscreenFrame (a plain textured plane of the same output
// size) in the same run is the anchor. Run it under xvfb-run.
#include <benchmark/benchmark.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <vector>

#include "dualfisheyeplanegeometry.h"
#include "dualfisheyestitchscene.h"
#include "fisheyelens.h"
#include "frame_timing.h"
#include "gltestsupport.h"
#include "lookatcontroller.h"
#include "renderable.h"
#include "rendertarget.h"

namespace {

const char* const kOffset =
    "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_90.000_3040_1520_1284";

void BM_PlaneStitchFrame(benchmark::State& state) {
  const int srcWidth = 3040, srcHeight = 1520, width = 3840, height = 1920;
  orb3dtest::OffscreenRig rig(width, height);
  if (!rig.created) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  orb3dbench::SilencedStdout silenced;
  orb3d::DualFisheyeStitchScene scene(srcWidth, srcHeight, kOffset, float(height));
  scene.create();
  scene.setUpsidedown(false);
  // As the plane renderable sets it up: orthographic, one unit one pixel, looking up from below.
  orb3d::OrthographicCamera camera(960, 2, 0.1f, 5000);
  orb3d::LookAtController controller(&camera);
  controller.setPanAngle(-90);
  controller.setTiltAngle(-90);
  controller.update(false);
  orb3d::Renderable renderable;
  renderable.setCamera(&camera);
  renderable.setScene(&scene);
  renderable.setViewport(orb3d::Viewport(0, 0, width, height));
  camera.setProjectionHeight(float(height));
  rig.renderer->addRenderable(&renderable);

  std::vector<unsigned char> source(size_t(srcWidth) * srcHeight * 3);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 9120);
  std::vector<unsigned char> frame(size_t(width) * height * 3);
  orb3d::RenderTarget* target = rig.renderer->renderTarget();
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  double upload = 0, draw = 0, readBack = 0;
  for (auto _ : state) {
    orb3dbench::addMs(upload, [&] {
      scene.setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, source.data());
      f->glFinish();
    });
    orb3dbench::addMs(draw, [&] {
      rig.renderer->render();
      target->prepareForRead();
      f->glFinish();
    });
    orb3dbench::addMs(readBack, [&] { target->readAllPixels(GL_BGR, GL_UNSIGNED_BYTE, frame.data()); });
    benchmark::DoNotOptimize(frame.data());
  }
  const double n = double(state.iterations());
  state.counters["upload_ms"] = upload / n;
  state.counters["draw_ms"] = draw / n;
  state.counters["readback_ms"] = readBack / n;
  state.SetLabel("3040x1520 BGR -> 3840x1920");
}
BENCHMARK(BM_PlaneStitchFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Both lenses' coordinates of the 101 x 51 stitching mesh after a new transform (the CPU part of
// a stabilised video frame); no OpenGL.
void BM_FisheyeMeshAfterTransformChange(benchmark::State& state) {
  orb3d::DualFisheyePlaneGeometry geometry(orb3d::DualFisheyeModel(kOffset), 1920, 100, 50);
  float angle = 0;
  for (auto _ : state) {
    QMatrix4x4 m;
    m.rotate(angle += 0.5f, 0.2f, 0.3f, 1);
    geometry.setPanoramaTransform(m);
    geometry.initUV();
    benchmark::DoNotOptimize(geometry.texcoords().data());
  }
  state.SetLabel("101x51 vertices, 2 lenses");
}
BENCHMARK(BM_FisheyeMeshAfterTransformChange)->Unit(benchmark::kMicrosecond);

}  // namespace
