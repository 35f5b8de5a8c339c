/*
 * Builds and draws the stereo output: one material shared by two meshes, each over a
 * single-fisheye plane for one lens. create checks the inputs, builds everything aside and stores
 * it only at the end; the setters forward source-size, upside-down and depurple changes to the
 * planes or material once they exist. Drawing blends by source alpha for the two meshes, then sets
 * GL_ONE, GL_ONE_MINUS_SRC_ALPHA.
 */
#include "dualfisheyestereoscene.h"

#include <QOpenGLFunctions>

#include "dualfisheyescenes.h"
#include "material.h"
#include "mesh.h"
#include "singlefisheyeplanegeometry.h"

namespace orb3d {

DualFisheyeStereoScene::DualFisheyeStereoScene(int srcWidth, int srcHeight, const QString& offset,
                                               int outWidth, int outHeight, Orientation orientation)
    : Scene(srcWidth, srcHeight),
      outWidth_(outWidth),
      outHeight_(outHeight),
      model_(offset),
      orientation_(orientation) {}

DualFisheyeStereoScene::~DualFisheyeStereoScene() = default;

void DualFisheyeStereoScene::create() {
  // The refusal's text serves both as the log message and as the user message.
  if (const char* why = detail::fisheyeInputRefusal(model_, srcWidth_, srcHeight_))
    fail(why, why, __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw.
  std::unique_ptr<Material> material(
      new Material(vertexSource("simple.vert"), fragmentSource("singlefisheyeplane.frag"), texture_));
  if (!material->create()) fail("creating material failed.", "Creating material failed.", __FILE__, __LINE__);
  QMatrix4x4 rot;
  rot.rotate(90.0f, 0, 1, 0);
  material->setShaderUniformValue("uRotMat", rot);

  std::unique_ptr<SingleFisheyePlaneGeometry> first;
  std::unique_ptr<SingleFisheyePlaneGeometry> second;
  float clipAngle = 0;
  if (orientation_ == SideBySide) {
    // Each plane gets half the output width; the integer halving drops one unit of an odd width,
    // so 3841 gives 1920 to each plane.
    first.reset(new SingleFisheyePlaneGeometry(model_.lens0, outWidth_ / 2, outHeight_, 180, 100, 50));
    second.reset(new SingleFisheyePlaneGeometry(model_.lens1, outWidth_ / 2, outHeight_, 180, 100, 50));
    const int w = first->planeWidth();
    // w / 2 is integer division: a plane 1921 wide puts the planes at x = 960 and x = -960.
    first->setPosition(float(w / 2), 0, 0);
    second->setPosition(float(-(w / 2)), 0, 0);
    clipAngle = 180;
  } else {
    // Here the planes split the height instead and are placed along Z, the first at -h/2 and the
    // second at +h/2.
    first.reset(new SingleFisheyePlaneGeometry(model_.lens0, outWidth_, outHeight_ / 2, 360, 100, 50));
    second.reset(new SingleFisheyePlaneGeometry(model_.lens1, outWidth_, outHeight_ / 2, 360, 100, 50));
    const int h = first->planeHeight();
    first->setPosition(0, 0, float(-(h / 2)));
    second->setPosition(0, 0, float(h / 2));
    clipAngle = 200;
  }
  first->setTextureSize(srcWidth_, srcHeight_);
  second->setTextureSize(srcWidth_, srcHeight_);
  // A mirrored left lens would otherwise give a mirrored picture of its side.
  first->setMirrorLeftHalf(ksvutil::needFlipHorizontal(model_.version));
  second->setMirrorLeftHalf(ksvutil::needFlipHorizontal(model_.version));
  // The size uniforms come from the first plane alone; both planes were built from the same sizes,
  // so the shared material fits both.
  material->setShaderUniformValue("uPlaneWidth", float(first->planeWidth()));
  material->setShaderUniformValue("uPlaneHeight", float(first->planeHeight()));
  material->setShaderUniformValue("uClipAngle", clipAngle);
  material->setShaderUniformValue("uDepurple", depurple_ ? 1.0f : 0.0f);
  // The cast to int drops the fraction, so a clip angle of 199.7 reaches the shader as 199.
  material->setShaderUniformValue("uFov", float(int(first->clipAngle())));

  // The meshes get raw pointers to objects still held by the local unique_ptrs; moving those
  // pointers below keeps the objects themselves where they are.
  std::unique_ptr<Mesh> firstMesh(new Mesh(material.get(), first.get()));
  if (!firstMesh->create()) fail("creating mesh failed", "creating mesh failed.", __FILE__, __LINE__);
  std::unique_ptr<Mesh> secondMesh(new Mesh(material.get(), second.get()));
  if (!secondMesh->create()) fail("creating mesh failed", "creating mesh failed.", __FILE__, __LINE__);

  // The members change only here, so render's null check on the meshes draws nothing until a
  // creation has completed.
  material_ = std::move(material);
  firstPlane_ = std::move(first);
  secondPlane_ = std::move(second);
  firstMesh_ = std::move(firstMesh);
  secondMesh_ = std::move(secondMesh);
}

void DualFisheyeStereoScene::resetSourceSize(int width, int height) {
  Scene::resetSourceSize(width, height);
  // Before create only the base scene records the size.
  if (firstPlane_) firstPlane_->setTextureSize(srcWidth_, srcHeight_);
  if (secondPlane_) secondPlane_->setTextureSize(srcWidth_, srcHeight_);
}

void DualFisheyeStereoScene::render(Camera* camera, QOpenGLFunctions* functions) {
  if (!firstMesh_ || !secondMesh_ || !functions) return;
  // The shader's alpha lets the target's background show outside each lens's picture.
  functions->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  firstMesh_->render(camera, functions);
  secondMesh_->render(camera, functions);
  functions->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

void DualFisheyeStereoScene::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  // Upside down turns both planes +90 degrees about Y, otherwise -90.
  const float angle = upsidedown ? 90 : -90;
  if (firstPlane_) firstPlane_->setRotationY(angle);
  if (secondPlane_) secondPlane_->setRotationY(angle);
}

void DualFisheyeStereoScene::setDepurple(bool depurple) {
  Scene::setDepurple(depurple);
  // Before create only the base flag changes; create takes the uniform's first value from
  // depurple_.
  if (material_) material_->setShaderUniformValue("uDepurple", depurple ? 1.0f : 0.0f);
}

}  // namespace orb3d
