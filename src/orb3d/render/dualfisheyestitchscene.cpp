#include "dualfisheyestitchscene.h"

#include <iostream>

#include "dualfisheyeplanegeometry.h"
#include "dualfisheyescenes.h"
#include "dualtexture2d.h"
#include "material.h"
#include "mesh.h"
#include "panomath.h"

namespace orb3d {

DualFisheyeStitchScene::DualFisheyeStitchScene(int srcWidth, int srcHeight, const QString& offset,
                                               float planeHeight)
    : Scene(srcWidth, srcHeight),
      planeHeight_(planeHeight),
      model_(offset),
      offset_(offset),
      dualTexture_(srcWidth > detail::kMaxSingleTextureSize || srcHeight > detail::kMaxSingleTextureSize) {}

DualFisheyeStitchScene::~DualFisheyeStitchScene() = default;

void DualFisheyeStitchScene::create() {
  if (!detail::fisheyeInputUsable(model_, srcWidth_, srcHeight_))
    fail("creating material failed ", "Creating material failed.", __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw.
  std::unique_ptr<Material> material(new Material(
      vertexSource("fisheyeplane.vert"),
      fragmentSource(dualTexture_ ? "fisheyeplane_dualtexture.frag" : "fisheyeplane.frag"), texture_));
  if (!material->create()) fail("creating material failed ", "Creating material failed.", __FILE__, __LINE__);
  material->setShaderUniformValue("uBlendAngle", model_.lens0.blendAngle());
  material->setShaderUniformValue("uPlaneWidth", 2 * planeHeight_);
  material->setShaderUniformValue("uPlaneHeight", planeHeight_);
  material->setShaderUniformValue("uDepurple", depurple_ ? 1.0f : 0.0f);
  if (dualTexture_ && dynamic_cast<DualTexture2D*>(texture_))
    material->setShaderUniformValue("uSegmentType", srcWidth_ > srcHeight_ ? 1.0f : 0.0f);

  std::unique_ptr<DualFisheyePlaneGeometry> geometry(
      new DualFisheyePlaneGeometry(model_, planeHeight_, 100, 50));
  geometry->setRotationY(-90);
  std::unique_ptr<Mesh> mesh(new Mesh(material.get(), geometry.get()));
  if (!mesh->create()) fail("create mesh failed", "Creating mesh failed", __FILE__, __LINE__);

  material_ = std::move(material);
  geometry_ = std::move(geometry);
  mesh_ = std::move(mesh);
  setPanoramaTransform(QMatrix4x4());
}

void DualFisheyeStitchScene::createTexture() {
  if (!dualTexture_) {
    Scene::createTexture();
    return;
  }
  ownedTexture_.reset(new DualTexture2D(srcWidth_, srcHeight_, DualTexture2D::Auto));
  texture_ = sourceTexture_ = ownedTexture_.get();
  std::cout << "create dual texture:" << std::endl;
}

void DualFisheyeStitchScene::setData(QOpenGLTexture::PixelFormat format, QOpenGLTexture::PixelType type,
                                     const void* data, int bytesPerLine) {
  if (!dualTexture_)
    Scene::setData(format, type, data, bytesPerLine);
  else
    detail::setDualTextureData(sourceTexture_, format, type, data, bytesPerLine);
}

void DualFisheyeStitchScene::render(Camera* camera, QOpenGLFunctions* functions) {
  if (mesh_) mesh_->render(camera, functions);
}

void DualFisheyeStitchScene::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  validateTransform();
}

void DualFisheyeStitchScene::setDepurple(bool depurple) {
  Scene::setDepurple(depurple);
  if (material_) material_->setShaderUniformValue("uDepurple", depurple ? 1.0f : 0.0f);
}

// The half turn about Z brings the output's directions into the lens model's frame; the lens
// coordinates of every vertex and the seam band of the fragment shader move together.
void DualFisheyeStitchScene::updateTransform(const QMatrix4x4& transform) {
  QMatrix4x4 m = transform;
  if (upsidedown_) PanoMath::upsidedownPreRotation(m);
  m.rotate(180.0f, 0, 0, 1);
  if (geometry_) geometry_->setPanoramaTransform(m);
  if (material_) material_->setShaderUniformValue("uTransformMat", m);
}

}  // namespace orb3d
