/*
 * Builds the sphere scene's shape once at creation: a 100 by 50 sphere geometry on the base's lens
 * model, turned half a turn about Y, is passed with the sphere shaders to the shared creation in
 * the base.
 */
#include "fisheyespherescene.h"

#include "fisheyespheregeometry.h"

namespace orb3d {

FisheyeSphereScene::FisheyeSphereScene(int srcWidth, int srcHeight, const QString& offset, float radius)
    : FisheyeStitchSceneBase(srcWidth, srcHeight, offset), radius_(radius) {}

FisheyeSphereScene::~FisheyeSphereScene() = default;

void FisheyeSphereScene::create() {
  std::unique_ptr<FisheyeSphereGeometry> geometry(
      new FisheyeSphereGeometry(fisheyeModel(), radius_, 100, 50));
  geometry->setRotationY(180);
  createShape({"fisheyesphere.vert",
               "fisheyesphere.frag",
               "fisheyesphere_dualtexture.frag",
               "creating material failed.",
               "creating mesh failed",
               "creating mesh failed.",
               {}},
              std::move(geometry));
  // The identity output transform reaches the new geometry and material here, because createShape
  // itself sets neither.
  updateTransform(QMatrix4x4());
}

FisheyeSphereGeometry* FisheyeSphereScene::geometry() const {
  return static_cast<FisheyeSphereGeometry*>(lensGeometry());
}

}  // namespace orb3d
