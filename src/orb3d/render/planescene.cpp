/*
 * Builds the plane scene's single mesh: a 150 x 75 plane geometry turned 90 degrees about Y. It is
 * drawn with the simple.vert and panoplane.frag program sampling the scene's texture. Re-aiming
 * the output changes only the uTransformMat uniform, while the upside-down flag flips the plane's
 * Y rotation.
 */
#include "planescene.h"

#include "material.h"
#include "mesh.h"
#include "planegeometry.h"

namespace orb3d {

PlaneScene::PlaneScene(int srcWidth, int srcHeight, float planeWidth, float planeHeight)
    : SingleMeshScene(srcWidth, srcHeight), planeWidth_(planeWidth), planeHeight_(planeHeight) {}

PlaneScene::~PlaneScene() = default;

void PlaneScene::create() {
  // The source size is checked before Scene::create() runs, so an unusable source fails before the
  // base is created.
  if (!sourceSizeUsable()) fail("creating material failed.", "creating material failed.", __FILE__, __LINE__);
  Scene::create();
  // Built aside and kept only when everything was made, so a failure leaves nothing to draw.
  std::unique_ptr<Material> material(
      new Material(vertexSource("simple.vert"), fragmentSource("panoplane.frag"), texture_));
  if (!material->create()) fail("creating material failed.", "creating material failed.", __FILE__, __LINE__);
  material->setShaderUniformValue("uPlaneWidth", planeWidth_);
  material->setShaderUniformValue("uPlaneHeight", planeHeight_);
  // The flag goes in as 1 or 0 because Material holds only float, matrix and vector uniforms.
  material->setShaderUniformValue("uDepurple", depurple_ ? 1.0f : 0.0f);

  std::unique_ptr<PlaneGeometry> geometry(
      new PlaneGeometry(static_cast<int>(planeWidth_), static_cast<int>(planeHeight_), 150, 75));
  geometry->setRotationY(90);
  std::unique_ptr<Mesh> mesh(new Mesh(material.get(), geometry.get()));
  if (!mesh->create()) fail("creating mesh failed", "creating mesh failed", __FILE__, __LINE__);

  material_ = std::move(material);
  geometry_ = std::move(geometry);
  mesh_ = std::move(mesh);
  // An identity panorama transform sends a first uTransformMat through updateTransform, combined
  // with whatever pre-rotation is already stored.
  setPanoramaTransform(QMatrix4x4());
}

// Upside-down turns the plane itself; the transform only re-aims the sampling.
void PlaneScene::setUpsidedown(bool upsidedown) {
  Scene::setUpsidedown(upsidedown);
  // Before create() there is no geometry, so only the base flag changes.
  if (geometry_) geometry_->setRotationY(upsidedown ? -90 : 90);
}

void PlaneScene::updateTransform(const QMatrix4x4& transform) {
  // Before create() no material exists, so the transform stays only in PanoramaTransformable's
  // stored matrices.
  if (material_) material_->setShaderUniformValue("uTransformMat", transform);
}

}  // namespace orb3d
