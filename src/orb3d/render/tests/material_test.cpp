// Material uniforms kept on the CPU and sent at every draw, shader builds that fail, and meshes
// sharing one material.
#include "material.h"

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLFramebufferObjectFormat>
#include <array>
#include <vector>

#include "gltestsupport.h"
#include "mesh.h"
#include "planegeometry.h"
#include "rendertarget.h"

namespace {

using Rgb = std::array<int, 3>;

// The colour is uColour scaled by uGain and turned by uMix: every kind of stored value counts.
const char* const kUniformFragment =
    "uniform vec3 uColour;\n"
    "uniform float uGain;\n"
    "uniform mat4 uMix;\n"
    "void main() { gl_FragColor = uMix * vec4(uColour * uGain, 1.0); }\n";

TEST(MaterialValues, OneEntryPerNameAndType) {
  orb3d::Material material("a.vert", "b.frag");
  material.setShaderUniformValue("uDepurple", 1.0f);
  material.setShaderUniformValue("uDepurple", 0.0f);
  ASSERT_EQ(material.floatUniforms().size(), 1u);
  EXPECT_EQ(material.floatUniforms().at("uDepurple"), 0.0f);
  EXPECT_TRUE(material.uniformNameExists("uDepurple"));
  EXPECT_FALSE(material.uniformNameExists("uNever"));
  material.setShaderUniformValue("uTransformMat", QMatrix4x4());
  material.setShaderUniformValue("uAxis", QVector3D(0, 1, 0));
  EXPECT_TRUE(material.uniformNameExists("uTransformMat"));
  EXPECT_TRUE(material.uniformNameExists("uAxis"));
}

TEST(MaterialBuild, FailuresReturnFalse) {
  orb3dtest::OffscreenRig rig(4, 4);
  ASSERT_TRUE(rig.created);
  orb3d::Material broken(orb3dtest::kQuadVertexShader, "void main() { gl_FragColor = vec4(1.0) }", nullptr);
  {
    orb3dtest::LogRecorder quiet;  // the toolkit reports the compiler log as warnings
    EXPECT_FALSE(broken.create());
  }
  orb3d::Material missing(":/no/such.vert", ":/no/such.frag");
  {
    orb3dtest::LogRecorder quiet;
    EXPECT_FALSE(missing.create());
  }
  orb3d::Material fine(orb3dtest::kQuadVertexShader, orb3dtest::kSampleFragmentShader, nullptr);
  orb3d::PlaneGeometry plane(2, 2, 1, 1);
  orb3d::Mesh mesh(&fine, &plane);
  rig.renderer->context()->doneCurrent();
  orb3dtest::LogRecorder log;
  EXPECT_FALSE(fine.create());
  EXPECT_FALSE(mesh.create());
  EXPECT_FALSE(plane.hasBuffers());
  EXPECT_EQ(mesh.nextAttributeLocation(), 0);
  int location = 0;
  plane.createBuffers(fine.program(), location);
  EXPECT_EQ(location, 0);
  EXPECT_TRUE(log.has(QtCriticalMsg, "no current context, create buffers failed"));
}

// Two meshes on one material, drawn into the two halves of a target: a value set between their
// draws reaches only the second. (64, 128, 32) x 2 through a matrix that swaps red and green
// gives (255, 128, 64) after clamping, and the second draw's colour shows the new value.
TEST(MaterialValues, SentAtEveryDraw) {
  orb3dtest::OffscreenRig rig(8, 4);
  ASSERT_TRUE(rig.created);
  orb3d::RenderTarget target(8, 4, QOpenGLFramebufferObjectFormat());
  orb3d::Material material(orb3dtest::kQuadVertexShader, kUniformFragment, nullptr);
  ASSERT_TRUE(material.create());
  orb3d::PlaneGeometry leftPlane(4, 4, 1, 1), rightPlane(4, 4, 1, 1);
  leftPlane.setRotationX(-90);
  rightPlane.setRotationX(-90);
  orb3d::Mesh left(&material, &leftPlane), right(&material, &rightPlane);
  ASSERT_TRUE(left.create());
  ASSERT_TRUE(right.create());
  auto camera = orb3dtest::pixelCamera(4, 4);
  QMatrix4x4 swapRedGreen(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  material.setShaderUniformValue("uColour", QVector3D(64 / 255.0f, 128 / 255.0f, 32 / 255.0f));
  material.setShaderUniformValue("uGain", 2.0f);
  material.setShaderUniformValue("uMix", swapRedGreen);

  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  target.bind();
  f->glViewport(0, 0, 4, 4);
  left.render(camera.get(), f);
  material.setShaderUniformValue("uGain", 1.0f);
  f->glViewport(4, 0, 4, 4);
  right.render(camera.get(), f);
  ASSERT_TRUE(target.prepareForRead());
  std::vector<unsigned char> pixels(8 * 4 * 3);
  ASSERT_TRUE(target.readAllPixels(GL_RGB, GL_UNSIGNED_BYTE, pixels.data(), 24));
  EXPECT_EQ((Rgb{pixels[0], pixels[1], pixels[2]}), (Rgb{255, 128, 64}));
  EXPECT_EQ((Rgb{pixels[21], pixels[22], pixels[23]}), (Rgb{128, 64, 32}));
}

}  // namespace
